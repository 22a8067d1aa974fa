"""The window protocol client: pages out, events in."""

import os
import subprocess
import threading
import time

import pytest

import loader_module


@pytest.fixture
def pipe(loader, monkeypatch):
    """A pipe in place of standard input; yields the host's (writing) end
    and a list for the windows made on it, which end with the pipe."""
    r, w = os.pipe()
    reader, writer = open(r, "rb"), open(w, "wb", buffering=0)
    monkeypatch.setattr(loader, "_IN", reader)
    windows = []
    yield writer, windows
    if not writer.closed:
        writer.close()
    for window in windows:
        window._thread.join(5)
        assert not window._thread.is_alive()
    reader.close()


@pytest.fixture
def host(loader, pipe):
    """A Window on a pipe, and the host's end of that pipe."""
    writer, windows = pipe
    windows.append(loader.Window())
    return windows[0], writer


def take(window, count):
    return [window.next(5) for _ in range(count)]


# --- events ---------------------------------------------------------------

def test_typed_text_is_filed_before_the_click_is_taken(host):
    window, writer = host
    writer.write(b"text\tname\tAda\ntext\tmail\t\ntext\tname\tBob\tx\n"
                 b"click\tgo\n")
    assert window.next(5) == ["click", "go"]
    # Replaced by the later line; fields after the third ignored.
    assert window.texts == {"name": "Bob", "mail": ""}
    assert window.events == []


def test_other_lines_are_queued_unchanged(host):
    window, writer = host
    writer.write(b"text\tname\ncheck\tc\t1\r\n\nchoice\tp\t2\n"
                 b"odd\t\t\xff\n")
    assert take(window, 5) == [["text", "name"], ["check", "c", "1"], [""],
                               ["choice", "p", "2"], ["odd", "", "\ufffd"]]
    assert window.texts == {}


def test_queued_events_come_before_close_then_close_for_good(host):
    window, writer = host
    writer.write(b"click\ta\nclick\tb")
    writer.close()
    assert take(window, 5) == [["click", "a"], ["click", "b"], ["close"],
                               ["close"], ["close"]]
    assert window.closed


def test_next_times_out_with_none_and_wakes_on_an_event(host):
    window, writer = host
    assert window.next(0.05) is None
    assert not window.closed
    timer = threading.Timer(0.05, writer.write, [b"click\tlate\n"])
    timer.start()
    try:
        assert window.next(5) == ["click", "late"]
    finally:
        timer.join(5)


def test_events_read_ahead_with_the_last_chunk_are_kept(loader, pipe):
    # Reading the configuration pulls the first event into the shared
    # reader's buffer; the window has to find it there.
    writer, windows = pipe
    writer.write(b"2\n{}click\tfirst\n")
    assert loader._chunk() == b"{}"
    windows.append(loader.Window())
    assert windows[0].next(5) == ["click", "first"]


# --- pages ----------------------------------------------------------------

@pytest.mark.parametrize("value, text", [
    (None, ""),
    (7, "7"),
    (1.5, "1.5"),
    ("a\tb", "a b"),
    ("one\r\ntwo\nthree", "one\\ntwo\\nthree"),
    ("back\\nslash", "back\\nslash"),
    ("a|b", "a|b"),
])
def test_clean(loader, value, text):
    assert loader._clean(value) == text


@pytest.mark.parametrize("item, line", [
    (("text", "t", 1, "", "hi"), "text\tt\t1\t\thi\t"),
    (("text", 3, 1, None, None), "text\t3\t1\t\t\t"),
    (("input", "i\td", 1, "v\nw", "two\nlines"),
     "input\ti d\t1\tv\\nw\ttwo\\nlines\t"),
    (("button", "b", 0, "", "x"), "button\tb\t0\t\tx\t"),
    (("button", "b", False, "", "x"), "button\tb\t0\t\tx\t"),
    (("button", "b", "", "", "x"), "button\tb\t0\t\tx\t"),
    (("button", "b", None, "", "x"), "button\tb\t0\t\tx\t"),
    (("button", "b", True, "", "x"), "button\tb\t1\t\tx\t"),
    (("button", "b", "no", "", "x"), "button\tb\t1\t\tx\t"),
    (("choice", "c", 1, 1, "P", ["a|b", "c\nd", None]),
     "choice\tc\t1\t1\tP\ta/b|c\\nd|"),
    (("choice", "c", 1, 0, "P", ("x\ty", 2)), "choice\tc\t1\t0\tP\tx y|2"),
    (("choice", "c", 1, 0, "P", "a|b\tc"), "choice\tc\t1\t0\tP\ta|b c"),
    (("choice", "c", 1, 0, "P", None), "choice\tc\t1\t0\tP\t"),
    (("choice", "c", 1, 0, "P", ["a"], "extra", "more"),
     "choice\tc\t1\t0\tP\ta"),
    (["gap", "g", 1, "", ""], "gap\tg\t1\t\t\t"),
])
def test_item_lines(host, capsys, item, line):
    window, _ = host
    window.show("Title\tone\ntwo", [item])
    page = "view\tTitle one\\ntwo\nitem\t" + line + "\nend\n"
    assert capsys.readouterr().out == page
    assert window.shown == page


def test_a_page_is_written_only_when_it_changed(host, capsys):
    window, _ = host
    items = [("head", "h", 1, "", "Hello"), ("button", "b", 1, "", "Go")]
    window.show("Orvik", items)
    first = capsys.readouterr().out
    window.show("Orvik", [tuple(i) for i in items])
    assert capsys.readouterr().out == ""
    window.show("Other", items)
    assert capsys.readouterr().out == first.replace("Orvik", "Other", 1)
    window.show("Orvik", items)
    assert capsys.readouterr().out == first
    window.show("Orvik", [])
    assert capsys.readouterr().out == "view\tOrvik\nend\n"


def test_a_short_item_raises_and_writes_nothing(host, capsys):
    window, _ = host
    window.show("Orvik", [("text", "t", 1, "", "shown")])
    shown = window.shown
    capsys.readouterr()
    with pytest.raises(ValueError):
        window.show("Orvik", [("text", "t", 1, "", "ok"),
                              ("text", "t", 1, "")])
    assert capsys.readouterr().out == ""
    assert window.shown == shown


class _LateLock:
    """The output lock, entered only after a random short delay: the
    moment at which a second thread can slip in between."""

    def __init__(self, rng):
        self.lock = threading.Lock()
        self.rng = rng

    def __enter__(self):
        time.sleep(self.rng.random() / 2000)
        self.lock.acquire()

    def __exit__(self, *exc):
        self.lock.release()


class _Written:
    """Standard output that keeps each page as one write."""

    def __init__(self):
        self.pages = []

    def write(self, text):
        self.pages.append(text)

    def flush(self):
        pass


def test_the_page_last_written_is_the_one_recorded(loader, host,
                                                   monkeypatch):
    import random
    window, _ = host
    monkeypatch.setattr(loader, "_out_lock", _LateLock(random.Random(5)))
    pages = [[("text", "t", 1, "", name)] for name in ("A", "B")]
    start = threading.Barrier(2)

    def show_after_start(page):
        start.wait(5)
        window.show("Orvik", page)

    for _ in range(50):
        out = _Written()
        monkeypatch.setattr("sys.stdout", out)
        threads = [threading.Thread(target=show_after_start, args=(page,))
                   for page in pages]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(10)
        assert out.pages[-1] == window.shown
        window.show("Orvik", [])    # a third page: both write next time


# --- process end ----------------------------------------------------------

END_WHILE_READING = """
import sys, time
""" + loader_module.import_lines("module", path_from="sys.argv[1]") + """
window = module.Window()
assert window.next(5) == ['click', 'x']
time.sleep(0.2)         # the reader waits for the next line again
sys.exit(module.RESTART)
"""


def test_exit_status_survives_a_reader_waiting_on_input(python, loader):
    # The host keeps the pipe open while the core asks for a restart.
    proc = subprocess.Popen(
        [python, "-I", "-c", END_WHILE_READING, loader.__file__],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    try:
        proc.stdin.write(b"click\tx\n")
        proc.stdin.flush()
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
        _, err = proc.communicate(timeout=10)
    assert (proc.returncode, err) == (75, b"")


# --- random input ---------------------------------------------------------

def _random_text(rng):
    alphabet = "ab|\t\n\r\\ \u00e9\u4e2d\U0001f600\x00\x0b\u2028"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(12)))


def test_random_values_always_make_well_formed_pages(host, capsys):
    import random
    rng = random.Random(1234)
    window, _ = host
    for _ in range(300):
        items = []
        for _ in range(rng.randrange(6)):
            value = rng.choice([_random_text(rng), None, rng.randrange(-9, 99), 2.5])
            options = rng.choice([None, _random_text(rng),
                                  [_random_text(rng) for _ in range(rng.randrange(4))]])
            items.append((rng.choice(["text", "button", "choice", _random_text(rng)]),
                          _random_text(rng), rng.choice([0, 1, "", None, True]),
                          value, _random_text(rng), options))
        window.show(_random_text(rng), items)
        page = capsys.readouterr().out
        if not page:
            continue  # the same page as before
        lines = page.split("\n")
        assert lines[-2:] == ["end", ""] and lines[0].startswith("view\t")
        assert len(lines) == len(items) + 3, page
        assert all(len(line.split("\t")) == 7 for line in lines[1:-2]), page
        assert "\r" not in page and lines[0].count("\t") == 1


def test_random_bytes_on_the_event_pipe_never_stop_the_reader(host):
    import random
    rng = random.Random(99)
    window, writer = host
    lines, texts = [], {}
    for number in range(400):
        if number % 7 == 0:
            ident = "id%d" % number
            texts[ident] = "v%d" % number
            lines.append(("text\t%s\t%s" % (ident, texts[ident])).encode())
        else:
            noise = bytes(rng.randrange(256) for _ in range(rng.randrange(40)))
            lines.append(b"e" + noise.replace(b"\n", b""))
    stream = b"\n".join(lines) + b"\n"
    at = 0
    while at < len(stream):  # written in pieces of any size, as a pipe may deliver
        step = rng.randrange(1, 700)
        writer.write(stream[at:at + step])
        at += step
    writer.close()
    events = []
    for _ in range(len(lines) + 2):
        event = window.next(5)
        assert event is not None, "the reader stopped after %d events" % len(events)
        if event == ["close"]:
            break
        events.append(event)
    assert len(events) == len(lines) - len(texts)
    assert all(isinstance(field, str) for event in events for field in event)
    assert all(event[0].startswith("e") for event in events)
    assert window.texts == texts
    assert window.next(0.1) == ["close"]

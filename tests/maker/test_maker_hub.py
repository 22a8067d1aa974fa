"""The demo core, driven through a stand-in window and loader."""

import ast
import importlib.util
import json
import os
import subprocess
import sys
import time
import types

import pytest

import interpreters
from conftest import CORE


def _load_hub():
    # Loaded from its file, under a name of its own, so that this process's
    # import path stays as it was for the other tests.
    folder = os.path.join(CORE, "orvik_hub")
    spec = importlib.util.spec_from_file_location(
        "_maker_demo_orvik_hub", os.path.join(folder, "__init__.py"),
        submodule_search_locations=[folder])
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


orvik_hub = _load_hub()

TYPES = {"head", "text", "muted", "error", "ok", "warn", "button", "check",
         "choice", "input", "gap"}
WAIT = 30.0


class Window:
    """Plays a script of events: a generator that gets the window, so it can
    look at the pages shown so far before it yields the next event."""

    def __init__(self, script=None, texts=None):
        self.pages = []
        self.texts = dict(texts or {})
        self._events = script(self) if script else iter(())

    def show(self, title, items):
        check_page(items)
        self.pages.append((title, [tuple(i) for i in items]))

    def next(self, timeout):
        return next(self._events, ["close"])

    @property
    def items(self):
        return self.pages[-1][1]


class Refused(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def make_loader(root, spawn_ok=True, ping=None):
    """A stand-in for the loader module with what the hub uses."""
    loader = types.ModuleType("orvik_loader")
    loader.ROOT = str(root)
    loader.CONFIG = {"platform": "linux"}
    loader.RESTART = 75
    loader.Refused = Refused
    loader.explain = lambda code: "Error %s: explained" % code
    loader.reports = []
    loader.report = lambda where, text: loader.reports.append((where, text))
    loader.spawned = []

    def spawn(rel, argv=None, env=None, archive=b""):
        if not spawn_ok:
            raise OSError("no interpreter")
        path = os.path.join(CORE, *rel.split("/"))
        proc = subprocess.Popen([sys.executable, path, *(argv or [])],
                                stdin=subprocess.PIPE, cwd=loader.ROOT,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        loader.spawned.append((rel, argv, proc))
        return proc

    def call(path, body=None, headers=None, timeout=30, server=None):
        if ping is not None:
            raise Refused(ping)
        return b'{"ok": true}', {}

    loader.spawn, loader.call = spawn, call
    return loader


def check_page(items):
    """Items as the window protocol carries them."""
    ids = set()
    for item in items:
        assert isinstance(item, tuple) and len(item) in (5, 6), item
        kind, ident, enabled, value, text = item[:5]
        assert kind in TYPES, item
        assert isinstance(ident, str) and ident and ident not in ids, item
        ids.add(ident)
        assert isinstance(value, str) and isinstance(text, str), item
        assert "\t" not in text and "\t" not in value
        if kind == "choice":
            options = item[5]
            assert isinstance(options, list) and options
            assert all(isinstance(o, str) and "|" not in o for o in options)
            assert 0 <= int(value) < len(options)
        else:
            assert len(item) == 5, item
        if kind == "check":
            assert value in ("0", "1")


def find(items, ident):
    found = [i for i in items if i[1] == ident]
    return found[0] if found else None


def devices(root, names):
    with open(os.path.join(root, "devices.json"), "w") as f:
        json.dump({"devices": [{"mumu": n, "name": name, "console": 8851 + n}
                               for n, name in enumerate(names)]}, f)


@pytest.fixture
def root(tmp_path):
    devices(tmp_path, ["Device 1"])
    return tmp_path


def run(script, root, texts=None, **loader_options):
    window = Window(script, texts)
    loader = make_loader(root, **loader_options)
    result = orvik_hub.main(window, loader)
    return result, window, loader


def wait_for(window, condition):
    """Yield ticks until condition(items) holds, bounded by WAIT."""
    deadline = time.monotonic() + WAIT
    while not condition(window.items):
        assert time.monotonic() < deadline, window.items
        time.sleep(0.1)
        yield None


def test_each_tab_gives_its_page(root):
    heads = {"home": "Orvik Hub", "consoles": "Consoles",
             "settings": "Settings"}
    seen = {}

    def script(w):
        for key in ("consoles", "settings", "home"):
            yield ["click", "tab:" + key]
            seen[key] = w.items
    result, window, _ = run(script, root)
    assert result == 0
    for key, items in seen.items():
        tabs = [i for i in items if i[1].startswith("tab:")]
        assert [t[4] for t in tabs] == ["Home", "Consoles", "Settings"]
        assert [t[1] for t in tabs if not t[2]] == ["tab:" + key]
        assert items[len(tabs)][0] == "head"
        assert items[len(tabs)][4] == heads[key]
        assert items[-1][1] == "official"
    kinds = {i[0] for _, page in window.pages for i in page}
    assert {"head", "text", "muted", "ok", "button", "check", "choice",
            "input"} <= kinds


def test_switch_choices_and_typed_text_come_back(root):
    seen = []

    def script(w):
        yield ["click", "tab:settings"]
        yield ["check", "details", "0"]
        yield ["choice", "size", "2"]
        yield ["choice", "count", "9"]       # no such option: ignored
        yield ["choice", "count", "x"]
        w.texts["name"] = "  Ada \t Lovelace "
        yield ["click", "save_name"]
        seen.append(w.items)
        yield ["click", "tab:home"]
        seen.append(w.items)
    run(script, root)
    settings, home = seen
    assert find(settings, "details")[3] == "0"
    assert find(settings, "size")[3] == "2"
    assert find(settings, "count")[3] == "0"
    assert find(settings, "saved")[4] == "Saved: Ada Lovelace"
    assert find(home, "hello")[4].startswith("Hello, Ada Lovelace.")


def test_update_asks_for_a_restart(root):
    result, _, _ = run(lambda w: iter([["click", "update"]]), root)
    assert result == 75


def test_server_check_explains_a_refusal(root):
    def script(w):
        yield ["click", "tab:settings"]
        yield ["click", "ping"]
    _, window, _ = run(script, root, ping="118")
    assert find(window.items, "server") == (
        "error", "server", 1, "", "Error 118: explained")
    _, window, _ = run(script, root)
    assert find(window.items, "server")[0] == "ok"


def test_devices_come_from_devices_json(root):
    devices(root, ["Phone A", "Phone B"])

    def script(w):
        assert find(w.items, "device")[5] == ["Phone A", "Phone B"]
        yield ["choice", "device", "1"]
        yield ["click", "start"]
        yield from wait_for(w, lambda items: find(items, "stop")[2])
        yield ["click", "stop"]
    _, window, loader = run(script, root)
    rel, argv, proc = loader.spawned[0]
    assert rel == orvik_hub.CONSOLE and argv[1] == "Phone B"
    assert proc.poll() is not None


@pytest.mark.parametrize("content", [None, "{not json", '{"devices": 3}'])
def test_without_devices_consoles_cannot_start(root, content):
    os.remove(os.path.join(root, "devices.json"))
    if content is not None:
        with open(os.path.join(root, "devices.json"), "w") as f:
            f.write(content)
    _, window, loader = run(lambda w: iter([["click", "start"]]), root)
    items = window.items
    assert find(items, "devices_warn")[0] == "warn"
    assert find(items, "devices_error")[4] == "Error 228: explained"
    assert find(items, "start")[2] is False
    assert loader.spawned == []


def test_consoles_work_and_report_progress(root):
    progress = []

    def script(w):
        yield ["click", "tab:settings"]
        yield ["choice", "count", "1"]       # two consoles
        yield ["click", "start"]
        yield ["click", "tab:consoles"]
        yield from wait_for(w, lambda items: find(items, "console1")[0]
                            == "text" and "%" in find(items, "console1")[4])
        progress.append(w.items)
        # Done, and the processes have ended.
        yield from wait_for(w, lambda items: find(items, "start")[2] and all(
            find(items, "console%d" % n)[0] == "ok" for n in (1, 2)))
        progress.append(w.items)
        yield ["click", "tab:home"]
        progress.append(w.items)
    _, window, loader = run(script, root)
    working, done, home = progress
    assert find(working, "console1_detail")[0] == "muted"
    assert find(working, "stop")[2] is True
    assert find(done, "start")[2] is True and find(done, "stop")[2] is False
    assert "pi is about 3.1" in find(done, "console1")[4]
    assert find(home, "status") == ("ok", "status", 1, "",
                                    "All consoles are done.")
    with open(os.path.join(root, "consoles", "console-2.json")) as f:
        state = json.load(f)
    assert state["state"] == "done" and abs(state["pi"] - 3.1416) < 0.01
    assert len(loader.spawned) == 2 and loader.reports == []


def test_stop_consoles_ends_them(root):
    def script(w):
        yield ["click", "tab:settings"]
        yield ["choice", "size", "2"]        # long enough to be stopped
        yield ["click", "start"]
        yield ["click", "tab:home"]
        yield from wait_for(w, lambda items: find(items, "update_warn"))
        yield ["click", "stop"]
        yield ["click", "tab:consoles"]
    _, window, loader = run(script, root)
    assert find(window.items, "console1")[4] == "Console 1 stopped."
    assert all(proc.poll() is not None for _, _, proc in loader.spawned)


def test_closing_the_window_ends_running_consoles(root):
    def script(w):
        yield ["click", "start"]
        yield from wait_for(w, lambda items: find(items, "stop")[2])
    result, _, loader = run(script, root)
    assert result == 0
    assert all(proc.poll() is not None for _, _, proc in loader.spawned)


def test_failures_are_explained_and_reported(root):
    def script(w):
        yield ["click", "start"]
        yield ["click", "tab:consoles"]
    _, window, loader = run(script, root, spawn_ok=False)
    assert find(window.items, "console1") == (
        "error", "console1", 1, "", "Error 227: explained")
    assert loader.reports and loader.reports[0][0] == "hub: start"


def test_console_script_reports_a_failure(tmp_path):
    path = str(tmp_path / "p.json")
    code = subprocess.run([sys.executable, "-I", "-c",
                           "import sys; sys.modules['numpy'] = None\n"
                           "sys.argv = ['c', %r, 'D', '3']\n"
                           "exec(open(%r).read())" % (
                               path, os.path.join(CORE, "orvik_hub",
                                                  "console.py"))],
                          timeout=WAIT).returncode
    with open(path) as f:
        state = json.load(f)
    assert code == 1 and state["state"] == "failed"
    assert "numpy" in state["error"]


def test_core_imports_only_what_it_is_given():
    allowed = set(sys.stdlib_module_names) | {"numpy", "orjson", "zstandard",
                                              "orvik_loader", "orvik_hub"}
    folder = os.path.join(CORE, "orvik_hub")
    for name in os.listdir(folder):
        if not name.endswith(".py"):
            continue
        with open(os.path.join(folder, name)) as f:
            tree = ast.parse(f.read())
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                tops = [a.name.split(".")[0] for a in node.names]
            elif isinstance(node, ast.ImportFrom) and node.level == 0:
                tops = [node.module.split(".")[0]]
            else:
                continue
            assert set(tops) <= allowed, (name, tops)


@pytest.mark.parametrize("python, kind, words", [
    # Orvik's runtime carries both; Debian 12's interpreter has no orjson.
    (interpreters.PYTHON_313, "ok", "and zstandard 0.26.0 work."),
    (interpreters.PRIMARY, "error", "No module named 'orjson'"),
])
def test_the_settings_say_whether_orjson_and_zstandard_work(python, kind, words):
    if not python:
        pytest.skip("no 3.13 runtime here")
    done = subprocess.run([python, "-I", "-c", "import sys; sys.path.insert(0, sys.argv[1]); import orvik_hub; "
                           "print(orvik_hub.libraries_row())", CORE], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("('%s', 'libraries'" % kind) and words in done.stdout


@pytest.mark.parametrize("devices, shown", [
    (None, ["Device 1"]),      # the loader's own devices.json, as on a first start
    ({"devices": [{"name": "Left"}, {"name": "Right"}]}, ["Left", "Right"]),
])
def test_page_command_prints_the_first_page_in_the_loaders_format(tmp_path, devices, shown):
    if devices is not None:
        (tmp_path / "devices.json").write_text(json.dumps(devices))
    result = subprocess.run(
        [sys.executable, "-m", "maker", "page", "--root", str(tmp_path), "--platform", "mac"],
        cwd=os.path.dirname(os.path.dirname(CORE)), capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.decode().split("\n")
    assert lines[0] == "view\tOrvik" and lines[-2:] == ["end", ""]
    items = [line.split("\t") for line in lines[1:-2]]
    assert all(item[0] == "item" and len(item) == 7 and item[1] in TYPES for item in items)
    fields = {item[2]: item for item in items}
    assert fields["tab:home"][3] == "0"  # the Home tab is the one shown
    assert fields["device"][6] == "|".join(shown)
    assert fields["where"][5] == "Platform mac, install folder %s" % tmp_path
    assert not (tmp_path / "devices.json").exists() or devices is not None, "nothing written"

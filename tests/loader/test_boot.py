"""The boot stream, the configuration and the install-folder files."""

import io
import json
import os
import select
import subprocess
import time

import pytest

import core_runs
import loader_module
from net_doubles import closed_port

EXPECTED_BOOT = ("import sys;r=sys.stdin.buffer;_orvik_src=r.read(int(r.readline()));"
                 "exec(compile(_orvik_src,'orvik','exec'))")

STARTING_PAGE = (b"view\tOrvik\n"
                 b"item\thead\th\t1\t\tStarting Orvik...\t\n"
                 b"item\tmuted\tm\t1\t\tOne moment.\t\n"
                 b"end\n")

SERVERS_JSON = (b'{\n  "servers": [\n    {\n'
                b'      "url": "https://\\u00f8rvik.test",\n'
                b'      "cert": "server-cert.pem"\n    }\n  ]\n}')

DEVICES_JSON = (b'{\n  "devices": [\n    {\n'
                b'      "mumu": 0,\n      "name": "Device 1",\n'
                b'      "console": 8851\n    }\n  ]\n}')

CERT = "-----BEGIN CERTIFICATE-----\r\nMIIB\n-----END CERTIFICATE-----\n"


def chunk(payload):
    return b"%d\n" % len(payload) + payload


def config_chunk(**config):
    return chunk(json.dumps(config, separators=(",", ":")).encode())


def start(python, cwd, pieces):
    """Start a loader as the host does and write the boot stream to it,
    piece by piece.  The pipe stays open."""
    proc = subprocess.Popen([python, "-I", "-c", core_runs.BOOT], cwd=cwd,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    for piece in pieces:
        proc.stdin.write(piece)
        proc.stdin.flush()
        time.sleep(0.02)
    return proc


def read_page(proc, timeout=10):
    """Read standard output up to the first end line (bounded)."""
    data = b""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    while not data.endswith(b"end\n"):
        left = deadline - time.monotonic()
        assert left > 0, "no page within %s s: %r" % (timeout, data)
        if select.select([fd], [], [], left)[0]:
            more = os.read(fd, 65536)
            assert more, "output ended: %r" % data
            data += more
    return data


def finish(proc, timeout=10):
    """Close the host's end of the pipe and return status and the rest."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return proc.returncode, out, err


@pytest.fixture
def source():
    # The loader as the host sends it, but with nothing beyond loopback
    # to ask when the server cannot be reached.
    return core_runs.source(**core_runs.LOOPBACK_ONLY)


def nowhere():
    """A main server that cannot be reached, with a name that JSON has to
    escape, and the servers.json the loader writes for it."""
    url = "https://127.0.0.1:%d/\u00f8rvik" % closed_port()
    return url, SERVERS_JSON.replace(b"https://\\u00f8rvik.test",
                                     url.replace("\u00f8", "\\u00f8")
                                     .encode())


def test_boot_line_is_the_hosts(loader):
    assert loader.BOOT == EXPECTED_BOOT
    assert loader.RESTART == 75


# --- a real loader process started with the boot line ---------------------

def split_stream(stream, source_len):
    """Cut inside chunk 1's length line, inside both payloads and at the
    seam between the chunks, so every read has to wait for the rest."""
    seam = len(b"%d\n" % source_len) + source_len
    cuts = [2, seam // 2, seam, seam + 2, len(stream) - 3]
    return [stream[a:b] for a, b in zip([0] + cuts, cuts + [None])]


@pytest.mark.parametrize("pieces", ["whole", "split"])
def test_starting_page_then_exit_0_when_input_closes(python, tmp_path,
                                                     source, pieces):
    root = tmp_path / "Orvik"
    server, servers_json = nowhere()
    stream = chunk(source) + config_chunk(
        root=str(root), server=server, cert=CERT,
        release_key="", platform="mac")
    parts = [stream] if pieces == "whole" else split_stream(stream,
                                                            len(source))
    proc = start(python, tmp_path, parts)
    # No server answers: after checking why, the retry page waits for a
    # click, and closing the window ends the loader.
    pages = read_page(proc)
    while b"Try again" not in pages:
        pages += read_page(proc)
    assert pages.startswith(STARTING_PAGE)
    assert b"Checking why" in pages
    assert proc.poll() is None
    assert (root / "servers.json").read_bytes() == servers_json
    status, out, err = finish(proc)
    assert (status, out, err) == (0, b"", b"")


def test_empty_root_means_the_working_folder(python, tmp_path, source):
    proc = start(python, tmp_path, [chunk(source) + config_chunk(
        root="", server=nowhere()[0], cert="")])
    assert read_page(proc) == STARTING_PAGE
    assert finish(proc)[0] == 0
    assert sorted(os.listdir(tmp_path)) == ["devices.json", "servers.json"]


@pytest.mark.parametrize("rest", [
    pytest.param(b"abc\n{}", id="length-not-a-number"),
    pytest.param(b"", id="no-config-chunk"),
    pytest.param(b"5\n{x: }", id="invalid-json"),
    pytest.param(b"2\n[]", id="config-not-an-object"),
    pytest.param(b"40\n{\"root\": ", id="stream-ends-inside-chunk"),
    pytest.param(config_chunk(cert=""), id="no-server"),
    # A console whose input ends before its archive.
    pytest.param(config_chunk(mode="run", server="https://o.test"),
                 id="console-without-archive"),
])
def test_failing_start_ends_with_status_1(python, tmp_path, source, rest):
    proc = start(python, tmp_path, [chunk(source) + rest])
    status, out, _ = finish(proc)
    assert (status, out) == (1, b"")
    assert os.listdir(tmp_path) == []


# --- imported, or run without the boot line -------------------------------

IMPORT_AND_REPORT = """
import json, sys, threading
""" + loader_module.import_lines("module", path_from="sys.argv[1]") + """
print(json.dumps({'source': module.SOURCE.decode(), 'config': module.CONFIG,
                  'threads': threading.active_count(),
                  'stdin': sys.stdin.buffer.read().decode()}))
"""


def test_importing_reads_nothing_and_starts_nothing(python, tmp_path,
                                                    loader):
    stream = b"5\nhello2\n{}text\ta\tb\n"
    result = subprocess.run(
        [python, "-I", "-c", IMPORT_AND_REPORT, loader.__file__],
        input=stream, capture_output=True, cwd=tmp_path, timeout=10)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "source": "", "config": {}, "threads": 1, "stdin": stream.decode()}
    assert os.listdir(tmp_path) == []


def test_running_the_file_without_the_boot_line_does_nothing(python,
                                                              tmp_path,
                                                              loader):
    # The pipe stays open: a loader that read it would never end.
    proc = subprocess.Popen([python, "-I", loader.__file__], cwd=tmp_path,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    try:
        proc.wait(timeout=10)
    finally:
        status, out, err = finish(proc)
    assert (status, out, err) == (0, b"", b"")
    assert os.listdir(tmp_path) == []


# --- chunks ---------------------------------------------------------------

def test_chunks_are_framed_by_their_length_lines(loader, monkeypatch):
    stream = b"5\nhello0\n 3 \r\nabc4\n\n\t\n\n12\nshort"
    monkeypatch.setattr(loader, "_IN", io.BufferedReader(io.BytesIO(stream)))
    chunks = [loader._chunk() for _ in range(5)]
    assert chunks == [b"hello", b"", b"abc", b"\n\t\n\n", b"short"]


@pytest.mark.parametrize("stream", [b"", b"\n", b"abc\nabc", b"-1\nabc",
                                    b"0x3\nabc"])
def test_a_bad_length_line_raises(loader, monkeypatch, stream):
    monkeypatch.setattr(loader, "_IN", io.BufferedReader(io.BytesIO(stream)))
    with pytest.raises(ValueError):
        loader._chunk()


# --- the configuration's JSON, read and written without the json package ---

# Hostile and odd inputs: a byte order mark, other encodings, lone
# surrogates, NaN, trailing garbage, deep nesting, huge numbers.
JSON_INPUTS = [
    b'{"root": "/x", "n": 1}', b' \r\n\t{"a": [1, -2.5e3, null, true]} \n',
    '{"\u00f8": "\\u00e9\\ud83d\\ude00"}'.encode(), b"\xef\xbb\xbf{}",
    '{"a": 1}'.encode("utf-16"), b'"\\ud800"', b"[NaN, -Infinity]",
    b'{"a": 1} {}', b"{", b"", b"[1,]", b'{"a": "\t"}', b"\xff{}",
    b"[" * 100000, b"[" * 500 + b"]" * 500, b"1" * 5000, b"-" + b"9" * 400 + b".5",
    b"1e400", b'{"n": 1e-400}', b'{"a": 1, "a": 2}']


@pytest.mark.parametrize("data", JSON_INPUTS)
def test_the_configuration_reads_as_json_loads_reads_it(loader, data):
    def outcome(read):
        try:
            return repr(read(data))
        except Exception as exc:
            return type(exc)
    assert outcome(loader._loads) == outcome(json.loads)


def test_the_configuration_reads_alike_on_every_interpreter(python):
    # The private scanner is the interpreter's own: each one is checked.
    script = loader_module.import_lines("L") + """
import json, sys
def outcome(read, data):
    try:
        return repr(read(data))
    except Exception as exc:
        return type(exc).__name__
inputs = [bytes.fromhex(h) for h in json.load(sys.stdin)]
print(json.dumps([i for i, data in enumerate(inputs)
                  if outcome(L._loads, data) != outcome(json.loads, data)]))
"""
    done = subprocess.run([python, "-I", "-c", script], input=json.dumps([d.hex() for d in JSON_INPUTS]),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == []


@pytest.mark.parametrize("url", ["https://127.0.0.1:8443", "",
                                 'https://\u00f8rvik.test/"a"\\b\n\x01\U0001f600',
                                 None, 8443])
def test_servers_json_is_what_json_dumps_writes(loader, url):
    assert loader._servers_json(url) == json.dumps(
        {"servers": [{"url": url, "cert": "server-cert.pem"}]}, indent=2)


# --- install-folder files -------------------------------------------------

@pytest.fixture
def folder(loader, monkeypatch, tmp_path):
    """Point the loader at a fresh install folder; return a setter for the
    configuration and the folder's path."""
    root = tmp_path / "Support" / "Orvik"
    monkeypatch.setattr(loader, "ROOT", str(root))

    def configure(**config):
        monkeypatch.setattr(loader, "CONFIG", config)
    return configure, root


def files(root):
    return {p.name: p.read_bytes() for p in root.iterdir()}


def test_fresh_folder_gets_all_three_files(loader, folder):
    configure, root = folder
    configure(server="https://\u00f8rvik.test", cert=CERT)
    loader.prepare_folder()
    assert files(root) == {"server-cert.pem": CERT.encode(),
                           "servers.json": SERVERS_JSON,
                           "devices.json": DEVICES_JSON}


def test_empty_cert_writes_no_pem_but_servers_json_names_it(loader, folder):
    configure, root = folder
    configure(server="https://\u00f8rvik.test", cert="")
    loader.prepare_folder()
    assert files(root) == {"servers.json": SERVERS_JSON,
                           "devices.json": DEVICES_JSON}


@pytest.mark.parametrize("devices", [b"", b"{not json", b'{"devices": []}'])
def test_next_start_keeps_devices_and_old_cert(loader, folder, devices):
    configure, root = folder
    root.mkdir(parents=True)
    (root / "devices.json").write_bytes(devices)
    (root / "server-cert.pem").write_bytes(b"old")
    (root / "servers.json").write_bytes(b"x" * 1000)
    configure(server="https://\u00f8rvik.test", cert="")
    loader.prepare_folder()
    assert files(root) == {"server-cert.pem": b"old",
                           "servers.json": SERVERS_JSON,
                           "devices.json": devices}


def test_no_server_raises(loader, folder):
    configure, _ = folder
    configure(cert="")
    with pytest.raises(KeyError):
        loader.prepare_folder()


def test_path_is_inside_root(loader, folder):
    _, root = folder
    assert loader._path("a", "b.json") == os.path.join(str(root), "a",
                                                       "b.json")


# Runs as root in a mount namespace of its own, on a tmpfs of 64 KiB that
# a filler file takes whole but for 0 to 3 pages.  Each round is one
# start preparing the same install folder and keeps what the folder then
# holds; the last start runs with the filler gone.
FULL_DISK = r'''
import json, os, sys
disk = sys.argv[1]
''' + loader_module.import_lines("loader", path_from="sys.argv[2]") + r'''
loader.ROOT = os.path.join(disk, "Orvik")
loader.CONFIG = {"server": "https://\u00f8rvik.test", "cert": ""}
filler = os.path.join(disk, "filler")
with open(filler, "wb", buffering=0) as f:
    try:
        while True:
            f.write(b"\0" * 4096)
    except OSError:
        pass
full = os.path.getsize(filler) // 4096 * 4096
rounds = []
for pages in (0, 1, 2, 3, None):
    if pages is None:
        os.remove(filler)
    else:
        os.truncate(filler, full - 4096 * pages)
    try:
        loader.prepare_folder()
        outcome = "written"
    except OSError as exc:
        outcome = os.strerror(exc.errno)
    names = sorted(os.listdir(loader.ROOT))
    rounds.append([outcome, {n: open(os.path.join(loader.ROOT, n), "rb")
                             .read().decode("latin-1") for n in names}])
print(json.dumps(rounds))
'''


def _private_tmpfs_works(where):
    if os.geteuid() != 0:
        return "needs root to mount a tmpfs"
    try:
        done = subprocess.run(
            ["unshare", "-m", "sh", "-c",
             "mount -t tmpfs -o size=64k tmpfs \"$0\"", str(where)],
            capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return "no private mount namespace: %s" % exc
    if done.returncode:
        return "no private mount namespace: %s" % done.stderr.decode().strip()
    return None


def test_a_full_disk_leaves_no_half_written_settings_file(tmp_path):
    disk = tmp_path / "disk"
    disk.mkdir()
    why_not = _private_tmpfs_works(disk)
    if why_not:
        pytest.skip(why_not)
    done = subprocess.run(
        ["unshare", "-m", "sh", "-c",
         "mount -t tmpfs -o size=64k tmpfs \"$0\" && exec \"$1\" -I -c "
         "\"$2\" \"$0\" \"$3\"", str(disk), "/usr/bin/python3", FULL_DISK,
         str(loader_module.LOADER_PATH)],
        capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    rounds = json.loads(done.stdout)
    whole = {"servers.json": SERVERS_JSON.decode(),
             "devices.json": DEVICES_JSON.decode()}
    for outcome, found in rounds:
        # Each file there is whole; no temporary file stays behind.
        assert {name: whole.get(name) for name in found} == found, outcome
    outcomes = [outcome for outcome, _ in rounds]
    assert outcomes[0] == "No space left on device"
    # Some round had room for servers.json but not for devices.json.
    assert ["No space left on device", {"servers.json": whole[
        "servers.json"]}] in rounds
    assert rounds[-1] == ["written", whole]

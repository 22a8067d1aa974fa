"""The problem report of a refused core: its error is "refused" and the
code, whatever the cause, and its body holds exactly where, error and
version.  Collectors count reports by their error, so a cause in it
would make every report a kind of its own.

The flow runs in process: the window is a stand-in that closes at the
first wait, and the server is a stand-in for call() that answers /core
with the case's reply and keeps what is posted to /report.
"""

import base64
import hashlib
import json

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey)

KEY = Ed25519PrivateKey.generate()
PUBLIC = base64.b64encode(KEY.public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
ARCHIVE = b"pretend core archive" * 8


def signed(body=ARCHIVE, **changes):
    """Headers of a /core reply whose manifest, signed by KEY, describes
    *body* with *changes*; a change to None leaves the member out."""
    fields = {"platform": "mac", "size": len(body),
              "sha256": hashlib.sha256(body).hexdigest()}
    fields.update(changes)
    fields = {k: v for k, v in fields.items() if v is not None}
    manifest = json.dumps(fields).encode()
    return {"X-Manifest": base64.b64encode(manifest).decode(),
            "X-Signature": base64.b64encode(KEY.sign(manifest)).decode()}


# Each cause: the reply's headers, its body, what stands at core-serial
# (None: no file; a folder: b"/"), and the code it gives.
CAUSES = {
    "no signature": ({"X-Manifest": signed()["X-Manifest"]}, ARCHIVE,
                     None, "130"),
    "another platform": (signed(platform="win"), ARCHIVE, None, "130"),
    "a length other than signed": (
        dict(signed(), **{"Content-Length": str(len(ARCHIVE) + 1)}),
        ARCHIVE, None, "130"),
    "a body cut short": (signed(), ARCHIVE[:-1], None, "130"),
    "a body other than signed": (signed(), ARCHIVE.upper(), None, "130"),
    "a serial that is no whole number": (signed(serial="5"), ARCHIVE, None,
                                         "130"),
    "no serial after one was taken": (signed(), ARCHIVE, b"5\n", "130"),
    "a serial older than one taken": (signed(serial=4), ARCHIVE, b"5\n",
                                      "130"),
    "core-serial unreadable": (signed(serial=6), ARCHIVE, b"/", "135"),
    "core-serial empty": (signed(serial=6), ARCHIVE, b"", "135"),
    "core-serial holds no serial": (signed(serial=6), ARCHIVE, b"five\n",
                                    "135"),
    "core-serial over 2^63-1": (signed(serial=6), ARCHIVE,
                                b"9223372036854775808\n", "135"),
}


class ClosingWindow:
    """Records the pages shown; the first wait for an event is the
    window closing."""

    def __init__(self):
        self.pages = []

    def show(self, title, items):
        self.pages.append(items)

    def next(self, timeout):
        return ["close"]


@pytest.mark.parametrize("cause", list(CAUSES), ids=list(CAUSES))
def test_a_refused_core_reports_the_code_alone(fresh, tmp_path, monkeypatch,
                                               cause):
    reply, archive, kept, code = CAUSES[cause]
    if kept == b"/":
        (tmp_path / "core-serial").mkdir()
    elif kept is not None:
        (tmp_path / "core-serial").write_bytes(kept)
    fresh.CONFIG.clear()
    fresh.CONFIG.update(platform="mac", release_key=PUBLIC, version="1.4")
    monkeypatch.setattr(fresh, "ROOT", str(tmp_path))
    posted = []

    def call(path, body=None, headers=None, timeout=30, server=None,
             accept=None):
        if path == "/report":
            posted.append(json.loads(body))
            return b"", {}
        assert path == "/core"
        return archive[:accept(200, reply)], reply

    monkeypatch.setattr(fresh, "call", call)
    monkeypatch.setattr(fresh, "prepare_folder", lambda: None)
    window = ClosingWindow()
    monkeypatch.setattr(fresh, "Window", lambda: window)
    assert fresh.app() == 0
    assert window.pages[-1][0][4] == fresh.explain(code)
    assert posted == [{"where": "handshake", "error": "refused " + code,
                       "version": "1.4"}]

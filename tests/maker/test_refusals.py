"""What the command line makes of what goes wrong: a refusal, or what the
system answered, is one line and status 1; a fault of the maker's keeps
its traceback."""

import os

import pytest

from conftest import PLATFORM
from maker import cli, index, nginx, page
from maker.refusal import Refusal


@pytest.mark.parametrize("error, line", [
    (Refusal("no files to pack in x"), "maker page: no files to pack in x"),
    (FileNotFoundError(2, "No such file or directory", "k"),
     "maker page: [Errno 2] No such file or directory: 'k'"),
    (RuntimeError("patchelf failed"), "maker page: patchelf failed"),
    (ValueError("a fault"), None),
    (KeyError("python"), None),
])
def test_only_refusals_and_the_systems_answers_are_one_line(
        monkeypatch, capsys, error, line):
    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(page, "first_page", fail)
    argv = ["page", "--root", "/nowhere"]
    if line is None:
        with pytest.raises(type(error)) as raised:
            cli.main(argv)
        assert raised.value is error
    else:
        assert cli.main(argv) == 1
        assert capsys.readouterr().err == line + "\n"


def test_what_was_given_that_cannot_be_read_is_refused_in_one_line(
        tmp_path, capsys, made_keys):
    garbage = tmp_path / "garbage.key"
    garbage.write_bytes(b"not a key\n")
    damaged = tmp_path / "damaged"
    damaged.mkdir()
    (damaged / index.INDEX).write_bytes(b'{"core": ')
    for key, out in ((garbage, tmp_path / "out"),
                     (made_keys["release_key"], damaged)):
        assert cli.main(["release", "--key", str(key), "--out", str(out),
                         "--platform", PLATFORM]) == 1
        err = capsys.readouterr().err
        assert err.startswith("maker release: ") and err.count("\n") == 1
    assert not os.path.exists(tmp_path / "out" / index.INDEX)


@pytest.mark.parametrize("data", [b'{"core": ', b"\xff{}", b"[]"])
def test_a_damaged_index_is_a_refusal(data):
    with pytest.raises(Refusal):
        index.parse(data)


def test_a_trusted_address_that_is_none_is_a_refusal(tmp_path, made_keys):
    os.symlink("releases/x", tmp_path / "current")
    settings = nginx.Settings(site=str(tmp_path), cert=made_keys["cert"],
                              key=made_keys["cert_key"], state="s",
                              trusted=("192.0.2.300",))
    with pytest.raises(Refusal, match="192.0.2.300"):
        settings.check()

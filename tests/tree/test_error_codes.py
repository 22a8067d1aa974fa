"""The error codes the host and the loader raise, held to one another, to
the loader's help texts and to the table of codes in docs/faults.md: a code
one side gives a name of its own, or one that nothing explains or documents,
fails here rather than on a user's screen."""

import ast
import pathlib
import re

import pytest

import loader_module

REPO = pathlib.Path(__file__).resolve().parents[2]
HOST_CODES = REPO / "protocol" / "ErrorCode.h"
FAULTS = REPO / "docs" / "faults.md"


def host_codes():
    """ErrorCode's constants, by name: Unreachable = 131 and the like."""
    text = HOST_CODES.read_text()
    body = re.search(r"enum\s*:\s*int\s*\{(.*?)\};", text, re.S)
    assert body, "no enum of codes in %s" % HOST_CODES
    found = dict((name, value) for name, value in
                 re.findall(r"^\s*(\w+)\s*=\s*(\d{3}),", body[1], re.M))
    assert found, "no codes in %s" % HOST_CODES
    return found


def loader_codes():
    """The loader's code constants, by name: its top-level names bound to a
    three-digit text."""
    tree = ast.parse(loader_module.LOADER_PATH.read_text())
    found = {}
    for node in tree.body:
        if (isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant)
                and isinstance(node.value.value, str) and re.fullmatch(r"\d{3}", node.value.value)):
            for target in node.targets:
                found[target.id] = node.value.value
    assert found, "no code constants in the loader"
    return found


def upper_snake(name):
    # Unreachable -> UNREACHABLE, TooManyRequests -> TOO_MANY_REQUESTS.
    return re.sub(r"(?<!^)(?=[A-Z])", "_", name).upper()


def documented():
    """The table of codes in docs/faults.md: code -> the sides that raise it."""
    rows = {}
    for line in FAULTS.read_text().splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) == 3 and re.fullmatch(r"\d{3}", cells[0]):
            assert cells[0] not in rows, "code %s has two rows in %s" % (cells[0], FAULTS)
            rows[cells[0]] = {side.strip() for side in cells[2].split(",")}
    assert rows, "no table of codes in %s" % FAULTS
    return rows


def raised():
    """Every code either side raises -> the sides that raise it."""
    sides = {}
    for side, codes in (("host", host_codes()), ("loader", loader_codes())):
        for value in codes.values():
            sides.setdefault(value, set()).add(side)
    return sides


def test_a_code_both_sides_raise_has_one_name():
    host = {upper_snake(name): value for name, value in host_codes().items()}
    loader = loader_codes()
    by_value = {value: name for name, value in loader.items()}
    for name, value in host.items():
        if name in loader:
            assert loader[name] == value, "%s: %s in the host, %s in the loader" % (name, value, loader[name])
        if value in by_value:
            assert by_value[value] == name, "%s: %s in the host, %s in the loader" % (value, name, by_value[value])
    # The one the downloader and the loader's server client share.
    assert host["UNREACHABLE"] == loader["UNREACHABLE"] == "131"


def test_faults_md_documents_every_raised_code_and_who_raises_it():
    assert documented() == raised()


@pytest.fixture(scope="module")
def loader():
    return loader_module.load("orvik_loader_codes")


@pytest.mark.parametrize("code", sorted(raised()))
def test_the_loader_explains_every_raised_code(loader, code):
    if code == loader.UNREACHABLE:
        # No help text of its own: its line is the connection diagnosis's.
        assert code not in loader.HELP
        assert loader.explain(code) == "Error 131: " + loader.CHECKING
    else:
        assert loader.HELP.get(code), code
        assert loader.explain(code).endswith(loader.HELP[code])

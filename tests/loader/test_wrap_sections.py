"""The build's wrapping of the loader's sections: line for line, refusing
what it cannot wrap with the line named, and a name table taken from the
syntax tree."""

import ast
import importlib.util
import os
import subprocess
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_spec = importlib.util.spec_from_file_location("wrap_sections", os.path.join(REPO, "loader", "wrap_sections.py"))
wrap_sections = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(wrap_sections)

SOURCE = '''\
import os
_SECTIONS = {}
_SECTION_OF = {}
EAGER = 1
# --- section first ---
def helper(x):
    local = x + 1
    return local
class Thing:
    inner = 2
PLAIN = r"back\\slash"
ANNOTATED: int = 3
LEFT, (RIGHT, *REST) = 1, (2, 3, 4)
import json as decoder
from os import path as joined, sep
for LOOPED in range(1):
    pass
try:
    raise ValueError
except ValueError as caught:
    KEPT = caught
squares = [inside for inside in range(3)]
# --- end of section ---
BETWEEN = 2
# --- section second ---
def other():
    return """triple double quotes are fine"""
# --- end of section ---
'''


def test_every_line_keeps_its_number_and_the_table_names_each_binding():
    wrapped = wrap_sections.wrap(SOURCE)
    before, after = SOURCE.split("\n"), wrapped.split("\n")
    assert len(after) == len(before)
    changed = {i + 1 for i, (a, b) in enumerate(zip(before, after)) if a != b}
    assert changed == {3, 5, 23, 25, 28}, "only the markers and the table line change"
    assert after[4] == "_SECTIONS['first'] = (5, r'''"
    assert after[22] == "''')"
    table = ast.literal_eval(after[2].split(" = ", 1)[1])
    assert table == dict.fromkeys(
        ["helper", "Thing", "PLAIN", "ANNOTATED", "LEFT", "RIGHT", "REST", "decoder", "joined", "sep", "LOOPED",
         "caught", "KEPT", "squares"], "first") | {"other": "second"}
    # The result is Python, and each section's text compiles on its own.
    namespace = {}
    exec(compile(wrapped, "wrapped", "exec"), namespace)
    for first, text in namespace["_SECTIONS"].values():
        compile(text, "section", "exec")
    assert namespace["_SECTIONS"]["first"][1].split("\n")[1] == "def helper(x):"


@pytest.mark.parametrize("lines,line,words", [
    (["# --- section a ---", "x = '''", "'''", "# --- end of section ---"], 2, "'''"),
    (["x = 1", "# --- section a ---", "# --- sectoin b ---", "# --- end of section ---"], 3, "does not know"),
    (["# --- section a ---", "x = 1", "", "y = 2"], 1, "never closed"),
    (["# --- section a ---", "# --- section b ---"], 2, "inside section"),
    (["x = 1", "# --- end of section ---"], 2, "outside any section"),
    (["# --- section a ---", "# --- end of section ---", "# --- section a ---", "# --- end of section ---"], 3,
     "second section"),
    (["# --- section a ---", "def f(): pass", "# --- end of section ---",
      "# --- section b ---", "def f(): pass", "# --- end of section ---"], 5, "bound in section"),
    (["# --- section a ---", "x = 1", "# --- end of section ---"], 1, "_SECTION_OF"),
], ids=["quotes", "unknown marker", "unclosed", "nested", "stray end", "twice", "name in two", "no table"])
def test_what_cannot_be_wrapped_is_refused_with_its_line(lines, line, words):
    source = "\n".join((["_SECTION_OF = {}"] if words != "_SECTION_OF" else []) + lines) + "\n"
    shift = 0 if words == "_SECTION_OF" else 1
    with pytest.raises(wrap_sections.WrapError) as refused:
        wrap_sections.wrap(source)
    assert refused.value.line == line + shift
    assert words in str(refused.value)


def test_the_command_names_the_file_and_line_and_writes_nothing_on_a_refusal(tmp_path):
    source, out = tmp_path / "loader.py", tmp_path / "wrapped.py"
    source.write_text("_SECTION_OF = {}\n# --- section a ---\ns = '''\n'''\n# --- end of section ---\n")
    done = subprocess.run([sys.executable, wrap_sections.__file__, str(source), str(out)],
                          capture_output=True, text=True)
    assert done.returncode == 1
    assert "%s:3:" % source in done.stderr
    assert not out.exists()
    source.write_text(SOURCE)
    done = subprocess.run([sys.executable, wrap_sections.__file__, str(source), str(out)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert out.read_text() == wrap_sections.wrap(SOURCE)

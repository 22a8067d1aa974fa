"""Turns the loader's marked sections into text constants for the host.

The loader is one plain module; the parts that only some flows run stand
between two marker lines::

    # --- section client ---
    ...
    # --- end of section ---

The host pipes the loader's source into the interpreter, which compiles
all of it before the first line runs.  This step wraps each section in a
text constant, ``_SECTIONS["client"] = (LINE, r'''...''')``, so that only
the loader's start is compiled at once and a section is compiled when a
flow first needs it (``_need``).  The wrapping is line for line: every line
of the result stands at the number it has in the file, so a traceback
names the file's own line.  It also writes the one line
``_SECTION_OF = {}`` as the table from each name a section binds at its
top level to that section, taken from the file's syntax tree, through
which the module finds a name that is not compiled yet.

    wrap_sections.py SOURCE OUT
"""

import ast
import os
import re
import sys

START = re.compile(r"# --- section ([a-z][a-z0-9_]*) ---$")
END = "# --- end of section ---"
MARKER = "# --- "
TABLE = "_SECTION_OF = {}"


class WrapError(Exception):
    """A source that cannot be wrapped; *line* is the line to look at."""

    def __init__(self, line, message):
        super().__init__("line %d: %s" % (line, message))
        self.line = line


def sections(lines):
    """The marked sections of *lines* (without line ends) as a list of
    (name, marker line, end line), numbered from 1."""
    found = []
    names = set()
    open_at = None
    name = None
    for number, line in enumerate(lines, 1):
        if not line.startswith(MARKER):
            if open_at is not None and "'''" in line:
                raise WrapError(number, "a section may not hold ''' (it ends the text it is wrapped in)")
            continue
        start = START.match(line)
        if start:
            if open_at is not None:
                raise WrapError(number, "section %r starts inside section %r (line %d)" % (start[1], name, open_at))
            name, open_at = start[1], number
            if name in names:
                raise WrapError(number, "a second section named %r" % name)
            names.add(name)
        elif line == END:
            if open_at is None:
                raise WrapError(number, "an end of section outside any section")
            found.append((name, open_at, number))
            open_at = None
        else:
            raise WrapError(number, "a marker this step does not know: %r" % line)
    if open_at is not None:
        raise WrapError(open_at, "section %r is never closed" % name)
    return found


def bound_names(statement):
    """The names a module-level *statement* binds in the module's namespace."""
    names = []

    def visit(node):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names.append(node.name)
            return  # its body binds names of its own scope
        if isinstance(node, (ast.Lambda, ast.ListComp, ast.SetComp, ast.DictComp, ast.GeneratorExp)):
            return
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            names.extend(alias.asname or alias.name.split(".")[0] for alias in node.names if alias.name != "*")
        elif isinstance(node, ast.Name) and isinstance(node.ctx, (ast.Store, ast.Del)):
            names.append(node.id)
        elif isinstance(node, ast.ExceptHandler) and node.name:
            names.append(node.name)
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(statement)
    return names


def name_table(source, found):
    """Each name bound at the top level of a section, with its section."""
    table = {}
    tree = ast.parse(source)
    for statement in tree.body:
        for name, first, last in found:
            if first < statement.lineno < last:
                for bound in bound_names(statement):
                    other = table.setdefault(bound, name)
                    if other != name:
                        raise WrapError(statement.lineno, "%r is bound in section %r and in %r" % (bound, other, name))
    return table


def wrap(source):
    """The text the host pipes: *source* with its sections wrapped and
    the name table written, line for line."""
    lines = source.split("\n")
    found = sections(lines)
    table = name_table(source, found)
    at_table = [number for number, line in enumerate(lines, 1) if line.startswith(TABLE)]
    if found and len(at_table) != 1:
        raise WrapError(at_table[1] if at_table else 1, "the source needs exactly one line %r" % TABLE)
    out = list(lines)
    for name, first, last in found:
        out[first - 1] = "_SECTIONS[%r] = (%d, r'''" % (name, first)
        out[last - 1] = "''')"
    if found:
        out[at_table[0] - 1] = "_SECTION_OF = %r" % dict(sorted(table.items()))
    return "\n".join(out)


def main(argv):
    if len(argv) != 3:
        print("usage: wrap_sections.py SOURCE OUT", file=sys.stderr)
        return 2
    source_path, out_path = argv[1], argv[2]
    try:
        with open(source_path, encoding="utf-8") as f:
            source = f.read()
        text = wrap(source)
    except WrapError as error:
        print("wrap_sections: %s:%d: %s" % (source_path, error.line, str(error).split(": ", 1)[1]), file=sys.stderr)
        return 1
    except (OSError, UnicodeDecodeError, SyntaxError) as error:
        print("wrap_sections: %s: %s" % (source_path, error), file=sys.stderr)
        return 1
    partial = out_path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(partial, out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

"""The loader's sections, as the host pipes them: held as text and
compiled at first use.

A section compiled late must behave as if it had always been there: it
adds only names of its own, every global name its code reads exists by
the time it runs, any name is reachable as a module attribute, a value
given before the section was compiled stays, and tracebacks name the
lines of the loader file.
"""

import ast
import builtins
import dis
import symtable
import threading
import traceback

import pytest

import core_runs
import loader_module
from loader_module import LOADER_PATH

MODULE_NAMES = {"__name__", "__file__"}


def _needs(node):
    # The sections a _need() call directly in *node*'s body asks for (not
    # inside functions nested in it).
    found = set()
    for child in ast.iter_child_nodes(node):
        if isinstance(child, (ast.FunctionDef, ast.ClassDef)):
            continue
        for sub in ast.walk(child):
            if (isinstance(sub, ast.Call) and isinstance(sub.func, ast.Name)
                    and sub.func.id == "_need"):
                found.update(arg.value for arg in sub.args
                             if isinstance(arg, ast.Constant))
    return found


def _defined(table):
    return {s.get_name() for s in table.get_symbols()
            if s.is_assigned() or s.is_imported()}


def _globals_read(table):
    if table.get_type() == "module":
        return {s.get_name() for s in table.get_symbols()
                if s.is_referenced() and not (s.is_assigned()
                                              or s.is_imported())}
    return {s.get_name() for s in table.get_symbols()
            if s.is_referenced() and s.is_global()}


def _scopes(table, tree, inherited):
    # (scope name, globals it reads, sections asked for on its way) for
    # every function and class scope, paired with its ast node by line.
    nodes = {(n.name, n.lineno): n for n in ast.walk(tree)
             if isinstance(n, (ast.FunctionDef, ast.ClassDef))}
    for child in table.get_children():
        # A lambda or comprehension has no node of its own here: it asks
        # for what its function asks for.
        node = nodes.get((child.get_name(), child.get_lineno()))
        asked = inherited | (_needs(node) if node else set())
        yield child.get_name(), _globals_read(child), asked
        yield from _scopes(child, node or tree, asked)


@pytest.fixture(scope="module")
def parts():
    """The start text's names, and for each section its text, names and
    the sections its head asks for."""
    module = loader_module.load("orvik_loader_parts", loader_module.baked_path())
    whole = loader_module.baked_path().read_text(encoding="utf-8")
    start = _defined(symtable.symtable(whole, "loader", "exec"))
    sections = {}
    for name, (_, text) in module._SECTIONS.items():
        tree = ast.parse(text)
        sections[name] = {"text": text, "tree": tree,
                          "table": symtable.symtable(text, name, "exec"),
                          "head": _needs(tree)}
        sections[name]["names"] = _defined(sections[name]["table"])
    return module, whole, start, sections


def _closure(sections, asked):
    seen, todo = set(), list(asked)
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(sections[name]["head"])
    return seen


def test_each_section_adds_only_names_of_its_own(parts):
    module, _, start, sections = parts
    owner = {name: "start" for name in start}
    for section, part in sections.items():
        for name in part["names"]:
            assert name not in owner, (name, section, owner.get(name))
            owner[name] = section
            # The attribute lookup finds the section through the build's table.
            assert module._SECTION_OF.get(name) == section, (section, name)


def test_every_name_of_the_table_is_reachable(parts):
    module = parts[0]
    assert module._SECTION_OF, "the build wrote no table"
    for name, section in module._SECTION_OF.items():
        fresh = loader_module.load("orvik_loader_fresh", loader_module.baked_path())
        assert getattr(fresh, name) is vars(fresh)[name]
        assert section in fresh._COMPILED, name


def test_every_global_a_section_reads_is_there_when_it_runs(parts):
    _, whole, start, sections = parts
    base = set(dir(builtins)) | MODULE_NAMES | start
    missing = []
    for section, part in sections.items():
        head = _closure(sections, part["head"] | {section})
        scopes = [(section, _globals_read(part["table"]), set())]
        scopes += _scopes(part["table"], part["tree"], set())
        for scope, read, asked in scopes:
            have = set(base)
            for name in head | _closure(sections, asked):
                have |= sections[name]["names"]
            missing += [(section, scope, n) for n in sorted(read - have)]
    # The start text's own code reads the start text, and what it asks for.
    table, tree = symtable.symtable(whole, "loader", "exec"), ast.parse(whole)
    entry = set(base)
    for name in _closure(sections, _needs(tree)):
        entry |= sections[name]["names"]
    missing += [("start", "<module>", n)
                for n in sorted(_globals_read(table) - entry)]
    for scope, read, asked in _scopes(table, tree, set()):
        have = set(base)
        for name in _closure(sections, asked):
            have |= sections[name]["names"]
        missing += [("start", scope, n) for n in sorted(read - have)]
    assert not missing


def test_a_name_compiles_only_its_section_and_what_that_asks_for(unstarted):
    module = unstarted
    assert module._COMPILED == set()
    assert module.why_131.__name__ == "why_131"
    assert module._COMPILED == {"diagnosis", "client", "files", "data",
                                 "folder"}
    with pytest.raises(AttributeError):
        module.no_such_name
    with pytest.raises(AttributeError):
        module.__wrapped__
    assert module._COMPILED == {"diagnosis", "client", "files", "data",
                                 "folder"}


def test_a_value_given_before_its_section_is_compiled_stays(unstarted):
    module = unstarted
    module._PROBE_WAIT = 0.5
    module.call = stand_in = lambda *args, **kwargs: None
    module._need("diagnosis")
    assert module._PROBE_WAIT == 0.5
    assert module.call is stand_in
    assert module.fetch_core.__globals__ is vars(module)


def test_a_global_another_thread_sets_during_a_compile_stays(unstarted):
    module = unstarted
    module._need("client", "files")     # all that diagnosis asks for
    module._PROBE_WAIT = 0.5            # given before: diagnosis binds it
    ran, go_on = threading.Event(), threading.Event()

    def exec_then_pause(code, namespace):
        builtins.exec(code, namespace)
        # The section's code has run; the compile waits here.
        ran.set()
        assert go_on.wait(10)

    module.exec = exec_then_pause       # found before the built-in one
    compiling = threading.Thread(target=module._need, args=("diagnosis",))
    compiling.start()
    try:
        assert ran.wait(10)
        # Another thread, meanwhile, sets globals the section does not bind.
        module.ROUTE = route = {"via": ("127.0.0.1", 3128)}
        module.CONFIG = config = {"server": "https://127.0.0.1:1"}
        module.later = "new"
    finally:
        go_on.set()
        compiling.join(10)
        del module.exec
    assert module._COMPILED >= {"diagnosis"}
    assert module.ROUTE is route and module.CONFIG is config
    assert module.later == "new"
    assert module._PROBE_WAIT == 0.5
    assert module.why_131.__globals__ is vars(module)


def test_tracebacks_name_the_lines_of_the_loader_file(unstarted):
    module = unstarted
    plain = LOADER_PATH.read_text(encoding="utf-8")
    ends = {node.name: node.end_lineno for node in ast.parse(plain).body
            if isinstance(node, ast.FunctionDef)}
    lines = plain.splitlines()
    for name in ("page_text", "fetch_core", "report", "unpack", "spawn"):
        code = getattr(module, name).__code__
        assert code.co_filename == str(loader_module.baked_path())
        assert lines[code.co_firstlineno - 1].startswith("def %s(" % name)
        # Every line of its line table lies inside it in the plain file.
        numbers = [line for _, line in dis.findlinestarts(code) if line]
        assert code.co_firstlineno <= min(numbers) <= max(numbers) <= ends[name], name
    # And a real traceback through a section's code names the plain file's
    # line: the items of a page that is no list fail where they are read.
    with pytest.raises(TypeError) as raised:
        module.page_text("t", None)
    frame = traceback.extract_tb(raised.value.__traceback__)[-1]
    assert frame.name == "page_text"
    assert lines[frame.lineno - 1].strip() == "for item in items:"


CONSOLE_TARGET = b"""import orvik_loader as L
print(sorted(L._COMPILED))
print(L.explain("118"))
print(sorted(L._COMPILED))
"""


def test_a_console_compiles_its_own_sections_and_reaches_the_rest(
        python, tmp_path):
    archive = core_runs.tar({"tools/target.py": CONSOLE_TARGET})
    status, out, err = core_runs.run_console(python, tmp_path, archive,
                                             "tools/target.py")
    assert status == 0, err
    assert out.decode().splitlines() == [
        "['consoles', 'files']",
        "Error 118: The server is full right now. Try again in a few "
        "minutes.",
        "['app', 'consoles', 'data', 'files', 'folder']"]

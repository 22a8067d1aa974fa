"""The demo core's first page as page lines, without running the core.

The items come from the demo core's own code and the lines from the
loader's own writer, so that a picture drawn from them (orvik-render) is
what the window shows after Continue for that install folder.
"""

import importlib.util
import json
import os
import tempfile
import types

_HERE = os.path.dirname(os.path.abspath(__file__))
_HUB = os.path.join(_HERE, "core", "orvik_hub", "__init__.py")


# The Home tab's status once every console that was started is done.
CONSOLES_DONE = ("ok", "All consoles are done.")


def first_page(root, platform, consoles_done=False):
    """Page lines (bytes) of the hub's Home tab for the install folder
    *root*: the devices of its devices.json, or of the one the loader
    writes on its first start when it has none yet.  With *consoles_done*,
    the tab as it stands once the consoles started from it are done."""
    hub = _module_from_file("orvik_hub", _HUB)
    loader = _repository_loader()
    previous = os.environ.get("ORVIK_IN_MEMORY")
    os.environ["ORVIK_IN_MEMORY"] = "1"  # as the loader sets it for the core
    try:
        with tempfile.TemporaryDirectory() as scratch:
            devices_root = root
            if not os.path.exists(os.path.join(root, loader.DEVICES_FILE)):
                devices_root = scratch
                with open(os.path.join(scratch, loader.DEVICES_FILE), "w", encoding="utf-8") as f:
                    json.dump(loader.DEFAULT_DEVICES, f)
            core_view = types.SimpleNamespace(ROOT=devices_root, CONFIG={"platform": platform},
                                              explain=lambda code: "Error " + code)
            page = hub.Hub(None, core_view)
            core_view.ROOT = root
            items = page.page()
            if consoles_done:
                items = [_with_status(item, CONSOLES_DONE) for item in items]
    finally:
        if previous is None:
            del os.environ["ORVIK_IN_MEMORY"]
        else:
            os.environ["ORVIK_IN_MEMORY"] = previous
    return loader.page_text(hub.TITLE, items).encode("utf-8")


def _with_status(item, status):
    """*item* (type, id, enabled, value, text, ...), given the kind and text
    of *status* when it is the page's status row."""
    if item[1] != "status":
        return item
    kind, text = status
    return (kind,) + tuple(item[1:4]) + (text,) + tuple(item[5:])


def _repository_loader():
    """The loader of this repository (loader/orvik_loader.py beside the
    package), whose page writer the window uses."""
    path = os.path.join(os.path.dirname(_HERE), "loader", "orvik_loader.py")
    return _module_from_file("orvik_loader_page_writer", path)


def _module_from_file(name, path):
    """A new module run from the file *path*, left out of sys.modules."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module

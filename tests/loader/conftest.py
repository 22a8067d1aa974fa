"""Fixtures shared by the loader's tests."""

import importlib.util
import os
import pathlib

import pytest

LOADER_PATH = (pathlib.Path(__file__).resolve().parents[2]
               / "loader" / "orvik_loader.py")

# Every interpreter the loader must run on; one missing here is skipped.
INTERPRETERS = [
    ("3.11", "/usr/bin/python3"),
    ("3.13", "/root/.pyenv/versions/3.13.0/bin/python3"),
]


@pytest.fixture(scope="session")
def loader():
    """The loader, imported as an ordinary module (not registered)."""
    spec = importlib.util.spec_from_file_location("orvik_loader_under_test",
                                                  LOADER_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(params=[
    pytest.param(path, id=name, marks=pytest.mark.skipif(
        not os.access(path, os.X_OK), reason=name + " interpreter missing"))
    for name, path in INTERPRETERS])
def python(request):
    """Path of an interpreter to run a loader process with."""
    return request.param

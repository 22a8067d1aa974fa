"""The sources pass the lint, the format check and clang-tidy's checks, and
each check fails on a finding planted in a scratch copy of the tree (which
clang-tidy reads with this tree's build)."""

import os
import shutil
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINT = os.path.join(REPO, "scripts", "lint")
FOLDERS = ["protocol", "baked", "app", "model", "setup", "views", "loader", "maker", "tests", "bench", "fuzz", "scripts"]


def lint(root, *options):
    # clang-tidy takes minutes over a cold tree; a source that passed is not
    # checked again.
    return subprocess.run([LINT, *options, root], capture_output=True, text=True, timeout=1200)


def test_the_tree_has_no_findings():
    result = lint(REPO)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    shutil.copy(os.path.join(REPO, ".clang-format"), root)
    shutil.copy(os.path.join(REPO, ".clang-tidy"), root)
    for folder in FOLDERS:
        shutil.copytree(os.path.join(REPO, folder), root / folder,
                        ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    return root


PLANTED = [
    # (file, text appended, the finding expected, or None for none)
    ("maker/keys.py", "\nimport zipfile\n", "F401 'zipfile' imported but unused"),
    ("tests/maker/conftest.py", "\ndef f():\n    return undefined_name\n", "F821 undefined name"),
    ("maker/keys.py", "\nimport zipfile  # noqa: F401 (kept for what a plug-in imports)\n", None),
    ("setup/Digest.cpp", "\nint  planted( ){return 1;}\n", "setup/Digest.cpp"),
    ("views/Style.h", "\nstruct Planted{int a;};\n", "views/Style.h"),
    # in a header of the copy, which clang-tidy reads through the sources including it
    ("baked/DownloadServers.h", "\ninline int planted(int a)\n{\n    if (a)\n        return 1;\n    else\n        return 1;\n}\n",
     "error: if with identical then and else branches [bugprone-branch-clone"),
]


@pytest.mark.parametrize("relative,text,finding", PLANTED, ids=[p[0] + (" noqa" if p[2] is None else "") for p in PLANTED])
def test_a_planted_finding_fails_the_check(scratch, relative, text, finding):
    path = scratch / relative
    original = path.read_text()
    path.write_text(original + text)
    try:
        result = lint(str(scratch))
    finally:
        path.write_text(original)
    output = result.stdout + result.stderr
    if finding is None:
        assert result.returncode == 0, output
    else:
        assert result.returncode != 0
        assert finding in output, output


def test_fix_formats_what_it_checks(scratch):
    path = scratch / "setup" / "Digest.cpp"
    original = path.read_text()
    path.write_text(original + "\nint  planted( ){return 1;}\n")
    try:
        result = lint(str(scratch), "--fix")
        fixed = path.read_text()
    finally:
        path.write_text(original)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "int planted()\n{\n    return 1;\n}\n" in fixed

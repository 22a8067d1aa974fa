"""The configure-time check that a folder library includes only the folders
it links: run on a two-folder project of its own."""

import os
import subprocess

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(REPO, "cmake", "FolderLibraries.cmake")


def configure(root, links):
    (root / "low").mkdir()
    (root / "high").mkdir()
    (root / "low" / "Low.h").write_text("#pragma once\nint low();\n")
    (root / "low" / "Low.cpp").write_text('#include "Low.h"\nint low() { return 1; }\n')
    (root / "high" / "High.cpp").write_text('#include "low/Low.h"\nint high() { return low(); }\n')
    (root / "low" / "CMakeLists.txt").write_text(
        "add_library(low STATIC Low.h Low.cpp)\norvik_library(low)\n")
    (root / "high" / "CMakeLists.txt").write_text(
        "add_library(high STATIC High.cpp)\n%s\norvik_library(high)\n"
        % ("target_link_libraries(high PUBLIC low)" if links else ""))
    (root / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(check CXX)\ninclude(%s)\n"
        "add_subdirectory(low)\nadd_subdirectory(high)\norvik_check_folder_includes()\n" % CHECK)
    return subprocess.run(["cmake", "-S", str(root), "-B", str(root / "build")],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("links", [True, False])
def test_an_include_needs_the_link(tmp_path, links):
    result = configure(tmp_path, links)
    if links:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert "high/High.cpp includes low/, which high does not link" in result.stderr

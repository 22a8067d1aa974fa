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



def configure_tests(root, support_links, program_links, included):
    """low, and high on low and on Qt6::Widgets (a stand-in); a test support
    library, and low's test program including `included`."""
    for folder in ("low", "high", "tests/support", "tests/low"):
        (root / folder).mkdir(parents=True)
    (root / "low" / "Low.h").write_text("#pragma once\nint low();\n")
    (root / "low" / "Low.cpp").write_text('#include "Low.h"\nint low() { return 1; }\n')
    (root / "high" / "High.h").write_text("#pragma once\nint high();\n")
    (root / "high" / "High.cpp").write_text('#include "low/Low.h"\nint high() { return low(); }\n')
    (root / "tests" / "support" / "Help.h").write_text("#pragma once\n")
    (root / "tests" / "support" / "Main.cpp").write_text('#include "low/Low.h"\nint main() { return low(); }\n')
    (root / "tests" / "low" / "LowTest.cpp").write_text(
        "".join('#include "%s"\n' % header for header in included))
    (root / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.25)\nproject(check CXX)\ninclude(%s)\n"
        "add_library(Qt6::Widgets INTERFACE IMPORTED)\n"
        "add_subdirectory(low)\nadd_subdirectory(high)\n"
        "add_library(test_main STATIC tests/support/Main.cpp tests/support/Help.h)\n"
        "target_link_libraries(test_main PUBLIC %s)\norvik_test_library(test_main)\n"
        "add_executable(low_tests tests/low/LowTest.cpp)\n"
        "target_link_libraries(low_tests PRIVATE %s)\norvik_test_program(low_tests FOLDER low)\n"
        "orvik_check_folder_includes()\n" % (CHECK, support_links, program_links))
    (root / "low" / "CMakeLists.txt").write_text("add_library(low STATIC Low.h Low.cpp)\norvik_library(low)\n")
    (root / "high" / "CMakeLists.txt").write_text(
        "add_library(high STATIC High.h High.cpp)\n"
        "target_link_libraries(high PUBLIC low Qt6::Widgets)\norvik_library(high)\n")
    return subprocess.run(["cmake", "-S", str(root), "-B", str(root / "build")],
                          capture_output=True, text=True, timeout=120)


LOW_TEST = ["support/Help.h", "low/Low.h"]
TEST_LINKS = [
    # (test support links, low_tests links, what low_tests includes, the faults expected)
    ("low", "test_main low", LOW_TEST, []),
    ("low", "test_main high", LOW_TEST, ["low_tests links Qt6::Widgets, which low does not link"]),
    ("low", "test_main low", LOW_TEST + ["high/High.h"],
     ["tests/low/LowTest.cpp includes high/, which low_tests does not link"]),
    ("low", "low", LOW_TEST, ["tests/low/LowTest.cpp includes support/, which low_tests does not link"]),
    ("", "test_main low", LOW_TEST, ["tests/support/Main.cpp includes low/, which test_main does not link"]),
]


@pytest.mark.parametrize("support_links,program_links,included,faults", TEST_LINKS)
def test_the_tests_stand_inside_the_layering(tmp_path, support_links, program_links, included, faults):
    result = configure_tests(tmp_path, support_links, program_links, included)
    if not faults:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        for fault in faults:
            assert fault in result.stderr, result.stderr

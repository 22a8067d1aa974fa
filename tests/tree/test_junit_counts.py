"""scripts/test's counts come from each runner's JUnit report: pytest's own
report of a run with every outcome, and CTest's statuses."""

import os
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COUNTS = os.path.join(REPO, "scripts", "junit_counts.py")

OUTCOMES = '''
import pytest

@pytest.fixture
def broken():
    raise RuntimeError("set-up fails")

def test_passes(): pass
@pytest.mark.parametrize("n", [1, 2])
def test_passes_twice(n): pass
def test_fails(): assert False
def test_errs(broken): pass
def test_skips(): pytest.skip("no tool")
@pytest.mark.xfail(reason="known")
def test_xfails(): assert False
'''

CTEST = '''<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="5" failures="1" disabled="1" skipped="1">
  <testcase name="A.Passes" classname="A.Passes" time="0.1" status="run"></testcase>
  <testcase name="A.Fails" classname="A.Fails" time="0.1" status="fail"><failure message="Failed"/></testcase>
  <testcase name="A.Skips" classname="A.Skips" time="0.1" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/></testcase>
  <testcase name="A.Off" classname="A.Off" time="0" status="disabled"></testcase>
  <testcase name="A.AfterAFailedFixture" classname="A.AfterAFailedFixture" time="0" status="notrun"></testcase>
</testsuite>
'''


def counts(report):
    result = subprocess.run([sys.executable, COUNTS, str(report)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return tuple(int(n) for n in result.stdout.split())


def test_pytest_report(tmp_path):
    (tmp_path / "test_outcomes.py").write_text(OUTCOMES)
    report = tmp_path / "report.xml"
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(tmp_path),
                    "--junitxml", str(report), str(tmp_path / "test_outcomes.py")],
                   capture_output=True, text=True, timeout=120, cwd=tmp_path)
    # The error in set-up fails, and the expected failure counts as skipped.
    assert counts(report) == (3, 2, 2)


def test_ctest_report(tmp_path):
    report = tmp_path / "ctest.xml"
    report.write_text(CTEST)
    assert counts(report) == (1, 1, 3)

"""Counts CTest's results from its JUnit report: prints "PASSED FAILED
SKIPPED". A test that exits with its skip code, and one that is disabled,
counts as skipped, never as passed.

usage: ctest_counts.py REPORT.xml
"""

import sys
import xml.etree.ElementTree as tree


def counts(report):
    passed = failed = skipped = 0
    for case in tree.parse(report).getroot().iter("testcase"):
        status = case.get("status", "")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        elif status == "run" and case.find("failure") is None and case.find("error") is None:
            passed += 1
        else:
            failed += 1
    return passed, failed, skipped


if __name__ == "__main__":
    print("%d %d %d" % counts(sys.argv[1]))

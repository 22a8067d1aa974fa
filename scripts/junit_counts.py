"""Counts the results in a JUnit report of CTest's (--output-junit) or
pytest's (--junitxml): prints "PASSED FAILED SKIPPED". A skipped test, and
one CTest left out as disabled, counts as skipped, never as passed; an error
(pytest's, in a test's set-up or collection) counts as failed.

usage: junit_counts.py REPORT.xml
"""

import sys
import xml.etree.ElementTree as tree


def counts(report):
    passed = failed = skipped = 0
    for case in tree.parse(report).getroot().iter("testcase"):
        # CTest says how each test ran; pytest gives none of its own.
        status = case.get("status", "run")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        elif status == "run" and case.find("failure") is None and case.find("error") is None:
            passed += 1
        else:
            failed += 1
    return passed, failed, skipped


if __name__ == "__main__":
    print("%d %d %d" % counts(sys.argv[1]))

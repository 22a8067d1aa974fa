"""Traces one real installation of both parts and checks the order of its
system calls: every unpacked file reaches the disk (one syncfs of the
install folder's file system after the last file was made) before the
part's stamp is created, and the stamp and its folder are flushed after.

    check_flush_order.py SETUP_TESTS TRACE_FILE

Runs InstallerTest.BothPartsFromTheMakersArchives under strace; exits 77
(skipped) without strace.  A kill keeps the page cache, so only the order
of the calls can show a missing flush.
"""

import os
import re
import shutil
import subprocess
import sys

# The extraction makes each file exclusively and never through a link.
MADE = re.compile(r'openat\(\d+, "[^"]*", [^)]*O_CREAT\|O_EXCL\|O_NOFOLLOW')
STAMP = re.compile(r'open(at)?\([^"]*"[^"]*/runtime/\.orvik-(python|libs)-[0-9a-f]{16}", [^)]*O_CREAT[^)]*\) = (\d+)')
FLUSHED = re.compile(r'syncfs\(\d+\) += 0')
FSYNC = re.compile(r'fsync\((\d+)\) += 0')


def check(lines):
    problems = []
    stamps = [(i, m) for i, line in enumerate(lines) for m in [STAMP.search(line)] if m]
    if sorted(m.group(2) for _, m in stamps) != ["libs", "python"]:
        return ["expected one stamp per part, found %d" % len(stamps)]
    for at, match in stamps:
        part, fd = match.group(2), match.group(3)
        made = [i for i in range(at) if MADE.search(lines[i])]
        flushes = [i for i in range(at) if FLUSHED.search(lines[i])]
        if not made:
            problems.append("%s: no unpacked file before its stamp" % part)
        elif not flushes or flushes[-1] < made[-1]:
            problems.append("%s: the stamp is created before the unpacked files are flushed" % part)
        after = [FSYNC.search(line) for line in lines[at + 1:]]
        fsynced = [m.group(1) for m in after if m]
        if fd not in fsynced or len(fsynced) < 2:
            problems.append("%s: the stamp and its folder are not flushed after it is made" % part)
    return problems


def main(program, trace):
    if not shutil.which("strace"):
        print("strace is not installed")
        return 77
    # LeakSanitizer cannot work under a tracer; the sanitizer builds run it
    # in their other tests.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    done = subprocess.run(
        ["strace", "-f", "-qq", "-e", "trace=openat,open,syncfs,fsync,fdatasync", "-o", trace,
         program, "--gtest_filter=InstallerTest.BothPartsFromTheMakersArchives"],
        timeout=600, env=env)
    if done.returncode != 0:
        print("the traced installation failed")
        return 1
    # Calls that another thread interrupted come in two pieces: keep the
    # line where each call completes, with its result.
    lines = []
    with open(trace, encoding="utf-8", errors="replace") as f:
        pending = {}
        for line in f:
            pid, _, rest = line.partition(" ")
            if rest.endswith("<unfinished ...>\n"):
                pending[pid] = rest[:-len("<unfinished ...>\n")]
                continue
            resumed = re.match(r"<\.\.\. \w+ resumed>(.*)", rest)
            if resumed and pid in pending:
                rest = pending.pop(pid) + resumed.group(1) + "\n"
            lines.append(rest)
    problems = check(lines)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))

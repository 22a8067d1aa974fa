"""Collects the benchmarks' results and prints them as one table.

Each benchmark prints, among its own lines, one line per figure:

    RESULT {"name": ..., "ours": 1.9, "anchor": 1.0, "unit": "s",
            "ratio": 1.9, "target": "<= 2.0"}

"ratio" is ours over the anchor as the benchmark defines it; "target" is
"<= X" or ">= X" on the ratio, or null for a figure that is only reported.
Reads those lines from standard input (other lines pass through unchanged)
and ends with the table and "N of M targets met".

usage: ... | python3 bench/table.py
"""

import json
import sys

PREFIX = "RESULT "


def parse(line):
    """The result a line carries, or None for any other line."""
    if not line.startswith(PREFIX):
        return None
    result = json.loads(line[len(PREFIX):])
    for key in ("name", "ours", "anchor", "ratio"):
        if key not in result:
            raise ValueError("a result without %r: %s" % (key, line.strip()))
    return result


def met(result):
    """True or False against the target; None when there is none."""
    target = result.get("target")
    if not target:
        return None
    sign, value = target.split()
    return result["ratio"] <= float(value) if sign == "<=" else result["ratio"] >= float(value)


def figure(value, unit):
    if isinstance(value, (int, float)):
        text = ("%.3g" % value) if abs(value) < 1000 else ("%.0f" % value)
    else:
        text = str(value)
    return text + (" " + unit if unit else "")


def table(results):
    """The table's lines, and the closing count."""
    rows = [("benchmark", "ours", "anchor", "ratio", "target", "met")]
    for r in results:
        verdict = met(r)
        rows.append((r["name"], figure(r["ours"], r.get("unit", "")), figure(r["anchor"], r.get("unit", "")),
                     "%.2f" % r["ratio"], r.get("target") or "-",
                     {True: "yes", False: "NO", None: "report"}[verdict]))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows]
    lines.insert(1, "  ".join("-" * width for width in widths))
    judged = [met(r) for r in results if met(r) is not None]
    lines.append("%d of %d targets met" % (sum(judged), len(judged)))
    return lines


def main():
    results = []
    for line in sys.stdin:
        result = parse(line)
        if result is None:
            sys.stdout.write(line)
            sys.stdout.flush()
        else:
            results.append(result)
    print()
    print("\n".join(table(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compares runs of scripts/bench.sh: the first number of each figure, before and after, with each
side's run-to-run spread (its lowest to its highest). A figure is marked when the medians differ by more
than the larger of the two spreads, "worse" in the direction the unit suggests (/s higher is better,
times, sizes and counts lower is better).

Usage: scripts/bench-compare.py --before A.md [B.md ...] --after C.md [D.md ...]
(the files are bench.sh's output or its build-bench/bench-results.md)"""
import re
import statistics
import sys

NUMBER = re.compile(r"[-+]?\d+(?:\.\d+)?")


def figures(path):
    found = {}
    for line in open(path, encoding="utf-8"):
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].isalpha():
            continue
        match = NUMBER.search(cells[2])
        if match:
            found[(cells[0], cells[1])] = (float(match.group()), cells[2])
    return found


def higher_is_better(figure, value_text):
    rates = ("per second", "readings/s", "rate ", "delivered")
    return "/s" in value_text or any(word in figure for word in rates)


def main(argv):
    if "--before" not in argv or "--after" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    before_files = argv[argv.index("--before") + 1:argv.index("--after")]
    after_files = argv[argv.index("--after") + 1:]
    before = [figures(p) for p in before_files]
    after = [figures(p) for p in after_files]
    keys = [k for k in before[0] if all(k in run for run in before + after)]
    print("| bench | figure | before: median (lowest-highest) | after: median (lowest-highest) | change | spread | |")
    print("|---|---|---|---|---|---|---|")
    marked = 0
    for key in keys:
        b = [run[key][0] for run in before]
        a = [run[key][0] for run in after]
        bm, am = statistics.median(b), statistics.median(a)
        spread = max(max(b) - min(b), max(a) - min(a))
        change = (am - bm) / bm * 100 if bm else 0.0
        worse = (am < bm) if higher_is_better(key[1], before[0][key][1]) else (am > bm)
        verdict = ""
        if abs(am - bm) > spread and worse:
            verdict = "**worse beyond spread**"
            marked += 1
        elif abs(am - bm) > spread:
            verdict = "better beyond spread"
        spread_pct = spread / bm * 100 if bm else 0.0
        print(f"| {key[0]} | {key[1]} | {bm:g} ({min(b):g}-{max(b):g}) | {am:g} ({min(a):g}-{max(a):g}) "
              f"| {change:+.1f} % | {spread_pct:.1f} % | {verdict} |")
    print(f"\n{len(keys)} figures compared, {marked} worse beyond their spread", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

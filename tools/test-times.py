#!/usr/bin/env python3
"""test-times.py [--top N] [--stages FILE] JUNIT_OR_DIR ...

Prints the slowest tests of a test run and, with --stages, the time of each
stage of tools/test.sh.

Each argument is a JUnit XML file written by `ctest --output-junit` (one
entry per CTest test) or a folder of GoogleTest XML reports (written with
--gtest_output=xml:...; one entry per TEST case, also when a CTest test ran a
whole test program or a shard of one). A CTest test whose GoogleTest cases are
in a report is listed through its cases; the other CTest tests (fuzzers,
scripts, programs run one test per process) are listed as they are.

The stages file has one "<name>\t<seconds>[\t<processor seconds>]" line per
stage.
"""

import argparse
import os
import sys
import xml.etree.ElementTree as ET


def gtest_cases(folder):
    """(seconds, "program.Suite.Case") of every case in the reports, and the
    programs they came from."""
    cases, programs = [], set()
    for root, _, files in os.walk(folder):
        for name in files:
            if not name.endswith(".xml"):
                continue
            try:
                tree = ET.parse(os.path.join(root, name))
            except ET.ParseError as e:
                print(f"test-times: {name}: {e}", file=sys.stderr)
                continue
            program = name.split(".")[0]
            programs.add(program)
            for case in tree.iter("testcase"):
                if case.get("result") == "skipped" or case.get("status") == "notrun":
                    continue
                cases.append((float(case.get("time", "0")),
                              f"{program}.{case.get('classname')}.{case.get('name')}"))
    return cases, programs


def ctest_tests(path):
    """(seconds, name, status) of every test in a ctest JUnit file."""
    out = []
    try:
        tree = ET.parse(path)
    except (OSError, ET.ParseError) as e:
        print(f"test-times: {path}: {e}", file=sys.stderr)
        return out
    for case in tree.iter("testcase"):
        # A value-parameterized test's name ends in "  # GetParam() = ...".
        name = case.get("name").split("  # ")[0]
        out.append((float(case.get("time", "0")), name, case.get("status", "")))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", type=int, default=10)
    ap.add_argument("--stages")
    ap.add_argument("inputs", nargs="*")
    args = ap.parse_args()

    junits = [p for p in args.inputs if os.path.isfile(p)]
    folders = [p for p in args.inputs if os.path.isdir(p)]
    cases, programs = [], set()
    for folder in folders:
        c, p = gtest_cases(folder)
        cases += c
        programs |= p

    runs = []
    for path in junits:
        runs += ctest_tests(path)
    total = sum(t for t, _, _ in runs)
    # CTest tests named "<program>" or "<program>.<...>" whose program wrote
    # reports are shown through their cases.
    rest = [(t, n) for t, n, _ in runs if n.split(".")[0] not in programs]
    entries = sorted(cases + rest, reverse=True)

    if runs:
        print(f"== {len(runs)} CTest tests, {total:.1f} s of test time in all")
    if entries:
        print(f"== the {min(args.top, len(entries))} slowest tests")
        for t, n in entries[: args.top]:
            print(f"{t:9.2f} s  {n}")
    if runs:
        print(f"== the {min(args.top, len(runs))} slowest CTest runs")
        for t, n, _ in sorted(runs, key=lambda r: r[0], reverse=True)[: args.top]:
            print(f"{t:9.2f} s  {n}")
    if args.stages and os.path.exists(args.stages):
        print("== stages")
        with open(args.stages) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                name, s = fields[0], int(fields[1])
                cpu = f"  {int(fields[2]) / 60:6.1f} CPU-min" if len(fields) > 2 else ""
                print(f"{s // 60:5d} min {s % 60:02d} s{cpu}  {name}")


if __name__ == "__main__":
    main()

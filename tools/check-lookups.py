#!/usr/bin/env python3
"""Names the tests that looked up a name outside loopback.

    check-lookups.py WHO_JSONL BUILD_DIR...

WHO_JSONL is what testing/netns/isolated.sh's name server recorded (one
question a line, with the asking process and its ancestors). A test's own
names are "localhost" and the names of the domains reserved for tests and
examples (.test, .example, .invalid, .localhost, example.com/.net/.org):
they can name nothing outside. Any other name fails the run; each is printed
with the CTest test whose process asked (matched by its command line against
`ctest --show-only=json-v1` of the build folders).
"""

import json
import subprocess
import sys

RESERVED = (".test", ".example", ".invalid", ".localhost", ".example.com", ".example.net",
            ".example.org")


def own(name):
    n = name.lower().rstrip(".")
    return n in ("localhost", "example.com", "example.net", "example.org", "") or \
        n.endswith(RESERVED) or n in (r.lstrip(".") for r in RESERVED)


def tests_by_command(builds):
    found = {}
    for build in builds:
        try:
            out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                                 capture_output=True, text=True, timeout=120).stdout
            for t in json.loads(out).get("tests", []):
                if t.get("command"):
                    found.setdefault(tuple(t["command"]), t["name"])
        except (OSError, ValueError, subprocess.SubprocessError):
            continue
    return found


def test_of(chain, by_command):
    """(test name or None, the argv of the process that CTest started, the
    asking process's argv)."""
    asked = chain[0]["argv"] if chain else []
    for i, proc in enumerate(chain):
        parent = chain[i + 1] if i + 1 < len(chain) else None
        if parent and parent.get("comm") == "ctest":
            # A script's argv starts with its interpreter (and env's).
            argv = proc["argv"]
            for skip in range(3):
                name = by_command.get(tuple(argv[skip:]))
                if name:
                    return name, argv, asked
            return None, argv, asked
    return None, [], asked


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            lines = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return 0
    foreign = [q for q in lines if not own(q.get("name", ""))]
    if not foreign:
        return 0
    by_command = tests_by_command(argv[2:])
    seen = set()
    for q in foreign:
        test, started, asked = test_of(q.get("chain", []), by_command)
        key = (test, q["name"], q["type"])
        if key in seen:
            continue
        seen.add(key)
        who = test or (" ".join(started) if started else "an unknown process")
        print("lookup outside loopback: %s asked for %s (%s) [process: %s]" %
              (who, q["name"] or "(a packet that does not parse)", q["type"],
               " ".join(asked)[:300] or "gone"), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

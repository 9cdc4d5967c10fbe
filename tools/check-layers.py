#!/usr/bin/env python3
"""Checks that the App's folders include one another one way only.

Every folder of app/ stands on a floor; a file may include files of its own
floor and of the floors below, never of a floor above. Where a lower folder
must reach a higher one, the start-up installs a callback into it
(main/installed_hooks.h) or the event bus carries the message. Folders that
share a floor may include one another one way, never both ways. The views
stand on three floors: widget/ (the shared controls), then pages/ and
desktop_lyric/, then home/. toolkit/ is below the whole App and includes
nothing of it.

  tools/check-layers.py             report every include that goes up (exit 1)
  tools/check-layers.py --graph     also print the include counts between folders
  tools/check-layers.py --root DIR  check the tree at DIR instead of this one
"""

import os
import re
import sys
from collections import defaultdict

# Lowest first. An entry is a folder (or a file) relative to app/; a file
# belongs to its longest entry. Entries in one list share a floor.
FLOORS = [
    ["app_version", "utils"],
    ["extensions"],
    ["eventbus"],
    ["config"],
    ["log"],
    ["data", "models/user"],
    ["http"],
    ["lr_download"],
    ["route"],
    ["models"],
    ["theme"],
    ["widget"],
    ["desktop_lyric", "pages"],
    ["home"],
    ["main"],
]

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
if "--root" in sys.argv[1:-1]:
    ROOT = os.path.abspath(sys.argv[sys.argv.index("--root") + 1])
APP = os.path.join(ROOT, "app")
TOOLKIT = os.path.join(ROOT, "toolkit")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)
SOURCES = (".h", ".hpp", ".cpp", ".cc")


def floor_of(rel):
    """(floor index, entry) of a path relative to app/."""
    best = None
    for index, entries in enumerate(FLOORS):
        for entry in entries:
            if rel == entry or rel.startswith(entry + "/") or rel.startswith(entry + "."):
                if best is None or len(entry) > len(best[1]):
                    best = (index, entry)
    return best


def sources(top):
    for folder, dirs, files in os.walk(top):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCES):
                yield os.path.join(folder, name)


def includes(path):
    """(line number, include text, path relative to app/ or None) per include."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for match in INCLUDE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        name = match.group(1)
        for base in (APP, os.path.dirname(path)):
            target = os.path.normpath(os.path.join(base, name))
            if target.startswith(APP + os.sep) and os.path.isfile(target):
                yield line, name, os.path.relpath(target, APP)
                break
        else:
            yield line, name, None


def main():
    errors = []
    # Includes between the entries of one floor, to find circles.
    edges = defaultdict(int)
    for path in sources(APP):
        rel = os.path.relpath(path, APP)
        here = floor_of(rel)
        if here is None:
            errors.append(f"app/{rel}: on no floor (add its folder to FLOORS in tools/check-layers.py)")
            continue
        for line, name, target in includes(path):
            if target is None:
                continue
            there = floor_of(target)
            if there is None:
                errors.append(f"app/{rel}:{line}: includes \"{name}\", which is on no floor")
            elif there[0] > here[0]:
                errors.append(
                    f"app/{rel}:{line}: includes \"{name}\": {here[1]} is below {there[1]}")
            elif there[1] != here[1]:
                edges[(here[1], there[1])] += 1
    # Folders of one floor may include one another, but not both ways.
    notes = []
    for a, b in sorted(edges):
        if a < b and (b, a) in edges and floor_of(a)[0] == floor_of(b)[0]:
            errors.append(f"app/{a} and app/{b} include each other "
                          f"({edges[(a, b)]} and {edges[(b, a)]} includes)")
    if os.path.isdir(TOOLKIT):
        app_tops = {e.split("/")[0] for entries in FLOORS for e in entries}
        toolkit_tops = set(os.listdir(TOOLKIT))
        for path in sources(TOOLKIT):
            for line, name, _ in includes(path):
                top = name.split("/")[0]
                if "/" in name and top in app_tops and top not in toolkit_tops:
                    errors.append(f"{os.path.relpath(path, ROOT)}:{line}: includes the App's "
                                  f"\"{name}\"; toolkit is below the App")
    if "--graph" in sys.argv[1:]:
        for (a, b), count in sorted(edges.items()):
            print(f"{a} -> {b}: {count}")
    for note in notes:
        print("check-layers: note: " + note)
    if errors:
        print(f"check-layers: {len(errors)} include(s) against the floors:", file=sys.stderr)
        for error in errors:
            print("  " + error, file=sys.stderr)
        return 1
    print(f"check-layers: app/ includes go down only ({len(FLOORS)} floors)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

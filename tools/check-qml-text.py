#!/usr/bin/env python3
"""Checks that every QML text view of the App says how it reads its text.

Qt Quick's Text guesses by default (Text.AutoText): a text that looks like
markup is shown as styled text, so a song name of "<img src=...>" from the
music service would load that picture, from the network or from a local
file. Every Text, Label and TextEdit under app/ must therefore set
textFormat itself: Text.PlainText for whatever comes from outside, and
rich or styled text only where the program builds the markup and escapes
the outside parts (the keyword highlight).

  tools/check-qml-text.py              report the views without textFormat (exit 1)
  tools/check-qml-text.py --fix        give each of them "textFormat: Text.PlainText"
  tools/check-qml-text.py --root DIR   check the tree at DIR instead of this one
"""

import os
import re
import sys

# The element types that show text with a guessed format.
TEXT_TYPES = {"Text": "Text.PlainText", "Label": "Text.PlainText", "TextEdit": "TextEdit.PlainText"}

IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*")
FORMAT = re.compile(r"(?:^|[\s;{])textFormat\s*:")


def code_mask(src):
    """src with every comment and string literal blanked (same length), so
    that braces and names are only found in code."""
    out = list(src)
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            for k in range(i, j):
                out[k] = " "
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            for k in range(i, j):
                if out[k] != "\n":
                    out[k] = " "
            i = j
        elif c in "\"'`":
            j = i + 1
            while j < n and src[j] != c:
                j += 2 if src[j] == "\\" else 1
            for k in range(i + 1, min(j, n)):
                if out[k] != "\n":
                    out[k] = " "
            i = j + 1
        else:
            i += 1
    return "".join(out)


def text_elements(src):
    """(type, offset of its "{", offset of its "}") of every text element."""
    code = code_mask(src)
    found = []
    for m in IDENT.finditer(code):
        name = m.group(0)
        if name not in TEXT_TYPES:
            continue
        rest = code[m.end():]
        brace = m.end() + (len(rest) - len(rest.lstrip(" \t")))
        if brace >= len(code) or code[brace] != "{":
            continue
        depth, j = 0, brace
        while j < len(code):
            if code[j] == "{":
                depth += 1
            elif code[j] == "}":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        found.append((name, brace, j))
    return found, code


def own_properties(code, start, end):
    """The element's own text between its braces, its children cut out."""
    out, depth = [], 0
    for c in code[start + 1:end]:
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def missing(src):
    elements, code = text_elements(src)
    return [(name, brace) for name, brace, end in elements
            if not FORMAT.search(own_properties(code, brace, end))]


# Lines that stay first in an element: its id and its own declarations.
LEADING = re.compile(r"\s*(id\s*:|(required |readonly |default )*property\s|signal\s)")


def fix(src):
    # From the end, so that earlier offsets stay valid.
    for name, brace in sorted(missing(src), key=lambda e: -e[1]):
        line_end = src.find("\n", brace)
        line_end = len(src) if line_end < 0 else line_end
        value = TEXT_TYPES[name]
        head = src[brace + 1:line_end]
        if head.strip():
            # One-line element: the format goes first inside its braces
            # (after its id).
            at = brace + 1
            m = re.match(r"\s*id\s*:\s*[A-Za-z_][A-Za-z0-9_]*\s*;", head)
            if m:
                at += m.end()
            src = src[:at] + f" textFormat: {value};" + src[at:]
            continue
        # After the id and the declarations that open the element, at their
        # indentation.
        at = line_end + 1
        while True:
            nxt_end = src.find("\n", at)
            nxt = src[at:nxt_end if nxt_end >= 0 else len(src)]
            if nxt_end < 0 or not LEADING.match(nxt) or nxt.count("{") != nxt.count("}"):
                break
            at = nxt_end + 1
        nxt = src[at:].split("\n", 1)[0]
        indent = nxt[:len(nxt) - len(nxt.lstrip(" "))]
        if not nxt.strip() or nxt.strip().startswith("}"):
            line_start = src.rfind("\n", 0, brace) + 1
            own = src[line_start:brace]
            indent = own[:len(own) - len(own.lstrip(" "))] + "    "
        src = src[:at] + f"{indent}textFormat: {value}\n" + src[at:]
    return src


def main(argv):
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    do_fix = "--fix" in argv
    if "--root" in argv:
        root = argv[argv.index("--root") + 1]
    app = os.path.join(root, "app")
    bad = []
    count = 0
    for dirpath, _, names in os.walk(app):
        for name in sorted(names):
            if not name.endswith(".qml"):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                src = f.read()
            count += len(text_elements(src)[0])
            if do_fix:
                fixed = fix(src)
                if fixed != src:
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(fixed)
                continue
            for kind, offset in missing(src):
                line = src.count("\n", 0, offset) + 1
                bad.append(f"{os.path.relpath(path, root)}:{line}: {kind} without textFormat")
    if bad:
        print("check-qml-text: a text view must say textFormat (Text.PlainText for outside text;"
              " run tools/check-qml-text.py --fix):", file=sys.stderr)
        for b in bad:
            print("  " + b, file=sys.stderr)
        return 1
    if not do_fix:
        print(f"check-qml-text: {count} text views say their format")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""tools/check-qml-text.py on small trees: which text views it refuses, and
what its --fix writes."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                       "check-qml-text.py")


def run(files, *args):
    """(exit code, output, {path: text after the run}) on a tree of {path: text}."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, "--root", root, *args],
                              capture_output=True, text=True, check=False)
        after = {}
        for path in files:
            with open(os.path.join(root, path), encoding="utf-8") as f:
                after[path] = f.read()
        return done.returncode, done.stdout + done.stderr, after


class CheckQmlText(unittest.TestCase):
    def test_views_that_say_their_format_pass(self):
        code, out, _ = run({"app/a/A.qml": (
            "import QtQuick\n"
            "Item {\n"
            "    Text { textFormat: Text.PlainText; text: song.name }\n"
            "    Text {\n"
            "        id: rich\n"
            "        textFormat: Text.StyledText\n"
            "        Text { textFormat: Text.PlainText }\n"
            "    }\n"
            "    TextEdit { textFormat: TextEdit.PlainText }\n"
            "    // Text { in a comment }\n"
            "    property string s: \"Text { in a string }\"\n"
            "    elide: Text.ElideRight\n"
            "}\n")})
        self.assertEqual(code, 0, out)

    def test_a_view_without_format_is_refused_with_its_place(self):
        code, out, _ = run({"app/a/B.qml": (
            "import QtQuick\n"
            "Item {\n"
            "    Text {\n"
            "        text: song.name\n"
            "        // a child's format is not the parent's\n"
            "        Text { textFormat: Text.PlainText }\n"
            "    }\n"
            "    Label { text: x }\n"
            "    delegate: Text { text: modelData }\n"
            "}\n")})
        self.assertEqual(code, 1)
        self.assertIn("app/a/B.qml:3: Text without textFormat", out)
        self.assertIn("app/a/B.qml:8: Label without textFormat", out)
        self.assertIn("app/a/B.qml:9: Text without textFormat", out)
        self.assertNotIn("B.qml:6", out)

    def test_fix_writes_plain_text_after_the_id_and_declarations(self):
        code, out, after = run({"app/a/C.qml": (
            "Item {\n"
            "    Text {\n"
            "        id: t\n"
            "        required property string name\n"
            "        text: name\n"
            "    }\n"
            "    Text { id: u; text: x }\n"
            "    Text { text: y }\n"
            "    TextEdit {\n"
            "    }\n"
            "}\n")}, "--fix")
        self.assertEqual(code, 0, out)
        self.assertEqual(after["app/a/C.qml"], (
            "Item {\n"
            "    Text {\n"
            "        id: t\n"
            "        required property string name\n"
            "        textFormat: Text.PlainText\n"
            "        text: name\n"
            "    }\n"
            "    Text { id: u; textFormat: Text.PlainText; text: x }\n"
            "    Text { textFormat: Text.PlainText; text: y }\n"
            "    TextEdit {\n"
            "        textFormat: TextEdit.PlainText\n"
            "    }\n"
            "}\n"))
        code, out, _ = run(after)
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()

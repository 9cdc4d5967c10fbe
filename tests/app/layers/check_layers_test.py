"""tools/check-layers.py on small trees: what it refuses and what it lets pass."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools",
                       "check-layers.py")


def check(files):
    """(exit code, output) of the checker on a tree of {path: text}."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([sys.executable, CHECKER, "--root", root], capture_output=True,
                             text=True, check=False)
        return run.returncode, run.stdout + run.stderr


class CheckLayers(unittest.TestCase):
    def test_includes_down_and_within_a_floor_pass(self):
        code, out = check({
            "app/utils/a.h": "#pragma once\n",
            "app/http/b.h": '#include "utils/a.h"\n#include <QString>\n',
            "app/http/b.cpp": '#include "http/b.h"\n#include "b.h"\n',
            "app/main/m.cpp": '#include "http/b.h"\n#include "channels/x.h"\n',
            "toolkit/channels/x.h": "#pragma once\n",
        })
        self.assertEqual(code, 0, out)

    def test_an_include_up_is_refused_with_its_place(self):
        code, out = check({
            "app/utils/a.cpp": '#include <QString>\n\n#include "http/b.h"\n',
            "app/http/b.h": "#pragma once\n",
        })
        self.assertEqual(code, 1)
        self.assertIn('app/utils/a.cpp:3: includes "http/b.h": utils is below http', out)

    def test_a_lower_subfolder_and_the_rest_of_its_folder(self):
        files = {
            "app/models/user/user.h": "#pragma once\n",
            "app/models/m.h": "#pragma once\n",
            "app/http/s.h": '#include "models/user/user.h"\n',
        }
        self.assertEqual(check(files)[0], 0)
        files["app/http/s.cpp"] = '#include "models/m.h"\n'
        code, out = check(files)
        self.assertEqual(code, 1)
        self.assertIn("http is below models", out)

    def test_the_view_floors(self):
        # widget at the bottom, then pages and desktop_lyric, then home.
        code, out = check({
            "app/widget/w.h": "#pragma once\n",
            "app/pages/p.h": '#include "widget/w.h"\n',
            "app/desktop_lyric/d.h": '#include "widget/w.h"\n#include "pages/p.h"\n',
            "app/home/h.h": '#include "pages/p.h"\n#include "desktop_lyric/d.h"\n',
        })
        self.assertEqual(code, 0, out)
        for lower, higher in (("widget", "pages"), ("widget", "desktop_lyric"), ("widget", "home"),
                              ("pages", "home"), ("desktop_lyric", "home")):
            with self.subTest(lower=lower, higher=higher):
                code, out = check({
                    f"app/{higher}/h.h": "#pragma once\n",
                    f"app/{lower}/l.cpp": f'#include "{higher}/h.h"\n',
                })
                self.assertEqual(code, 1)
                self.assertIn(f"{lower} is below {higher}", out)

    def test_circles_within_a_floor_are_refused(self):
        code, out = check({
            "app/pages/p.h": '#include "desktop_lyric/d.h"\n',
            "app/desktop_lyric/d.h": '#include "pages/p.h"\n',
        })
        self.assertEqual(code, 1)
        self.assertIn("app/desktop_lyric and app/pages include each other", out)

    def test_unknown_folders_and_toolkit_reaching_the_app_are_refused(self):
        code, out = check({
            "app/newfolder/n.h": "#pragma once\n",
            "toolkit/window/w.h": '#include "models/m.h"\n',
            "app/models/m.h": "#pragma once\n",
        })
        self.assertEqual(code, 1)
        self.assertIn("app/newfolder/n.h: on no floor", out)
        self.assertIn("toolkit/window/w.h:1: includes the App's \"models/m.h\"", out)


if __name__ == "__main__":
    unittest.main()

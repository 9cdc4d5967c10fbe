#!/usr/bin/env python3
"""Fake CDN: serves files by GET and HEAD, with byte ranges.

    cdn_fake.py [--root DIR] [--generate /path=SIZE ...] [common options]

--root DIR serves the files under DIR (nothing outside it: "..", absolute
paths and symbolic links that leave DIR answer 404). --generate serves SIZE
bytes of generated content at /path; generated paths win over files.

Generated content is a function of the path: byte i of /path is
    PATTERN[(i + fnv1a32(path)) % 65521]
with PATTERN[j] = lowbias32(j) >> 24 (see generated_content below; the C++
helper lirra::testing::generatedContent computes the same bytes). 65521 is
prime, so a body shifted by any offset a test could produce does not match.

Control routes beyond the common ones (see fakebase.py):
    POST /__control/generate   {"path": "/x.bin", "size": N}
    POST /__control/headers    {"path": "/x.bin", "headers": {"X-OBX-META-MD5": "..."}}
                               extra headers of every answer for that path
                               (kept across resets, like the generated files)

Every answer goes through ranged_response: 200 without Range, 206 with
Content-Range, 416 when unsatisfiable. Faults (404, 503, stall, close, gzip,
chunked, 302) come from the base.
"""

import mimetypes
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakebase  # noqa: E402

PATTERN_LENGTH = 65521


def _lowbias32(x):
    x ^= x >> 16
    x = (x * 0x7FEB352D) & 0xFFFFFFFF
    x ^= x >> 15
    x = (x * 0x846CA68B) & 0xFFFFFFFF
    x ^= x >> 16
    return x


_pattern = None
_pattern_lock = threading.Lock()


def _pattern_bytes():
    global _pattern
    with _pattern_lock:
        if _pattern is None:
            _pattern = bytes(_lowbias32(j) >> 24 for j in range(PATTERN_LENGTH))
        return _pattern


def fnv1a32(text):
    h = 0x811C9DC5
    for b in text.encode("utf-8"):
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def generated_content(path, size):
    pattern = _pattern_bytes()
    start = fnv1a32(path) % PATTERN_LENGTH
    rotated = pattern[start:] + pattern[:start]
    whole, rest = divmod(size, PATTERN_LENGTH)
    return rotated * whole + rotated[:rest]


class CdnFake(fakebase.FakeServer):
    def __init__(self, args):
        super().__init__(args)
        self.root = os.path.realpath(args.root) if args.root else None
        self.generated = {}  # path -> bytes
        self.extra_headers = {}  # path -> [(name, value)]
        self._gen_lock = threading.Lock()
        for item in args.generate:
            path, _, size = item.partition("=")
            self.add_generated(path, int(size))
        self.control_route("POST", "/__control/generate")(self._generate_route)
        self.control_route("POST", "/__control/headers")(self._headers_route)

    def add_generated(self, path, size):
        if not path.startswith("/") or size < 0:
            raise ValueError("generate needs an absolute path and a size >= 0")
        data = generated_content(path, size)
        with self._gen_lock:
            self.generated[path] = data

    def _headers_route(self, req):
        spec = req.json()
        with self._gen_lock:
            self.extra_headers[spec["path"]] = [(str(k), str(v))
                                                for k, v in spec["headers"].items()]
        return fakebase.json_response({"ok": True})

    def _generate_route(self, req):
        spec = req.json()
        self.add_generated(spec["path"], int(spec["size"]))
        return fakebase.json_response({"ok": True})

    def _file(self, path):
        if self.root is None:
            return None
        relative = urllib.parse.unquote(path).lstrip("/")
        if not relative or "\0" in relative:
            return None
        full = os.path.realpath(os.path.join(self.root, relative))
        if os.path.commonpath([full, self.root]) != self.root or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def handle(self, req):
        if req.method not in ("GET", "HEAD"):
            return fakebase.text_response("method not allowed\n", 405, [("Allow", "GET, HEAD")])
        with self._gen_lock:
            data = self.generated.get(req.path)
        content_type = "application/octet-stream"
        if data is None:
            data = self._file(req.path)
            if data is None:
                return None
            content_type = mimetypes.guess_type(req.path)[0] or content_type
        with self._gen_lock:
            extra = list(self.extra_headers.get(req.path, []))
        return fakebase.ranged_response(req, data, content_type, extra or None)


def main():
    p = fakebase.FakeServer.argument_parser("Fake CDN file server")
    p.add_argument("--root", help="folder whose files are served")
    p.add_argument("--generate", action="append", default=[], metavar="/PATH=SIZE",
                   help="serve SIZE bytes of generated content at /PATH")
    CdnFake(p.parse_args()).run()


if __name__ == "__main__":
    main()

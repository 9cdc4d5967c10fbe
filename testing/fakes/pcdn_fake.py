#!/usr/bin/env python3
"""Fake peer CDN: a second CDN that serves the same files as the CDN fake.

    pcdn_fake.py [--generate /path=SIZE ...] [common options]

It stands for both HTTP kinds of the peer CDN: the vp2p host (the CDN URL's
path and query on the peer-CDN host, with "origin=" and "fromtag=" added)
and an XCDN address (any path the maker fake hands out). Content is the CDN
fake's generated content (cdn_fake.generated_content), byte for byte, so a
block from here passes the same digest as the CDN's.

Control routes beyond the common ones (see fakebase.py):
    POST /__control/generate   {"path": "/x.bin", "size": N}
    POST /__control/corrupt    {"path": "/x.bin", "offset": N}
        flips byte N of what /x.bin serves from now on (a lying peer CDN;
        the length and the headers stay right)
    POST /__control/require    {"query": ["origin", "fromtag"]}
        answers 400 to a request that lacks one of these query keys

Every answer goes through ranged_response; faults (status, redirect, stall,
close, ignore_range, ...) come from the base.
"""

import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdn_fake  # noqa: E402
import fakebase  # noqa: E402


class PcdnFake(fakebase.FakeServer):
    def __init__(self, args):
        self._gen_lock = threading.Lock()
        self.generated = {}  # path -> bytearray
        super().__init__(args)
        for item in args.generate:
            path, _, size = item.partition("=")
            self._add(path, int(size))
        self.control_route("POST", "/__control/generate")(self._generate_route)
        self.control_route("POST", "/__control/corrupt")(self._corrupt_route)
        self.control_route("POST", "/__control/require")(self._require_route)

    def _add(self, path, size):
        if not path.startswith("/") or size < 0:
            raise ValueError("generate needs an absolute path and a size >= 0")
        data = bytearray(cdn_fake.generated_content(path, size))
        with self._gen_lock:
            self.generated[path] = data

    def _generate_route(self, req):
        spec = req.json()
        self._add(spec["path"], int(spec["size"]))
        return fakebase.json_response({"ok": True})

    def _corrupt_route(self, req):
        spec = req.json()
        with self._gen_lock:
            data = self.generated.get(spec["path"])
            offset = int(spec["offset"])
            if data is None or not 0 <= offset < len(data):
                return fakebase.json_response({"error": "no such path or offset"}, 400)
            data[offset] ^= 0x5A
        return fakebase.json_response({"ok": True})

    def _require_route(self, req):
        spec = req.json()
        with self._gen_lock:
            self.required = [str(k) for k in spec.get("query", [])]
        return fakebase.json_response({"ok": True})

    def _reset_state(self):
        # The generated files stay; what the requests must carry does not.
        self.required = []
        return super()._reset_state()

    def handle(self, req):
        if req.method not in ("GET", "HEAD"):
            return fakebase.text_response("method not allowed\n", 405, [("Allow", "GET, HEAD")])
        with self._gen_lock:
            missing = [k for k in self.required if k not in req.query]
            data = self.generated.get(req.path)
            data = bytes(data) if data is not None else None
        if missing:
            return fakebase.text_response("missing query keys: %s\n" % ", ".join(missing), 400)
        if data is None:
            return None
        return fakebase.ranged_response(req, data, "application/octet-stream")


def main():
    p = fakebase.FakeServer.argument_parser("Fake peer CDN")
    p.add_argument("--generate", action="append", default=[], metavar="/PATH=SIZE",
                   help="serve SIZE bytes of generated content at /PATH")
    PcdnFake(p.parse_args()).run()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fake of another node's peer block route, for the peer block fetch.

    peer_block_fake.py --generate /path=SIZE [common options]

GET /<any vhost>/res/block?xresid=..&blkid=.. answers the bytes that the
request's "X-BRANGE" ("bytes=first-last") names, out of SIZE bytes of the
generated content of /path (the same bytes as cdn_fake.py's --generate and
lirra::testing::generatedContent). What it does wrongly, set with
    POST /__control/peer  {"lie": "none" | "corrupt" | "corrupt_tail" |
                                   "overrun" | "short",
                           "maxupload": bool, "digests": "a,b,...",
                           "status": N, "redirect_node": "name"}
  corrupt   flips one byte of the block (its middle)
  corrupt_tail  flips its last byte
  overrun   sends 1000 bytes more than the block (honestly framed)
  short     sends half of the block
  maxupload answers 503 with "X-maxupload: 1" and no body
  digests   sent as "X-DIGESTS" when the request asks for them
  status    answers that status with no body
  redirect_node  answers 302 to the same URL with "X-Redirect: name"
                 once, then serves normally ("-": no X-Redirect)
  redirect_location  the redirect's Location in place of the same URL
GET /__control/peer gives the settings and the counters {"blocks": answers
with bytes, "bad": answers whose bytes were wrong}.
"""

import threading

import fakebase
from cdn_fake import generated_content


class PeerBlockFake(fakebase.FakeServer):
    def __init__(self, args):
        super().__init__(args)
        self.data = b""
        for item in args.generate:
            path, _, size = item.partition("=")
            self.data = generated_content(path, int(size))
        self.lock = threading.Lock()
        self.settings = {}
        self.counts = {"blocks": 0, "bad": 0}
        self.control_route("POST", "/__control/peer")(self._set)
        self.control_route("GET", "/__control/peer")(self._get)

    def _set(self, req):
        with self.lock:
            self.settings = req.json()
            self.counts = {"blocks": 0, "bad": 0}
        return fakebase.json_response({"ok": True})

    def _get(self, req):
        with self.lock:
            return fakebase.json_response({"settings": self.settings, **self.counts})

    def handle(self, req):
        if not req.path.endswith("/res/block"):
            return None
        with self.lock:
            s = dict(self.settings)
        if s.get("redirect_node"):
            with self.lock:
                self.settings.pop("redirect_node", None)
            headers = [("Location", s.get("redirect_location", req.target))]
            if s["redirect_node"] != "-":
                headers.append(("X-Redirect", s["redirect_node"]))
            return fakebase.Response(302, b"", headers)
        if s.get("status"):
            return fakebase.Response(int(s["status"]), b"")
        if s.get("maxupload"):
            return fakebase.Response(503, b"", [("X-maxupload", "1")])
        spec = req.header("X-BRANGE", "")
        if not spec.startswith("bytes="):
            return fakebase.Response(400, b"")
        first, _, last = spec[len("bytes="):].partition("-")
        first = int(first)
        last = int(last) if last else len(self.data) - 1
        body = bytearray(self.data[first:last + 1])
        lie = s.get("lie", "none")
        if lie == "corrupt":
            body[len(body) // 2] ^= 0xFF
        elif lie == "corrupt_tail":
            body[-1] ^= 0xFF
        elif lie == "overrun":
            body += b"\0" * 1000
        elif lie == "short":
            body = body[:len(body) // 2]
        headers = []
        if s.get("digests") and req.header("X-DIGESTS") == "1":
            headers.append(("X-DIGESTS", s["digests"]))
        with self.lock:
            self.counts["blocks"] += 1
            if lie != "none":
                self.counts["bad"] += 1
        return fakebase.Response(200, bytes(body), headers, "application/octet-stream")


def main():
    p = fakebase.FakeServer.argument_parser("Fake peer block route")
    p.add_argument("--generate", action="append", default=[], metavar="/PATH=SIZE",
                   help="the content whose blocks are served")
    PeerBlockFake(p.parse_args()).run()


if __name__ == "__main__":
    main()

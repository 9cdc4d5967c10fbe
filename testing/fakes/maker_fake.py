#!/usr/bin/env python3
"""Fake of the maker's metadata service and of its XCDN address service.

    maker_fake.py [common options]

Service routes:
    GET  /<appid>/<tail>/<resid>.hp     the metadata answer of resid (JSON)
    POST /extend/api/v1/xcdnurl         body {"provide": n, "url": cdn url},
                                        gzip when Content-Encoding says so;
                                        answers {"data": {"url", "rhost"}}

Both routes check what they receive: a signed request ("Authorization" of
the form "Digest ts=...,algorithm=HMAC-SHA256,appid=...,nc=...,sign=..."), <tail> equal to the last four characters of resid
(all of it when shorter), "Accept-Encoding: gzip"; the metadata route also
wants "X-Package". A request that fails a check gets 400 with the reason.
Answers are gzip-compressed when the request accepts gzip.

Control routes beyond the common ones (see fakebase.py):
    POST /__control/meta    {"resid": id, "answer": JSON value} or
                            {"resid": id, "raw": text} (sent as it stands)
    POST /__control/xcdn    {"url": cdn url, "answer": JSON value} or
                            {"url": cdn url, "raw": text}
    POST /__control/unauthorized  {"times": n}: the next n metadata requests
                            get 401 (with the fake's Date header, as every
                            answer has)

An unknown resid or CDN URL answers 404. The reset route forgets answers
and the 401 count as well.
"""

import gzip
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakebase  # noqa: E402


class MakerFake(fakebase.FakeServer):
    def __init__(self, args):
        self._state_lock = threading.Lock()
        super().__init__(args)
        self.control_route("POST", "/__control/meta")(self._meta_route)
        self.control_route("POST", "/__control/xcdn")(self._xcdn_route)
        self.control_route("POST", "/__control/unauthorized")(self._unauthorized_route)

    def _reset_state(self):
        super()._reset_state()
        with self._state_lock:
            self.meta = {}  # resid -> bytes
            self.xcdn = {}  # cdn url -> bytes
            self.unauthorized = 0

    @staticmethod
    def _body_of(spec):
        if "raw" in spec:
            return spec["raw"].encode("utf-8")
        return json.dumps(spec["answer"]).encode("utf-8")

    def _meta_route(self, req):
        spec = req.json()
        with self._state_lock:
            self.meta[spec["resid"]] = self._body_of(spec)
        return fakebase.json_response({"ok": True})

    def _xcdn_route(self, req):
        spec = req.json()
        with self._state_lock:
            self.xcdn[spec["url"]] = self._body_of(spec)
        return fakebase.json_response({"ok": True})

    def _unauthorized_route(self, req):
        with self._state_lock:
            self.unauthorized = int(req.json().get("times", 1))
        return fakebase.json_response({"ok": True})

    @staticmethod
    def _answer(req, body, status=200):
        headers = [("Content-Type", "application/json")]
        if "gzip" in req.header("Accept-Encoding", "").lower():
            body = gzip.compress(body, mtime=0)
            headers.append(("Content-Encoding", "gzip"))
        return fakebase.Response(status, body, headers)

    @staticmethod
    def _check(req):
        auth = req.header("Authorization", "")
        fields = dict(part.partition("=")[::2] for part in auth[len("Digest "):].split(","))
        if (not auth.startswith("Digest ") or fields.get("algorithm") != "HMAC-SHA256"
                or not fields.get("appid") or not fields.get("ts") or not fields.get("sign")):
            return "unsigned request"
        if "gzip" not in req.header("Accept-Encoding", "").lower():
            return "no Accept-Encoding: gzip"
        return None

    def handle(self, req):
        if req.method == "GET" and req.path.endswith(".hp"):
            return self._metadata(req)
        if req.method == "POST" and req.path == "/extend/api/v1/xcdnurl":
            return self._xcdn_address(req)
        return None

    def _metadata(self, req):
        parts = req.path.split("/")
        if len(parts) != 4 or not parts[3].endswith(".hp"):
            return fakebase.text_response("bad metadata path\n", 400)
        _, appid, tail, name = parts
        resid = name[:-3]
        problem = self._check(req)
        if problem is None and tail != resid[-4:]:
            problem = "path segment %r is not the end of %r" % (tail, resid)
        if problem is None and not appid:
            problem = "no application id"
        if problem is None and req.header("X-Package") is None:
            problem = "no X-Package"
        if problem:
            return fakebase.text_response(problem + "\n", 400)
        with self._state_lock:
            if self.unauthorized > 0:
                self.unauthorized -= 1
                return fakebase.text_response("unauthorized\n", 401)
            body = self.meta.get(resid)
        if body is None:
            return fakebase.text_response("no such resource\n", 404)
        return self._answer(req, body)

    def _xcdn_address(self, req):
        problem = self._check(req)
        if problem:
            return fakebase.text_response(problem + "\n", 400)
        raw = req.body
        if req.header("Content-Encoding", "").lower() == "gzip":
            try:
                raw = gzip.decompress(raw)
            except (OSError, EOFError):
                return fakebase.text_response("body is not gzip\n", 400)
        try:
            spec = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return fakebase.text_response("body is not JSON\n", 400)
        if (not isinstance(spec, dict) or list(spec) != ["provide", "url"]
                or not isinstance(spec["provide"], int) or not isinstance(spec["url"], str)):
            return fakebase.text_response("body must be {\"provide\": n, \"url\": text}\n", 400)
        with self._state_lock:
            body = self.xcdn.get(spec["url"])
        if body is None:
            return fakebase.text_response("no address for that URL\n", 404)
        return self._answer(req, body)


def main():
    p = fakebase.FakeServer.argument_parser("Fake metadata and XCDN address services")
    MakerFake(p.parse_args()).run()


if __name__ == "__main__":
    main()

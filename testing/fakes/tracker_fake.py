#!/usr/bin/env python3
"""Fake of the maker's tracker: which nodes hold a resource.

    tracker_fake.py [common options]

Service route:
    POST /dht/api/v3/locate   a signed Vek LocateReq body {0 resid, 1 own
                              node name, 2 wanted peers, 3 install id,
                              4 capability, 5 platform, 6 file MD5} with
                              "X-Package", "Version" and "Accept-Encoding:
                              gzip"; answers a Vek LocateRsp {0 code, 1 msg,
                              2 grade, 3 node names, 4 limit, 5 file MD5},
                              gzip-compressed when the request accepts gzip

A request that fails a check (unsigned, no X-Package, no Version, no gzip,
a body that is not Vek or has no resource id) gets 400 with the reason.

Control routes beyond the common ones (see fakebase.py):
    POST /__control/locate    {"resid": id or "*", "code": n, "msg": text,
                              "grade": n, "nodes": [name, ...], "limit": n,
                              "md5": text} or {"resid": ..., "raw_hex":
                              bytes}: the answer for that resource ("*":
                              every resource without its own answer).
                              Default: code 0 and no nodes.
    GET  /__control/decoded   every locate request as decoded JSON: {"path",
                              "fields"} with Vek strings as text
"""

import gzip
import threading

import fakebase
import vek


def _plain(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_plain(v) for v in value]
    return value


def _answer_of(spec):
    if "raw_hex" in spec:
        return bytes.fromhex(spec["raw_hex"])
    fields = []
    for tag, key in ((0, "code"), (1, "msg"), (2, "grade")):
        if spec.get(key):
            fields.append((tag, spec[key]))
    if spec.get("nodes"):
        fields.append((3, [n for n in spec["nodes"]]))
    for tag, key in ((4, "limit"), (5, "md5")):
        if spec.get(key):
            fields.append((tag, spec[key]))
    return vek.encode(fields)


class TrackerFake(fakebase.FakeServer):
    def __init__(self, args):
        self._state_lock = threading.Lock()
        super().__init__(args)
        self.control_route("POST", "/__control/locate")(self._locate_route)
        self.control_route("GET", "/__control/decoded")(self._decoded_route)

    def _reset_state(self):
        super()._reset_state()
        with self._state_lock:
            self.answers = {}  # resid or "*" -> bytes
            self.decoded = []

    def _locate_route(self, req):
        spec = req.json()
        with self._state_lock:
            self.answers[spec.get("resid", "*")] = _answer_of(spec)
        return fakebase.json_response({"ok": True})

    def _decoded_route(self, req):
        with self._state_lock:
            return fakebase.json_response(list(self.decoded))

    @staticmethod
    def _check(req):
        auth = req.header("Authorization", "")
        fields = dict(part.partition("=")[::2] for part in auth[len("Digest "):].split(","))
        if (not auth.startswith("Digest ") or fields.get("algorithm") != "HMAC-SHA256"
                or not fields.get("appid") or not fields.get("ts") or not fields.get("sign")):
            return "unsigned request"
        if req.header("X-Package") is None:
            return "no X-Package"
        if not req.header("Version"):
            return "no Version"
        if "gzip" not in req.header("Accept-Encoding", "").lower():
            return "no Accept-Encoding: gzip"
        return None

    def handle(self, req):
        if req.method != "POST" or req.path != "/dht/api/v3/locate":
            return None
        problem = self._check(req)
        if problem:
            return fakebase.text_response(problem + "\n", 400)
        try:
            fields = vek.decode(req.body)
        except vek.VekError as e:
            return fakebase.text_response("body is not Vek: %s\n" % e, 400)
        resid = fields.get(0)
        if not resid:
            return fakebase.text_response("locate request needs 0 = resid\n", 400)
        resid = _plain(resid)
        with self._state_lock:
            self.decoded.append({"path": req.path, "fields": _plain(fields)})
            body = self.answers.get(resid, self.answers.get("*", vek.encode([])))
        headers = [("Content-Type", "application/octet-stream")]
        if "gzip" in req.header("Accept-Encoding", "").lower():
            body = gzip.compress(body, mtime=0)
            headers.append(("Content-Encoding", "gzip"))
        return fakebase.Response(200, body, headers)


def main():
    p = fakebase.FakeServer.argument_parser("Fake tracker (locate)")
    TrackerFake(p.parse_args()).run()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fake of the crash-report service of the crash and analytics kit.

    crash_fake.py [common options]

Service route:
    POST /api/v1/crash?aid=<UUID>   the body is gzip(Vek RequestPkg) whose
                                    sBuffer (tag 7) holds the report record;
                                    the headers platformId, prodId, cmd,
                                    appVer, bundleId, sdkVer, model, os and
                                    strategylastUpdateTime must be there (and
                                    "tls: 1" over HTTPS). A request that
                                    fails a check gets 400 with the reason.
                                    Answers as /__control/answer says.

Control routes beyond the common ones (see fakebase.py):
    POST /__control/answer  the answer to the next requests:
        {"mode": "packet"}  (default) 200, "Nimbra-Version: nimbra/1", body
                            gzip(Vek ResponsePkg) of the fields given:
                            "result" (0), "cmd" (0), "gatewayIp",
                            "serverTime" (the fake's clock in ms unless given;
                            0 sends none), "status", "zuvi", and "strategy":
                            {"enable", "enableUserInfo", "enableQuery",
                            "url", "expUrl", "strategylastUpdateTime",
                            "httpsUrl", "httpsExpUrl", "eventRecordCount",
                            "eventTimeInterval"} sent gzip in sBuffer, or
                            "strategy_raw_hex": the sBuffer bytes as given
        {"mode": "nstat7"}  200 with "nstat: 7" and an empty body
        {"mode": "noversion"} / {"mode": "badversion"}: the packet without,
                            or with a wrong, Nimbra-Version header
        {"mode": "status", "status_code": n}: n with the version header
    GET  /__control/packages  every accepted request as JSON: {"aid",
                            "headers": {name: value}, "cmd", "envelope":
                            {tag: value}, "record": {tag: value}} with Vek
                            texts as text and bytes as hex
"""

import gzip
import json
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakebase  # noqa: E402
import vek  # noqa: E402

REQUIRED_HEADERS = ("platformId", "prodId", "cmd", "appVer", "bundleId", "sdkVer", "model",
                    "os", "strategylastUpdateTime")
UUID = re.compile(r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")


def put_bytes(tag, data):
    """A Vek byte list (type 13): head, element head, count, bytes."""
    out = bytearray()
    vek._put_head(out, 13, tag)
    out.append(0x00)
    out += vek.encode([(0, len(data))])
    out += data
    return bytes(out)


def jsonable(value):
    if isinstance(value, bytes):
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError:
            return {"hex": value.hex()}
    if isinstance(value, dict):
        return {(k.decode("utf-8", "replace") if isinstance(k, bytes) else str(k)): jsonable(v)
                for k, v in value.items()}
    if isinstance(value, list):
        return [jsonable(v) for v in value]
    return value


def main():
    parser = fakebase.FakeServer.argument_parser("fake crash-report service")
    server = fakebase.FakeServer(parser.parse_args())
    lock = threading.Lock()
    state = {"answer": {"mode": "packet"}, "packages": []}
    base_reset = server._reset_state

    def reset_all():
        # /__control/reset forgets the answer and the packages too.
        base_reset()
        with lock:
            state["answer"] = {"mode": "packet"}
            state["packages"] = []

    server._reset_state = reset_all

    @server.control_route("POST", "/__control/answer")
    def set_answer(req):
        with lock:
            state["answer"] = req.json()
        return fakebase.json_response({"ok": True})

    @server.control_route("GET", "/__control/packages")
    def packages(req):
        with lock:
            return fakebase.json_response(state["packages"])

    @server.route("POST", "/api/v1/crash")
    def crash(req):
        aid = req.query.get("aid", "")
        if not UUID.match(aid):
            return fakebase.text_response("bad aid\n", 400)
        for name in REQUIRED_HEADERS:
            if req.header(name) is None:
                return fakebase.text_response("missing header %s\n" % name, 400)
        if req.tls and req.header("tls") != "1":
            return fakebase.text_response("missing tls header\n", 400)
        try:
            body = gzip.decompress(req.body)
            envelope = vek.decode(body)
            record_bytes = envelope.get(7, b"")
            record = vek.decode(record_bytes) if record_bytes else {}
        except (OSError, EOFError, vek.VekError) as e:
            return fakebase.text_response("bad body: %s\n" % e, 400)
        with lock:
            state["packages"].append({
                "aid": aid,
                "headers": {k: v for k, v in req.headers},
                "cmd": envelope.get(6, 0),
                "envelope": jsonable({k: v for k, v in envelope.items() if k != 7}),
                "record": jsonable(record),
            })
            answer = dict(state["answer"])
        mode = answer.get("mode", "packet")
        version = [("Nimbra-Version", "nimbra/1")]
        if mode == "nstat7":
            return fakebase.Response(200, b"", version + [("nstat", "7")])
        if mode == "status":
            return fakebase.Response(answer.get("status_code", 500), b"error", version)
        fields = [(0, answer.get("result", 0)), (1, answer.get("cmd", 0))]
        packet = vek.encode(fields)
        strategy = answer.get("strategy")
        if strategy is not None:
            s = [(0, int(strategy.get("enable", 1))), (1, int(strategy.get("enableUserInfo", 1))),
                 (2, int(strategy.get("enableQuery", 1)))]
            for tag, key in ((3, "url"), (4, "expUrl")):
                if key in strategy:
                    s.append((tag, strategy[key]))
            if "strategylastUpdateTime" in strategy:
                s.append((7, strategy["strategylastUpdateTime"]))
            for tag, key in ((8, "httpsUrl"), (9, "httpsExpUrl"), (10, "eventRecordCount"),
                             (11, "eventTimeInterval")):
                if key in strategy:
                    s.append((tag, strategy[key]))
            packet += put_bytes(2, gzip.compress(vek.encode(s)))
        elif "strategy_raw_hex" in answer:
            packet += put_bytes(2, bytes.fromhex(answer["strategy_raw_hex"]))
        rest = []
        if "gatewayIp" in answer:
            rest.append((3, answer["gatewayIp"]))
        server_time = answer.get("serverTime", int(time.time() * 1000))
        if server_time:
            rest.append((4, server_time))
        for tag, key in ((5, "status"), (6, "zuvi")):
            if key in answer:
                rest.append((tag, answer[key]))
        packet += vek.encode(rest)
        headers = [] if mode == "noversion" else (
            [("Nimbra-Version", "other/1")] if mode == "badversion" else version)
        return fakebase.Response(200, gzip.compress(packet), headers,
                                 "application/octet-stream")

    server.run()


if __name__ == "__main__":
    main()

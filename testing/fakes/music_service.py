#!/usr/bin/env python3
"""Fake of the Lirra music service and its neighbours, for tests and the demo.

One process serves, on one loopback port (plain HTTP, or HTTPS with the test
CA's server certificate):

  /api/<path>        the music service's JSON API (envelope, signatures,
                     common headers and query are checked)
  /api/v2/d          HTTP-DNS (the "Authorization" digest is checked)
  /music.yl          the operation-log service (Base64 records, decoded and
                     counted)
  /pay/dopay         the pay service's payment code (also /pay_dev/dopay)
  /api/upload        the feedback log upload (multipart form)
  /files/<name>      a file server for the installer and pictures (ranges)
  /__control/...     the control interface of the tests (below)

Tests usually start two instances: one over HTTPS as the API host (and the
HTTP-DNS, pay, feedback and file hosts), one over plain HTTP as the log host.

Usage:
  music_service.py [--port 0] [--bind 127.0.0.1] [--cert C --key K]
                   [--settings FILE] [--api-host NAME] [--fixture F.json]
On start it prints one line "LISTENING <port>" on stdout.

The keys it checks with (signing constant, HTTP-DNS key and appid) come from
the same settings file the App reads (--settings, else $LIRRA_SETTINGS_FILE),
so a test configures both sides with one file.

EXTENSION CONTRACT (other developers add routes; keep this stable)
------------------------------------------------------------------
Every module named music_routes_*.py in this folder is imported at start, in
name order, and its register(router) is called:

    def register(router):
        router.add("GET", "service/playlist/:id/musicList", handler, signed=False)

router.add(method, path, handler, signed=False)
    method   "GET", "POST", "DELETE" or "PUT" (any case).
    path     relative to the API base "/api/", without a leading "/";
             a ":name" segment matches one path segment, whose decoded text
             lands in req.path_params["name"]. Literal routes win over
             ":name" routes; a later add() of the same method and path
             replaces the earlier one.
    signed   True: the request must carry a valid "sign" (else code 403
             "sign error"). A request that carries "sign" is always checked.

handler(req) returns the envelope's data (any JSON value, None gives null);
the fake answers HTTP 200 {"code": 200, "msg": "success", "data": ...,
"curTime": <fake clock in ms>}. To answer otherwise:
    raise ApiError(code, msg, data=None)   service error envelope (code as
                                           given: int or text)
    return Envelope(code, msg, data, **extra_keys)   any envelope
    return Reply(status, body=b"", headers=None, content_type=...)  raw answer

req has:
    .method        "GET", ...
    .path          the API path without "/api/" ("service/home/index")
    .query         dict of str -> str (decoded; the last value of a key wins)
    .query_list    list of (key, value) pairs in wire order
    .raw_query     the query text exactly as received
    .headers       the request headers (case-insensitive lookups)
    .body          raw body bytes
    .json          the parsed JSON body, or None
    .path_params   dict of the ":name" parts
    .state         the shared state dict (fixture plus control changes);
                   modules may keep their own keys in it
    .user          the fixture user whose "uid" and "token" match the query,
                   or None
    .signed        True when a valid "sign" came with the request
Handlers run on the server's threads: hold state["lock"] when they change
shared state.

Control interface (JSON over POST unless said otherwise):
    POST /__control/rule    {"path": "<API path or absolute path>",
                             "method": "GET" (default any),
                             "action": "status"|"stall"|"close"|"envelope",
                             "status": 500, "seconds": 7, "body": "...",
                             "envelope": {...}, "times": 1 (default: always)}
                            status: answer that status with the given body;
                            stall: wait the seconds, then answer normally;
                            close: drop the connection without an answer;
                            envelope: answer this JSON object as the body.
                            The newest matching rule wins.
    POST /__control/state   a JSON object merged into the state (top level)
    POST /__control/clock   {"now_ms": N} fixes the fake clock ("curTime");
                            {"now_ms": null} returns to real time
    POST /__control/reset   drops rules and the request log
    GET  /__control/log     {"requests": [...]} every request received:
                            method, path, raw_query, headers, body (text),
                            sign ("ok", "bad" or "none")
    GET  /__control/stats   counters, e.g. log records received and decoded
"""

import argparse
import base64
import configparser
import email.parser
import email.policy
import glob
import hashlib
import hmac
import importlib.util
import json
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))


class ApiError(Exception):
    """A service error: answered as the envelope {code, msg, data}."""

    def __init__(self, code, msg="", data=None):
        super().__init__(f"{code} {msg}")
        self.code = code
        self.msg = msg
        self.data = data


class Envelope:
    """Any envelope; extra keyword arguments become further top-level keys."""

    def __init__(self, code, msg="success", data=None, **extra):
        self.obj = {"code": code, "msg": msg, "data": data}
        self.obj.update(extra)


class Reply:
    """A raw answer: any status, any body."""

    def __init__(self, status, body=b"", headers=None, content_type="application/json"):
        self.status = status
        self.body = body.encode() if isinstance(body, str) else body
        self.headers = dict(headers or {})
        self.content_type = content_type


class Request:
    pass


class Router:
    def __init__(self):
        self._routes = {}  # (METHOD, path) -> (pattern parts, handler, signed)

    def add(self, method, path, handler, signed=False):
        path = path.lstrip("/")
        self._routes[(method.upper(), path)] = (path.split("/"), handler, signed)

    def match(self, method, path):
        parts = path.split("/")
        best = None
        for (m, _), (pattern, handler, signed) in self._routes.items():
            if m != method or len(pattern) != len(parts):
                continue
            params = {}
            literal = 0
            for p, s in zip(pattern, parts):
                if p.startswith(":"):
                    params[p[1:]] = urllib.parse.unquote(s)
                elif p == s:
                    literal += 1
                else:
                    break
            else:
                if best is None or literal > best[0]:
                    best = (literal, handler, signed, params)
        return None if best is None else best[1:]


# ---------------------------------------------------------------- settings


def load_settings(path):
    """The App's settings file: INI or JSON, flat keys or [section] keys.

    Answers a dict of lower-cased "section.key" and plain "key" names.
    """
    out = {}
    if not path or not os.path.exists(path):
        return out
    text = open(path, encoding="utf-8").read()
    try:
        obj = json.loads(text)

        def walk(prefix, o):
            for k, v in o.items():
                name = f"{prefix}{k}"
                if isinstance(v, dict):
                    walk(name + ".", v)
                else:
                    out[name.lower()] = str(v)
                    out[k.lower()] = str(v)

        walk("", obj)
        return out
    except ValueError:
        pass
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    cp.read_string("[General]\n" + text if not text.lstrip().startswith("[") else text)
    for section in cp.sections():
        for k, v in cp.items(section):
            out[f"{section}.{k}".lower()] = v
            out[f"{section}/{k}".lower()] = v
            out[k.lower()] = v
    return out


def setting(settings, *names, default=""):
    for n in names:
        if n.lower() in settings:
            return settings[n.lower()]
    return default


# ---------------------------------------------------------------- checks

COMMON_HEADERS = ["devId", "ver", "plat", "net", "channel", "brand", "zuvi36", "svrVer"]


def sorted_sign_chars(raw_query):
    """The characters that the signature covers: letters and digits of the
    query text as it came over the wire, without the "sign" entry, sorted."""
    kept = [p for p in raw_query.split("&") if p and not p.startswith("sign=")]
    chars = [c for c in "&".join(kept) if c.isascii() and c.isalnum()]
    return "".join(sorted(chars))


def expected_sign(sign_key, method, raw_query, body, uri_path, content_type):
    body_digest = ""
    if method in ("POST", "DELETE", "PUT") and "application/json" in (content_type or ""):
        stripped = body.strip()
        if stripped and stripped not in (b"{}", b"[]", b"null", b'""'):
            body_digest = hashlib.md5(body + sign_key.encode()).hexdigest()
    text = sign_key + sorted_sign_chars(raw_query) + body_digest + uri_path
    return hashlib.md5(text.encode()).hexdigest()


def httpdns_sign(key, appid, nc, ts, path_and_query):
    block = f"algorithm:HMAC-SHA256\nappid:{appid}\nnc:{nc}\nts:{ts}"
    text = "GET\n\n\n" + block + "\n" + path_and_query
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


# ---------------------------------------------------------------- built-in API routes


def now_ms(state):
    fixed = state.get("clock_ms")
    return int(fixed) if fixed is not None else int(time.time() * 1000)


def find_user(state, uid, token):
    for u in state.get("users", []):
        if str(u.get("id")) == str(uid) and u.get("token") == token and token:
            return u
    return None


def user_record(u):
    """The login answer's data: the stored user without fixture-only keys."""
    return {k: v for k, v in u.items() if not k.startswith("_")}


def register_builtin(router):
    def conf_all(req):
        return {"conf": req.state.get("conf", {})}

    def version(kind):
        def handler(req):
            return req.state.get("version", {}).get(kind, {"update": 0})

        return handler

    def version_report(req):
        req.state.setdefault("version_reports", []).append(req.json)
        return {}

    def music_record(req):
        req.state.setdefault("behavior", []).append(req.json)
        return {}

    def user_pub(req):
        uid = req.path_params["uid"]
        for u in req.state.get("users", []):
            if str(u.get("id")) == uid:
                return u.get("_detail", {"payInfo": u.get("payInfo")})
        raise ApiError(404, "no such user")

    def qr_code(req):
        code = req.state.get("next_qr", "QR-0001")
        return {"qrCode": code}

    def qr_status(req):
        return {"status": req.state.get("qr_status", {}).get(req.query.get("qrCode", ""), 1)}

    def send_sms(req):
        req.state.setdefault("sms_sent", []).append(req.query.get("mobile"))
        return {}

    def login(req):
        body = req.json or {}
        auth = body.get("authType")
        u = None
        if auth == 5:
            u = find_user(req.state, body.get("uid"), body.get("token"))
        elif auth == 10:
            uid = req.state.get("qr_users", {}).get(body.get("qrCode", ""))
            u = next((x for x in req.state.get("users", []) if x.get("id") == uid), None)
        elif auth == 1:
            want = req.state.get("sms_codes", {}).get(body.get("mobile", ""))
            if want is not None and want.get("code") == body.get("verifyCode"):
                u = next((x for x in req.state.get("users", []) if x.get("id") == want.get("uid")), None)
        if u is None:
            raise ApiError(20001, req.state.get("login_refusal_msg", "登录已失效"))
        return user_record(u)

    def audio_url(req):
        q = req.query
        uid = q.get("uid", "-1")
        mid = q.get("musicId", "0")
        br = q.get("br", "")
        base = req.state.get("file_base", "https://cdn.lirra.test/")
        url = f"{base}audio/{mid}-{br}.mp3?uid={uid}&musicId={mid}"
        return {
            "bitrate": int(br.split("k")[0]) if br.split("k")[0].isdigit() else 0,
            "format": q.get("format", "mp3"),
            "audioUrl": url,
            "audioHttpsUrl": url,
            "p2pAudioSourceId": f"{mid}_{br}",
            "ekey": "",
        }

    def collect_list(req):
        kind = req.path_params["type"]
        return req.state.get("collect", {}).get(kind, {"total": 0, "list": []})

    def collect_submit(req):
        req.state.setdefault("collect_ops", []).append(req.json)
        return {}

    def products(req):
        return {"products": req.state.get("products", [])}

    def create_order(req):
        with req.state["lock"]:
            n = req.state.setdefault("_order_seq", 0) + 1
            req.state["_order_seq"] = n
            req.state.setdefault("orders_created", []).append(req.json)
        return {"orderId": f"ORDER{n:04d}"}

    def order_list(req):
        pages = req.state.get("order_pages", {})
        page = pages.get(req.query.get("pn", "1"))
        if page is None:
            return {"payOrders": {"pageNum": int(req.query.get("pn", "1")), "list": [], "pages": len(pages)}}
        return {"payOrders": page}

    router.add("GET", "service/pc/conf/all", conf_all)
    router.add("GET", "service/version/check/pc", version("check"))
    router.add("GET", "service/version/popup/pc", version("popup"))
    router.add("POST", "service/version/report/pc", version_report)
    router.add("POST", "service/music/record", music_record)
    router.add("GET", "ucenter/users/pub/:uid", user_pub)
    router.add("GET", "ucenter/login/qrCode", qr_code, signed=True)
    router.add("GET", "ucenter/login/qrCodeStatus", qr_status)
    router.add("GET", "ucenter/code/sendsms", send_sms, signed=True)
    router.add("POST", "ucenter/users/login", login, signed=True)
    router.add("GET", "play/music/v2/audioUrl", audio_url, signed=True)
    router.add("GET", "service/collect/:type/list", collect_list)
    router.add("POST", "service/collect", collect_submit, signed=True)
    router.add("GET", "pay/pc/products", products, signed=True)
    router.add("POST", "pay/order/pc/create", create_order, signed=True)
    router.add("GET", "pay/order/list", order_list, signed=True)


def load_route_modules(router):
    for path in sorted(glob.glob(os.path.join(HERE, "music_routes_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules[name] = mod
        spec.loader.exec_module(mod)
        mod.register(router)


# ---------------------------------------------------------------- server


class Service:
    def __init__(self, args):
        self.settings = load_settings(args.settings or os.environ.get("LIRRA_SETTINGS_FILE"))
        self.sign_key = setting(self.settings, "api.sign_key", "sign_key", "signing_constant")
        self.dns_key = setting(self.settings, "httpdns.key", "httpdns_key")
        self.dns_appid = setting(self.settings, "httpdns.appid", "httpdns_appid")
        self.api_host = args.api_host
        self.state = {"lock": threading.Lock(), "users": [], "conf": {}}
        if args.fixture:
            with open(args.fixture, encoding="utf-8") as f:
                self.state.update(json.load(f))
        self.rules = []
        self.log = []
        self.stats = {"log_records": 0, "log_posts": 0}
        self.log_records = []
        self.dns_answers = {}  # host -> answer object, or "fail"/"nocip"
        self.files = {}  # name -> bytes
        self.router = Router()
        register_builtin(self.router)
        load_route_modules(self.router)


def make_handler(svc):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "LirraFake/1"

        def log_message(self, fmt, *args):  # keep the test output quiet
            pass

        # ----- plumbing

        def _read_body(self):
            n = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(n) if n > 0 else b""

        def _send(self, status, body, content_type="application/json", headers=None):
            if isinstance(body, (dict, list)):
                body = json.dumps(body, ensure_ascii=False).encode()
            elif isinstance(body, str):
                body = body.encode()
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def _drop(self):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

        def _rule_for(self, path):
            with svc.state["lock"]:
                for rule in reversed(svc.rules):
                    rp = rule["path"].lstrip("/")
                    if rp not in (path.lstrip("/"), path.lstrip("/").removeprefix("api/")):
                        continue
                    if rule.get("method") and rule["method"].upper() != self.command:
                        continue
                    if rule.get("times") is not None:
                        if rule["times"] <= 0:
                            continue
                        rule["times"] -= 1
                    return dict(rule)
            return None

        def _apply_rule(self, rule):
            """True when the rule answered (or dropped) the request."""
            action = rule.get("action")
            if action == "stall":
                time.sleep(float(rule.get("seconds", 30)))
                return False
            if action == "close":
                self._drop()
                return True
            if action == "status":
                self._send(int(rule.get("status", 500)), rule.get("body", ""))
                return True
            if action == "envelope":
                self._send(int(rule.get("status", 200)), rule.get("envelope", {}))
                return True
            return False

        def _handle(self):
            parsed = urllib.parse.urlsplit(self.path)
            path, raw_query = parsed.path, parsed.query
            body = self._read_body()
            entry = {
                "method": self.command,
                "path": path,
                "raw_query": raw_query,
                "headers": {k: v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "sign": "none",
            }
            if path.startswith("/__control/"):
                return self._control(path[len("/__control/"):], body)
            with svc.state["lock"]:
                svc.log.append(entry)
            rule = self._rule_for(path)
            if rule and self._apply_rule(rule):
                return
            if path == "/api/v2/d":
                return self._httpdns(path, raw_query, entry)
            if path == "/music.yl":
                return self._log_service(body)
            if path in ("/pay/dopay", "/pay_dev/dopay"):
                return self._pay(path, raw_query)
            if path == "/api/upload":
                return self._upload(raw_query, body)
            if path.startswith("/files/"):
                return self._file(path[len("/files/"):])
            if path.startswith("/api/"):
                return self._api(path, raw_query, body, entry)
            self._send(404, {"error": "no such path"})

        do_GET = do_POST = do_DELETE = do_PUT = do_HEAD = lambda self: self._handle()

        # ----- control

        def _control(self, op, body):
            try:
                arg = json.loads(body) if body else {}
            except ValueError:
                return self._send(400, {"error": "control body is not JSON"})
            with svc.state["lock"]:
                if op == "rule":
                    svc.rules.append(arg)
                elif op == "state":
                    svc.state.update(arg)
                elif op == "clock":
                    svc.state["clock_ms"] = arg.get("now_ms")
                elif op == "reset":
                    svc.rules.clear()
                    svc.log.clear()
                elif op == "dns":
                    svc.dns_answers[arg["host"]] = arg["answer"]
                elif op == "file":
                    data = base64.b64decode(arg["base64"]) if "base64" in arg else bytes(
                        (i * 7 + 3) % 251 for i in range(int(arg["size"])))
                    svc.files[arg["name"]] = {"data": data, "chunk_delay": float(arg.get("chunk_delay", 0)),
                                              "chunk": int(arg.get("chunk", 65536))}
                elif op == "log":
                    return self._send(200, {"requests": list(svc.log)})
                elif op == "stats":
                    out = dict(svc.stats)
                    out["records"] = list(svc.log_records)
                    return self._send(200, out)
                else:
                    return self._send(404, {"error": f"unknown control {op}"})
            self._send(200, {"ok": True})

        # ----- the music API

        def _api(self, path, raw_query, body, entry):
            api_path = path[len("/api/"):]
            pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
            req = Request()
            req.method = self.command
            req.path = api_path
            req.query_list = pairs
            req.query = dict(pairs)
            req.raw_query = raw_query
            req.headers = self.headers
            req.body = body
            try:
                req.json = json.loads(body) if body else None
            except ValueError:
                req.json = None
            req.state = svc.state
            req.path_params = {}
            req.user = find_user(svc.state, req.query.get("uid"), req.query.get("token"))
            req.signed = False

            def envelope(code, msg, data=None):
                return {"code": code, "msg": msg, "data": data, "curTime": now_ms(svc.state)}

            if "sign" in req.query:
                want = expected_sign(svc.sign_key, self.command, raw_query, body, path,
                                     self.headers.get("Content-Type"))
                req.signed = hmac.compare_digest(want, req.query["sign"])
                entry["sign"] = "ok" if req.signed else "bad"
            problems = self._common_problems(req)
            entry["problems"] = problems
            found = svc.router.match(self.command, api_path)
            if found is None:
                return self._send(404, envelope(404, f"no route {self.command} {api_path}"))
            handler, signed, params = found
            req.path_params = params
            if problems and svc.state.get("strict_headers", True):
                return self._send(200, envelope(400, "; ".join(problems)))
            if (signed or "sign" in req.query) and not req.signed:
                return self._send(200, envelope(403, "sign error"))
            try:
                result = handler(req)
            except ApiError as e:
                return self._send(200, envelope(e.code, e.msg, e.data))
            if isinstance(result, Reply):
                return self._send(result.status, result.body, result.content_type, result.headers)
            if isinstance(result, Envelope):
                obj = dict(result.obj)
                obj.setdefault("curTime", now_ms(svc.state))
                return self._send(200, obj)
            self._send(200, envelope(200, "success", result))

        def _common_problems(self, req):
            problems = []
            for h in COMMON_HEADERS:
                if self.headers.get(h) is None:
                    problems.append(f"missing header {h}")
            if self.headers.get("svrVer") not in (None, "13"):
                problems.append("svrVer is not 13")
            if svc.api_host and self.headers.get("Host", "").split(":")[0] != svc.api_host:
                problems.append(f"Host is {self.headers.get('Host')}")
            for q in ("uid", "token"):
                if q not in req.query:
                    problems.append(f"missing query {q}")
            return problems

        # ----- HTTP-DNS

        def _httpdns(self, path, raw_query, entry):
            auth = self.headers.get("Authorization", "")
            m = re.fullmatch(r"Digest ts=(\d+),algorithm=HMAC-SHA256,appid=(\d+),nc=(\d+),sign=([0-9a-f]{64})", auth)
            ok = False
            if m:
                ts, appid, nc, sign = m.groups()
                want = httpdns_sign(svc.dns_key, appid, nc, ts, path + "?" + raw_query)
                ok = appid == svc.dns_appid and str(int(nc) // 1000) == ts and hmac.compare_digest(want, sign)
            entry["sign"] = "ok" if ok else "bad"
            if not ok:
                return self._send(401, {"retCode": 401, "msg": "bad Authorization"})
            q = dict(urllib.parse.parse_qsl(raw_query))
            host = q.get("host", "")
            answer = svc.dns_answers.get(host, svc.dns_answers.get("*"))
            if answer is None:
                answer = {"retCode": 0, "msg": "ok", "data": {
                    "strHost": host, "IPv": 4, "strCIP": "127.0.0.1", "CIPv": 4,
                    "ips": [{"strIP": "127.0.0.1", "iWeight": 10, "uiTTL": 60, "uiOrigTTL": 60}]}}
            self._send(200, answer)

        # ----- operation-log service

        def _log_service(self, body):
            with svc.state["lock"]:
                svc.stats["log_posts"] += 1
            try:
                record = base64.b64decode(body, validate=True).decode("utf-8")
            except ValueError:
                return self._send(400, {"error": "body is not Base64 UTF-8"})
            with svc.state["lock"]:
                svc.stats["log_records"] += 1
                svc.log_records.append(record)
            self._send(200, {"code": 200})

        # ----- pay service

        def _pay(self, path, raw_query):
            q = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
            with svc.state["lock"]:
                svc.state.setdefault("pay_requests", []).append({"path": path, "query": q})
            content = svc.state.get("pay_qrcode", "weixin://wxpay/bizpayurl?pr=" + q.get("customerid", ""))
            self._send(200, {"code": svc.state.get("pay_code", 200), "qrcode": urllib.parse.quote(content, safe="")})

        # ----- feedback upload

        def _upload(self, raw_query, body):
            ctype = self.headers.get("Content-Type", "")
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + body)
            fields, files = {}, {}
            if msg.is_multipart():
                for part in msg.iter_parts():
                    name = part.get_param("name", header="content-disposition")
                    filename = part.get_filename()
                    payload = part.get_payload(decode=True) or b""
                    if filename is not None:
                        files[name] = {"filename": filename, "size": len(payload)}
                    else:
                        fields[name] = payload.decode("utf-8", "replace")
            with svc.state["lock"]:
                svc.state.setdefault("uploads", []).append(
                    {"query": dict(urllib.parse.parse_qsl(raw_query)), "fields": fields, "files": files,
                     "headers": {k: v for k, v in self.headers.items()}})
            self._send(200, {"code": svc.state.get("upload_code", 200)})

        # ----- file server

        def _file(self, name):
            f = svc.files.get(urllib.parse.unquote(name))
            if f is None:
                return self._send(404, b"not found", "text/plain")
            data = f["data"]
            start, status = 0, 200
            rng = self.headers.get("Range") or self.headers.get("range")
            headers = {"Accept-Ranges": "bytes"}
            if rng:
                m = re.fullmatch(r"bytes=(\d+)-", rng.strip())
                if not m or int(m.group(1)) > len(data):
                    return self._send(416, b"", "text/plain", {"Content-Range": f"bytes */{len(data)}"})
                start, status = int(m.group(1)), 206
                headers["Content-Range"] = f"bytes {start}-{len(data) - 1}/{len(data)}"
            part = data[start:]
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(part)))
            for k, v in headers.items():
                self.send_header(k, v)
            self.end_headers()
            try:
                for i in range(0, len(part), f["chunk"]):
                    self.wfile.write(part[i:i + f["chunk"]])
                    self.wfile.flush()
                    if f["chunk_delay"]:
                        time.sleep(f["chunk_delay"])
            except OSError:
                self.close_connection = True

    return Handler


def main():
    ap = argparse.ArgumentParser(description="fake music service")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--settings")
    ap.add_argument("--api-host", default="", help="the Host header the API must receive")
    ap.add_argument("--fixture")
    args = ap.parse_args()
    svc = Service(args)
    server = ThreadingHTTPServer((args.bind, args.port), make_handler(svc))
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(f"LISTENING {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

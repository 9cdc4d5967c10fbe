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
  /api/upload        the feedback log upload (multipart form; recorded with
                     query, headers, fields, files and the zip's entry names)
  /activity/...      the feedback service's web pages (testing/fakes/
                     feedback_page.html): the feedback page
                     /activity/supportNestvale/index.html and another page
                     /activity/other/index.html
  /files/<name>      a file server for the installer and pictures (ranges)
  /pictures/<path>   a small generated PNG for any path (see "picture_base")
  /__control/...     the control interface of the tests (below)

Tests usually start two instances: one over HTTPS as the API host (and the
HTTP-DNS, pay, feedback and file hosts), one over plain HTTP as the log host.

Built on fakebase.py (common options, the LISTENING line, the control port,
faults such as {"path": "/api/play/music/v2/audioUrl", "stall_ms": 7000}).

Usage:
  music_service.py [--host H] [--tls-cert C --tls-key K] [--settings FILE]
                   [--api-host NAME] [--fixture F.json]

The keys it checks with (api/signKey, httpdns/key, httpdns/appid) come from
the same settings file the App reads (--settings, else $LIRRA_SETTINGS), so a
test configures both sides with one file.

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
    .server        the fake itself (installer_answer)
    .state         the shared state dict (fixture plus control changes);
                   modules may keep their own keys in it
    .user          the fixture user whose "uid" and "token" match the query,
                   or None
    .signed        True when a valid "sign" came with the request
Handlers run on the server's threads: hold state["lock"] when they change
shared state.

Control interface (on the control port; fakebase.py adds stats, requests,
faults and reset):
    POST /__control/state   a JSON object merged into the state (top level)
                            "envelopes": {"<API path>": {...}} answers that JSON
                            object for the path (after the checks), with
                            HTTP status "_status" (default 200)
                            "raw_answers": {"<API path>": {...}} answers any
                            bytes for the path, as a hostile or broken
                            service would (after the checks):
                              {"body": text, "status": 200}   that text
                              {"nest": N, "prefix": p, "inner": i,
                               "suffix": s}   p + "[" * N + i + "]" * N + s,
                                              so that a 200,000-deep answer
                                              needs no 400 KB control call
                            "picture_base": "https://127.0.0.1:<port>/pictures/"
                            rewrites the catalogue's picture addresses
                            ("https://img.lirra.test/...") in API answers to
                            this fake, so that covers load (a cover that
                            never loads holds a song's start for the
                            palette's time limit); unset, they stay as stored
    POST /__control/clock   {"now_ms": N} fixes the fake clock ("curTime");
                            {"now_ms": null} returns to real time
    POST /__control/dns     {"host": "api.lirra.test" or "*", "answer": {...}}
                            the HTTP-DNS answer for a host (any JSON object)
    POST /__control/file    {"name": "a.dmg", "size": N} (generated bytes) or
                            {"name": ..., "base64": ...}; served at /files/<name>
                            with ranges; "chunk_delay_ms" pauses every answer's body so
                            long after its first 64 KiB;
                            "serve": "truncated" (the first half) or "altered"
                            (one byte changed) serves other bytes than the
                            file's announced size and SHA-256 describe
                            A version answer (state "version": {"check" or
                            "popup": {...}}) with "installer": "<name>" gets
                            "fileUrl" (https://<its Host>/files/<name>),
                            "fileSize" and "sha256" of that file filled in
                            (its host: "installerHost", else the request's)
    GET  /__control/checks  per API request: path, sign ("ok", "bad",
                            "none"), problems (missing common headers, ...)
    GET  /__control/log_records   the decoded operation-log records
    GET  /__control/state   the state (without the lock)
"""

import base64
import colorsys
import configparser
import email.parser
import email.policy
import glob
import hashlib
import hmac
import importlib.util
import io
import json
import os
import re
import struct
import sys
import threading
import time
import urllib.parse
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakebase  # noqa: E402
from fakebase import FakeServer, Response, json_response, ranged_response, text_response  # noqa: E402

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
    """The App's settings file (INI, "[group]" and "name=value" lines).

    Answers a dict of lower-cased "group.name" keys.
    """
    out = {}
    if not path or not os.path.exists(path):
        return out
    cp = configparser.ConfigParser(interpolation=None, strict=False)
    cp.optionxform = str
    cp.read(path, encoding="utf-8")
    for section in cp.sections():
        for k, v in cp.items(section):
            out[f"{section}.{k}".lower()] = v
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
            answer = req.state.get("version", {}).get(kind, {"update": 0})
            return req.server.installer_answer(answer, req.headers.get("Host", "127.0.0.1"))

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


PICTURE_HOST = "https://img.lirra.test/"


def rewrite_pictures(obj, base):
    """obj with every string that starts with PICTURE_HOST moved to base."""
    if not base:
        return obj
    if isinstance(obj, dict):
        return {k: rewrite_pictures(v, base) for k, v in obj.items()}
    if isinstance(obj, list):
        return [rewrite_pictures(v, base) for v in obj]
    if isinstance(obj, str) and obj.startswith(PICTURE_HOST):
        return base + obj[len(PICTURE_HOST):]
    return obj


def picture_png(path, size=16):
    """A square PNG in one saturated colour chosen by the path."""
    digest = hashlib.sha1(path.encode()).digest()
    hue = digest[0] / 255.0
    r, g, b = (int(c * 255) for c in colorsys.hsv_to_rgb(hue, 0.8, 0.8))
    row = b"\0" + bytes((r, g, b)) * size
    raw = row * size

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw))
            + chunk(b"IEND", b""))


def load_route_modules(router):
    for path in sorted(glob.glob(os.path.join(HERE, "music_routes_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        sys.modules[name] = mod
        spec.loader.exec_module(mod)
        mod.register(router)


# ---------------------------------------------------------------- server


class MusicService(FakeServer):
    def __init__(self, args):
        super().__init__(args)
        self.settings = load_settings(args.settings or os.environ.get("LIRRA_SETTINGS"))
        self.sign_key = setting(self.settings, "api.signkey")
        self.dns_key = setting(self.settings, "httpdns.key")
        self.dns_appid = setting(self.settings, "httpdns.appid")
        self.api_host = args.api_host
        self.state = {"lock": threading.Lock(), "users": [], "conf": {}}
        if args.fixture:
            with open(args.fixture, encoding="utf-8") as f:
                self.state.update(json.load(f))
        self.checks = []
        self.log_records = []
        self.dns_answers = {}
        self.files = {}
        self.router = Router()
        register_builtin(self.router)
        load_route_modules(self.router)

        self.control_route("POST", "/__control/state")(self._ctl_state)
        self.control_route("GET", "/__control/state")(self._ctl_get_state)
        self.control_route("POST", "/__control/clock")(self._ctl_clock)
        self.control_route("POST", "/__control/dns")(self._ctl_dns)
        self.control_route("POST", "/__control/file")(self._ctl_file)
        self.control_route("GET", "/__control/checks")(
            lambda req: json_response(self._locked(list, self.checks)))
        self.control_route("GET", "/__control/log_records")(
            lambda req: json_response(self._locked(list, self.log_records)))

    def _locked(self, fn, *args):
        with self.state["lock"]:
            return fn(*args)

    def _reset_state(self):
        super()._reset_state()
        if hasattr(self, "state"):
            with self.state["lock"]:
                self.checks.clear()
                self.log_records.clear()

    # ----- control

    def _ctl_state(self, req):
        arg = req.json()
        if not isinstance(arg, dict):
            raise ValueError("state must be a JSON object")
        with self.state["lock"]:
            self.state.update(arg)
        return json_response({"ok": True})

    def _ctl_get_state(self, req):
        with self.state["lock"]:
            out = {k: v for k, v in self.state.items() if k != "lock"}
        return json_response(out)

    def _ctl_clock(self, req):
        with self.state["lock"]:
            self.state["clock_ms"] = req.json().get("now_ms")
        return json_response({"ok": True})

    def _ctl_dns(self, req):
        arg = req.json()
        with self.state["lock"]:
            self.dns_answers[arg["host"]] = arg["answer"]
        return json_response({"ok": True})

    def _ctl_file(self, req):
        arg = req.json()
        if "base64" in arg:
            data = base64.b64decode(arg["base64"])
        else:
            data = bytes((i * 7 + 3) % 251 for i in range(int(arg["size"])))
        served = data
        if arg.get("serve") == "truncated":
            served = data[:len(data) // 2]
        elif arg.get("serve") == "altered" and data:
            served = bytes([data[0] ^ 0xFF]) + data[1:]
        delay = int(arg.get("chunk_delay_ms", 0))
        with self.state["lock"]:
            self.files[arg["name"]] = {"data": served, "chunk_delay_ms": delay,
                                       "size": len(data), "sha256": hashlib.sha256(data).hexdigest()}
        # The pause is armed here, for every request of the file: a request
        # takes its fault before its handler runs, so a fault the handler set
        # would pause the next request, not this one.
        path = "/files/" + arg["name"]
        if delay:
            self.set_fault(path, {"stall_ms": delay, "stall_after": 65536})
        else:
            self.clear_fault(path)
        return json_response({"ok": True})

    def installer_answer(self, answer, host):
        """A version answer with its installer's address, size and digest."""
        name = answer.get("installer") if isinstance(answer, dict) else None
        if not name:
            return answer
        with self.state["lock"]:
            f = self.files.get(name)
        out = {k: v for k, v in answer.items() if k not in ("installer", "installerHost")}
        host = answer.get("installerHost", host)
        out["fileUrl"] = "https://%s/files/%s" % (host, urllib.parse.quote(name))
        if f is not None:
            out.setdefault("fileSize", f["size"])
            out.setdefault("sha256", f["sha256"])
        return out

    # ----- dispatch

    def handle(self, req):
        path = req.path
        raw_query = urllib.parse.urlsplit(req.target).query
        if path == "/api/v2/d":
            return self._httpdns(req, raw_query)
        if path == "/music.yl":
            return self._log_service(req)
        if path in ("/pay/dopay", "/pay_dev/dopay"):
            return self._pay(req, raw_query)
        if path == "/api/upload":
            return self._upload(req, raw_query)
        if path.startswith("/files/"):
            return self._file(req, urllib.parse.unquote(path[len("/files/"):]))
        if path.startswith("/pictures/"):
            return Response(200, picture_png(path), None, "image/png")
        if path in ("/activity/supportNestvale/index.html", "/activity/other/index.html"):
            with open(os.path.join(HERE, "feedback_page.html"), "rb") as page:
                return Response(200, page.read(), None, "text/html; charset=utf-8")
        if path.startswith("/api/"):
            return self._api(req, raw_query)
        return None

    # ----- the music API

    def _api(self, req, raw_query):
        api_path = req.path[len("/api/"):]
        pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        r = Request()
        r.method = req.method
        r.path = api_path
        r.query_list = pairs
        r.query = dict(pairs)
        r.raw_query = raw_query
        r.headers = _Headers(req.headers)
        r.body = req.body
        try:
            r.json = json.loads(req.body) if req.body else None
        except ValueError:
            r.json = None
        r.state = self.state
        r.server = self
        r.path_params = {}
        r.user = find_user(self.state, r.query.get("uid"), r.query.get("token"))
        r.signed = False
        check = {"method": req.method, "path": req.path, "sign": "none", "problems": []}

        def envelope(code, msg, data=None):
            return json_response({"code": code, "msg": msg, "data": data, "curTime": now_ms(self.state)})

        if "sign" in r.query:
            want = expected_sign(self.sign_key, req.method, raw_query, req.body, req.path,
                                 req.header("Content-Type"))
            r.signed = hmac.compare_digest(want, r.query["sign"])
            check["sign"] = "ok" if r.signed else "bad"
        check["problems"] = self._common_problems(req, r)
        with self.state["lock"]:
            self.checks.append(check)
        with self.state["lock"]:
            canned = self.state.get("envelopes", {}).get(api_path)
        if canned is not None:
            canned = dict(canned)
            status = canned.pop("_status", 200)
            return json_response(canned, status)
        with self.state["lock"]:
            raw = self.state.get("raw_answers", {}).get(api_path)
        if raw is not None:
            if "nest" in raw:
                n = int(raw["nest"])
                body = raw.get("prefix", "") + "[" * n + raw.get("inner", "") + "]" * n + raw.get("suffix", "")
            else:
                body = raw.get("body", "")
            return Response(int(raw.get("status", 200)), body.encode("utf-8"), None, "application/json")
        found = self.router.match(req.method, api_path)
        if found is None:
            return envelope(404, f"no route {req.method} {api_path}")
        handler, signed, params = found
        r.path_params = params
        if check["problems"] and self.state.get("strict_headers", True):
            return envelope(400, "; ".join(check["problems"]))
        if (signed or "sign" in r.query) and not r.signed:
            return envelope(403, "sign error")
        try:
            result = handler(r)
        except ApiError as e:
            return envelope(e.code, e.msg, e.data)
        if isinstance(result, Reply):
            return Response(result.status, result.body, list(result.headers.items()), result.content_type)
        with self.state["lock"]:
            picture_base = self.state.get("picture_base")
        if isinstance(result, Envelope):
            obj = dict(result.obj)
            obj.setdefault("curTime", now_ms(self.state))
            return json_response(rewrite_pictures(obj, picture_base))
        return envelope(200, "success", rewrite_pictures(result, picture_base))

    def _common_problems(self, req, r):
        problems = []
        for h in COMMON_HEADERS:
            if req.header(h) is None:
                problems.append(f"missing header {h}")
        if req.header("svrVer") not in (None, "13"):
            problems.append("svrVer is not 13")
        host = req.header("Host", "")
        name = host.rsplit(":", 1)[0] if host.count(":") == 1 else host
        if self.api_host and name != self.api_host:
            problems.append(f"Host is {host}")
        for q in ("uid", "token"):
            if q not in r.query:
                problems.append(f"missing query {q}")
        return problems

    # ----- HTTP-DNS

    def _httpdns(self, req, raw_query):
        auth = req.header("Authorization", "")
        m = re.fullmatch(r"Digest ts=(\d+),algorithm=HMAC-SHA256,appid=(\d+),nc=(\d+),sign=([0-9a-f]{64})", auth)
        ok = False
        if m:
            ts, appid, nc, sign = m.groups()
            want = httpdns_sign(self.dns_key, appid, nc, ts, req.path + "?" + raw_query)
            ok = appid == self.dns_appid and str(int(nc) // 1000) == ts and hmac.compare_digest(want, sign)
        with self.state["lock"]:
            self.checks.append({"method": req.method, "path": req.path, "sign": "ok" if ok else "bad",
                                "problems": []})
        if not ok:
            return json_response({"retCode": 401, "msg": "bad Authorization"}, 401)
        host = dict(urllib.parse.parse_qsl(raw_query)).get("host", "")
        with self.state["lock"]:
            answer = self.dns_answers.get(host, self.dns_answers.get("*"))
        if answer is None:
            answer = {"retCode": 0, "msg": "ok", "data": {
                "strHost": host, "IPv": 4, "strCIP": "127.0.0.1", "CIPv": 4,
                "ips": [{"strIP": "127.0.0.1", "iWeight": 10, "uiTTL": 60, "uiOrigTTL": 60}]}}
        return json_response(answer)

    # ----- operation-log service

    def _log_service(self, req):
        try:
            record = base64.b64decode(req.body, validate=True).decode("utf-8")
        except ValueError:
            return json_response({"error": "body is not Base64 UTF-8"}, 400)
        with self.state["lock"]:
            self.log_records.append(record)
        return json_response({"code": 200})

    # ----- pay service

    def _pay(self, req, raw_query):
        q = dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True))
        with self.state["lock"]:
            self.state.setdefault("pay_requests", []).append({"path": req.path, "query": q, "raw_query": raw_query})
            content = self.state.get("pay_qrcode") or ("weixin://wxpay/bizpayurl?pr=" + q.get("customerid", ""))
            code = self.state.get("pay_code", 200)
        return json_response({"code": code, "qrcode": urllib.parse.quote(content, safe="")})

    # ----- feedback upload

    def _upload(self, req, raw_query):
        ctype = req.header("Content-Type", "")
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + req.body)
        fields, files = {}, {}
        if msg.is_multipart():
            for part in msg.iter_parts():
                name = part.get_param("name", header="content-disposition")
                filename = part.get_filename()
                payload = part.get_payload(decode=True) or b""
                if filename is not None:
                    files[name] = {"filename": filename, "size": len(payload),
                                   "entries": zip_entries(payload)}
                else:
                    fields[name] = payload.decode("utf-8", "replace")
        with self.state["lock"]:
            self.state.setdefault("uploads", []).append(
                {"query": dict(urllib.parse.parse_qsl(raw_query, keep_blank_values=True)),
                 "fields": fields, "files": files,
                 "headers": {k: v for k, v in req.headers}})
            code = self.state.get("upload_code", 200)
        return json_response({"code": code})

    # ----- file server

    def _file(self, req, name):
        with self.state["lock"]:
            f = self.files.get(name)
        if f is None:
            return text_response("not found\n", 404)
        return ranged_response(req, f["data"])


def zip_entries(data):
    """The names in a zip archive, or None when data is not one."""
    try:
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return sorted(z.namelist())
    except zipfile.BadZipFile:
        return None


class _Headers:
    """Case-insensitive header lookups over fakebase's [(name, value)] list."""

    def __init__(self, pairs):
        self._pairs = list(pairs)

    def get(self, name, default=None):
        for k, v in self._pairs:
            if k.lower() == name.lower():
                return v
        return default

    def __getitem__(self, name):
        v = self.get(name)
        if v is None:
            raise KeyError(name)
        return v

    def __contains__(self, name):
        return self.get(name) is not None

    def items(self):
        return list(self._pairs)


def main():
    p = FakeServer.argument_parser("fake music service and its neighbours")
    p.add_argument("--settings", help="the App's settings file (default $LIRRA_SETTINGS)")
    p.add_argument("--api-host", default="", help="the Host header the API must receive")
    p.add_argument("--fixture", help="JSON object merged into the state at start")
    args = p.parse_args()
    MusicService(args).run()


if __name__ == "__main__":
    main()

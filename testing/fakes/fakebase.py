"""Shared base of the test fakes: a small threaded HTTP/1.1 server.

Conventions every fake follows (the C++ helper lirra::testing::FakeProcess
relies on them):

* Started as `python3 testing/fakes/<name>.py [--host H] [--tls-cert F
  --tls-key F] [--verbose] [fake arguments]`. H is a loopback address
  (127.0.0.1 by default, or ::1). Both ports are ephemeral (bound to 0).
* Once both sockets listen, the fake prints exactly one line to stdout:
      LISTENING <port> CONTROL <control-port>
  and nothing else ever goes to stdout (logs go to stderr, and only with
  --verbose or LIRRA_FAKE_VERBOSE=1).
* The fake exits on SIGTERM or SIGINT, and, when its stdin is a pipe, once
  that pipe reaches end of file (its parent closed it or died).
* The service port speaks HTTP/1.1 with keep-alive, over TLS when
  --tls-cert/--tls-key are given. The control port always speaks plain
  HTTP/1.1 on the same host, answers JSON, and has these routes (a fake may
  add its own under /__control/):
      GET  /__control/stats      {"connections", "open_connections",
                                  "requests", "tls_failures", "stalling":
                                  the stalls in progress}
      GET  /__control/requests   every request received, oldest first
                                 (?path=/x keeps those for one path)
      POST /__control/faults     body {"path": "/x" or "*", ...fault}
      DELETE /__control/faults   removes every fault
      POST /__control/release    ends the stalls in progress at once;
                                 faults, records and counters stay
      POST /__control/reset      removes faults, records and counters, and
                                 ends the stalls in progress: the fake is
                                 then as fresh as a new one (connections
                                 opened before are no longer counted), so
                                 one fake can serve many tests in a row
  A fault (see Fault) applies to every request on its path, or to every
  request for "*" when no path fault matches; "times": N limits it to the
  next N matching requests.
* A recorded request is {"connection": n, "method", "target", "path",
  "query", "version", "headers": [[name, value], ...], "range": value of the
  Range header or null, "body": text, "body_base64", "tls": bool}.
  Connections are numbered from 1 in accept order, so two requests with the
  same "connection" came over one kept-alive TCP connection.

Writing a fake:

    server = FakeServer(args)
    @server.route("GET", "/api/song/{id}")
    def song(req, id):
        return json_response({"id": id})
    server.run()

A handler returns a Response (or None for 404); Response.body is bytes.
Faults are applied by the base around whatever the handler returned, so each
fake gets status, stall, close, gzip, chunked and redirect faults for free.
"""

import argparse
import base64
import gzip
import http.server
import ipaddress
import json
import os
import re
import signal
import socket
import socketserver
import ssl
import sys
import stat
import threading
import time
import urllib.parse

CONTROL_PREFIX = "/__control/"

_verbose = os.environ.get("LIRRA_FAKE_VERBOSE") == "1"


def log(*parts):
    if _verbose:
        print(*parts, file=sys.stderr, flush=True)


class Response:
    """A response as a handler returns it; the base writes it out."""

    def __init__(self, status=200, body=b"", headers=None, content_type=None):
        self.status = status
        self.body = body if isinstance(body, (bytes, bytearray, memoryview)) else str(body).encode()
        self.headers = list(headers or [])  # [(name, value)], order kept
        if content_type:
            self.headers.append(("Content-Type", content_type))
        # Set by helpers that answer HEAD: the length to announce without a body.
        self.head_length = None

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


def json_response(obj, status=200, headers=None):
    return Response(status, json.dumps(obj).encode(), headers, "application/json")


def text_response(text, status=200, headers=None):
    return Response(status, text.encode(), headers, "text/plain; charset=utf-8")


class Request:
    def __init__(self, method, target, version, headers, body, connection, tls):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # [(name, value)]
        self.body = body
        self.connection = connection
        self.tls = tls
        if method == "CONNECT":
            self.path, self.query = target, {}
        else:
            parts = urllib.parse.urlsplit(target)
            self.path = parts.path or "/"
            self.query = {k: v[-1] for k, v in urllib.parse.parse_qs(parts.query).items()}
        self.absolute = method != "CONNECT" and not target.startswith("/") and "://" in target

    def header(self, name, default=None):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return default

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def record(self):
        return {
            "connection": self.connection,
            "method": self.method,
            "target": self.target,
            "path": self.path,
            "query": self.query,
            "version": self.version,
            "headers": [[k, v] for k, v in self.headers],
            "range": self.header("Range"),
            "body": self.body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(self.body).decode(),
            "tls": self.tls,
        }


def _shifted_range(value, by):
    """ "bytes=a-b" moved by `by` bytes; other forms unchanged."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d+)\s*-\s*(\d*)\s*", value)
    if not m:
        return value
    last = str(int(m.group(2)) + by) if m.group(2) else ""
    return "bytes=%d-%s" % (int(m.group(1)) + by, last)


class Fault:
    """What to do wrongly for matching requests. Fields (all optional):

    status        answer this status (e.g. 404, 503) with a short text body
                  in place of the handler's answer
    redirect      answer 302 (or redirect_status) with this Location, taken
                  as given: "/other" (relative) or "http://127.0.0.1:p/x"
    stall_ms      pause this long before the status line, or, with
                  stall_after, after that many body bytes
    close_after   close the connection after that many body bytes (the
                  headers announce the full length)
    gzip          send the body gzip-compressed (Content-Encoding: gzip);
                  the answer is a full 200, Range is ignored
    chunked       send the body with Transfer-Encoding: chunked, in chunks
                  of chunk_size bytes (default 1000)
    ignore_range  answer as if the request had no Range (a full 200)
    range_shift   answer the range N bytes further on, honestly labelled
                  (Content-Range names the range sent)
    unframed      no Content-Length and no Connection header: the body
                  ends when the connection closes (valid HTTP/1.1)
    lower_headers send the header names in lower case
    rate          send the body at no more than this many bytes a second
                  (a line to the origin slower than loopback)
    times         apply to the next N matching requests only
    """

    FIELDS = {
        "status": int, "redirect": str, "redirect_status": int, "stall_ms": int,
        "stall_after": int, "close_after": int, "gzip": bool, "chunked": bool,
        "chunk_size": int, "times": int, "ignore_range": bool, "unframed": bool, "range_shift": int,
        "lower_headers": bool, "rate": int,
    }

    def __init__(self, spec):
        unknown = set(spec) - set(self.FIELDS) - {"path"}
        if unknown:
            raise ValueError("unknown fault fields: " + ", ".join(sorted(unknown)))
        for name, kind in self.FIELDS.items():
            value = spec.get(name)
            if value is not None and not isinstance(value, kind):
                raise ValueError("fault field %s must be %s" % (name, kind.__name__))
            setattr(self, name, value)
        self.spec = spec


class _Route:
    def __init__(self, method, pattern, func):
        self.method = method
        self.func = func
        # "{name}" matches one path segment; "{name*}" the rest of the path.
        regex = ""
        for piece in re.split(r"(\{\w+\*?\})", pattern):
            if piece.startswith("{"):
                name = piece[1:-1]
                regex += "(?P<%s>.+)" % name[:-1] if name.endswith("*") else "(?P<%s>[^/]+)" % name
            else:
                regex += re.escape(piece)
        self.regex = re.compile("^" + regex + "$")


class _ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, host, handler, fake, tls_context, counted):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.fake = fake
        self.counted = counted
        self.tls_context = tls_context
        super().__init__((host, 0), handler)

    def server_bind(self):
        # HTTPServer.server_bind looks up the host name; not needed here.
        socketserver.TCPServer.server_bind(self)

    def get_request(self):
        sock, addr = super().get_request()
        number, generation = self.fake._connection_opened() if self.counted else (0, 0)
        return (sock, number, generation), addr

    def process_request_thread(self, request, client_address):
        sock, number, generation = request
        try:
            if self.tls_context is not None:
                try:
                    sock.settimeout(10)
                    sock = self.tls_context.wrap_socket(sock, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    log("tls handshake failed:", e)
                    if self.counted:
                        self.fake._tls_failed()
                    return
            self.finish_request((sock, number), client_address)
        except Exception as e:  # a broken client must not end the fake
            log("connection error:", e)
        finally:
            try:
                sock.close()
            except OSError:
                pass
            if self.counted:
                self.fake._connection_closed(generation)

    def finish_request(self, request, client_address):
        sock, number = request[:2]
        self.RequestHandlerClass(sock, client_address, self, number)

    def shutdown_request(self, request):
        pass  # process_request_thread closes the socket

    def handle_error(self, request, client_address):
        log("error on", client_address)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LirraFake/1"
    sys_version = ""
    timeout = 60  # idle keep-alive connections are dropped after this

    def __init__(self, sock, addr, server, number):
        self.connection_number = number
        super().__init__(sock, addr, server)

    def log_message(self, fmt, *args):
        log("%s %s" % (self.address_string(), fmt % args))

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except ssl.SSLError as e:
            # Under TLS 1.3 the client checks the certificate after the server
            # has finished its handshake, so a rejection arrives as an alert here.
            log("tls error:", e)
            if self.server.counted:
                self.server.fake._tls_failed()
            self.close_connection = True
        except (ConnectionError, socket.timeout):
            self.close_connection = True

    def __getattr__(self, name):
        # do_GET, do_POST, do_CONNECT, ...: every method goes to one dispatcher.
        if name.startswith("do_"):
            return self._dispatch
        raise AttributeError(name)

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _dispatch(self):
        fake = self.server.fake
        body = self._read_body()
        req = Request(self.command, self.path, self.request_version, list(self.headers.items()),
                      body, self.connection_number, self.server.tls_context is not None)
        if fake.control_server is self.server:
            self._write(req, fake._control(req), None)
            return
        fake._record(req)
        fault = fake._take_fault(req.path)
        if fault and fault.stall_ms and not fault.stall_after:
            fake.sleep(fault.stall_ms)
        if req.method == "CONNECT" and not (fault and (fault.status or fault.redirect)):
            fake.handle_connect(self, req)
            self.close_connection = True
            return
        if fault and fault.status:
            resp = text_response("fault %d\n" % fault.status, fault.status)
        elif fault and fault.redirect:
            resp = text_response("moved\n", fault.redirect_status or 302,
                                 [("Location", fault.redirect)])
        else:
            if fault and fault.ignore_range:
                req.headers = [(k, v) for k, v in req.headers if k.lower() != "range"]
            if fault and fault.range_shift:
                req.headers = [(k, _shifted_range(v, fault.range_shift) if k.lower() == "range"
                                else v) for k, v in req.headers]
            try:
                resp = fake._handle(req)
            except Exception as e:
                log("handler error:", repr(e))
                resp = text_response("handler error: %r\n" % e, 500)
        self._write(req, resp, fault)

    def _write(self, req, resp, fault):
        body = bytes(resp.body)
        headers = list(resp.headers)
        if fault and fault.gzip:
            body = gzip.compress(body, mtime=0)
            headers = [(k, v) for k, v in headers
                       if k.lower() not in ("content-range", "accept-ranges")]
            headers.append(("Content-Encoding", "gzip"))
            if resp.status == 206:
                resp.status = 200
        chunked = bool(fault and fault.chunked)
        unframed = bool(fault and fault.unframed) and not chunked
        if unframed:
            headers = [(k, v) for k, v in headers if k.lower() != "content-length"]
        names = {k.lower() for k, _ in headers}
        if chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        elif unframed:
            self.close_connection = True
        elif "content-length" not in names:
            length = resp.head_length if (req.method == "HEAD" and resp.head_length is not None) \
                else len(body)
            headers.append(("Content-Length", str(length)))
        if req.header("Connection", "").lower() == "close" or req.version == "HTTP/1.0":
            self.close_connection = True
        if self.close_connection and not unframed:
            headers.append(("Connection", "close"))
        if fault and fault.lower_headers:
            headers = [(k.lower(), v) for k, v in headers]
        self.send_response_only(resp.status)
        if "date" not in names:
            self.send_header("Date", self.date_time_string())
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if req.method == "HEAD" or resp.status in (204, 304) or resp.status < 200:
            self.wfile.flush()
            return
        self._write_body(body, chunked, fault)

    def _write_body(self, body, chunked, fault):
        fake = self.server.fake
        stall_at = fault.stall_after if fault and fault.stall_ms and fault.stall_after else None
        close_at = fault.close_after if fault and fault.close_after is not None else None
        chunk = (fault.chunk_size if fault and fault.chunk_size else 1000) if chunked else 65536
        rate = fault.rate if fault and fault.rate and fault.rate > 0 else None
        if rate:
            # Twenty pieces a second at most: the pace shows within 50 ms.
            chunk = max(1, min(chunk, rate // 20))
        started = time.monotonic()
        view = memoryview(body)
        sent = 0
        while sent < len(view):
            end = min(len(view), sent + chunk)
            for limit in (stall_at, close_at):
                if limit is not None and sent < limit < end:
                    end = limit
            piece = view[sent:end]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            else:
                self.wfile.write(piece)
            sent = end
            if rate:
                self.wfile.flush()
                behind = started + sent / rate - time.monotonic()
                if behind > 0:
                    time.sleep(behind)
            if stall_at is not None and sent == stall_at:
                self.wfile.flush()
                fake.sleep(fault.stall_ms)
                stall_at = None
            if close_at is not None and sent >= close_at:
                self.wfile.flush()
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
        if close_at is not None and sent >= close_at:  # close_after 0 or the full length
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


class FakeServer:
    """The service socket, the control socket, routes, faults and records."""

    def __init__(self, args):
        self.args = args
        self.routes = []
        self.control_routes = []
        self._lock = threading.Lock()
        self._faults = {}
        self._reset_state()
        self.control_route("GET", "/__control/stats")(lambda req: json_response(self.stats()))
        self.control_route("GET", "/__control/requests")(self._requests_route)
        self.control_route("POST", "/__control/faults")(self._set_fault_route)
        self.control_route("DELETE", "/__control/faults")(self._clear_faults_route)
        self.control_route("POST", "/__control/reset")(self._reset_route)
        self.control_route("POST", "/__control/release")(self._release_route)
        self.server = None
        self.control_server = None

    @staticmethod
    def argument_parser(description):
        """The common options; a fake adds its own and passes the result in."""
        p = argparse.ArgumentParser(description=description)
        p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
        p.add_argument("--tls-cert", help="server certificate (PEM); enables HTTPS")
        p.add_argument("--tls-key", help="private key of --tls-cert (PEM)")
        p.add_argument("--verbose", action="store_true", help="log requests to stderr")
        return p

    # Routing ---------------------------------------------------------------

    def route(self, method, pattern):
        """Decorator: func(req, **captures) -> Response or None (404)."""
        def add(func):
            self.routes.append(_Route(method, pattern, func))
            return func
        return add

    def control_route(self, method, pattern):
        """Like route, on the control port; pattern should start with /__control/."""
        def add(func):
            self.control_routes.append(_Route(method, pattern, func))
            return func
        return add

    @staticmethod
    def _match(routes, req):
        allowed = False
        for r in routes:
            m = r.regex.match(req.path)
            if not m:
                continue
            if r.method == req.method or (r.method == "GET" and req.method == "HEAD"):
                return r.func(req, **{k: urllib.parse.unquote(v) for k, v in m.groupdict().items()})
            allowed = True
        return text_response("method not allowed\n", 405) if allowed else None

    def handle(self, req):
        """Answers a service request; the default looks up the routes."""
        return self._match(self.routes, req)

    def handle_connect(self, handler, req):
        """CONNECT without a fault: the default refuses it."""
        handler._write(req, text_response("CONNECT not supported\n", 405), None)

    def _handle(self, req):
        resp = self.handle(req)
        return resp if resp is not None else text_response("not found\n", 404)

    def _control(self, req):
        try:
            resp = self._match(self.control_routes, req)
        except (ValueError, KeyError, TypeError) as e:
            return json_response({"error": str(e)}, 400)
        return resp if resp is not None else json_response({"error": "no such control route"}, 404)

    # State -------------------------------------------------------------------

    def _reset_state(self):
        with self._lock:
            self._faults = {}
            self.records = []
            self.connections = 0
            self.open_connections = 0
            self.request_count = 0
            self.tls_failures = 0
            self.stalling = getattr(self, "stalling", 0)
            # Connections of an earlier generation (before the last reset)
            # no longer count; its stalls end at once.
            self._generation = getattr(self, "_generation", 0) + 1
            old_wake = getattr(self, "_wake", None)
            self._wake = threading.Event()
        if old_wake is not None:
            old_wake.set()

    def _connection_opened(self):
        with self._lock:
            self.connections += 1
            self.open_connections += 1
            return self.connections, self._generation

    def _connection_closed(self, generation):
        with self._lock:
            if generation == self._generation:
                self.open_connections -= 1

    def _tls_failed(self):
        with self._lock:
            self.tls_failures += 1

    def _record(self, req):
        with self._lock:
            self.request_count += 1
            self.records.append(req.record())

    def stats(self):
        with self._lock:
            return {"connections": self.connections, "open_connections": self.open_connections,
                    "requests": self.request_count, "tls_failures": self.tls_failures,
                    "stalling": self.stalling}

    def set_fault(self, path, spec):
        fault = Fault(spec)
        with self._lock:
            self._faults[path] = fault

    def clear_fault(self, path):
        with self._lock:
            self._faults.pop(path, None)

    def _take_fault(self, path):
        with self._lock:
            key = path if path in self._faults else "*" if "*" in self._faults else None
            if key is None:
                return None
            fault = self._faults[key]
            if fault.times is not None:
                fault.times -= 1
                if fault.times <= 0:
                    del self._faults[key]
            return fault

    def sleep(self, ms):
        """Waits ms for a stall; a reset ends the wait early."""
        with self._lock:
            wake = self._wake
            self.stalling += 1
        try:
            wake.wait(ms / 1000.0)
        finally:
            with self._lock:
                self.stalling -= 1

    def _requests_route(self, req):
        with self._lock:
            records = list(self.records)
        want = req.query.get("path")
        if want is not None:
            records = [r for r in records if r["path"] == want]
        return json_response(records)

    def _set_fault_route(self, req):
        spec = req.json()
        if not isinstance(spec, dict) or not isinstance(spec.get("path"), str):
            raise ValueError("a fault needs a \"path\" (or \"*\")")
        self.set_fault(spec["path"], spec)
        return json_response({"ok": True})

    def _clear_faults_route(self, req):
        with self._lock:
            self._faults = {}
        return json_response({"ok": True})

    def release_stalls(self):
        with self._lock:
            old_wake = self._wake
            self._wake = threading.Event()
        old_wake.set()

    def _release_route(self, req):
        self.release_stalls()
        return json_response({"ok": True})

    def _reset_route(self, req):
        self._reset_state()
        return json_response({"ok": True})

    # Running -----------------------------------------------------------------

    def run(self):
        global _verbose
        _verbose = _verbose or bool(getattr(self.args, "verbose", False))
        tls = None
        if self.args.tls_cert or self.args.tls_key:
            if not (self.args.tls_cert and self.args.tls_key):
                sys.exit("--tls-cert and --tls-key go together")
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(self.args.tls_cert, self.args.tls_key)
        host = self.args.host
        try:
            if not ipaddress.ip_address(host).is_loopback:
                raise ValueError
        except ValueError:
            sys.exit("--host must be a loopback address such as 127.0.0.1 or ::1")
        self.server = _ThreadingServer(host, _Handler, self, tls, True)
        self.control_server = _ThreadingServer(host, _Handler, self, None, False)
        threading.Thread(target=self.control_server.serve_forever, daemon=True).start()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

        # Stopping ends the process at once: handler threads may sit in a stall
        # or a keep-alive read, and nothing of the fake's state outlives it.
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
        signal.signal(signal.SIGINT, lambda *_: os._exit(0))
        threading.Thread(target=self._watch_stdin, daemon=True).start()

        print("LISTENING %d CONTROL %d" % (self.server.server_address[1],
                                            self.control_server.server_address[1]), flush=True)
        sys.stdout = sys.stderr  # nothing else may reach the parent's pipe
        threading.Event().wait()

    @staticmethod
    def _watch_stdin():
        # Only a pipe tells that the parent is gone; a terminal or /dev/null does not.
        if not stat.S_ISFIFO(os.fstat(0).st_mode):
            return
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        os._exit(0)


def ranged_response(req, data, content_type="application/octet-stream", headers=None):
    """Answers GET or HEAD for a whole representation `data`, honouring one
    `Range: bytes=a-b`, `bytes=a-` or `bytes=-n` (RFC 9110 section 14):

        200  no Range, or a Range this helper does not parse (ignored, as
             the RFC allows); Content-Length = len(data)
        206  satisfiable range; Content-Range: bytes a-b/len
        416  a > last byte; Content-Range: bytes */len
    Multi-range requests are answered with the whole representation (200).
    """
    headers = list(headers or []) + [("Accept-Ranges", "bytes")]
    size = len(data)
    spec = req.header("Range")
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", spec) if spec else None
    if m and (m.group(1) or m.group(2)):
        first, last = m.group(1), m.group(2)
        if first:
            a = int(first)
            b = min(int(last), size - 1) if last else size - 1
            if last and int(last) < a:
                m = None  # invalid syntax: ignore the header
        else:
            n = int(last)
            a, b = max(0, size - n), size - 1
            if n == 0:
                a = size  # "bytes=-0" is unsatisfiable
        if m is not None:
            if a >= size:
                r = Response(416, b"", headers + [("Content-Range", "bytes */%d" % size)])
                return r
            part = memoryview(data)[a:b + 1]
            r = Response(206, b"" if req.method == "HEAD" else part,
                         headers + [("Content-Range", "bytes %d-%d/%d" % (a, b, size))],
                         content_type)
            r.head_length = b - a + 1
            return r
    r = Response(200, b"" if req.method == "HEAD" else data, headers, content_type)
    r.head_length = size
    return r

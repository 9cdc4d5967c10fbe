#!/usr/bin/env python3
"""Fake HTTP proxy: absolute-form requests and CONNECT tunnels.

    proxy_fake.py [common options]

    GET http://127.0.0.1:8080/a.bin HTTP/1.1   forwarded to the target on a new
                                               upstream connection; the answer
                                               comes back with Content-Length
    CONNECT 127.0.0.1:8443 HTTP/1.1            "200 Connection established",
                                               then bytes both ways until one
                                               side closes

Only loopback targets are reached (127.0.0.0/8, ::1, localhost); any other
target answers 403, so a test can never leak traffic through it. A request
in origin form ("GET /a") answers 400. The client-to-proxy connection is kept
alive between absolute-form requests; each one opens its own upstream
connection. Recording and faults come from fakebase.py: a CONNECT is
recorded with "path" = "host:port", and a "status" fault on that path (or
"*") answers the CONNECT with that status in place of tunnelling.
"""

import http.client
import ipaddress
import os
import socket
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakebase  # noqa: E402

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authorization",
              "proxy-authenticate", "te", "trailer", "transfer-encoding", "upgrade"}


def _loopback(host):
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _split_authority(authority, default_port):
    parts = urllib.parse.urlsplit("//" + authority)
    return parts.hostname, parts.port or default_port


class ProxyFake(fakebase.FakeServer):
    def handle(self, req):
        if not req.absolute:
            return fakebase.text_response("not a proxy request\n", 400)
        url = urllib.parse.urlsplit(req.target)
        if url.scheme != "http" or not url.hostname:
            return fakebase.text_response("only http:// targets\n", 400)
        if not _loopback(url.hostname):
            return fakebase.text_response("target is not loopback\n", 403)
        target = url.path or "/"
        if url.query:
            target += "?" + url.query
        headers = [(k, v) for k, v in req.headers if k.lower() not in HOP_BY_HOP]
        upstream = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=60)
        try:
            upstream.putrequest(req.method, target, skip_host=True, skip_accept_encoding=True)
            for k, v in headers:
                upstream.putheader(k, v)
            upstream.putheader("Connection", "close")
            if req.body:
                upstream.putheader("Content-Length", str(len(req.body)))
            upstream.endheaders(req.body or None)
            answer = upstream.getresponse()
            body = answer.read()
        except (OSError, http.client.HTTPException) as e:
            return fakebase.text_response("upstream failed: %s\n" % e, 502)
        finally:
            upstream.close()
        out = [(k, v) for k, v in answer.getheaders()
               if k.lower() not in HOP_BY_HOP and k.lower() not in ("content-length", "date")]
        resp = fakebase.Response(answer.status, body, out)
        if req.method == "HEAD":
            length = answer.getheader("Content-Length")
            resp.head_length = int(length) if length else None
        return resp

    def handle_connect(self, handler, req):
        host, port = _split_authority(req.target, 443)
        if not host or not _loopback(host):
            handler._write(req, fakebase.text_response("target is not loopback\n", 403), None)
            return
        try:
            upstream = socket.create_connection((host, port), timeout=10)
        except OSError as e:
            handler._write(req, fakebase.text_response("cannot connect: %s\n" % e, 502), None)
            return
        upstream.settimeout(None)
        client = handler.connection
        client.settimeout(None)
        handler.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        handler.wfile.flush()

        def to_upstream():
            try:
                while True:
                    data = handler.rfile.read1(65536)  # bytes already buffered come first
                    if not data:
                        break
                    upstream.sendall(data)
            except OSError:
                pass
            try:
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        pump = threading.Thread(target=to_upstream, daemon=True)
        pump.start()
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                client.sendall(data)
        except OSError:
            pass
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        pump.join()
        upstream.close()


def main():
    p = fakebase.FakeServer.argument_parser("Fake HTTP proxy (loopback targets only)")
    ProxyFake(p.parse_args()).run()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Reference "Authorization" value of a signed request to the maker's services.

An independent implementation (standard library only) that the signer test
compares against. Input: a JSON file named by the only argument, holding a
list of requests, each with
  appId, appKey, ts (int), nonce (int), method, body, url,
  headers: [[name, value], ...] in insertion order.
Prints one header value per line, in order.
"""
import hashlib
import hmac
import ipaddress
import json
import sys
import urllib.parse

DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def key_bytes(app_key):
    n = 0
    for c in app_key:
        d = DIGITS.find(c)
        if d < 0:
            break
        m = n * 62 + d
        if m >= 1 << 256:
            break
        n = m
    return n.to_bytes(32, "big")


def base62(data):
    n = int.from_bytes(data, "big")
    if not data:
        return ""
    out = ""
    while True:
        n, r = divmod(n, 62)
        out = DIGITS[r] + out
        if n == 0:
            return out


def header_map(pairs):
    # Names compare without regard to case; the first spelling stays.
    table = {}
    for name, value in pairs:
        k = name.lower()
        if k in table:
            table[k] = (table[k][0], value)
        else:
            table[k] = (name, value)
    return [table[k] for k in sorted(table)]


def sign(req):
    parts = urllib.parse.urlsplit(req["url"])
    path = parts.path or "/"
    try:
        literal_v4 = isinstance(ipaddress.ip_address(parts.hostname or ""), ipaddress.IPv4Address)
    except ValueError:
        literal_v4 = False
    if literal_v4:
        rest = path[1:]
        if rest:
            path = rest[rest.index("/"):] if "/" in rest else "/"
    signed = []
    for name, value in header_map(req["headers"]):
        if "x-hp-" in name.lower():
            signed.append(name.lower() + ":" + value.lower())
    text = (req["method"] + "\n" + req["body"] + "\n" + "\n".join(signed) + "\n"
            + "algorithm:HMAC-SHA256\n" + "appid:" + req["appId"] + "\n"
            + "nc:" + str(req["nonce"]) + "\n" + "ts:" + str(req["ts"]) + "\n" + path)
    if parts.query:
        text += "?" + parts.query
    digest = hmac.new(key_bytes(req["appKey"]), text.encode("utf-8"), hashlib.sha256).digest()
    return ("Digest ts=%d,algorithm=HMAC-SHA256,appid=%s,nc=%d,sign=%s"
            % (req["ts"], req["appId"], req["nonce"], base62(digest)))


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        for req in json.load(f):
            print(sign(req))

"""Fake of the maker's binding server and relay agent (UDP), for NAT
detection and the relayed packet paths.

Binding protocol (all integers big-endian):

  request   00 01 | length (2) | 12 21 34 43 | transaction id (12) | attributes
  answer    01 01 | length (2) | 12 21 34 43 | the request's id (12) | attributes

  attribute type 3 CHANGE-REQUEST, value 00 00 00 0f: 2 answer from the
  other port, 4 from the other IP (6 both). Answers carry 1 MAPPED-ADDRESS
  (the request's source) and 5 CHANGED-ADDRESS (the server's alternate
  address: its second IP and second port, whichever socket answers), each
  as family (00 01 IPv4, 00 02 IPv6), port, IP.

It listens on two IPs times two ports (127.0.0.1 and 127.0.0.2 with ports P
and P2 by default; --bind A,B for other addresses, as in a network
namespace), and with --ipv6 on [::1] ports Q and Q2 (one IP: a change of IP
there answers from the other port).

Relay agent: a datagram beginning 06 FB or 06 FC followed by a destination
(port 2 bytes + IP, 4 bytes on an IPv4 socket, 16 on IPv6) is sent on, its
two marker bytes first and without the destination, to that destination
from the socket that received it.

Control port (besides the base routes of fakebase):
  GET  /__control/binding          {"ipv4": [A, B], "ports": [P, P2],
                                    "ipv6": ["::1"] or [], "ports6": [Q, Q2]}
  POST /__control/binding/script   body: a script, replacing the previous:
        {"silent": true}            no answer at all
        {"drop_change_ip": true}    requests asking another IP get no answer
        {"drop_change_port": true}  requests asking another port get no answer
        {"drop_alternate": true}    requests received on the other IP get
                                    no answer (a server whose second IP is
                                    down)
        {"mapped": "ip:port"}       MAPPED-ADDRESS for requests received on
                                    the primary IP
        {"mapped_alternate": "ip:port"}  the same for the other IP
        {"mapped_alternate_port": "ip:port"}  the same for the other IP's
                                    second port (wins over mapped_alternate)
        {"wrong_txid": true}        answers carry another transaction id
        {"truncate": true}          the last attribute is cut short
        {"unknown_attribute": true} an attribute 0x8020 of 8 bytes between
                                    the two addresses
  GET  /__control/binding/log      every datagram received: {"to", "from",
                                   "change", "kind": "binding"|"relay"|"other",
                                   "length"}
  POST /__control/reset also clears the script and the log.
"""

import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakebase  # noqa: E402

COOKIE = b"\x12\x21\x34\x43"


def addr_value(family, ip, port):
    if family == socket.AF_INET:
        return struct.pack("!HH", 1, port) + socket.inet_pton(socket.AF_INET, ip)
    return struct.pack("!HH", 2, port) + socket.inet_pton(socket.AF_INET6, ip)


def parse_ip_port(text):
    if text.startswith("["):
        host, _, port = text[1:].partition("]:")
        return socket.AF_INET6, host, int(port)
    host, _, port = text.rpartition(":")
    return socket.AF_INET, host, int(port)


class BindingFake(fakebase.FakeServer):
    def __init__(self, args):
        super().__init__(args)
        self.script = {}
        self.log_entries = []
        self.block = threading.Lock()
        self.sockets = {}  # (family, ip index, port index) -> socket
        self.ips = {}
        self.ports = {}
        self.control_route("GET", "/__control/binding")(self._info_route)
        self.control_route("POST", "/__control/binding/script")(self._script_route)
        self.control_route("GET", "/__control/binding/log")(self._log_route)

    def _reset_state(self):
        super()._reset_state()
        if hasattr(self, "block"):
            with self.block:
                self.script = {}
                self.log_entries = []

    # Sockets ------------------------------------------------------------

    def bind_all(self):
        ips4 = self.args.bind.split(",")
        if len(ips4) != 2:
            sys.exit("--bind takes two IPv4 addresses")
        self.ips[socket.AF_INET] = ips4
        self.ports[socket.AF_INET] = self._bind_family(socket.AF_INET, ips4,
                                                       self.args.udp_port, self.args.udp_port2)
        if self.args.ipv6:
            self.ips[socket.AF_INET6] = ["::1"]
            self.ports[socket.AF_INET6] = self._bind_family(socket.AF_INET6, ["::1"], 0, 0)

    def _bind_family(self, family, ips, p1, p2):
        # Both ports must be free on every IP: retry with new ports.
        for _ in range(50):
            opened = []
            try:
                first = socket.socket(family, socket.SOCK_DGRAM)
                opened.append(first)
                first.bind((ips[0], p1))
                port1 = first.getsockname()[1]
                second = socket.socket(family, socket.SOCK_DGRAM)
                opened.append(second)
                second.bind((ips[0], p2))
                port2 = second.getsockname()[1]
                socks = {(0, 0): first, (0, 1): second}
                for i, ip in enumerate(ips[1:], start=1):
                    for j, port in enumerate((port1, port2)):
                        s = socket.socket(family, socket.SOCK_DGRAM)
                        opened.append(s)
                        s.bind((ip, port))
                        socks[(i, j)] = s
            except OSError:
                for s in opened:
                    s.close()
                if p1 or p2:
                    raise
                continue
            for key, s in socks.items():
                self.sockets[(family,) + key] = s
                threading.Thread(target=self._serve, args=(family, key, s), daemon=True).start()
            return [port1, port2]
        sys.exit("no free pair of UDP ports")

    def _socket(self, family, ip_index, port_index):
        ips = self.ips[family]
        return self.sockets[(family, min(ip_index, len(ips) - 1), port_index)]

    # Serving ------------------------------------------------------------

    def _serve(self, family, key, sock):
        while True:
            try:
                data, src = sock.recvfrom(65536)
            except OSError:
                return
            try:
                self._datagram(family, key, sock, data, src)
            except Exception as e:  # a bad datagram never ends the fake
                fakebase.log("binding fake: datagram failed:", repr(e))

    def _record(self, entry):
        with self.block:
            self.log_entries.append(entry)

    def _datagram(self, family, key, sock, data, src):
        to = sock.getsockname()
        entry = {"to": "%s:%d" % (to[0], to[1]), "from": "%s:%d" % (src[0], src[1]),
                 "length": len(data), "change": 0, "kind": "other"}
        if len(data) >= 2 and data[0] == 0x06 and data[1] in (0xFB, 0xFC):
            entry["kind"] = "relay"
            self._record(entry)
            self._relay(family, sock, data)
            return
        if len(data) < 20 or data[0:2] != b"\x00\x01" or data[4:8] != COOKIE:
            self._record(entry)
            return
        entry["kind"] = "binding"
        change = 0
        at = 20
        while at + 4 <= len(data):
            atype, alen = struct.unpack("!HH", data[at:at + 4])
            if atype == 3 and alen == 4 and at + 8 <= len(data):
                change = struct.unpack("!I", data[at + 4:at + 8])[0]
            at += 4 + alen
        entry["change"] = change
        self._record(entry)
        with self.block:
            script = dict(self.script)
        ip_index, port_index = key
        if script.get("silent"):
            return
        if script.get("drop_alternate") and ip_index == 1:
            return
        if script.get("drop_change_ip") and change & 4:
            return
        if script.get("drop_change_port") and change & 2:
            return
        answer_ip = ip_index ^ 1 if change & 4 else ip_index
        answer_port = port_index ^ 1 if change & 2 else port_index
        if family == socket.AF_INET6 and change & 4:
            # One IPv6 address: another IP means the other port.
            answer_ip, answer_port = 0, port_index ^ 1
        out = self._socket(family, answer_ip, answer_port)
        mapped = (family, src[0], src[1])
        override = script.get("mapped_alternate" if ip_index == 1 else "mapped")
        if ip_index == 1 and port_index == 1 and script.get("mapped_alternate_port"):
            override = script["mapped_alternate_port"]
        if override:
            mapped = parse_ip_port(override)
        # CHANGED-ADDRESS is the server's alternate address (second IP,
        # second port) whichever socket answers: the detector keeps the
        # last one it saw for every later probe.
        other_ip = self.ips[family][1 % len(self.ips[family])]
        other_port = self.ports[family][1]
        attrs = [(1, addr_value(*mapped))]
        if script.get("unknown_attribute"):
            attrs.append((0x8020, b"\x00" * 8))
        attrs.append((5, addr_value(family, other_ip, other_port)))
        body = b"".join(struct.pack("!HH", t, len(v)) + v for t, v in attrs)
        if script.get("truncate"):
            body = body[:-3]
        txid = data[8:20]
        if script.get("wrong_txid"):
            txid = bytes(b ^ 0xFF for b in txid)
        answer = b"\x01\x01" + struct.pack("!H", len(body)) + COOKIE + txid + body
        out.sendto(answer, src[:2] if family == socket.AF_INET else src)

    def _relay(self, family, sock, data):
        ip_len = 4 if family == socket.AF_INET else 16
        if len(data) < 2 + 2 + ip_len:
            return
        port = struct.unpack("!H", data[2:4])[0]
        ip = socket.inet_ntop(family, data[4:4 + ip_len])
        rest = data[:2] + data[4 + ip_len:]
        dest = (ip, port) if family == socket.AF_INET else (ip, port, 0, 0)
        sock.sendto(rest, dest)

    # Control ------------------------------------------------------------

    def _info_route(self, req):
        return fakebase.json_response({
            "ipv4": self.ips.get(socket.AF_INET, []),
            "ports": self.ports.get(socket.AF_INET, []),
            "ipv6": self.ips.get(socket.AF_INET6, []),
            "ports6": self.ports.get(socket.AF_INET6, []),
        })

    def _script_route(self, req):
        script = req.json()
        if not isinstance(script, dict):
            raise ValueError("a script is a JSON object")
        with self.block:
            self.script = script
        return fakebase.json_response({"script": script})

    def _log_route(self, req):
        with self.block:
            return fakebase.json_response(list(self.log_entries))


def main():
    p = fakebase.FakeServer.argument_parser("binding server and relay agent fake")
    p.add_argument("--bind", default="127.0.0.1,127.0.0.2",
                   help="the two IPv4 addresses of the binding server")
    p.add_argument("--udp-port", type=int, default=0, help="primary UDP port (0: any)")
    p.add_argument("--udp-port2", type=int, default=0, help="second UDP port (0: any)")
    p.add_argument("--ipv6", action="store_true", help="also serve on [::1], two ports")
    args = p.parse_args()
    fake = BindingFake(args)
    fake.bind_all()
    fake.run()


if __name__ == "__main__":
    main()

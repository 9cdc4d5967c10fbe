#!/usr/bin/env python3
"""A name server that knows no name and records every question.

    dns_fake.py [--host 127.0.0.1] [--port 53] --log FILE

Meant to be the only name server of a network namespace that has nothing but
loopback (its resolv.conf names --host): every name that a program in there
looks up past /etc/hosts reaches this server, which appends one line
"<type> <name>" to FILE (flushed at once) and answers NXDOMAIN, so that the
lookup fails at once instead of waiting for a server that never answers.
Queries over UDP and TCP are answered alike.

Unlike the HTTP fakes it listens on a fixed port (a resolver asks port 53
only) and has no control port; it prints "LISTENING <port> CONTROL 0" once
both sockets listen and ends on SIGTERM, SIGINT or when its stdin pipe
closes.
"""

import argparse
import os
import select
import signal
import socket
import stat
import struct
import sys
import threading

TYPES = {1: "A", 2: "NS", 5: "CNAME", 6: "SOA", 12: "PTR", 15: "MX", 16: "TXT", 28: "AAAA", 33: "SRV",
         64: "SVCB", 65: "HTTPS"}


def question(packet):
    """(name, type) of the first question, or None for a packet that does not
    parse."""
    if len(packet) < 12 or struct.unpack(">H", packet[4:6])[0] < 1:
        return None
    labels, at = [], 12
    while True:
        if at >= len(packet):
            return None
        n = packet[at]
        at += 1
        if n == 0:
            break
        if n > 63 or at + n > len(packet):
            return None
        labels.append(packet[at:at + n].decode("ascii", "replace"))
        at += n
    if at + 4 > len(packet):
        return None
    qtype = struct.unpack(">H", packet[at:at + 2])[0]
    return ".".join(labels), qtype, at + 4


def nxdomain(packet, end):
    """The answer to packet: its id and question, no records, NXDOMAIN."""
    ident = packet[0:2]
    rd = packet[2] & 0x01
    flags = struct.pack(">BB", 0x80 | rd, 0x80 | 3)  # response, RD copied; RA, NXDOMAIN
    return ident + flags + struct.pack(">HHHH", 1, 0, 0, 0) + packet[12:end]


class Server:
    def __init__(self, host, port, log):
        self.log = open(log, "a", encoding="utf-8")
        self.lock = threading.Lock()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.udp = socket.socket(family, socket.SOCK_DGRAM)
        self.udp.bind((host, port))
        self.tcp = socket.socket(family, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((host, port))
        self.tcp.listen(16)
        self.port = self.udp.getsockname()[1]

    def record(self, packet):
        q = question(packet)
        with self.lock:
            if q is None:
                self.log.write("? (a packet that does not parse)\n")
            else:
                self.log.write(f"{TYPES.get(q[1], q[1])} {q[0]}\n")
            self.log.flush()
        return q

    def serve_udp(self):
        while True:
            packet, peer = self.udp.recvfrom(4096)
            q = self.record(packet)
            if q is not None:
                self.udp.sendto(nxdomain(packet, q[2]), peer)

    def serve_tcp_client(self, conn):
        with conn:
            conn.settimeout(5)
            try:
                while True:
                    head = conn.recv(2)
                    if len(head) < 2:
                        return
                    n = struct.unpack(">H", head)[0]
                    packet = b""
                    while len(packet) < n:
                        part = conn.recv(n - len(packet))
                        if not part:
                            return
                        packet += part
                    q = self.record(packet)
                    if q is None:
                        return
                    answer = nxdomain(packet, q[2])
                    conn.sendall(struct.pack(">H", len(answer)) + answer)
            except OSError:
                return

    def serve_tcp(self):
        while True:
            conn, _ = self.tcp.accept()
            threading.Thread(target=self.serve_tcp_client, args=(conn,), daemon=True).start()


def main():
    p = argparse.ArgumentParser(description="Name server that records every question")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--log", required=True)
    a = p.parse_args()
    server = Server(a.host, a.port, a.log)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    threading.Thread(target=server.serve_udp, daemon=True).start()
    threading.Thread(target=server.serve_tcp, daemon=True).start()
    print(f"LISTENING {server.port} CONTROL 0", flush=True)
    if stat.S_ISFIFO(os.fstat(sys.stdin.fileno()).st_mode):
        # Ends when the parent closes the pipe (or dies).
        while True:
            r, _, _ = select.select([sys.stdin], [], [])
            if r and not sys.stdin.buffer.read1(4096):
                os._exit(0)
    threading.Event().wait()


if __name__ == "__main__":
    main()

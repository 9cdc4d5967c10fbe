#!/usr/bin/env python3
"""A name server that knows no name and records every question.

    dns_fake.py [--host 127.0.0.1] [--port 53] --log FILE [--who FILE]

Meant to be the only name server of a network namespace that has nothing but
loopback (its resolv.conf names --host): every name that a program in there
looks up past /etc/hosts reaches this server, which appends one line
"<type> <name>" to FILE (flushed at once) and answers NXDOMAIN, so that the
lookup fails at once instead of waiting for a server that never answers.
Queries over UDP and TCP are answered alike. With --who, each question also
appends one JSON line to that file naming who asked: the asking process and
its ancestors, each {"pid", "comm", "argv"}, found from the query's source
port in /proc/net before the answer goes out (the asker's socket is open
while it waits), so that a run can say which test asked.

Unlike the HTTP fakes it listens on a fixed port (a resolver asks port 53
only) and has no control port; it prints "LISTENING <port> CONTROL 0" once
both sockets listen and ends on SIGTERM, SIGINT or when its stdin pipe
closes.
"""

import argparse
import json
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


def socket_inode(port, tcp):
    """The inode of this network namespace's local socket on port (any
    address), or None."""
    for name in (("tcp", "tcp6") if tcp else ("udp", "udp6")):
        try:
            with open("/proc/net/" + name, encoding="ascii") as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) > 9 and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return fields[9]
        except (OSError, ValueError):
            continue
    return None


def process(pid):
    info = {"pid": pid, "comm": "", "argv": [], "ppid": 0}
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            info["argv"] = [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as f:
            stat_text = f.read()
        info["comm"] = stat_text[stat_text.index("(") + 1:stat_text.rindex(")")]
        info["ppid"] = int(stat_text[stat_text.rindex(")") + 2:].split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return info


def asker(port, tcp):
    """The chain of processes from the one whose socket sent from port up to
    the first process, or [] when it is gone."""
    inode = socket_inode(port, tcp)
    if inode is None or inode == "0":
        return []
    want = "socket:[%s]" % inode
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % entry)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (entry, fd)) != want:
                    continue
            except OSError:
                continue
            chain, pid = [], int(entry)
            while pid > 0 and len(chain) < 64:
                info = process(pid)
                chain.append(info)
                pid = info.pop("ppid")
            return chain
    return []


class Server:
    def __init__(self, host, port, log, who=None):
        self.log = open(log, "a", encoding="utf-8")
        self.who = open(who, "a", encoding="utf-8") if who else None
        self.lock = threading.Lock()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.udp = socket.socket(family, socket.SOCK_DGRAM)
        self.udp.bind((host, port))
        self.tcp = socket.socket(family, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((host, port))
        self.tcp.listen(16)
        self.port = self.udp.getsockname()[1]

    def record(self, packet, peer=None, tcp=False):
        q = question(packet)
        chain = asker(peer[1], tcp) if self.who and peer else []
        with self.lock:
            if q is None:
                self.log.write("? (a packet that does not parse)\n")
            else:
                self.log.write(f"{TYPES.get(q[1], q[1])} {q[0]}\n")
            self.log.flush()
            if self.who:
                self.who.write(json.dumps({"type": TYPES.get(q[1], q[1]) if q else "?",
                                           "name": q[0] if q else "",
                                           "chain": chain}) + "\n")
                self.who.flush()
        return q

    def serve_udp(self):
        while True:
            packet, peer = self.udp.recvfrom(4096)
            q = self.record(packet, peer)
            if q is not None:
                self.udp.sendto(nxdomain(packet, q[2]), peer)

    def serve_tcp_client(self, conn, peer):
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
                    q = self.record(packet, peer, tcp=True)
                    if q is None:
                        return
                    answer = nxdomain(packet, q[2])
                    conn.sendall(struct.pack(">H", len(answer)) + answer)
            except OSError:
                return

    def serve_tcp(self):
        while True:
            conn, peer = self.tcp.accept()
            threading.Thread(target=self.serve_tcp_client, args=(conn, peer), daemon=True).start()


def main():
    p = argparse.ArgumentParser(description="Name server that records every question")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--log", required=True)
    p.add_argument("--who", help="also record who asked, one JSON line a question")
    a = p.parse_args()
    server = Server(a.host, a.port, a.log, a.who)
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

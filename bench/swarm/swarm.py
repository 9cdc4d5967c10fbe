#!/usr/bin/env python3
"""The swarm rig: many Meshload engines in network namespaces, behind real
NATs, playing a shared catalogue from one CDN.

    python3 bench/swarm/swarm.py [--engines 12] [--seconds 120] [--songs 300]
        [--zipf 1.0] [--queue zipf|rotate] [--speed 4] [--song-seconds 10-40]
        [--readahead 1000] [--delay MS[+JITTER]] [--set KEY=VALUE ...]
        [--seed 1] [--keep] [--debug]
        [--prefix lswarm-] [--engine-program build/testing/swarm_engine]

Root only (ip netns, veth, a bridge, nftables; vde2 for --delay). It
builds (P the run's process id)

  lswarm-P-s the "internet": a bridge with 198.51.100.1 and .2 (bridge
             netfilter off), running nginx (Debian's nginx-light) as the CDN
             on 198.51.100.1:8080, the maker fake (metadata with the block
             digests of every song, node ids, the configuration answer, flow
             reports) and the tracker fake, both over HTTPS with a test CA,
             and the binding fake (UDP on .1 and .2, ports 3478 and 3479) for
             NAT detection
  lswarm-P-eI one listener per engine I: open ones on the bridge
             (198.51.100.(10+I)), the others behind a router lswarm-P-rI
             (outside 198.51.100.(10+I), inside 10.78.I.0/24) with a
             port-preserving masquerade or a fully random one, both letting
             in only answers (as in tests/meshload/net/peer_netns.h); the
             kinds take turns: open, port-preserving, fully random. A line
             is a veth pair, or with --delay two taps on vde2 hubs joined by
             wirefilter, which delays it so much each way; --line-mbit
             limits it each way (a token bucket)

and a catalogue of --songs generated files (songs of --song-seconds at
128 kbit/s, 160-640 KB by default) with the maker's metadata. The maker
fake answers the configuration request with the deployment's "fs" settings
(testing/demo's, the demo's too) and the --set ones; the engines' hp.conf
holds the same with the rig's hosts. In every listener namespace player.py
runs one engine (swarm_engine, started as LirraMusic's download bridge
starts Meshload) and plays a queue as the App does: songs drawn by a Zipf
law of exponent --zipf (or, with --queue rotate, the catalogue in order
from song I on), each through the bridge's play task and its loopback URL,
read ahead as mpv's cache reads (--readahead seconds, mpv's 1000 by
default: the whole song), the next song pre-played through the bridge's
pre-play task once the song plays, no play reports (the bridge sends
none); --speed times faster than real time (to the engine, a song of that
many times the bit rate), for --seconds. The tracker answers every locate
with the names of the engines that asked it so far.

It prints, from the engines' counters (/getinfo after each play, the
engines' flow reports to the maker fake) and nginx's access log:
  - the bytes the engines brought from the CDN and from peers, the shares
    of the bytes played, also for the plays begun in the second half;
  - with --debug, every byte nginx sent by the rule that sent the engine
    to the CDN (nginx's requests matched to the engine's own request lines,
    for the play or the pre-play task), and of them the bytes of ranges
    another running engine held whole when the request began (the engines'
    task progress reports);
  - the median and 90th-percentile time from the play task's start to the
    first byte, by the play's source: cached (every byte of the play from
    the cache), peers (some from peers), CDN (the rest); plays that waited
    for bytes after their first byte;
  - the goals: of the bytes another engine held, the share from peers; the
    CDN share of the bytes not from the local cache once warm; the median
    first byte; plays that waited more than 0.1 % of their time;
  - the bytes each engine uploaded, the CDN bytes nginx sent to each;
  - blocks that failed their digest check (the flow reports), plays whose
    bytes differ from the origin's, engines that did not end cleanly.
The run fails (exit 1) when a play's bytes differ from the origin's, a play
failed, an engine did not end with status 0 (a crash; in the sanitizer
build also a leak) or a namespace outlived the run; it exits 77 when it
cannot run here (not root, a tool missing). The engine program is built
with `cmake --build build --target swarm_engine`. The test
meshload_swarm_netns runs it small (3 engines, two songs).

All traffic stays in the namespaces; they are removed at the end, also on
failure or Ctrl-C, and leftovers of runs that ended (the lswarm- prefix,
a process id no longer alive) are removed at the start. Every wait is
bounded. --keep keeps the work folder (engine logs eI/engine-stderr.log,
at debug level too with --debug, nginx's log, the players' results).
"""

import argparse
import ctypes
import hashlib
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKES = os.path.join(ROOT, "testing", "fakes")
sys.path.insert(0, os.path.join(ROOT, "testing", "demo"))
sys.path.insert(0, os.path.join(ROOT, "testing"))
from demo_catalogue import deployment_fs, song_metadata  # noqa: E402
import loopback_hosts  # noqa: E402

PREFIX = "lswarm-"  # --prefix
CDN_IP = "198.51.100.1"
CDN_PORT = 8080
RATE = 16000  # bytes per second of a 128 kbit/s song
KINDS = ["open", "port-preserving", "fully-random"]
CLONE_NEWNET = 0x40000000


def sh(cmd, check=True):
    r = subprocess.run(cmd, shell=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (cmd, r.stderr.strip()))
    return r.stdout


def ok(cmd):
    return subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def ns_exec(ns, cmd):
    return "ip netns exec %s %s" % (ns, cmd)


# A run's namespaces are named <prefix><its pid>-<name>, so that two runs
# (a benchmark and the test, two builds' tests) do not take each other's.


def run_tag():
    return "%s%d-" % (PREFIX, os.getpid())


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def our_namespaces(leftovers=False):
    """This run's namespaces, or with leftovers those of runs that ended."""
    out = sh("ip netns list", check=False)
    names = []
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        if not leftovers:
            if name.startswith(run_tag()):
                names.append(name)
            continue
        pid = name[len(PREFIX):].split("-")[0]
        if not pid.isdigit() or not alive(int(pid)):
            names.append(name)
    return names


def remove_namespaces(leftovers=False):
    """Ends what runs in the namespaces and removes them."""
    names = our_namespaces(leftovers)
    for ns in names:
        for pid in sh("ip netns pids %s" % ns, check=False).split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
    for ns in names:
        sh("ip netns del %s" % ns, check=False)


def setns(path):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)
    finally:
        os.close(fd)


def server_ns():
    return run_tag() + "s"


def wait_for(test, seconds, what):
    deadline = time.monotonic() + seconds
    while not test():
        if time.monotonic() > deadline:
            raise RuntimeError(what)
        time.sleep(0.02)


def delayed_line(i, edge, up, port, delay, vde):
    """Listener I's line as two taps, `up` in its edge namespace and `port`
    in the server's, each on a vde_switch hub, the hubs joined by
    wirefilter with the delay (both ways). The taps belong to the switches;
    the switches and wirefilter run in the namespaces and end with them."""
    s = server_ns()
    here = os.path.join(vde, "l%d" % i)
    # vde2 passes packets over Unix datagram sockets, whose queue holds 10
    # by default: a burst would lose packets there that no rule dropped.
    for ns in (edge, s):
        sh(ns_exec(ns, "sysctl -qw net.unix.max_dgram_qlen=4096"))

    def started(name):
        def test():
            try:
                with open(here + name + ".pid") as f:
                    return int(f.read().strip() or 0) > 1
            except (OSError, ValueError):
                return False
        wait_for(test, 10, "vde2 did not start for listener %d" % i)

    sh(ns_exec(edge, "vde_switch --hub -d -t %s -s %su.sw -p %su.pid" % (up, here, here)))
    started("u")
    sh(ns_exec(s, "vde_switch --hub -d -t %s -s %sb.sw -p %sb.pid" % (port, here, here)))
    started("b")
    sh(ns_exec(s, "wirefilter --daemon -v %su.sw:%sb.sw -d %s --pidfile %sw.pid" %
               (here, here, delay, here)))
    started("w")
    wait_for(lambda: ok(ns_exec(edge, "ip link show " + up)) and
             ok(ns_exec(s, "ip link show " + port)),
             10, "the taps of listener %d are missing" % i)


def build_network(n, line_mbit, delay=None, work=None):
    s = server_ns()
    sh("ip netns add " + s)
    sh(ns_exec(s, "ip link set lo up"))
    # The bridge passes frames without netfilter (with br_netfilter loaded,
    # the server namespace's tables would see every listener's frames).
    for key in ("call-iptables", "call-ip6tables", "call-arptables"):
        sh(ns_exec(s, "sysctl -qw net.bridge.bridge-nf-%s=0" % key), check=False)
    vde = None
    if delay:
        vde = os.path.join(work, "vde")
        os.makedirs(vde, exist_ok=True)
    sh(ns_exec(s, "ip link add br0 type bridge"))
    sh(ns_exec(s, "ip addr add %s/24 dev br0" % CDN_IP))
    sh(ns_exec(s, "ip addr add 198.51.100.2/24 dev br0"))
    sh(ns_exec(s, "ip link set br0 up"))
    listeners = []
    for i in range(n):
        kind = KINDS[i % len(KINDS)]
        outer = "198.51.100.%d" % (10 + i)
        peer = "%se%d" % (run_tag(), i)
        edge = peer if kind == "open" else "%sr%d" % (run_tag(), i)
        sh("ip netns add " + peer)
        sh(ns_exec(peer, "ip link set lo up"))
        if edge != peer:
            sh("ip netns add " + edge)
            sh(ns_exec(edge, "ip link set lo up"))
        up, port = "u%d" % i, "p%d" % i
        if delay:
            delayed_line(i, edge, up, port, delay, vde)
        else:
            sh("ip link add %s netns %s type veth peer name %s netns %s" % (up, edge, port, s))
        sh(ns_exec(s, "ip link set %s master br0" % port))
        sh(ns_exec(s, "ip link set %s up" % port))
        sh(ns_exec(edge, "ip addr add %s/24 dev %s" % (outer, up)))
        sh(ns_exec(edge, "ip link set %s up" % up))
        if line_mbit > 0:
            # The listener's line: so many Mbit/s each way (a token bucket;
            # this kernel has no netem: the delay is vde2's).
            tbf = "tc qdisc add dev %%s root tbf rate %gmbit burst 32kb latency 100ms" % line_mbit
            sh(ns_exec(s, tbf % port))
            sh(ns_exec(edge, tbf % up))
        if edge != peer:
            net = "10.78.%d" % i
            lan, host = "l%d" % i, "h%d" % i
            sh("ip link add %s netns %s type veth peer name %s netns %s" % (lan, edge, host, peer))
            sh(ns_exec(edge, "ip addr add %s.1/24 dev %s" % (net, lan)))
            sh(ns_exec(edge, "ip link set %s up" % lan))
            sh(ns_exec(edge, "sysctl -qw net.ipv4.ip_forward=1"))
            sh(ns_exec(peer, "ip addr add %s.2/24 dev %s" % (net, host)))
            sh(ns_exec(peer, "ip link set %s up" % host))
            sh(ns_exec(peer, "ip route add default via %s.1" % net))
            sh(ns_exec(edge, "nft add table ip nat"))
            sh(ns_exec(edge, "nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'"))
            sh(ns_exec(edge, "nft add rule ip nat post oifname %s masquerade%s" %
                       (up, " fully-random" if kind == "fully-random" else "")))
            # What nobody inside asked for is dropped before its connection
            # entry is confirmed (it would move a later mapping elsewhere).
            sh(ns_exec(edge, "nft add table ip gate"))
            sh(ns_exec(edge, "nft 'add chain ip gate pre { type filter hook prerouting priority -150 ; }'"))
            sh(ns_exec(edge, "nft add rule ip gate pre iifname %s ct state new drop" % up))
        listeners.append({"index": i, "kind": kind, "ns": peer, "outer": outer})
    return listeners


def expose_loopback_ports(ports):
    """The fakes listen on the server namespace's loopback only: what comes
    to 198.51.100.1 on their service ports goes there."""
    s = server_ns()
    sh(ns_exec(s, "sysctl -qw net.ipv4.conf.all.route_localnet=1"))
    sh(ns_exec(s, "sysctl -qw net.ipv4.conf.br0.route_localnet=1"))
    sh(ns_exec(s, "nft add table ip fakes"))
    sh(ns_exec(s, "nft 'add chain ip fakes pre { type nat hook prerouting priority -100 ; }'"))
    for p in ports:
        sh(ns_exec(s, "nft add rule ip fakes pre iifname br0 ip daddr %s tcp dport %d dnat to 127.0.0.1"
                   % (CDN_IP, p)))


# ------------------------------------------------------------------ catalogue


def make_catalogue(work, count, seed, seconds):
    www = os.path.join(work, "www")
    os.makedirs(os.path.join(www, "songs"))
    rng = random.Random(seed)
    songs = []
    for k in range(count):
        size = rng.randrange(seconds[0] * RATE, seconds[1] * RATE + 1)
        data = rng.randbytes(size)
        rel = "/songs/s%03d.mp3" % k
        path = www + rel
        with open(path, "wb") as f:
            f.write(data)
        songs.append({"resid": hashlib.md5(b"swarm song %d" % k).hexdigest(), "path": rel,
                      "size": size, "sha256": hashlib.sha256(data).hexdigest(), "file": path})
    for d in (work, www, os.path.join(www, "songs")):
        os.chmod(d, 0o755)
    return songs


# ---------------------------------------------------------------- processes


class Fake:
    def __init__(self, name, args, log):
        self.proc = subprocess.Popen([sys.executable, "-B", os.path.join(FAKES, name + ".py")] + args,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        text = b""
        deadline = time.monotonic() + 20
        while not text.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 256)
                if not chunk:
                    break
                text += chunk
        line = text.decode(errors="replace").split()
        if len(line) != 4 or line[0] != "LISTENING":
            self.proc.kill()
            raise RuntimeError("%s did not start" % name)
        self.port, self.control = int(line[1]), int(line[3])

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.control, path), data=data,
                                     method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def nginx_program():
    return shutil.which("nginx") or "/usr/sbin/nginx"


def start_nginx(work):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes 2;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 1024; }
http {
  log_format swarm '$msec $remote_addr $status $body_bytes_sent $request_time "$request_uri" "$http_range"';
  access_log %(w)s/nginx-access.log swarm;
  sendfile on;
  keepalive_timeout 30;
  client_body_temp_path %(w)s/tmp; proxy_temp_path %(w)s/tmp;
  fastcgi_temp_path %(w)s/tmp; uwsgi_temp_path %(w)s/tmp; scgi_temp_path %(w)s/tmp;
  types { audio/mpeg mp3; }
  server { listen %(ip)s:%(p)d; root %(w)s/www; }
}
""" % {"w": work, "ip": CDN_IP, "p": CDN_PORT})
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    proc = subprocess.Popen([nginx_program(), "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            with socket.create_connection((CDN_IP, CDN_PORT), timeout=0.2):
                return proc
        except OSError:
            time.sleep(0.025)
    proc.kill()
    raise RuntimeError("nginx does not listen")


def make_ca(work):
    ca = os.path.join(work, "ca")
    subprocess.run(["bash", os.path.join(ROOT, "testing", "make-test-ca.sh"), "--ip-as-dns", ca,
                    CDN_IP, "127.0.0.1"], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return {k: os.path.join(ca, f) for k, f in
            (("ca", "ca.pem"), ("cert", "server.pem"), ("key", "server.key"))}


def fs_settings(maker, tracker, overrides):
    """(the configuration service's "fs" answer, the engines' hp.conf): the
    deployment's settings (the demo's, served by the maker fake) with the
    rig's hosts and the --set overrides; hp.conf adds what only a local
    configuration sets (an origin on a private address, uploading, the flow
    reports every 2 s)."""
    service = "%s:%d" % (CDN_IP, maker.port)
    hosts = {k: service for k in ("hp_server", "xcdn_server", "p2p_server", "config_server",
                                  "report_server", "prepush_server")}
    hosts.update({"ipv6_server": "[::1]:1", "stun_server": CDN_IP, "default_stun_ip": CDN_IP,
                  "stun_port": 3478, "tracker_server_host": "%s:%d" % (CDN_IP, tracker.port)})
    fs = deployment_fs(hosts)
    fs.update(overrides)
    local = dict(fs)
    local.update({"allow_private_xhost": 1, "upload": 1, "report_timer_sec": 2})
    # Every host the rig has no server for: on the engine's own loopback.
    return fs, loopback_hosts.merged({"fs": local})


def engine_program(path):
    if not os.path.exists(path):
        print("build the engine program first: cmake --build build --target swarm_engine",
              file=sys.stderr)
        sys.exit(77)
    return os.path.abspath(path)


# ------------------------------------------------------------------ figures


def pct(values, q):
    if not values:
        return None
    v = sorted(values)
    return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]


def ms(v):
    return "   -   " if v is None else "%7.1f" % v


def nginx_requests(work):
    """nginx's access log: every request with its end (Unix seconds), the
    listener's address, status, body bytes, duration, URI and Range."""
    out = []
    try:
        with open(os.path.join(work, "nginx-access.log")) as f:
            for line in f:
                head, _, quoted = line.partition('"')
                parts = head.split()
                if len(parts) < 5:
                    continue
                fields = quoted.split('"')
                out.append({"end": float(parts[0]), "addr": parts[1], "status": int(parts[2]),
                            "bytes": int(parts[3]), "seconds": float(parts[4]),
                            "uri": fields[0] if fields else "",
                            "range": fields[2] if len(fields) > 2 else ""})
    except OSError:
        pass
    return out


def nginx_bytes(work):
    by_addr = {}
    reqs = nginx_requests(work)
    for r in reqs:
        by_addr[r["addr"]] = by_addr.get(r["addr"], 0) + r["bytes"]
    return by_addr, len(reqs)


def flow_counts(maker):
    """Digest checks passed and failed, summed over every flow report's
    resource records (Vek FlowReq 1 = resources; a record's 19 = blocks
    checked good, 20 = blocks that failed, 7 = CDN bytes, the check of
    the reading against /getinfo)."""
    good = bad = reports = cdn = 0
    for rep in maker.call("GET", "/__control/flow"):
        reports += 1
        fields = rep.get("fields") or {}
        for rec in fields.get("1") or []:
            if isinstance(rec, dict):
                good += int(rec.get("19", 0) or 0)
                bad += int(rec.get("20", 0) or 0)
                cdn += int(rec.get("7", 0) or 0)
    return good, bad, reports, cdn


# What an engine's log says about each request it sends the CDN (the lines
# of its debug level): the range session's request, the ordered engine's CDN
# block with the peer rule's answer, a CDN block behind a peer block (the
# peer failed or was too slow), and the pre-download's size request.
SESSION_REQUEST = re.compile(r"\[RADO\](0x[0-9a-f]+), cdn request, range:(\S+), url:(\S+)")
NEXT_CHAIN = re.compile(r"\[RADO\]new cdn, blkid:(\d+), enableP2p:(\d), insure:(0x[0-9a-f]+)")
PRE_CHAIN = re.compile(r"\[RADO\]new cdn, blkid:(\d+), insure:(0x[0-9a-f]+), local:\S+, pcdn:")
BLOCK_REQUEST = re.compile(r"\[RADO\](0x[0-9a-f]+), tcp request blkid:(\d+), url:(\S+), range:(\S+)")
PROGRESS = re.compile(r"^swarm_engine: progress (\d+) (\d+) (\d+) (\d+)$", re.M)

RULES = [
    ("first", "the range session's first piece of a song new to the engine"),
    ("session", "further range-session pieces"),
    ("after-session", "the ordered engine's first CDN block after the range session"),
    ("no-rule", "the next block while no play report lets peers take it"),
    ("no-partner", "the next block with peers allowed, no known partner holding it"),
    ("peer-failed", "a block a peer was asked for, fetched from the CDN after it"),
    ("size", "the pre-download's size request (a GET whose body the engine does not read)"),
    ("unmatched", "a request no line of the engine's log names"),
]


def song_path(url):
    return urllib.parse.urlsplit(url).path


def engine_cdn_requests(log_text):
    """The engine's CDN requests in log order: (path, range, rule)."""
    out = []
    chains = {}  # CDN block -> the rule that made it
    sessions = set()  # songs whose range session asked already
    serial_started = set()  # songs whose ordered engine fetched a CDN block already
    for line in log_text.splitlines():
        m = SESSION_REQUEST.search(line)
        if m:
            path = song_path(m.group(3))
            out.append((path, m.group(2), "session" if path in sessions else "first"))
            sessions.add(path)
            continue
        m = NEXT_CHAIN.search(line)
        if m:
            chains[m.group(3)] = "no-partner" if m.group(2) == "1" else "no-rule"
            continue
        m = PRE_CHAIN.search(line)
        if m:
            chains[m.group(2)] = "peer-failed"
            continue
        m = BLOCK_REQUEST.search(line)
        if m:
            path = song_path(m.group(3))
            rule = chains.get(m.group(1), "unmatched")
            if rule in ("no-rule", "no-partner") and path in sessions and \
                    path not in serial_started:
                rule = "after-session"
            serial_started.add(path)
            out.append((path, m.group(4), rule))
    return out


def holdings(listeners, results, work):
    """For every engine and song, the times (Unix seconds) at which its tasks
    reported so many bytes from the song's start: [(t, bytes)] in order."""
    held = {}
    for li, res in zip(listeners, results):
        tasks = res.get("tasks", {})
        try:
            with open(os.path.join(work, "e%d" % li["index"], "engine-stderr.log"),
                      errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for t, task, done, _ in PROGRESS.findall(text):
            resid = tasks.get(task)
            if resid:
                held.setdefault((li["index"], resid), []).append((int(t) / 1000.0, int(done)))
    for v in held.values():
        v.sort()
    return held


def held_elsewhere(held, engine, resid, first, last, at, engines):
    """Whether another engine had bytes first..last of the song at time at."""
    for e in engines:
        if e == engine:
            continue
        best = 0
        for t, done in held.get((e, resid), []):
            if t > at:
                break
            best = max(best, done)
        if best > last:
            return True
    return False


def range_bounds(text, size):
    m = re.match(r"bytes=(\d+)-(\d*)$", text or "")
    if not m:
        return 0, size - 1
    return int(m.group(1)), int(m.group(2)) if m.group(2) else size - 1


def attribute(listeners, results, work, songs, seconds):
    """Every byte nginx sent, by the rule that sent the engine to the CDN,
    and of those the bytes another running engine held whole when the
    request began: {rule: [bytes, held bytes, requests]}."""
    by_path = {s["path"]: s for s in songs}
    by_addr = {li["outer"]: li for li in listeners}
    held = holdings(listeners, results, work)
    engines = [li["index"] for li in listeners]
    queues = {}
    for li in listeners:
        try:
            with open(os.path.join(work, "e%d" % li["index"], "engine-stderr.log"),
                      errors="replace") as f:
                reqs = engine_cdn_requests(f.read())
        except OSError:
            reqs = []
        for path, rng, rule in reqs:
            queues.setdefault((li["index"], path, rng), []).append(rule)
    # When the engine was playing which song: a request for another song is
    # the pre-play's.
    playing = {}
    for li, res in zip(listeners, results):
        for p in res.get("plays", []):
            if "started_unix" in p:
                playing.setdefault((li["index"], p["resid"]), []).append(
                    (p["started_unix"], p["started_unix"] + p.get("wall_s", 0) + 1))
    table = {(kind, k): [0, 0, 0] for kind in ("play", "pre-play") for k, _ in RULES}
    began = [res["began_unix"] for res in results if "began_unix" in res]
    half = (min(began) if began else 0) + seconds / 2
    table["size bytes in the second half"] = 0
    for r in sorted(nginx_requests(work), key=lambda r: r["end"] - r["seconds"]):
        li = by_addr.get(r["addr"])
        song = by_path.get(song_path(r["uri"]))
        if li is None or song is None:
            continue
        rng = r["range"] if r["range"] != "-" else ""
        if not rng:
            rule = "size"
            if r["end"] - r["seconds"] >= half:
                table["size bytes in the second half"] += r["bytes"]
        else:
            q = queues.get((li["index"], song["path"], rng))
            rule = q.pop(0) if q else "unmatched"
        first, last = range_bounds(rng, song["size"])
        last = min(last, first + r["bytes"] - 1)
        begun = r["end"] - r["seconds"]
        kind = "play" if any(a <= begun <= b for a, b in
                             playing.get((li["index"], song["resid"]), [])) else "pre-play"
        row = table[(kind, rule)]
        row[0] += r["bytes"]
        row[2] += 1
        if r["bytes"] > 0 and held_elsewhere(held, li["index"], song["resid"], first, last,
                                             begun, engines):
            row[1] += r["bytes"]
    return table


def report(listeners, results, work, maker, args, songs):
    src = {"cdn": 0, "p2p": 0, "cache": 0}
    played = 0
    fb = {"cached": [], "peers": [], "CDN": []}
    failed, differ, plays = [], 0, 0
    upload = {}
    first_bytes, waits, waited = [], [], 0
    for li, res in zip(listeners, results):
        for p in res.get("plays", []):
            plays += 1
            played += p.get("bytes", 0)
            if not p.get("same"):
                differ += 1
            if "error" in p:
                failed.append("engine %d %s: %s" % (li["index"], p["resid"][:8], p["error"]))
            info = p.get("info") or {}
            cdn, cache, p2p = (info.get("cdnBytes", 0), info.get("cacheBytes", 0),
                               info.get("p2pDownloadBytes", 0))
            src["cdn"] += cdn
            src["cache"] += cache
            src["p2p"] += p2p
            if "first_byte_ms" in p:
                first_bytes.append(p["first_byte_ms"])
                if info:
                    kind = "peers" if p2p > 0 else ("cached" if cdn == 0 else "CDN")
                    fb[kind].append(p["first_byte_ms"])
            stalled = p.get("stalled_s", 0)
            waits.append(stalled)
            # A wait counts once it passes 0.1 % of the play's time.
            if stalled > 0.001 * max(p.get("wall_s", 0), 1e-9):
                waited += 1
        up = 0
        for info in res.get("residue", {}).values():
            src["cdn"] += info.get("cdnBytes", 0)
            src["cache"] += info.get("cacheBytes", 0)
            src["p2p"] += info.get("p2pDownloadBytes", 0)
            up = max(up, info.get("p2pBytes", 0))
        upload[li["index"]] = up
    # The second half of the run: plays that began once the swarm had
    # played for half the time (per-play counters only; a pre-played song's
    # bytes count with its play).
    warm = {"cdn": 0, "p2p": 0, "cache": 0, "played": 0}
    for res in results:
        for p in res.get("plays", []):
            info = p.get("info") or {}
            if p.get("started_s", 0) >= args.seconds / 2:
                warm["cdn"] += info.get("cdnBytes", 0)
                warm["p2p"] += info.get("p2pDownloadBytes", 0)
                warm["cache"] += info.get("cacheBytes", 0)
                warm["played"] += p.get("bytes", 0)
    cdn_log, cdn_requests = nginx_bytes(work)
    good, bad, reports, flow_cdn = flow_counts(maker)

    print("\nswarm: %d engines (%s), %d songs, Zipf %.2f, %d s at %gx real time%s" %
          (len(listeners), ", ".join("%d %s" % (sum(1 for li in listeners if li["kind"] == k), k)
                                     for k in KINDS), args.songs, args.zipf, args.seconds, args.speed,
           ", lines delayed %s ms each way" % args.delay if args.delay else ""))
    if args.set:
        print("settings: " + ", ".join("fs/%s %s" % kv for kv in sorted(args.set.items())))
    print("plays %d, bytes played %d (%.1f MB)" % (plays, played, played / 1e6))

    def pc(a, b):
        return 100.0 * a / b if b else 0.0

    brought = src["cdn"] + src["p2p"]
    print("bytes the engines brought (/getinfo): CDN %d, peers %d; CDN %.2f %%, peers %.2f %% of "
          "them" % (src["cdn"], src["p2p"], pc(src["cdn"], brought), pc(src["p2p"], brought)))
    # A pre-played song reaches the player from the cache, and the engines
    # count it there too: the local cache's share is what the engines did
    # not bring (songs they held before).
    cache_share = pc(max(0, played - brought), played)
    print("shares of the bytes played: CDN %.2f %%, peers %.2f %%, local cache %.2f %% "
          "(the engines' from-cache counter: %d)" %
          (pc(src["cdn"], max(played, brought)), pc(src["p2p"], max(played, brought)),
           cache_share, src["cache"]))
    warm_brought = warm["cdn"] + warm["p2p"]
    print("  plays begun in the second half (%d bytes played): CDN %.2f %%, peers %.2f %% of the "
          "bytes brought for them" % (warm["played"], pc(warm["cdn"], warm_brought),
                                      pc(warm["p2p"], warm_brought)))
    up_total = sum(upload.values())
    print("  uploaded (/getinfo p2pBytes, all engines): %d" % up_total)
    nginx_total = sum(cdn_log.values())
    print("nginx sent %d bytes in %d requests (%.2f x the bytes played)" %
          (nginx_total, cdn_requests, nginx_total / played if played else 0))
    table = attribute(listeners, results, work, songs, args.seconds) if args.debug else None
    held_cdn = unread = unread_warm = 0
    if table:
        unread = sum(table[(k, "size")][0] for k in ("play", "pre-play"))
        print("CDN bytes by the rule that sent them (nginx's log matched to the engines' own "
              "requests); held: of them, ranges another running engine held whole then")
        for kind in ("play", "pre-play"):
            for key, text in RULES:
                b, h, n = table[(kind, key)]
                if n:
                    print("  %-8s %-78s %5d req %11d B (%5.1f %%), held %11d B (%5.1f %%)" %
                          (kind, text, n, b, pc(b, nginx_total), h, pc(h, nginx_total)))
        unread_warm = table.pop("size bytes in the second half")
        held_cdn = sum(h for _, h, _ in table.values())
    print("first byte (ms)      plays   median      p90")
    for k in ("cached", "peers", "CDN"):
        print("  %-16s %7d  %s  %s" % (k, len(fb[k]), ms(pct(fb[k], 0.5)), ms(pct(fb[k], 0.9))))
    print("plays that waited for bytes after their first (more than 0.1 %% of their time): %d, "
          "%.1f s in all" % (waited, sum(waits)))
    print("goals:")
    if table:
        print("  bytes another engine held when needed, from peers: %.1f %% (goal >= 80 %%; "
              "peers %d, CDN %d)" % (pc(src["p2p"], src["p2p"] + held_cdn), src["p2p"], held_cdn))
    else:
        print("  bytes another engine held when needed, from peers: needs --debug (the "
              "engines' request lines)")
    print("  CDN share of the bytes not from the local cache, plays of the second half: %.1f %% "
          "(goal <= 20 %%)%s" % (pc(warm["cdn"], warm_brought),
                                "; with the unread bodies of the size requests begun then: "
                                "%.1f %%" % pc(warm["cdn"] + unread_warm,
                                               warm_brought + unread_warm) if table else ""))
    if table:
        print("  CDN share of the bytes not from the local cache, whole run, as nginx sent them: "
              "%.1f %%" % pc(nginx_total, nginx_total + src["p2p"]))
    print("  median first byte: %s ms (goal <= 265 ms)" % ms(pct(first_bytes, 0.5)).strip())
    print("  plays that waited more than 0.1 %% of their time: %d of %d (goal 0)" % (waited, plays))
    print("per engine: kind, NAT the engine detected (/getinfo), plays, uploaded bytes "
          "(/getinfo p2pBytes), CDN bytes (nginx log)")
    for li, res in zip(listeners, results):
        seen = [p["info"].get("natTypeStr", "") for p in res.get("plays", []) if p.get("info")]
        print("  e%-3d %-16s %-19s %4d %12d %12d%s" %
              (li["index"], li["kind"], (seen[-1] if seen else "") or "-",
               len(res.get("plays", [])), upload[li["index"]],
               cdn_log.get(li["outer"], 0),
               "" if res.get("engine_exit") == 0 else "  engine exit %s" % res.get("engine_exit")))
    print("flow reports %d: blocks checked %d good, %d rejected; CDN bytes %d" %
          (reports, good, bad, flow_cdn))
    print("plays whose bytes differ from the origin's: %d" % differ)
    problems = failed + ["engine %d: %s" % (li["index"], e)
                         for li, res in zip(listeners, results) for e in res.get("errors", [])]
    problems += ["engine %d ended with %s" % (li["index"], res.get("engine_exit"))
                 for li, res in zip(listeners, results) if res.get("engine_exit") != 0]
    for p in problems[:20]:
        print("  problem: " + p)
    if args.expect_peers and src["p2p"] == 0:
        print("  problem: no byte came from peers")
        problems.append("no byte from peers")
    return 0 if not problems and differ == 0 and plays > 0 else 1


# --------------------------------------------------------------------- main


def run(args, work):
    engine = engine_program(args.engine_program)
    print("catalogue: %d songs" % args.songs, flush=True)
    songs = make_catalogue(work, args.songs, args.seed, args.song_seconds)
    listeners = build_network(args.engines, args.line_mbit, args.delay, work)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    procs, fakes = [], []
    log = open(os.path.join(work, "fakes.log"), "wb")
    try:
        setns("/run/netns/" + server_ns())  # the fakes and nginx run there
        ca = make_ca(work)
        nginx = start_nginx(work)
        procs.append(nginx)
        tls = ["--tls-cert", ca["cert"], "--tls-key", ca["key"]]
        maker = Fake("maker_fake", tls, log)
        fakes.append(maker)
        tracker = Fake("tracker_fake", tls, log)
        fakes.append(tracker)
        binding = Fake("binding_fake", ["--bind", "%s,198.51.100.2" % CDN_IP, "--udp-port", "3478",
                                        "--udp-port2", "3479"], log)
        fakes.append(binding)
        expose_loopback_ports([maker.port, tracker.port])
        maker.call("POST", "/__control/gen_id", {"distinct": True})
        for s in songs:
            maker.call("POST", "/__control/meta", {"resid": s["resid"], "answer": song_metadata(s["file"])})
        catalogue = [{k: s[k] for k in ("resid", "path", "size", "sha256")} for s in songs]
        served, conf = fs_settings(maker, tracker, args.set)
        maker.call("POST", "/__control/config", {"answer": {"code": 0, "data": {"fs": served}}})
        players = []
        for li in listeners:
            cfg = {"engine": engine, "ca": ca["ca"], "folder": os.path.join(work, "e%d" % li["index"]),
                   "hp_conf": conf, "cdn": "%s:%d" % (CDN_IP, CDN_PORT), "catalogue": catalogue,
                   "zipf": args.zipf, "seed": args.seed * 1000 + li["index"], "seconds": args.seconds,
                   "speed": args.speed, "rate": RATE, "readahead": args.readahead,
                   "queue": args.queue, "first": li["index"],
                   "delay": args.stagger * li["index"], "report_wait": 3, "debug": args.debug,
                   "result": os.path.join(work, "result-%d.json" % li["index"])}
            path = os.path.join(work, "player-%d.json" % li["index"])
            with open(path, "w") as f:
                json.dump(cfg, f)
            out = open(os.path.join(work, "player-%d.log" % li["index"]), "wb")
            p = subprocess.Popen(["ip", "netns", "exec", li["ns"], sys.executable, "-B",
                                  os.path.join(HERE, "player.py"), path], stdout=out, stderr=out)
            players.append(p)
            procs.append(p)
        print("%d engines playing for %d s" % (len(players), args.seconds), flush=True)
        # The round trip while the swarm plays: the first listener's TCP
        # connections to the CDN, one a second (a connection takes one round
        # trip; between two listeners the delay lies on both lines).
        pings = []
        if args.delay:
            probe = ("import socket,time,sys\n"
                     "end=time.monotonic()+%d\n"
                     "while time.monotonic()<end:\n"
                     " t=time.monotonic()\n"
                     " try:\n"
                     "  socket.create_connection(('%s',%d),timeout=5).close()\n"
                     "  print((time.monotonic()-t)*1000,flush=True)\n"
                     " except OSError: pass\n"
                     " time.sleep(1)\n" % (int(args.seconds), CDN_IP, CDN_PORT))
            pings.append(("the CDN", subprocess.Popen(
                ["ip", "netns", "exec", listeners[0]["ns"], sys.executable, "-c", probe],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)))
            procs.append(pings[-1][1])
        # The tracker answers every locate with every engine that asked so far.
        names = set()
        deadline = time.monotonic() + args.seconds + args.stagger * len(listeners) + 180
        while any(p.poll() is None for p in players) and time.monotonic() < deadline:
            seen = {(r.get("fields") or {}).get("1") for r in tracker.call("GET", "/__control/decoded")}
            seen.discard(None)
            if seen - names:
                names |= seen
                tracker.call("POST", "/__control/locate", {"resid": "*", "nodes": sorted(names)})
            time.sleep(2)
        for p in players:
            if p.poll() is None:
                print("a player still runs after its time: stopped", flush=True)
                p.terminate()
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
        results = []
        for li in listeners:
            try:
                with open(os.path.join(work, "result-%d.json" % li["index"])) as f:
                    results.append(json.load(f))
            except (OSError, ValueError) as e:
                results.append({"errors": ["no result: %s" % e], "engine_exit": None})
        print("tracker: %d engines named themselves" % len(names))
        for what, p in pings:
            try:
                out, _ = p.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                out, _ = p.communicate()
            rtts = []
            for line in (out or "").split():
                try:
                    rtts.append(float(line))
                except ValueError:
                    pass
            print("round trip from e0 to %s while playing (TCP connections): %s" %
                  (what, "%d, min %.1f, median %.1f, max %.1f ms" %
                   (len(rtts), min(rtts), pct(rtts, 0.5), max(rtts)) if rtts else "none"))
        return report(listeners, results, work, maker, args, songs)
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
        for f in fakes:
            f.stop()
        log.close()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.setns(home, CLONE_NEWNET)
        os.close(home)


def main():
    global PREFIX
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--engines", type=int, default=12)
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--songs", type=int, default=300)
    ap.add_argument("--zipf", type=float, default=1.0)
    ap.add_argument("--queue", choices=("zipf", "rotate"), default="zipf",
                    help="zipf: songs drawn by the Zipf law; rotate: listener I plays the "
                    "catalogue in order from song I on")
    ap.add_argument("--speed", type=float, default=4.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--song-seconds", default="10-40",
                    help="MIN-MAX: the songs' lengths at 128 kbit/s")
    ap.add_argument("--line-mbit", type=float, default=16.0,
                    help="each listener's line, Mbit/s each way (0: as fast as the machine)")
    ap.add_argument("--stagger", type=float, default=0.0,
                    help="seconds engine I waits I times before its first play")
    ap.add_argument("--expect-peers", action="store_true",
                    help="fail when the engines counted no byte from peers")
    ap.add_argument("--readahead", type=float, default=1000.0,
                    help="seconds of audio the player reads ahead (mpv's cache-secs; its "
                    "150 MiB bound applies too)")
    ap.add_argument("--delay", default="",
                    help="MS or MS+JITTER: each listener's line delays so much each way (vde2)")
    ap.add_argument("--set", action="append", default=[], metavar="KEY=VALUE",
                    help="an \"fs\" setting of the configuration answer and hp.conf "
                    "(a number, else text); repeatable")
    ap.add_argument("--engine-program",
                    default=os.path.join(ROOT, "build", "testing", "swarm_engine"))
    ap.add_argument("--prefix", default=PREFIX,
                    help="of the namespaces' names (removed at the start when left over)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--debug", action="store_true", help="engines log at debug level too")
    args = ap.parse_args()
    PREFIX = args.prefix
    try:
        args.song_seconds = [int(v) for v in args.song_seconds.split("-")]
        if len(args.song_seconds) != 2 or not 1 <= args.song_seconds[0] <= args.song_seconds[1]:
            raise ValueError(args.song_seconds)
    except ValueError:
        sys.exit("--song-seconds: MIN-MAX, whole seconds, 1 <= MIN <= MAX")
    overrides = {}
    for item in args.set:
        key, eq, value = item.partition("=")
        if not eq or not key:
            sys.exit("--set: KEY=VALUE")
        try:
            overrides[key] = int(value)
        except ValueError:
            overrides[key] = value
    args.set = overrides
    if args.delay and not all(part.isdigit() for part in args.delay.split("+", 1)):
        sys.exit("--delay: MS or MS+JITTER, whole milliseconds")
    if not 1 <= args.engines <= 200:
        sys.exit("--engines: 1 to 200")
    if not (PREFIX.replace("-", "").isalnum() and len(PREFIX) <= 8):
        sys.exit("--prefix: up to 8 letters, digits and dashes")
    if os.geteuid() != 0:
        print("the swarm rig needs root (network namespaces)", file=sys.stderr)
        sys.exit(77)
    for tool in ("ip", "nft", "tc", "b3sum", "nginx") + (("vde_switch", "wirefilter")
                                                        if args.delay else ()):
        if not (shutil.which(tool) or os.path.exists("/usr/sbin/" + tool)):
            print("%s is needed (tools/install-deps.sh)" % tool, file=sys.stderr)
            sys.exit(77)

    def stop(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    remove_namespaces(leftovers=True)  # of runs that ended without removing theirs
    work = tempfile.mkdtemp(prefix="swarm.")
    code = 1
    try:
        code = run(args, work)
    except KeyboardInterrupt:
        print("stopped", file=sys.stderr)
        code = 130
    except RuntimeError as e:
        print("swarm: %s" % e, file=sys.stderr)
    finally:
        remove_namespaces()
        if our_namespaces():
            print("swarm: namespaces left behind: %s" % " ".join(our_namespaces()), file=sys.stderr)
            code = 1
        if args.keep:
            print("work folder kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    main()

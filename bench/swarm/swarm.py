#!/usr/bin/env python3
"""The swarm rig: many Meshload engines in network namespaces, behind real
NATs, playing a shared catalogue from one CDN.

    python3 bench/swarm/swarm.py [--engines 12] [--seconds 120] [--songs 300]
        [--zipf 1.0] [--speed 4] [--song-seconds 10-40] [--buffer 30]
        [--seed 1] [--keep] [--debug]
        [--prefix lswarm-] [--engine-program build/testing/swarm_engine]

Root only (ip netns, veth, a bridge, nftables). It builds (P the run's
process id)

  lswarm-P-s the "internet": a bridge with 198.51.100.1 and .2, running
             nginx (Debian's nginx-light) as the CDN on 198.51.100.1:8080,
             the maker fake (metadata with the block digests of every song,
             node ids, configuration, flow reports) and the tracker fake,
             both over HTTPS with a test CA, and the binding fake (UDP on
             .1 and .2, ports 3478 and 3479) for NAT detection
  lswarm-P-eI one listener per engine I: open ones on the bridge
             (198.51.100.(10+I)), the others behind a router lswarm-P-rI
             (outside 198.51.100.(10+I), inside 10.78.I.0/24) with a
             port-preserving masquerade or a fully random one, both letting
             in only answers (as in tests/meshload/net/peer_netns.h); the
             kinds take turns: open, port-preserving, fully random

and a catalogue of --songs generated files (songs of --song-seconds at
128 kbit/s, 160-640 KB by default) with the maker's metadata. In every
listener namespace player.py runs one engine (swarm_engine, the C API)
and plays songs chosen by a Zipf law of exponent --zipf, one after
another, --speed times faster than real time (to the engine, a song of
that many times the bit rate: its play reports are in wall-clock time),
reading up to --buffer seconds ahead, for --seconds. The tracker answers every locate with the
names of the engines that asked it so far.

It prints, from the engines' counters (/getinfo after each play, the
engines' flow reports to the maker fake) and nginx's access log:
  - the shares of the engines' bytes from the CDN, from peers and from the
    local cache (the bytes played, counted by the players, beside them);
  - the median and 90th-percentile time from request to first byte, by the
    play's source: cached (every byte of the play from the cache), peers
    (some from peers), CDN (the rest);
  - the bytes each engine uploaded, the CDN bytes nginx sent to each;
  - blocks that failed their digest check (the flow reports), plays whose
    bytes differ from the origin's, engines that did not end cleanly.
The run fails (exit 1) when a play's bytes differ from the origin's, a play
failed, an engine did not end with status 0 (a crash; in the sanitizer
build also a leak) or a namespace outlived the run; it exits 77 when it
cannot run here (not root, a tool missing). The engine program is built
with `cmake --build build --target swarm_engine`. The test
meshload_swarm_netns runs it small (3 engines, 10 s).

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
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FAKES = os.path.join(ROOT, "testing", "fakes")
sys.path.insert(0, os.path.join(ROOT, "testing", "demo"))
sys.path.insert(0, os.path.join(ROOT, "testing"))
from demo_catalogue import builtin_fs_defaults, song_metadata  # noqa: E402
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


def build_network(n, line_mbit):
    s = server_ns()
    sh("ip netns add " + s)
    sh(ns_exec(s, "ip link set lo up"))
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
        sh("ip link add %s netns %s type veth peer name %s netns %s" % (up, edge, port, s))
        sh(ns_exec(s, "ip link set %s master br0" % port))
        sh(ns_exec(s, "ip link set %s up" % port))
        sh(ns_exec(edge, "ip addr add %s/24 dev %s" % (outer, up)))
        sh(ns_exec(edge, "ip link set %s up" % up))
        if line_mbit > 0:
            # The listener's line: so many Mbit/s each way (a token bucket;
            # this kernel has no netem for delays).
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
  log_format swarm '$remote_addr $status $body_bytes_sent $request_time "$request_uri" "$http_range"';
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


def hp_conf(maker, tracker):
    service = "%s:%d" % (CDN_IP, maker.port)
    fs = builtin_fs_defaults()
    fs.update({k: service for k in ("hp_server", "xcdn_server", "p2p_server", "config_server",
                               "report_server", "prepush_server")})
    fs.update({"ipv6_server": "[::1]:1", "stun_server": CDN_IP, "default_stun_ip": CDN_IP,
               "stun_port": 3478, "tracker_server_host": "%s:%d" % (CDN_IP, tracker.port),
               "tracker_server": 1, "allow_private_xhost": 1, "upload": 1,
               "report_timer_sec": 2, "update_time": 1700000000})
    # Every host the rig has no server for: on the engine's own loopback.
    return loopback_hosts.merged({"fs": fs})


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


def nginx_bytes(work):
    by_addr = {}
    requests = 0
    try:
        with open(os.path.join(work, "nginx-access.log")) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 3:
                    continue
                requests += 1
                by_addr[parts[0]] = by_addr.get(parts[0], 0) + int(parts[2])
    except OSError:
        pass
    return by_addr, requests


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


def report(listeners, results, work, maker, args):
    src = {"cdn": 0, "p2p": 0, "cache": 0}
    played = 0
    fb = {"cached": [], "peers": [], "CDN": []}
    failed, differ, plays = [], 0, 0
    upload = {}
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
            if "first_byte_ms" in p and info:
                kind = "peers" if p2p > 0 else ("cached" if cdn == 0 else "CDN")
                fb[kind].append(p["first_byte_ms"])
        up = 0
        for info in res.get("residue", {}).values():
            src["cdn"] += info.get("cdnBytes", 0)
            src["cache"] += info.get("cacheBytes", 0)
            src["p2p"] += info.get("p2pDownloadBytes", 0)
            up = max(up, info.get("p2pBytes", 0))
        upload[li["index"]] = up
    # The second half of the run: plays that began once the swarm had
    # played for half the time (per-play counters only).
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

    print("\nswarm: %d engines (%s), %d songs, Zipf %.2f, %d s at %gx real time" %
          (len(listeners), ", ".join("%d %s" % (sum(1 for li in listeners if li["kind"] == k), k)
                                     for k in KINDS), args.songs, args.zipf, args.seconds, args.speed))
    print("plays %d, bytes played %d (%.1f MB)" % (plays, played, played / 1e6))
    # A block a play fetched ahead (from the CDN or a peer) goes to the
    # player from the cache later, and the engine counts it there too: the
    # local cache's share is what neither source brought.
    def shares(counts, total):
        if not total:
            return 0.0, 0.0, 0.0
        cdn, p2p = 100.0 * counts["cdn"] / total, 100.0 * counts["p2p"] / total
        return cdn, p2p, max(0.0, 100.0 - cdn - p2p)

    print("shares of the bytes played (the engines' /getinfo counters):")
    cdn_pct, p2p_pct, cache_pct = shares(src, played)
    print("  %-12s %12d  %6.2f %%" % ("CDN", src["cdn"], cdn_pct))
    print("  %-12s %12d  %6.2f %%" % ("peers", src["p2p"], p2p_pct))
    print("  %-12s %12s  %6.2f %%  (the engines' from-cache counter: %d)" %
          ("local cache", "the rest", cache_pct, src["cache"]))
    print("  plays begun in the second half (%d bytes): CDN %.2f %%, peers %.2f %%, "
          "local cache %.2f %%" % ((warm["played"],) + shares(warm, warm["played"])))
    up_total = sum(upload.values())
    print("  uploaded (/getinfo p2pBytes, all engines): %d" % up_total)
    print("nginx sent %d bytes in %d requests (%.2f x the bytes played)" %
          (sum(cdn_log.values()), cdn_requests, sum(cdn_log.values()) / played if played else 0))
    print("first byte (ms)      plays   median      p90")
    for k in ("cached", "peers", "CDN"):
        print("  %-16s %7d  %s  %s" % (k, len(fb[k]), ms(pct(fb[k], 0.5)), ms(pct(fb[k], 0.9))))
    waits = [p.get("stalled_s", 0) for res in results for p in res.get("plays", [])]
    print("plays that waited for bytes after their first (more than 0.1 s): %d, %.1f s in all" %
          (sum(1 for w in waits if w > 0.1), sum(waits)))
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
    listeners = build_network(args.engines, args.line_mbit)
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
        conf = hp_conf(maker, tracker)
        players = []
        for li in listeners:
            cfg = {"engine": engine, "ca": ca["ca"], "folder": os.path.join(work, "e%d" % li["index"]),
                   "hp_conf": conf, "cdn": "%s:%d" % (CDN_IP, CDN_PORT), "catalogue": catalogue,
                   "zipf": args.zipf, "seed": args.seed * 1000 + li["index"], "seconds": args.seconds,
                   "speed": args.speed, "rate": RATE, "buffer": args.buffer,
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
        return report(listeners, results, work, maker, args)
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
    ap.add_argument("--buffer", type=float, default=30.0,
                    help="seconds of wall time a player reads ahead of its position")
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
    if not 1 <= args.engines <= 200:
        sys.exit("--engines: 1 to 200")
    if not (PREFIX.replace("-", "").isalnum() and len(PREFIX) <= 8):
        sys.exit("--prefix: up to 8 letters, digits and dashes")
    if os.geteuid() != 0:
        print("the swarm rig needs root (network namespaces)", file=sys.stderr)
        sys.exit(77)
    for tool in ("ip", "nft", "tc", "b3sum", "nginx"):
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

#!/usr/bin/env python3
"""The local media proxy against nginx and curl on loopback.

    python3 bench/vod_bench.py [--build build] [--size 5000000] [--runs 15] [--nice -15]

Serves one generated file of --size bytes from nginx (Debian's nginx-light,
installed with apt-get when missing) and fetches it with curl:

  nginx        straight from nginx (the CDN, fetched directly)
  cached       through the engine's VOD loopback URL, the file already in
               the cache
  uncached     through the VOD loopback URL, a fresh resource id each run,
               so that every byte comes from nginx through the engine

Prints the median first byte (curl's time_starttransfer) and throughput
(size / time_total) of each, then the ratios: cached against nginx serving
the file (goals: first byte within 1.1x, throughput at least 0.9x) and
uncached against curl fetching from the CDN directly (goals: first byte
within 1.2x, throughput at least 0.9x). Everything listens on 127.0.0.1;
the engine's metadata and configuration hosts point at a closed loopback
port. VOD_BENCH_FS='{"high_water": 8192}' adds "fs" keys to the engine's
hp.conf. --pin A,B,C[,D...] pins nginx to CPU A, every curl to B and the
engine (all its threads) to the rest, so that the runs do not migrate
between the cores other work shares; --nice N runs nginx, the engine and
every curl at the same niceness (below 0 as root: other work on a shared
machine then takes fewer of their turns). Not run by CI.

The cases run in rounds, each case once per round in an order that turns
by one each round, so that a change of the machine's load falls on all of
them alike; besides the ratios of the medians, each line gives the range
of the rounds' own ratios. A fourth case, "nginx relay", fetches the file
through a second nginx relaying to the first (proxy_pass, buffered,
nothing stored): what a lean user-space relay of the same bytes reaches
on the same machine, the reference for the uncached case. --relays adds
three cases through bench/relay_bench.c (one blocking connection at a
time, no event loop): "relay copy" (read, write to the player and pwrite
to a cache file from one user-space buffer), "relay splice" (origin
socket, pipe, player socket; nothing stored) and "relay splice-tee" (the
same, and a tee of the pipe spliced into the cache file): what a
zero-copy path of the player's bytes would gain over a relay that
copies.

Measured on a shared 8-core machine with --nice -15 --relays, each run
beside a run of the build before (a round's own ratio moves by a factor
of 3 and more, the medians' by 0.1-0.3): with --pin 4,5,6,7, 20 rounds,
three runs at load average 5-7 (the first without the origin
connection's reuse below): uncached throughput 0.66x, 0.89x and
0.89x (the build before 0.29x, 0.51x and 0.47x), first byte 1.68x, 1.28x
and 1.20x (1.51x, 0.99x, 1.35x); cached throughput 0.99-1.16x, first byte
0.85-1.54x. Unpinned, 15 rounds, two runs at load 6: uncached 0.61x and
0.61x (0.49x and 0.37x), first byte 1.16x and 0.89x (1.43x and
1.08x); those uncached first bytes were the status line's "HTTP/1.1 ",
which the engine wrote before the origin answered. With the status line
sent whole (pinned, 15 rounds, two runs at load 1-6): uncached first byte
2.51x and 2.29x, throughput 0.53x and 0.82x; cached first byte 1.21x and
1.18x, throughput 0.95x and 0.96x (10 and 14 of 15 rounds at 0.9x). In
the same runs the nginx relay reached 0.38x and 0.44x. With settings
reads that keep their answers, the origin's bytes sent to the player
before the disk thread is woken, and the metadata request set up after
the player's first bytes (pinned, 40 rounds, two runs at load 0.7-1):
uncached first byte 1.82x and 1.83x (nginx relay 1.27x), throughput
0.73x both (nginx relay 0.55x and 0.59x); cached first byte 1.13x and
1.18x, throughput 1.07x and 1.01x (35 and 36 of 40 rounds at 0.9x);
15-round runs just before ranged from 0.59x to 1.31x uncached. With a
server connection's first read made at its accept, an 8-KiB first read
of a request and a 16-KiB first read of an origin's answer (pinned, 200
rounds, two runs at load 1.4): cached first byte 1.08x both, throughput
0.99x and 1.09x; uncached first byte 1.43x and 1.49x (nginx relay 1.26x
and 1.39x), throughput 0.82x and 0.91x. With the cache's space check
returning before its walk over every resource when no storage limit is
set, as in this bench (pinned, 200 rounds, two runs at load 1): cached first byte 1.05x
and 1.02x, throughput 1.06x and 1.02x; uncached first byte 1.48x and
1.45x (nginx relay 1.32x and 1.35x), throughput 0.85x and 0.82x (nginx
relay 0.52x and 0.57x). In the runs before, the nginx
relay reached
0.51-0.67x, relay copy 0.94-1.06x, relay splice 0.98-1.25x, relay
splice-tee 0.86-1.24x. Before that (load 9-13, pinned, three runs):
cached 0.84-1.12x, uncached 0.40-0.52x. The copies do not bound the
uncached case (a relay that copies every byte and writes it to a cache
file is about as fast as one that splices); the engine thread's work
does. Its system calls per 5 MB play (perf trace -s, 50 plays) went from
about 470 to about 130 (the copying relay's: 105): a plain connection
writes to the socket in the turn that wrote (the player's write event
was added and removed for every write, in a turn of its own; an
exchange's first write waited for the next turn too, until the status
line left whole with its status), a client connection reads its
socket through an event of its own straight into the shared blocks
(libevent asked FIONREAD and read 4 KiB before each read), a command
wakes its engine only into an empty queue (the disk thread ran one pass
per write), and the origin connection of a piece goes back to its pool
when the range session releases it on "success" (it was dropped, and
each piece connected anew). Its user-space part went from 2.27-2.36M to
1.12M instructions per play (callgrind, the difference of 20 and 10
plays). What is left is mostly the kernel's: a third of the engine
thread's samples inside the origin reads (the loopback TCP work of both
ends that a read sets off) and a seventh inside the player writes; then
a loop turn per read (epoll_wait and the precise timer's
timerfd_settime, about 17 each per play), about 6 disk-thread wake-ups
per play, and the pacing's pause and resume of the origin read when one
read brings the buffer past the output watermark (by the count of
the connections' own adds and removes, about half of the 20 epoll_ctl
per play). The disk thread's writes and the sync lane's
syncs run beside it. Earlier fixes: setting reads walk
their path in place and the resource folder is not checked on every
write (3.49M instructions per 5 MB before); the connection reads more
than 4 KiB per callback and the disk thread reads into the record's
buffer (cached was 0.11x); origin bytes go into pooled shared blocks that
the disk write references, prefaulted in one call when new (a page fault
per 4 KiB was a fifth of the engine thread); the cache check no longer
copies every resource's ranges at each session start; TLS connections
share one seeded random generator (0.2 ms before each request); cached
bytes go out with sendfile. Run
TMPDIR=<own dir> when others run it too: the engine program is built in
the temporary directory. --build <dir> benchmarks another build's library.
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile

EXTRA = json.loads(os.environ.get("VOD_BENCH_FS", "{}"))
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing"))
import loopback_hosts  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ensure_nginx():
    if shutil.which("nginx") or os.path.exists("/usr/sbin/nginx"):
        return shutil.which("nginx") or "/usr/sbin/nginx"
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.check_call(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                                  "nginx-light"], env=env)
    return shutil.which("nginx") or "/usr/sbin/nginx"


def engine_program(build):
    built = os.path.join(build, "bench", "vod_bench_engine")
    if os.path.exists(built):
        return built
    lib = os.path.join(build, "meshload")
    if not os.path.exists(os.path.join(lib, "libmeshload.so")):
        sys.exit("build the library first: cmake --build %s --target meshload" % build)
    out = os.path.join(tempfile.gettempdir(), "vod_bench_engine")
    subprocess.check_call(["cc", "-O2", "-I", os.path.join(ROOT, "meshload", "include"),
                           os.path.join(ROOT, "bench", "vod_bench_engine.c"), "-L", lib,
                           "-lmeshload", "-Wl,-rpath," + os.path.abspath(lib), "-o", out])
    return out


def relay_program(build):
    built = os.path.join(build, "bench", "relay_bench")
    if os.path.exists(built):
        return built
    out = os.path.join(tempfile.gettempdir(), "relay_bench")
    subprocess.check_call(["cc", "-O2", os.path.join(ROOT, "bench", "relay_bench.c"), "-o", out])
    return out


PIN = {}
NICE = [0]


def pinned(role):
    cpus = PIN.get(role)
    nice = NICE[0]
    if not cpus and not nice:
        return None

    def setup():
        if cpus:
            os.sched_setaffinity(0, cpus)
        if nice:
            os.nice(nice)
    return setup


def start_nginx(nginx, work, port, upstream=None):
    """nginx serving www/ on port, or relaying every request to upstream
    (buffered, nothing stored) when given: the relay of the same bytes
    through a user-space proxy that is about as lean as one gets."""
    name = "relay" if upstream else "nginx"
    conf = os.path.join(work, name + ".conf")
    if upstream:
        server = ("server { listen 127.0.0.1:%d; location / { proxy_pass http://127.0.0.1:%d; "
                  "proxy_http_version 1.1; proxy_buffering on; } }" % (port, upstream))
    else:
        server = "server { listen 127.0.0.1:%d; root %s/www; }" % (port, work)
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes 1;
pid %(w)s/%(n)s.pid;
error_log %(w)s/%(n)s-error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 30;
  client_body_temp_path %(w)s/tmp; proxy_temp_path %(w)s/tmp;
  fastcgi_temp_path %(w)s/tmp; uwsgi_temp_path %(w)s/tmp; scgi_temp_path %(w)s/tmp;
  types { audio/mpeg mp3; }
  %(s)s
}
""" % {"w": work, "n": name, "s": server})
    os.makedirs(os.path.join(work, "tmp"), exist_ok=True)
    return subprocess.Popen([nginx, "-c", conf, "-p", work], stderr=subprocess.DEVNULL,
                            preexec_fn=pinned("engine" if upstream else "nginx"))


def wait_listening(port):
    for _ in range(200):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.1):
                return
        except OSError:
            import time
            time.sleep(0.025)
    sys.exit("nothing listens on %d" % port)


def curl(url, size):
    out = subprocess.check_output(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} "
         "%{time_starttransfer} %{time_total}", url], preexec_fn=pinned("curl"))
    code, got, ttfb, total = out.decode().split()
    if code not in ("200", "206") or int(got) != size:
        sys.exit("%s: status %s, %s bytes" % (url, code, got))
    return float(ttfb), size / float(total)


def measure(urls, size):
    fb, tp = [], []
    for u in urls:
        f, t = curl(u, size)
        fb.append(f)
        tp.append(t)
    return statistics.median(fb), statistics.median(tp)


def rounds(cases, runs, size):
    """Fetches every case once per round, the order turned by one each round,
    so that a change of the machine's load falls on all of them alike.
    cases: name -> function of the round giving the URL. Returns name ->
    ([first bytes], [throughputs]), one entry per round."""
    names = list(cases)
    got = {n: ([], []) for n in names}
    for i in range(runs):
        for k in range(len(names)):
            n = names[(i + k) % len(names)]
            f, t = curl(cases[n](i), size)
            got[n][0].append(f)
            got[n][1].append(t)
    return got


def ratio_line(label, got, case, base, fb_goal, tp_goal):
    fb = [a / b for a, b in zip(got[case][0], got[base][0])]
    tp = [a / b for a, b in zip(got[case][1], got[base][1])]
    mfb = statistics.median(got[case][0]) / statistics.median(got[base][0])
    mtp = statistics.median(got[case][1]) / statistics.median(got[base][1])
    print("%s: first byte %.2fx (goal <= %.2f; rounds %.2f-%.2f), throughput %.2fx "
          "(goal >= %.2f; rounds %.2f-%.2f, %d of %d at the goal)"
          % (label, mfb, fb_goal, min(fb), max(fb), mtp, tp_goal, min(tp), max(tp),
             sum(1 for r in tp if r >= tp_goal), len(tp)))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--size", type=int, default=5000000)
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--pin", help="CPUs: nginx, curl, then the engine's (e.g. 4,5,6,7)")
    p.add_argument("--relays", action="store_true",
                   help="add the copying and splicing relays of bench/relay_bench.c")
    p.add_argument("--nice", type=int, default=0,
                   help="niceness of nginx, the engine and every curl alike (below 0 as root)")
    args = p.parse_args()
    NICE[0] = args.nice
    if args.pin:
        cpus = [int(c) for c in args.pin.split(",")]
        if len(cpus) < 3:
            sys.exit("--pin needs at least three CPUs: nginx, curl, engine")
        PIN.update(nginx={cpus[0]}, curl={cpus[1]}, engine=set(cpus[2:]))

    nginx = ensure_nginx()
    engine = engine_program(args.build)
    work = tempfile.mkdtemp(prefix="vod_bench.")
    # nginx's worker may run as another user: the files must be readable.
    os.chmod(work, 0o755)
    procs = []
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "song.mp3"), "wb") as f:
            f.write(os.urandom(args.size))
        os.chmod(www, 0o755)
        nport = free_port()
        procs.append(start_nginx(nginx, work, nport))
        wait_listening(nport)

        files = os.path.join(work, "engine")
        os.makedirs(files)
        closed = "127.0.0.1:%d" % free_port()
        # Every other service host on loopback, where nothing listens.
        loopback_hosts.write(files, dict({"hp_server": closed, "config_server": closed,
                                          "allow_private_xhost": 1}, **EXTRA))
        eng = subprocess.Popen([engine, files], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, preexec_fn=pinned("engine"))
        procs.append(eng)
        line = eng.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "HOST":
            sys.exit("the engine did not start")
        host = line[1]

        origin = "http://127.0.0.1:%d/song.mp3" % nport
        vod = "%s/vod.vhost/127.0.0.1:%d/song.mp3?xmode=ordered&xresid=" % (host, nport)
        rport = free_port()
        procs.append(start_nginx(nginx, work, rport, upstream=nport))
        wait_listening(rport)
        relay = "http://127.0.0.1:%d/song.mp3" % rport
        relays = {}
        if args.relays:
            program = relay_program(args.build)
            for mode in ("copy", "splice", "splice-tee"):
                port = free_port()
                procs.append(subprocess.Popen(
                    [program, mode, str(port), str(nport), os.path.join(work, mode + ".cache")],
                    preexec_fn=pinned("engine")))
                wait_listening(port)
                relays["relay " + mode] = "http://127.0.0.1:%d/song.mp3" % port

        measure([origin] * 3 + [relay] * 3 + list(relays.values()), args.size)  # warm-up
        curl(vod + "benchcached", args.size)
        curl(vod + "benchcached", args.size)
        runs = args.runs
        cases = {"nginx / CDN direct": lambda i: origin,
                 "meshload cached": lambda i: vod + "benchcached",
                 "meshload uncached": lambda i: vod + "benchu%d" % i,
                 "nginx relay": lambda i: relay}
        for name, url in relays.items():
            cases[name] = lambda i, url=url: url
        got = rounds(cases, runs, args.size)

        print("file %d bytes, %d rounds, medians (load average %.1f at the end)"
              % (args.size, runs, os.getloadavg()[0]))
        for name, (fb, tp) in got.items():
            print("  %-20s first byte %7.3f ms   throughput %8.1f MB/s" %
                  (name, statistics.median(fb) * 1000, statistics.median(tp) / 1e6))
        base = "nginx / CDN direct"
        ratio_line("cached   vs nginx ", got, "meshload cached", base, 1.1, 0.9)
        ratio_line("uncached vs direct", got, "meshload uncached", base, 1.2, 0.9)
        ratio_line("relay    vs direct", got, "nginx relay", base, 1.2, 0.9)
        for name in relays:
            ratio_line("%-18s" % name, got, name, base, 1.2, 0.9)
    finally:
        for proc in reversed(procs):
            if proc.stdin:
                proc.stdin.close()
            else:
                proc.terminate()
        for proc in reversed(procs):
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Resident memory of the engine under clients that send a GET and never read.

    python3 bench/stalled_clients_bench.py [--build build] [--clients 2000]
                                           [--size 10000000]

Serves one generated file of --size bytes from nginx (Debian's nginx-light,
installed with apt-get when missing) and starts the engine (the program of
bench/vod_bench.py) with its metadata and configuration hosts on a closed
loopback port. Then, for each road:

  vod          the media proxy (vod.vhost, mode "ordered")
  rado         the file service (rado.vhost, mode "ordered"; without
               metadata this is its CDN-only road)

it opens --clients connections whose receive buffer is 4 KiB, sends each a
GET for a fresh resource id and never reads. Once the engine's resident
memory (VmRSS) has settled it times one good request for the whole file
(curl), closes the stalled clients, and reads VmRSS again 10 s later. Prints
VmRSS at start, under the attack, after it, and the good request's time.
--build <dir> benchmarks another build's library (for a before/after);
--trim has gdb call malloc_trim(0) in the engine after each road and reads
VmRSS again; --wrap runs the engine under a tool (heaptrack).
Not run by CI; everything listens on 127.0.0.1. Mind the machine's memory
when benchmarking a build without the pacing.

Measured on a shared 8-core machine with 23 GB (load about 9), 10 MB file,
VmRSS, the file-service road after the media proxy's (so it starts from
what that one left):
  2000 clients, before the pacing (main at 722a020): the media proxy's
  engine passed 17 GB and was killed by the kernel's OOM killer (twice);
  the good request failed.
  500 clients, before: media proxy 4799 MB under attack (the whole file
  and more a client), 525 MB 10 s after; file service 8016 MB under
  attack, 4379 MB after. With the pacing: 336 MB, 65 MB after; 834 MB,
  595 MB after.
  2000 clients, with it: media proxy 954-1027 MB under attack (about
  0.5 MB a client), 265-311 MB 10 s after; file service (CDN-only road)
  1904 MB under attack (about 0.8 MB a client), good request 0.05 s,
  991 MB after. The media proxy's good request took 44-46 s (first byte
  at once, then about 220 KB/s): the kernel ran out of TCP memory
  ("TCP: out of memory -- consider tuning tcp_mem"; 599242 pages against
  a tcp_mem maximum of 575694), since on loopback the paused origin
  sockets' receive buffers and nginx's send buffers of 2000 answers all
  count on this machine. At 500 clients it takes 0.03 s.
  300 clients, with it, --trim: under attack the heap holds 40 MB in use
  (the rest of VmRSS, 206 and 518 MB, is the read blocks of
  framework/SharedBlocks.h, mapped outside malloc: the queued output and
  the last origin read of each client); 10 s after, VmRSS 81 and 407 MB
  with 3.7 and 13 MB of heap in use (the resources that stay registered),
  26 and 69 MB after malloc_trim. What stays is glibc's allocator keeping
  freed memory, not live data: heaptrack (100 clients) finds 420 KiB
  leaked at exit, all of it the process-wide CA store.
"""

import argparse
import json
import os
import resource
import socket
import subprocess
import sys
import shutil
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vod_bench  # noqa: E402


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def settled_rss(pid, limit=60):
    last, end = -1, time.time() + limit
    while time.time() < end:
        now = rss_kib(pid)
        if last >= 0 and abs(now - last) < 1024:
            return now
        last = now
        time.sleep(1.0)
    return rss_kib(pid)


def start_nginx(nginx, work, port, connections):
    """vod_bench's nginx, with room for every connection of the engine."""
    proc = vod_bench.start_nginx(nginx, work, port)
    proc.terminate()
    proc.wait()
    conf = os.path.join(work, "nginx.conf")
    with open(conf) as f:
        text = f.read()
    text = text.replace("worker_connections 256;", "worker_connections %d;" % connections)
    text = text.replace("worker_processes 1;", "worker_processes 1;\nworker_rlimit_nofile %d;"
                        % (connections + 64))
    with open(conf, "w") as f:
        f.write(text)
    return subprocess.Popen([nginx, "-c", conf, "-p", work], stderr=subprocess.DEVNULL)


def engine_pid(pid, name):
    """The engine's own process: pid, or its child when it runs under a wrapper."""
    for _ in range(50):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            kids = []
        for k in kids:
            with open("/proc/%d/comm" % k) as f:
                if f.read().strip() == name[:15]:
                    return k
        with open("/proc/%d/comm" % pid) as f:
            if f.read().strip() == name[:15]:
                return pid
        time.sleep(0.1)
    return pid


def heap_in_use(pid, stderr_path):
    """The engine's heap bytes in use: malloc_stats (through gdb) writes them to
    its stderr, which goes to stderr_path; -1 when they cannot be read."""
    mark = os.path.getsize(stderr_path)
    subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (void)malloc_stats()"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(stderr_path, errors="replace") as f:
        f.seek(mark)
        stats = f.read().splitlines()
    total = [i for i, x in enumerate(stats) if x.startswith("Total (incl. mmap)")]
    in_use = [x.split("=")[1].strip() for x in stats[total[-1]:]
              if x.startswith("in use bytes")] if total else []
    return int(in_use[0]) if in_use else -1


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def stall(host, path, count, tag):
    socks = []
    for i in range(count):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", int(host.rsplit(":", 1)[1])))
        target = "%s%sbench%s%d" % (path, "&xresid=", tag, i)
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % target).encode())
        socks.append(s)
    return socks


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default=os.path.join(vod_bench.ROOT, "build"))
    p.add_argument("--clients", type=int, default=2000)
    p.add_argument("--size", type=int, default=10000000)
    p.add_argument("--trim", action="store_true",
                   help="after each road, have the engine's allocator give its free memory "
                   "back (malloc_trim through gdb) and read VmRSS again")
    p.add_argument("--roads", default="vod,rado", help="the roads to run, in order")
    p.add_argument("--wrap", default="",
                   help="a command the engine runs under, e.g. 'heaptrack -o /tmp/engine'")
    args = p.parse_args()
    raise_fd_limit()

    nginx = vod_bench.ensure_nginx()
    engine = vod_bench.engine_program(args.build)
    work = tempfile.mkdtemp(prefix="stalled_bench.")
    os.chmod(work, 0o755)
    procs = []
    try:
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "song.mp3"), "wb") as f:
            f.write(os.urandom(args.size))
        os.chmod(www, 0o755)
        nport = vod_bench.free_port()
        procs.append(start_nginx(nginx, work, nport, args.clients * 2 + 64))
        vod_bench.wait_listening(nport)

        files = os.path.join(work, "engine")
        os.makedirs(files)
        closed = "127.0.0.1:%d" % vod_bench.free_port()
        # Every other service host on loopback, where nothing listens.
        vod_bench.loopback_hosts.write(files, {"hp_server": closed, "config_server": closed,
                                               "allow_private_xhost": 1})
        errors = open(os.path.join(work, "engine-stderr.txt"), "w+")
        eng = subprocess.Popen(args.wrap.split() + [engine, files], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=errors)
        procs.append(eng)
        line = []
        for _ in range(20):  # a wrapper may print lines of its own first
            line = eng.stdout.readline().decode().split()
            if not line or line[0] == "HOST":
                break
        if len(line) != 2 or line[0] != "HOST":
            sys.exit("the engine did not start")
        host = line[1]
        pid = engine_pid(eng.pid, os.path.basename(engine))
        origin = "127.0.0.1:%d/song.mp3" % nport
        print("file %d bytes, %d stalled clients per road, engine %s" %
              (args.size, args.clients, args.build))
        print("  start                VmRSS %8.1f MB" % (rss_kib(pid) / 1024))
        for road in args.roads.split(","):
            path = "/%s.vhost/%s?xmode=ordered" % (road, origin)
            socks = stall(host, path, args.clients, road)
            under = settled_rss(pid)
            if args.trim:
                print("  %-4s under attack    heap in use %8.1f MB (malloc_stats)" %
                      (road, heap_in_use(pid, errors.name) / 1048576))
            t0 = time.time()
            out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_starttransfer}",
                                  "%s%s&xresid=bench%sgood" % (host, path, road)],
                                 stdout=subprocess.PIPE).stdout.decode().split()
            good = time.time() - t0
            failed = len(out) != 3 or out[0] != "200" or int(out[1]) != args.size
            first = float(out[2]) if len(out) == 3 else -1
            for s in socks:
                s.close()
            time.sleep(10)
            after = rss_kib(pid)
            print("  %-4s under attack    VmRSS %8.1f MB   good request %6.2f s (first byte %.2f s)%s"
                  % (road, under / 1024, good, first,
                     " (FAILED: %s)" % " ".join(out) if failed else ""))
            print("  %-4s 10 s after      VmRSS %8.1f MB" % (road, after / 1024))
            if args.trim:
                print("  %-4s heap in use    %8.1f MB (malloc_stats)" %
                      (road, heap_in_use(pid, errors.name) / 1048576))
                subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (int)malloc_trim(0)"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                print("  %-4s after malloc_trim VmRSS %6.1f MB" % (road, rss_kib(pid) / 1024))
    finally:
        for proc in reversed(procs):
            if proc.stdin:
                proc.stdin.close()
            else:
                proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
        # The engine's cache and the origin's files: gigabytes at 2000 clients.
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

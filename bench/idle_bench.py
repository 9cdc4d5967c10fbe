#!/usr/bin/env python3
"""LirraMusic against Strawberry: resident memory idle and cold start.

    python3 bench/idle_bench.py [--build build] [--runs 5] [--settle 10]
                                [--baseline OTHER_LIRRAMUSIC]

Starts a private X server (Xvfb, its screen also written to a file with
-fbdir) with openbox, the demo catalogue's fakes (testing/demo, once), and
then, alternating, LirraMusic on the demo catalogue and Strawberry (Debian's
strawberry, installed with apt-get when missing; an empty collection), each
in XDG folders of its own that are kept across its runs, so that only the
first run of each starts without a configuration.

--baseline adds a second LirraMusic program (another build of it, for
example the one before a change) to the alternation, started the same way
in XDG folders of its own, so that a change is measured before and after
in one run.

For each run:
  first frame  milliseconds from the program's start to the first time the
               client area of its largest visible top-level window (the one
               with its _NET_WM_PID) holds more than one colour on the
               screen, read from Xvfb's screen file every 5 ms
  rss          VmRSS of /proc/<pid>/status --settle seconds after the first
               frame (the window settled, nothing touched), with the
               thread count and smaps_rollup's anonymous and file-backed
               parts

Prints every run, the medians and the ratios LirraMusic / Strawberry (goals:
both at or below 1.0), the largest resident mappings of each program's last
run (--top), with the load average before and after. Not run by CI.

Measured at load 19-26 on 8 cores (3 runs each), with Qt Quick's software
renderer (the program's choice without a GPU device): LirraMusic 140.9 MB,
first frame 2173 ms; Strawberry 165.2 MB, 4234 ms (memory 0.85x, first
frame 0.51x); with --baseline, the build that drew through software OpenGL:
237.4 MB, 2753 ms. Largest mappings then: heap 15 MB, anonymous 14 MB, Qt's
libraries 4-6 MB each, the CJK fonts 8 MB.

Before, at load 10-16 (5 runs each), under software OpenGL: LirraMusic
232.3 MB, 1983 ms against Strawberry's 164.9 MB, 3025 ms (1.41x, 0.66x).
Where LirraMusic's went (largest mappings and heaptrack): libLLVM 54 MB and
the software OpenGL driver 9 MB (Strawberry loads them too: 43 and 4 MB);
the heap and anonymous mappings 55 MB, of which about 35 MB the driver's
(the GL programs the scene graph links, 16 MB; the rounded frame's
whole-window layer and its depth buffer; two GL contexts), 6 MB the QML
engine's, 4 MB FreeType's and under 1 MB Meshload's; the CJK fonts of the
Chinese texts 5-9 MB; libmpv and FFmpeg's libraries about 27 MB, loaded 3 s
after the first frame (Strawberry 32.9 MB heap).
"""

import argparse
import mmap
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Screen:
    """Xvfb's screen 0 as written to its -fbdir file (XWD format)."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.m = mmap.mmap(self.f.fileno(), 0, access=mmap.ACCESS_READ)
        h = struct.unpack(">25I", self.m[:100])
        self.width, self.height = h[4], h[5]
        self.bpp, self.stride = h[11] // 8, h[12]
        self.data = h[0] + h[19] * 12

    def has_content(self, x, y, w, h):
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + w), min(self.height, y + h)
        if x1 - x0 < 2 or y1 - y0 < 2:
            return False
        first = None
        for row in range(y0, y1, 4):
            off = self.data + row * self.stride
            line = self.m[off + x0 * self.bpp:off + x1 * self.bpp]
            px = line[:self.bpp]
            if first is None:
                first = px
            if line != first * (x1 - x0):
                return True
        return False


def windows_of(pid, env):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    best = None
    for wid in out:
        g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout
        d = dict(line.split("=", 1) for line in g.split() if "=" in line)
        try:
            geo = tuple(int(d[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        except (KeyError, ValueError):
            continue
        if best is None or geo[2] * geo[3] > best[2] * best[3]:
            best = geo
    return best


def memory(pid):
    m = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("VmRSS", "Threads"):
                m[k] = int(v.split()[0])
    # Resident kB by mapping (file name, or [heap], [stack], [anon]).
    by = {}
    try:
        name = None
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                head = line.split()
                if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                    name = head[5] if len(head) > 5 else "[anon]"
                elif head[0] == "Rss:":
                    by[name] = by.get(name, 0) + int(head[1])
    except OSError:
        pass
    m["by_mapping"] = by
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("Anonymous", "Shared_Clean", "Private_Clean", "Private_Dirty"):
                    m[k] = int(v.split()[0])
    except OSError:
        pass
    return m


def run_once(name, cmd, env, screen, settle, log):
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=log, stderr=log, start_new_session=True)
    first = None
    deadline = t0 + 60
    try:
        while time.monotonic() < deadline and p.poll() is None:
            geo = windows_of(p.pid, env)
            if geo and screen.has_content(*geo):
                first = (time.monotonic() - t0) * 1000
                break
            time.sleep(0.005)
        if first is None:
            raise RuntimeError(f"{name}: no frame within 60 s (exit {p.poll()})")
        time.sleep(settle)
        if p.poll() is not None:
            raise RuntimeError(f"{name} ended (exit {p.returncode})")
        return first, memory(p.pid)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
            try:
                p.wait(15)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


def start_x_once(tmp):
    fb = tempfile.mkdtemp(prefix="fb", dir=tmp)
    r, w = os.pipe()
    # -fbdir must come before -screen.
    x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-fbdir", fb, "-screen", "0", "1600x1000x24", "-nolisten",
                          "tcp", "-br"], pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    display = os.read(r, 64).decode().strip()
    os.close(r)
    env = dict(os.environ, DISPLAY=":" + display, QT_QPA_PLATFORM="xcb")
    env.pop("WAYLAND_DISPLAY", None)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL)
    for _ in range(200):
        out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        if "window id" in out:
            break
        time.sleep(0.05)
    path = os.path.join(fb, "Xvfb_screen0")
    for _ in range(200):
        if os.path.exists(path):
            return x, wm, env, Screen(path)
        time.sleep(0.05)
    for p in (wm, x):
        p.terminate()
        p.wait(10)
    return None


def start_x(tmp):
    # On a busy machine an X server now and then writes no screen file (or
    # exits); another one is started.
    for _ in range(3):
        started = start_x_once(tmp)
        if started:
            return started
        print("Xvfb wrote no screen file; starting another one", flush=True)
    raise RuntimeError("Xvfb wrote no screen file three times")


def demo_env(build, work, env):
    env = dict(env, LIRRA_DEMO_AUDIO_OUTPUT="null")
    p = subprocess.Popen([sys.executable, "-B", os.path.join(ROOT, "testing", "demo", "demo_catalogue.py"),
                          "--print-env", "--work", work], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    lines = {}
    for line in p.stdout:
        line = line.strip()
        if line == "READY":
            break
        if "=" in line:
            k, v = line.split("=", 1)
            lines[k] = v
    else:
        raise RuntimeError("the demo catalogue did not start")
    return p, dict(env, **{k: v for k, v in lines.items() if k.startswith("XDG_") or k == "LIRRA_SETTINGS"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=10)
    ap.add_argument("--top", type=int, default=12, help="largest mappings printed per program")
    ap.add_argument("--program", help="LirraMusic program (default <build>/host/LirraMusic)")
    ap.add_argument("--baseline", help="a second LirraMusic program measured in the same run")
    a = ap.parse_args()
    program = a.program or os.path.join(a.build, "host", "LirraMusic")
    if not shutil.which("strawberry"):
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "strawberry"], check=True,
                       env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    tmp = tempfile.mkdtemp(prefix="idle-bench-")
    x = wm = demo = None
    print(f"load average before: {load()} ({os.cpu_count()} cores)", flush=True)
    try:
        x, wm, env, screen = start_x(tmp)
        demo, lirra_env = demo_env(a.build, os.path.join(tmp, "demo"), env)
        sb = os.path.join(tmp, "strawberry")
        sb_env = dict(env, HOME=sb, XDG_CONFIG_HOME=os.path.join(sb, "config"),
                      XDG_CACHE_HOME=os.path.join(sb, "cache"), XDG_DATA_HOME=os.path.join(sb, "data"))
        progs = [("LirraMusic", [program], lirra_env), ("Strawberry", ["strawberry"], sb_env)]
        if a.baseline:
            # The same catalogue, in a copy of the XDG folders the demo
            # prepared (Meshload's hp.conf).
            base = os.path.join(tmp, "baseline")
            base_env = dict(lirra_env)
            for k in ("XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
                base_env[k] = os.path.join(base, k.lower())
                if os.path.isdir(lirra_env[k]):
                    shutil.copytree(lirra_env[k], base_env[k])
            progs.insert(1, ("Baseline", [a.baseline], base_env))
        results = {n: [] for n, _, _ in progs}
        with open(os.path.join(tmp, "programs.log"), "w") as log:
            for i in range(a.runs):
                for n, cmd, e in progs:
                    try:
                        first, m = run_once(n, cmd, e, screen, a.settle, log)
                    except RuntimeError as err:
                        # A program that showed no frame (a busy machine) gets one more start.
                        print(f"run {i + 1} {n}: {err}; started again", flush=True)
                        first, m = run_once(n, cmd, e, screen, a.settle, log)
                    results[n].append((first, m))
                    print(f"run {i + 1} {n:10s} first frame {first:7.1f} ms  rss {m['VmRSS'] / 1024:6.1f} MB  "
                          f"threads {m.get('Threads')}  anon {m.get('Anonymous', 0) / 1024:6.1f} MB  "
                          f"file {(m.get('Shared_Clean', 0) + m.get('Private_Clean', 0)) / 1024:6.1f} MB  "
                          f"load {load()}", flush=True)
        med = {}
        for n, r in results.items():
            med[n] = (statistics.median(f for f, _ in r), statistics.median(m["VmRSS"] for _, m in r) / 1024)
            print(f"median {n:10s} first frame {med[n][0]:7.1f} ms  rss {med[n][1]:6.1f} MB")
        sm = med["Strawberry"]
        for n in [n for n in med if n != "Strawberry"]:
            lm = med[n]
            print(f"ratio {n}/Strawberry: rss {lm[1] / sm[1]:.2f}x, first frame {lm[0] / sm[0]:.2f}x "
                  f"(goals: at or below 1.0)")
        for n, r in results.items():
            by = r[-1][1]["by_mapping"]
            top = sorted(by.items(), key=lambda kv: -kv[1])[:a.top]
            print(f"{n}, last run, largest resident mappings: " +
                  ", ".join(f"{os.path.basename(k)} {v / 1024:.1f}" for k, v in top) + " (MB)")
        print(f"load average after: {load()}")
    finally:
        if demo is not None and demo.poll() is None:
            # Its stdin closing ends the demo catalogue and its fakes.
            demo.stdin.close()
            try:
                demo.wait(20)
            except subprocess.TimeoutExpired:
                pass
        for p in (demo, wm, x):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if os.environ.get("IDLE_BENCH_KEEP"):
            print(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

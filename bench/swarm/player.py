#!/usr/bin/env python3
"""One listener of the swarm rig (swarm.py starts it inside the listener's
network namespace): runs one engine (the rig's engine program) and plays a
queue of songs as LirraMusic does, then writes what it measured.

    player.py CONFIG.json

CONFIG holds: "engine" (the program), "ca", "folder" (the cache folder; the
engine's hp.conf goes to its zo2d folder, as under LirraMusic), "hp_conf"
(the engine's configuration), "cdn" (host:port of the origin), "catalogue"
([{"resid", "path", "size", "sha256"}], most popular first), "zipf", "seed",
"seconds" (how long new songs start), "speed" (how many times faster than
real time a song plays), "rate" (bytes per second of a song at real time),
"readahead" (seconds of audio the player reads ahead of its position: mpv's
"cache-secs", 1000 by default, which with its default "demuxer-max-bytes" of
150 MiB is a whole song), "delay" (seconds between the engine's start and
the first play), "result", and optionally "debug" (the engine logs at debug
level too).

The queue: songs drawn by a Zipf law, one after another. A play is what the
App and its player do: the download bridge's play task for the song (the
engine's "TASK 0", the bridge's parameters for a song of the rate x speed as
its bit rate and its length at that speed), then mpv opening the task's
loopback URL (one GET from byte 0, as libmpv's HTTP reader asks) and reading
as far ahead as its cache lets it; once the song plays (its first byte) the
App pre-plays the next song of the queue (the bridge's pre-play task, "TASK
1"), and when the song ends the next one starts 50 ms later. LirraMusic
sends the engine no play reports (the bridge makes none of those calls), so
neither does the player. The play position moves at rate x speed from the
first byte on while there are bytes to play (it waits at the last byte
received, and the time it waits is the play's "stalled_s"); the song ends
when the position reaches its end. The time to the first byte counts from
the play task's start. The bytes are hashed and compared with the origin's.
After each play the engine's /getinfo for the resource gives where its bytes
came from (the engine's counters since the previous /getinfo of the
resource). Every task's id and song go to the result (the engine's progress
lines name tasks). Every loop is bounded in time; SIGTERM ends the play at
hand, and the engine is stopped in every case.
"""

import hashlib
import http.client
import json
import os
import random
import select
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

# mpv's cache bound in bytes (its default "demuxer-max-bytes", 150 MiB).
MPV_MAX_BYTES = 150 * 1024 * 1024
# The App's pause between the end of a song and the next (kNextDelayMs).
NEXT_DELAY_S = 0.05


class PlayClock:
    """A player's position (bytes of the song): it moves with the clock at
    rate while there are bytes to play and waits at the last byte
    received; stalled is the time it waited."""

    def __init__(self, rate, size, got, start):
        self.rate, self.size, self.got = rate, size, got
        self.position, self.last, self.stalled = 0.0, start, 0.0
        self.lock = threading.Lock()

    def received(self, got):
        with self.lock:
            self._advance()
            self.got = got

    def now(self):
        """The position and the bytes received, as of now."""
        with self.lock:
            self._advance()
            return self.position, self.got

    def _advance(self):
        t = time.monotonic()
        ahead = self.position + (t - self.last) * self.rate
        if ahead > self.got and self.got < self.size:
            self.stalled += (ahead - max(self.position, self.got)) / self.rate
        self.position = min(ahead, self.got)
        self.last = t


def zipf_weights(n, s):
    return [1.0 / (k ** s) for k in range(1, n + 1)]


class Queue:
    """The play queue: songs drawn by the Zipf law, never the same song
    twice in a row (a list lists a song once), or with "queue" "rotate" the
    catalogue in order from song "first" on; next() answers None when the
    catalogue has one song (a list of one song has no next song, and the App
    pre-plays nothing)."""

    def __init__(self, cfg, rng, weights):
        self.songs, self.rng, self.weights = cfg["catalogue"], rng, weights
        self.rotate = cfg.get("queue") == "rotate"
        self.at = cfg.get("first", 0) - 1
        self.last = None

    def next(self):
        if len(self.songs) == 1:
            if self.last is not None:
                return None
            self.last = self.songs[0]
            return self.last
        if self.rotate:
            self.at = (self.at + 1) % len(self.songs)
            self.last = self.songs[self.at]
            return self.last
        while True:
            song = self.rng.choices(self.songs, self.weights)[0]
            if song is not self.last:
                self.last = song
                return song


class Engine:
    def __init__(self, cfg):
        own = os.path.join(cfg["folder"], "zo2d")  # the engine's folder under the cache folder
        os.makedirs(own, exist_ok=True)
        with open(os.path.join(own, "hp.conf"), "w") as f:
            json.dump(cfg["hp_conf"], f)
        self.log = open(os.path.join(cfg["folder"], "engine-stderr.log"), "wb")
        self.proc = subprocess.Popen([cfg["engine"], cfg["folder"], cfg["ca"]] +
                                     (["debug"] if cfg.get("debug") else []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log)
        self.pending = b""
        words = self.answer(30).split()
        if len(words) != 2 or words[0] != "HOST":
            raise RuntimeError("the engine did not start (exit %s)" % self.proc.poll())
        self.lock = threading.Lock()
        url = urllib.parse.urlsplit(words[1])
        self.host, self.port = url.hostname, url.port

    def answer(self, seconds):
        """The engine program's next line on stdout ("" when none came in
        time)."""
        deadline = time.monotonic() + seconds
        while b"\n" not in self.pending and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.pending += chunk
        if b"\n" not in self.pending:
            return ""
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode(errors="replace")

    def command(self, text, seconds=30):
        with self.lock:
            self.proc.stdin.write(text.encode() + b"\n")
            self.proc.stdin.flush()
            return self.answer(seconds)

    def task(self, kind, br, duration_ms, resid, url):
        """The bridge's dlTask: (task id, loopback URL), or (-1, None)."""
        words = self.command("TASK %d %d %d %s %s" % (kind, br, duration_ms, resid, url)).split()
        if len(words) != 3 or words[0] != "TASK" or int(words[1]) < 1:
            return -1, None
        return int(words[1]), words[2]

    def get(self, target, timeout=10):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        try:
            conn.request("GET", target)
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def getinfo(self, resid):
        status, body = self.get("/rado.vhost/getinfo?xresid=" + urllib.parse.quote(resid))
        if status != 200:
            raise RuntimeError("/getinfo answered %d" % status)
        return json.loads(body)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.command("STOP", 20)
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.log.close()
        return self.proc.returncode


def task_args(cfg, song):
    """A song as the bridge's task sees it: its bit rate (kbit/s) and length
    (ms) at the rig's speed, and its CDN URL."""
    rate = cfg["rate"] * cfg["speed"]  # bytes of the song per second of wall time
    return (int(round(rate * 8 / 1000)), int(song["size"] * 1000 / rate),
            "http://%s%s" % (cfg["cdn"], song["path"]))


def play(engine, cfg, song, next_song, tasks):
    # A song played faster than real time is, to the engine, a song of a
    # higher bit rate: its length and bit rate are told at that speed, so
    # that its time margins hold on the network.
    rate = cfg["rate"] * cfg["speed"]
    br, duration_ms, origin = task_args(cfg, song)
    bound = song["size"] / rate + 60  # the whole play, however slow the engine is
    ahead = min(cfg.get("readahead", 1000) * rate, MPV_MAX_BYTES)
    digest = hashlib.sha256()
    got = 0
    out = {"resid": song["resid"], "size": song["size"]}
    t0 = time.monotonic()
    task, local = engine.task(0, br, duration_ms, song["resid"], origin)
    if task < 1:
        out["error"] = "no play task"
        out["bytes"], out["same"] = 0, False
        return out
    tasks[str(task)] = song["resid"]
    out["task"] = task
    url = urllib.parse.urlsplit(local)
    target = url.path + ("?" + url.query if url.query else "")
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=15)
    preplay = None
    try:
        # libmpv's HTTP reader (FFmpeg's) asks from byte 0 with a range.
        conn.request("GET", target, headers={"Range": "bytes=0-", "Icy-MetaData": "1",
                                             "User-Agent": "libmpv"})
        resp = conn.getresponse()
        out["status"] = resp.status
        if resp.status not in (200, 206):
            out["error"] = "status %d" % resp.status
            return out
        first = resp.read(1)
        t_first = time.monotonic()
        out["first_byte_ms"] = (t_first - t0) * 1000
        digest.update(first)
        got = len(first)
        clock = PlayClock(rate, song["size"], got, t_first)
        if next_song is not None:
            # The song plays: the App pre-plays the next one of the queue.
            def preplay_next():
                nbr, ndur, norigin = task_args(cfg, next_song)
                nid, _ = engine.task(1, nbr, ndur, next_song["resid"], norigin)
                if nid >= 1:
                    tasks[str(nid)] = next_song["resid"]
                    out["preplay_task"] = nid
                else:
                    out["preplay_error"] = "no pre-play task"

            preplay = threading.Thread(target=preplay_next, daemon=True)
            preplay.start()
        while True:
            now = time.monotonic()
            if now - t0 > bound:
                out["error"] = "the play took longer than %.0f s" % bound
                break
            position, _ = clock.now()
            if got >= song["size"]:
                if position >= song["size"]:
                    break
                time.sleep(min(0.2, (song["size"] - position) / rate))
                continue
            if got > position + ahead:
                time.sleep(0.05)
                continue
            chunk = resp.read1(min(65536, song["size"] - got))
            if not chunk:
                out["error"] = "the body ended after %d of %d bytes" % (got, song["size"])
                break
            digest.update(chunk)
            got += len(chunk)
            clock.received(got)
        out["stalled_s"] = clock.stalled
    except (OSError, http.client.HTTPException) as e:
        out["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        conn.close()
        if preplay is not None:
            preplay.join(timeout=30)
        out["bytes"] = got
        out["same"] = got == song["size"] and digest.hexdigest() == song["sha256"]
        out["wall_s"] = time.monotonic() - t0
    return out


def main():
    with open(sys.argv[1]) as f:
        cfg = json.load(f)

    def stop(*_):
        raise SystemExit(1)

    signal.signal(signal.SIGTERM, stop)
    rng = random.Random(cfg["seed"])
    weights = zipf_weights(len(cfg["catalogue"]), cfg["zipf"])
    result = {"plays": [], "errors": [], "residue": {}, "tasks": {}}
    engine = None
    try:
        engine = Engine(cfg)
        # A later listener (the rig's --stagger) joins a swarm that already
        # holds songs; its engine is in the swarm from the start.
        time.sleep(cfg.get("delay", 0))
        began = time.monotonic()
        result["began_unix"] = time.time()
        deadline = began + cfg["seconds"]
        played = set()
        queue = Queue(cfg, rng, weights)
        song = queue.next()
        while time.monotonic() < deadline:
            next_song = queue.next()
            started = time.monotonic() - began
            p = play(engine, cfg, song, next_song, result["tasks"])
            p["started_s"] = started
            p["started_unix"] = result["began_unix"] + started
            played.add(song["resid"])
            try:
                p["info"] = engine.getinfo(song["resid"])
            except (OSError, RuntimeError, ValueError, http.client.HTTPException) as e:
                result["errors"].append("getinfo: %s" % e)
            result["plays"].append(p)
            if "error" in p and p.get("status") is None:
                break  # the engine no longer answers
            song = next_song if next_song is not None else song
            time.sleep(NEXT_DELAY_S)
        # What the engines counted after a play's /getinfo (bytes still on
        # the way when the play ended, a pre-play never played) goes to the
        # totals.
        for resid in sorted(played):
            try:
                result["residue"][resid] = engine.getinfo(resid)
            except (OSError, RuntimeError, ValueError, http.client.HTTPException) as e:
                result["errors"].append("getinfo: %s" % e)
        if song["resid"] not in played and result["plays"] and \
                result["plays"][-1].get("preplay_task"):
            # The song pre-played last and never played.
            try:
                result["residue"][song["resid"]] = engine.getinfo(song["resid"])
            except (OSError, RuntimeError, ValueError, http.client.HTTPException) as e:
                result["errors"].append("getinfo of the last pre-played song: %s" % e)
        # One more flow report after the last counts.
        time.sleep(cfg.get("report_wait", 0))
    except Exception as e:  # noqa: BLE001 - written down for the rig, which fails the run
        result["errors"].append("%s: %s" % (type(e).__name__, e))
    finally:
        if engine:
            code = engine.stop()
            result["engine_exit"] = code
        with open(cfg["result"] + ".tmp", "w") as f:
            json.dump(result, f)
        os.replace(cfg["result"] + ".tmp", cfg["result"])


if __name__ == "__main__":
    main()

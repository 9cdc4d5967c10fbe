#!/usr/bin/env python3
"""The demo catalogue: runs LirraMusic against local fakes of its services.

    demo_catalogue.py --program PATH [--work DIR] [--print-env] [-- ARGS...]

Starts on loopback, in a work folder of its own (default: a temporary one):
  - the music service fake over HTTPS (test CA made with openssl), with the
    catalogue of fixtures/catalogue.json whose pictures point at the CDN fake,
    word-timed lyrics for every song, and audio addresses on the CDN fake;
  - a second music service fake over plain HTTP as the operation-log host;
  - the CDN fake serving the generated covers (PNG) and songs (MP3, sox).
Then it writes a settings file that points LirraMusic at them and runs the
program with LIRRA_SETTINGS set and XDG folders inside the work folder (the
user's own preferences and caches are never touched). When LirraMusic ends,
for any reason, the fakes are stopped and the exit status is LirraMusic's.

LIRRA_DEMO_INFO names a file that gets the fakes' ports as JSON
(api_port, api_control, log_control, cdn_port, cdn_control, work) once they
run.

--print-env does not run the program: it prints the environment lines
(KEY=VALUE) and waits until stdin closes or SIGTERM comes, then stops the
fakes (for scripts that run the program themselves).

Only the Python standard library, openssl and sox are used.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import urllib.request
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
FAKES = os.path.join(TESTING, "fakes")
IMG_HOST = "https://img.lirra.test/"
# Bit rates the App may ask the audio address for; every one is served.
BITRATES = ["128kmp3", "192kmp3", "320kmp3", "100kogg", "192kogg", "320kogg", "2000kflac", "48kaac"]
TONES = [262, 294, 330, 349, 392, 440, 494, 523]
SONG_SECONDS = 40


# ------------------------------------------------------------------ pictures


def _png(path, w, h, pixel_row):
    rows = b"".join(b"\x00" + pixel_row(y) for y in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def _hsv(h, s, v):
    i = int(h * 6) % 6
    f = h * 6 - int(h * 6)
    p, q, t = v * (1 - s), v * (1 - f * s), v * (1 - (1 - f) * s)
    r, g, b = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][i]
    return int(r * 255), int(g * 255), int(b * 255)


def cover(path, key, size=160):
    """A cover: a diagonal two-colour gradient with a disc, coloured by key."""
    d = hashlib.sha1(key.encode()).digest()
    c1 = _hsv(d[0] / 255, 0.55, 0.85)
    c2 = _hsv(d[1] / 255, 0.65, 0.45)
    cx, cy, r = size * (0.3 + d[2] / 640), size * (0.3 + d[3] / 640), size * (0.18 + d[4] / 1600)

    def row(y):
        out = bytearray()
        for x in range(size):
            t = (x + y) / (2 * size)
            px = [int(c1[i] * (1 - t) + c2[i] * t) for i in range(3)]
            if (x - cx) ** 2 + (y - cy) ** 2 < r * r:
                px = [min(255, v + 60) for v in px]
            out += bytes(px)
        return bytes(out)

    _png(path, size, size, row)


# -------------------------------------------------------------------- lyrics


def lyric(song):
    """A word-timed lyric (lrcx) for the song: the key tag 107 (octal 71)
    gives start factor 7 and length factor 1, so a word at offset o ms of
    its line that lasts d ms is written <7*o + d, 7*o - d>."""
    words_zh = list(song["name"]) + list("我们走过的路在风里慢慢发光")
    words_en = ["we", "walk", "along", "the", "river", "under", "quiet", "lights"]
    lines = [f"[ti:{song['name']}][ar:{song['artist']}]", "[morvu:107]"]
    t = 1000
    for n in range(12):
        latin = n % 3 == 2 or all(ord(c) < 128 for c in song["name"])
        pool = words_en if latin else words_zh
        words = [pool[(n * 3 + k) % len(pool)] + (" " if latin else "") for k in range(5 if latin else 7)]
        step = 420
        parts = []
        for k, w in enumerate(words):
            o, dur = 100 + k * step, step - 20
            parts.append(f"<{7 * o + dur},{7 * o - dur}>{w}")
        mm, ss = divmod(t / 1000, 60)
        lines.append(f"[{int(mm):02d}:{ss:06.3f}]" + "".join(parts).rstrip())
        t += 3200
    return "\n".join(lines) + "\n"


# ------------------------------------------------------------------- account

# The demo's listener: log in with the phone tab of the login dialog (phone
# DEMO_PHONE, code DEMO_CODE); the QR tab keeps waiting for a scan.
DEMO_UID = 1001
DEMO_PHONE = "13800000000"
DEMO_CODE = "123456"


def demo_account(demo):
    """The demo listener with liked songs, two own lists, collected lists and
    albums, and purchases, as the music service fake keeps them."""
    songs = [s["id"] for s in demo["songs"]]
    albums = demo["albums"]
    playlists = demo["playlists"]
    user = {"id": DEMO_UID, "token": "demo-token-1001",
            "userInfo": {"id": DEMO_UID, "nickname": "莉拉听众", "headImg": albums[0]["pic"]},
            "payInfo": {"isVip": 0, "vipType": 0}}
    collect = [dict({k: v for k, v in p.items() if k != "songs"}, musicCount=len(p["songs"]))
               for p in playlists[:2]]
    collect += [{"sourceType": 6, "albumId": a["albumId"], "name": a["name"], "pic": a["pic"],
                 "artist": a["artist"], "artistId": a["artistId"], "artists": a["artists"],
                 "musicCount": len(a.get("songs", []))} for a in albums[:4]]
    return {
        "users": [user],
        "sms_codes": {DEMO_PHONE: {"code": DEMO_CODE, "uid": DEMO_UID}},
        "userlists": {str(DEMO_UID): {
            "fav": {"id": 9001, "songs": songs[:6]},
            "created": [
                {"id": 8001, "name": "跑步时听", "isPrivate": 0, "pic": albums[1]["pic"], "songs": songs[6:14]},
                {"id": 8002, "name": "夜读", "isPrivate": 0, "pic": albums[2]["pic"], "songs": songs[14:18]},
            ],
            "collect": collect,
        }},
        "purchases": {str(DEMO_UID): {"albums": [a["albumId"] for a in albums[:3]], "songs": songs[20:32]}},
    }


# --------------------------------------------------------------------- fakes


class Fake:
    def __init__(self, name, args, env):
        cmd = [sys.executable, "-B", "-S", os.path.join(FAKES, name + ".py"), "--host", "127.0.0.1"] + args
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 4 or line[0] != "LISTENING":
            raise RuntimeError(f"{name} did not start: {line}")
        self.port, self.control = int(line[1]), int(line[3])

    def post(self, path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}{path}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            r.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()


def make_ca(work):
    ca = os.path.join(work, "ca")
    subprocess.run(["bash", os.path.join(TESTING, "make-test-ca.sh"), ca, "localhost", "127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL)
    return {k: os.path.join(ca, f) for k, f in
            (("ca", "ca.pem"), ("cert", "server.pem"), ("key", "server.key"))}


def rewrite_pictures(obj, base):
    if isinstance(obj, dict):
        return {k: rewrite_pictures(v, base) for k, v in obj.items()}
    if isinstance(obj, list):
        return [rewrite_pictures(v, base) for v in obj]
    if isinstance(obj, str) and obj.startswith(IMG_HOST):
        return base + "img/" + obj[len(IMG_HOST):].rsplit(".", 1)[0] + ".png"
    return obj


def collect_pictures(obj, out):
    if isinstance(obj, dict):
        for v in obj.values():
            collect_pictures(v, out)
    elif isinstance(obj, list):
        for v in obj:
            collect_pictures(v, out)
    elif isinstance(obj, str) and obj.startswith(IMG_HOST):
        out.add(obj[len(IMG_HOST):].rsplit(".", 1)[0])


def build_files(root, catalogue, tones_dir):
    pictures = set()
    collect_pictures(catalogue, pictures)
    for p in sorted(pictures):
        path = os.path.join(root, "img", p + ".png")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        cover(path, p.replace("_120", ""))
    tones = tones_dir
    os.makedirs(tones, exist_ok=True)
    audio = os.path.join(root, "audio")
    os.makedirs(audio, exist_ok=True)
    for i, f in enumerate(TONES):
        out = os.path.join(tones, f"tone{i}.mp3")
        if os.path.exists(out):
            continue
        part = os.path.join(tones, f"tone{i}.part.mp3")
        subprocess.run(["bash", os.path.join(TESTING, "make-audio.sh"), part, str(SONG_SECONDS), str(f)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(part, out)
    for n, s in enumerate(catalogue["songs"]):
        src = os.path.join(tones, f"tone{n % len(TONES)}.mp3")
        for br in BITRATES:
            os.link(src, os.path.join(audio, f"{s['id']}-{br}.mp3"))


def allow_loopback_origins(engine_dir):
    """The CDN fake listens on loopback: Meshload asks an origin on a local
    address only with "fs/allow_private_xhost" 1 in its own hp.conf."""
    os.makedirs(engine_dir, exist_ok=True)
    path = os.path.join(engine_dir, "hp.conf")
    conf = {}
    if os.path.exists(path):
        try:
            with open(path, encoding="utf-8") as f:
                conf = json.load(f)
        except ValueError:
            conf = {}
    if not isinstance(conf, dict):
        conf = {}
    fs = conf.setdefault("fs", {})
    if not isinstance(fs, dict):
        fs = conf["fs"] = {}
    fs["allow_private_xhost"] = 1
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(conf, f)
    os.replace(path + ".tmp", path)


def settings_text(api_port, log_port, ca_file):
    api = f"127.0.0.1:{api_port}"
    return "\n".join([
        "; LirraMusic on the demo catalogue (made by testing/demo/demo_catalogue.py)",
        "[package]", "name=LirraMusic", "identifier=com.lirra.music.demo", "buildNumber=54",
        "[api]", f"releaseHost={api}", f"stagingHost={api}", f"testHost={api}", "signKey=demokeys",
        "[httpdns]", f"host={api}", "key=0d3c9b7a5e1f4a2c8b6d0e9f7a5c3b1d", "appid=271828", "nc=1718000000123",
        "[log]", f"baseUrl=http://127.0.0.1:{log_port}/", f"testBaseUrl=http://127.0.0.1:{log_port}/",
        "[pay]", f"host={api}",
        "[feedback]", f"baseUrl=https://{api}/", f"testBaseUrl=https://{api}/", "appId=demofb01",
        "rsaPublicKeyAsset=feedback_public_key.pem",
        "[download]", "pageHost=www.lirra.test",
        "[crypto]", "aesKey=6a1f3c5e7b9d2f4a6c8e0b2d4f6a8c0e", "aesIv=1b3d5f7a9c2e4a6c8e0f2b4d6a8c0e2f",
        "[tls]", f"extraCaFile={ca_file}",
        "[lyric]", f"baseUrl=https://{api}/api/",
        "[crash]", "appId=lirrademo1",
        "[search]", "debugAccessText=\"*#*#test#*#*\"", "debugAccessTextFullWidth=\"＊＃＊＃test＃＊＃＊\"",
        "",
    ])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program")
    ap.add_argument("--work")
    ap.add_argument("--print-env", action="store_true")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()
    if not a.program and not a.print_env:
        ap.error("--program or --print-env")

    work = a.work or tempfile.mkdtemp(prefix="lirra-demo-")
    if os.path.exists(os.path.join(work, "files")):
        shutil.rmtree(os.path.join(work, "files"))
    tones_cache = os.path.join(work, "tones")
    os.makedirs(work, exist_ok=True)
    files = os.path.join(work, "files")
    os.makedirs(files)
    with open(os.path.join(FAKES, "fixtures", "catalogue.json"), encoding="utf-8") as f:
        catalogue = json.load(f)
    build_files(files, catalogue, tones_cache)
    ca = make_ca(work)

    settings = os.path.join(work, "lirra-settings.ini")
    fakes = []

    def stop_all(*_):
        for fk in fakes:
            fk.stop()

    signal.signal(signal.SIGTERM, lambda *_: (stop_all(), sys.exit(143)))
    signal.signal(signal.SIGINT, lambda *_: (stop_all(), sys.exit(130)))
    status = 1
    try:
        env = dict(os.environ)
        cdn = Fake("cdn_fake", ["--root", files], env)
        fakes.append(cdn)
        log = Fake("music_service", [], env)
        fakes.append(log)
        # The API fake checks signatures with the keys of the same file: write
        # it once with the log port, then the API port is known.
        with open(settings, "w", encoding="utf-8") as f:
            f.write(settings_text(0, log.port, ca["ca"]))
        env["LIRRA_SETTINGS"] = settings
        api = Fake("music_service", ["--tls-cert", ca["cert"], "--tls-key", ca["key"], "--settings", settings], env)
        fakes.append(api)
        with open(settings, "w", encoding="utf-8") as f:
            f.write(settings_text(api.port, log.port, ca["ca"]))

        base = f"http://127.0.0.1:{cdn.port}/"
        demo = rewrite_pictures(catalogue, base)
        state = {
            "catalogue": demo,
            "songs": {str(s["id"]): s for s in demo["songs"]},
            "file_base": base,
            "lyrics": {str(s["id"]): {"text": lyric(s), "lrcx": 1} for s in demo["songs"]},
        }
        state.update(demo_account(demo))
        api.post("/__control/state", state)

        xdg = os.path.join(work, "xdg")
        allow_loopback_origins(os.path.join(xdg, "cache", "LirraMusic", "cache", "data.cache", "zo2d"))
        run_env = dict(os.environ)
        run_env.update({
            "LIRRA_SETTINGS": settings,
            "XDG_CONFIG_HOME": os.path.join(xdg, "config"),
            "XDG_CACHE_HOME": os.path.join(xdg, "cache"),
            "XDG_DATA_HOME": os.path.join(xdg, "data"),
        })
        info = os.environ.get("LIRRA_DEMO_INFO")
        if info:
            with open(info + ".tmp", "w", encoding="utf-8") as f:
                json.dump({"api_port": api.port, "api_control": api.control, "log_control": log.control,
                           "cdn_port": cdn.port, "cdn_control": cdn.control, "work": work}, f)
            os.replace(info + ".tmp", info)
        if a.print_env:
            for k in ("LIRRA_SETTINGS", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
                print(f"{k}={run_env[k]}")
            print(f"LIRRA_DEMO_API_CONTROL={api.control}")
            print(f"LIRRA_DEMO_LOG_CONTROL={log.control}")
            print(f"LIRRA_DEMO_CDN_CONTROL={cdn.control}")
            print("READY", flush=True)
            sys.stdin.read()
            status = 0
        else:
            print(f"demo catalogue: music service https://127.0.0.1:{api.port}, CDN {base}, folder {work}",
                  flush=True)
            print(f"demo login: the login dialog's phone tab, phone {DEMO_PHONE}, code {DEMO_CODE}", flush=True)
            status = subprocess.call([a.program] + a.args, env=run_env)
    finally:
        stop_all()
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The demo catalogue: runs LirraMusic against local fakes of its services.

    demo_catalogue.py --program PATH [--work DIR] [--print-env]
        [--neighbour-program PATH] [-- ARGS...]

Starts on loopback, in a work folder of its own (default: a temporary one):
  - the music service fake over HTTPS (test CA made with openssl), with the
    catalogue of fixtures/catalogue.json whose pictures point at the CDN fake,
    word-timed lyrics for every song, and audio addresses on the CDN fake;
  - a second music service fake over plain HTTP as the operation-log host;
  - the CDN fake serving the generated covers (PNG) and songs (MP3, sox);
  - the maker's services fake over HTTPS (metadata with the block digests of
    every song, configuration, node id, judge, flow and job reports, pre-push
    task details), and a second one on [::1] as the IPv6 echo;
  - the binding server fake (UDP on 127.0.0.1 and 127.0.0.2, two ports
    each) for Meshload's NAT detection;
  - the tracker fake, which names for each song the neighbours that hold it;
  - with --neighbour-program (the swarm rig's engine program, swarm_engine),
    two neighbour engines, each in <work>/neighbours/nK with the demo's
    hp.conf, uploading, holding half of the catalogue's songs (fetched from
    the CDN fake before the program starts, or found there from an earlier
    run), so that the demo's songs come partly from peers; once they hold
    them, the CDN fake sends at CDN_RATE, as an origin beyond loopback does.
Then it writes a settings file that points LirraMusic at them (the settings
of the build, host/lirra-settings.ini, with the demo's hosts, keys and test
CA in place of its own) and Meshload's hp.conf in the demo's cache folder,
which points every service host of the engine at the maker fake and its
NAT detection at the binding fake, and runs
the program with LIRRA_SETTINGS set and XDG folders inside the work folder
(the user's own preferences and caches are never touched). Every host that
the demo names is a loopback address. When LirraMusic ends, for any reason,
the neighbours and the fakes are stopped and the exit status is LirraMusic's.

When the program has ended, <work>/maker-received.json holds what the
maker fake received: the flow reports (decoded, fields by tag) and the
paths of every request.

LIRRA_DEMO_INFO names a file that gets the fakes' ports as JSON
(api_port, api_control, log_control, cdn_port, cdn_control, cdn_pid,
maker_port, maker_control, binding_control, tracker_control, neighbours:
[{port, pid, folder}], hp_conf, work) once they run.
LIRRA_DEMO_AUDIO_OUTPUT sets mpv's audio output list ("player/audioOutput",
for example "null" on a machine without a sound device).

--print-env does not run the program: it prints the environment lines
(KEY=VALUE) and waits until stdin closes or SIGTERM comes, then stops the
fakes (for scripts that run the program themselves).

Only the Python standard library, openssl, sox and b3sum are used.
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import zlib

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import loopback_hosts  # noqa: E402  (testing/)

HERE = os.path.dirname(os.path.abspath(__file__))
TESTING = os.path.dirname(HERE)
FAKES = os.path.join(TESTING, "fakes")
HOST_SETTINGS = os.path.join(os.path.dirname(TESTING), "host", "lirra-settings.ini")
IMG_HOST = "https://img.lirra.test/"
# Bit rates the App may ask the audio address for; every one is served.
BITRATES = ["128kmp3", "192kmp3", "320kmp3", "100kogg", "192kogg", "320kogg", "2000kflac", "48kaac"]
TONES = [262, 294, 330, 349, 392, 440, 494, 523]
# Long enough (2.4 MB) that a song does not fit in what the engine sends the
# player ahead (the host's buffer size, 20 s at the bit rate asked for: 800 KB
# at 320 kbit/s): its later blocks are fetched while it plays, from the
# neighbours when they hold it.
SONG_SECONDS = 150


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


# ------------------------------------------------------------------ metadata

# The maker's metadata of a song: blocks of META_BLOCK bytes (the last one
# shorter), each with the digest of its META_PIECE-byte pieces' digests; a
# digest is the Base64 text of the piece's BLAKE3 hash (b3sum).
META_BLOCK = 262144
META_PIECE = 131072


def _blake3_b64(data):
    out = subprocess.run(["b3sum", "--no-names", "-"], input=data, check=True,
                         stdout=subprocess.PIPE).stdout.split()[0]
    return base64.b64encode(bytes.fromhex(out.decode())).decode()


def _blake3_b64_many(chunks):
    """The digests of many byte strings, with one b3sum run."""
    with tempfile.TemporaryDirectory(prefix="lirra-b3-") as tmp:
        names = []
        for i, chunk in enumerate(chunks):
            names.append(os.path.join(tmp, "%06d" % i))
            with open(names[-1], "wb") as f:
                f.write(chunk)
        out = subprocess.run(["b3sum", "--no-names"] + names, check=True,
                             stdout=subprocess.PIPE).stdout.split()
    if len(out) != len(names):
        raise RuntimeError("b3sum gave %d digests for %d pieces" % (len(out), len(names)))
    return [base64.b64encode(bytes.fromhex(o.decode())).decode() for o in out]


def song_metadata(path):
    """The metadata answer of the file at path (cached beside it)."""
    st = os.stat(path)
    cache = path + ".meta.json"
    key = [st.st_size, st.st_mtime_ns, META_BLOCK, META_PIECE]
    try:
        with open(cache, encoding="utf-8") as f:
            kept = json.load(f)
        if kept.get("key") == key:
            return kept["answer"]
    except (OSError, ValueError):
        pass
    with open(path, "rb") as f:
        data = f.read()
    starts = list(range(0, len(data), META_BLOCK))
    spans = [[(start + at, min(start + at + META_PIECE, start + META_BLOCK, len(data)))
              for at in range(0, min(META_BLOCK, len(data) - start), META_PIECE)] for start in starts]
    flat = _blake3_b64_many([data[a:b] for span in spans for a, b in span])
    texts, at = [], 0
    for span in spans:
        texts.append("".join(flat[at:at + len(span)]).encode())
        at += len(span)
    blocks = [{"digest": d, "range": [start, min(start + META_BLOCK, len(data)) - 1]}
              for start, d in zip(starts, _blake3_b64_many(texts))]
    answer = {"mime": "audio/mpeg", "file_size": len(data), "blocks": blocks}
    with open(cache + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"key": key, "answer": answer}, f)
    os.replace(cache + ".tmp", cache)
    return answer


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
        "products": demo_products(),
    }


def demo_products():
    """The membership products of the purchase dialog ("会员中心")."""
    def product(pid, name, advert, price, original, auto_pay, sign):
        return {"id": pid, "name": name, "advert": advert, "price": price, "originalPrice": original,
                "autoPay": auto_pay, "describe": name + "，畅听会员曲库", "sign": sign, "src": "pc",
                "ymTflag": "demo"}
    return [product(1, "连续包月", "首月特惠", 15, 25, 1, "demo-sign-1"),
            product(2, "月卡", "", 25, 25, 0, "demo-sign-2"),
            product(3, "季卡", "立省15元", 60, 75, 0, "demo-sign-3"),
            product(4, "年卡", "超值", 198, 300, 0, "demo-sign-4")]


# --------------------------------------------------------------------- fakes


class Fake:
    def __init__(self, name, args, env, host="127.0.0.1"):
        cmd = [sys.executable, "-B", "-S", os.path.join(FAKES, name + ".py"), "--host", host] + args
        # A group of its own: a Ctrl-C in the terminal reaches the demo and
        # LirraMusic, and the demo stops the fakes after it has read what they
        # recorded (a fake also ends when the demo's end closes its stdin).
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
                                     start_new_session=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 4 or line[0] != "LISTENING":
            raise RuntimeError(f"{name} did not start: {line}")
        self.port, self.control = int(line[1]), int(line[3])
        self.pid = self.proc.pid

    def post(self, path, body):
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}{path}", data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            r.read()

    def get(self, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.control}{path}", timeout=10) as r:
            return json.load(r)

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
    # Meshload's TLS (mbedtls) matches a host only against DNS names: the
    # maker fake's certificate lists its addresses as names too.
    subprocess.run(["bash", os.path.join(TESTING, "make-test-ca.sh"), "--prefix", "maker", "--ip-as-dns", ca,
                    "localhost", "127.0.0.1", "::1"], check=True, stdout=subprocess.DEVNULL)
    return {k: os.path.join(ca, f) for k, f in
            (("ca", "ca.pem"), ("cert", "server.pem"), ("key", "server.key"),
             ("maker_cert", "maker.pem"), ("maker_key", "maker.key"))}


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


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
    # A tone of another length (an older demo's) is made again.
    stamp = os.path.join(tones, "seconds")
    try:
        with open(stamp, encoding="utf-8") as f:
            made = f.read().strip()
    except OSError:
        made = ""
    if made != str(SONG_SECONDS):
        for i in range(len(TONES)):
            try:
                os.remove(os.path.join(tones, f"tone{i}.mp3"))
            except FileNotFoundError:
                pass
    making = []
    for i, f in enumerate(TONES):
        out = os.path.join(tones, f"tone{i}.mp3")
        if os.path.exists(out):
            continue
        part = os.path.join(tones, f"tone{i}.part.mp3")
        making.append((subprocess.Popen(["bash", os.path.join(TESTING, "make-audio.sh"), part, str(SONG_SECONDS),
                                         str(f)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), part, out))
    for proc, part, out in making:
        if proc.wait() != 0:
            raise RuntimeError(f"make-audio.sh could not make {part}")
        os.replace(part, out)
    with open(stamp, "w", encoding="utf-8") as f:
        f.write(str(SONG_SECONDS))
    for n, s in enumerate(catalogue["songs"]):
        src = os.path.join(tones, f"tone{n % len(TONES)}.mp3")
        for br in BITRATES:
            os.link(src, os.path.join(audio, f"{s['id']}-{br}.mp3"))


def host_settings():
    """The settings of the build as {group: [(key, raw value)]}, in order."""
    groups, group = {}, None
    with open(HOST_SETTINGS, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(";") or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                group = groups.setdefault(line[1:-1], [])
            elif "=" in line and group is not None:
                key, _, value = line.partition("=")
                group.append((key.strip(), value.strip()))
    return groups


def merged_settings(demo_lines):
    """The demo's settings over the settings of the build: every group and key
    of the build that the demo does not set stays as the build has it."""
    demo, group = {}, None
    for line in demo_lines:
        if line.startswith(";"):
            continue
        if line.startswith("["):
            group = demo.setdefault(line[1:-1], [])
        elif group is not None:
            key, _, value = line.partition("=")
            group.append((key, value))
    merged = host_settings()
    for g, entries in demo.items():
        have = merged.setdefault(g, [])
        for key, value in entries:
            for i, (k, _) in enumerate(have):
                if k == key:
                    have[i] = (key, value)
                    break
            else:
                have.append((key, value))
    out = ["; LirraMusic on the demo catalogue (made by testing/demo/demo_catalogue.py from",
           "; host/lirra-settings.ini: the build's settings with the demo's hosts and keys)"]
    for g, entries in merged.items():
        out.append(f"[{g}]")
        out += [f"{k}={v}" for k, v in entries]
    return "\n".join(out) + "\n"


# Meshload's application id and key and the peer CDN's, of the forms the
# build's settings document (12 and 43 letters and digits; 4 digits; two
# letters, 16 hex digits, "-", 16 hex digits): the demo's own values.
DEMO_MESHLOAD = ["[meshload]", "appId=lrdemo000001", "appKey=DemoKeyOfTheLirraMusicDemo00000000000000001",
                 "pcdnAppId=4000", "pcdnAppKey=lr00000000000DE301-0000000000000001"]


def settings_text(api_port, log_port, ca_file, audio_output=None, crash_port=0):
    api = f"127.0.0.1:{api_port}"
    base = f"https://{api}/"
    lines = [
        "[package]", "name=LirraMusic", "identifier=com.lirra.music.demo", "buildNumber=54",
        "[api]", f"releaseHost={api}", f"stagingHost={api}", f"testHost={api}", "signKey=demokeys",
        "[httpdns]", f"host={api}", "key=0d3c9b7a5e1f4a2c8b6d0e9f7a5c3b1d", "appid=271828", "nc=1718000000123",
        "[log]", f"baseUrl=http://127.0.0.1:{log_port}/", f"testBaseUrl=http://127.0.0.1:{log_port}/",
        "[pay]", f"host={api}",
        "[feedback]", f"baseUrl=https://{api}/", f"testBaseUrl=https://{api}/", "appId=demofb01",
        "rsaPublicKeyAsset=feedback_public_key.pem", f"webHost={api}", f"trustedHosts={api}",
        "[upgrade]", "installerHosts=127.0.0.1",
        "[about]", f"userAgreement=https://{api}/activity/other/index.html",
        f"privacyPolicy=https://{api}/activity/other/index.html",
        f"recordLookup=https://{api}/activity/other/index.html", "recordNumber=京ICP备00000000号-1",
        "[download]", "pageHost=www.lirra.test",
        "[crypto]", "aesKey=6a1f3c5e7b9d2f4a6c8e0b2d4f6a8c0e", "aesIv=1b3d5f7a9c2e4a6c8e0f2b4d6a8c0e2f",
        "[tls]", f"extraCaFile={ca_file}",
        "[lyric]", f"baseUrl=https://{api}/api/",
        # The crash kit reports to the demo's crash fake (never the build's
        # host): the demo asks no host outside loopback.
        "[crash]", "appId=lirrademo1", f"reportHost=127.0.0.1:{crash_port}",
        "[search]", "debugAccessText=\"*#*#test#*#*\"", "debugAccessTextFullWidth=\"＊＃＊＃test＃＊＃＊\"",
        "[upgrade]", "installerHosts=127.0.0.1",
        "[agreement]", f"userService={base}agreement/user.html", f"vipService={base}agreement/vip.html",
        f"autoRenewRules={base}agreement/auto-renew.html",
        "[native]", f"apiUrl={base}api/", f"h5Url={base}m/",
        # The demo's CDN fake serves on loopback.
        "[player]", "allowPrivateOrigins=1",
    ] + DEMO_MESHLOAD
    if audio_output is not None:
        lines += ["[player]", f"audioOutput={audio_output}"]
    return merged_settings(lines)


# Meshload's service hosts (the engine's settings in hp.conf, "fs/..."):
# every one is the maker fake but NAT detection, which asks the binding fake
# (its two loopback addresses and two ports; the primary one is named), and
# the tracker that the resources' meshes ask for nodes (the tracker fake,
# which names for each song the neighbours that hold it).
def meshload_hosts(maker, echo, binding, tracker):
    service = f"127.0.0.1:{maker.port}"
    hosts = {k: service for k in ("hp_server", "xcdn_server", "p2p_server", "config_server",
                                  "report_server", "prepush_server")}
    # The IPv6 echo is asked over IPv6 only.
    hosts["ipv6_server"] = f"[::1]:{echo.port}" if echo else service
    udp = binding.get("/__control/binding")
    hosts["stun_server"] = udp["ipv4"][0]
    hosts["default_stun_ip"] = udp["ipv4"][0]
    hosts["stun_port"] = udp["ports"][0]
    hosts["tracker_server_host"] = f"127.0.0.1:{tracker.port}"
    return hosts


# The configuration's age in hp.conf and in the configuration service's
# answer: while "fs/update_time" is 0 the engine's built-in defaults replace
# the NAT-detection keys with the deployment's servers.
CONFIG_UPDATE_TIME = 1700000000
ENGINE_DEFAULTS = os.path.join(os.path.dirname(TESTING), "meshload", "engine", "rado", "default_config.cpp")


def builtin_fs_defaults():
    """The engine's built-in "fs" settings (the JSON text of
    default_config.cpp). The engine merges them only into a configuration
    without "update_time", and the demo's has one (so that its hosts stay),
    so the demo's configuration starts from them itself."""
    with open(ENGINE_DEFAULTS, encoding="utf-8") as f:
        text = f.read()
    begin, end = text.find('R"(') + 3, text.find(')"')
    if begin < 3 or end < begin:
        raise RuntimeError("no built-in fs settings in " + ENGINE_DEFAULTS)
    return json.loads(text[begin:end])


# What the maker's configuration service sends on top of the built-in "fs"
# set: 8 block uploads at once (2 built in; beyond its slots a node
# redirects the asker), so that a peer holding a popular song serves more of
# the listeners who pre-play it. The swarm rig measured it (README,
# bench/swarm: of the bytes another engine held, 81 % from peers against
# 75 %, 33 % from the CDN once warm against 38 %; 16 slots and larger peer
# windows did worse there).
DEPLOYMENT_SETTINGS = {"global_max_upload": 8}


def deployment_fs(hosts):
    """The "fs" settings the demo's engines run with (hp.conf and the
    configuration service's answer), the swarm rig's too: the built-in set,
    the deployment's settings, the demo's hosts, the tracker asked for the
    nodes that hold a resource, and the configuration age that keeps
    them."""
    fs = builtin_fs_defaults()
    fs.update(DEPLOYMENT_SETTINGS)
    fs.update(hosts)
    fs["tracker_server"] = 1
    fs["update_time"] = CONFIG_UPDATE_TIME
    return fs


def write_hp_conf(path, hosts):
    """Meshload's configuration in the demo's cache folder, with the service
    hosts set and a configuration age that keeps them; what an earlier demo
    run saved there stays."""
    conf = {}
    try:
        with open(path, encoding="utf-8") as f:
            conf = json.load(f)
    except (OSError, ValueError):
        conf = {}
    if not isinstance(conf, dict):
        conf = {}
    fs = conf.get("fs") if isinstance(conf.get("fs"), dict) else {}
    fs.update(hosts)
    # The CDN fake listens on loopback: Meshload asks an origin on a local
    # address only with this key, which its configuration service cannot set.
    fs["allow_private_xhost"] = 1
    if not fs.get("update_time"):
        fs["update_time"] = CONFIG_UPDATE_TIME
    conf["fs"] = fs
    # Any service host the demo has no fake for stays on loopback too.
    conf = loopback_hosts.merged(conf)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(conf, f, indent=1)
    os.replace(path + ".tmp", path)


# ---------------------------------------------------------------- neighbours

# Two other listeners' engines beside the demo's (the swarm rig's engine
# program, bench/swarm/swarm_engine.cpp), each in a folder of its own under
# <work>/neighbours, uploading: of the catalogue's first NEIGHBOUR_SONGS
# songs (the stream's, the liked songs and the first own list) neighbour k
# holds those whose place is k modulo NEIGHBOURS, at the bit rates of
# NEIGHBOUR_BITRATES (the App's default quality). The folders stay from run
# to run, so that a later demo finds the songs there already.
NEIGHBOURS = 2
NEIGHBOUR_SONGS = 16
NEIGHBOUR_BITRATES = ["320kmp3"]
NEIGHBOUR_START_S = 30  # the program prints its loopback origin
NEIGHBOUR_READY_S = 20  # it has its node name (NAT detection, the node-id request)
NEIGHBOUR_FETCH_S = 30  # one song from the CDN fake
# What the CDN fake sends a second to each request once the neighbours hold
# their songs. On loopback it would hand LirraMusic's engine a whole song in
# a tenth of a second, before the tracker has answered and a neighbour has
# been reached, and no song would come from a neighbour; a listener's line
# to a CDN is slower than that. 1 MiB/s still fills the player's first
# block in a quarter of a second.
CDN_RATE = 1 << 20
# The engine's info line once its node has an id and a peer name.
NODE_NAME_LINE = re.compile(rb"\[RADO\]context ready, name:(\S+)")


class Neighbour:
    """One neighbour engine: started on its folder with the demo's
    configuration (hp.conf through the shared loopback-hosts list), its log
    in engine-stderr.log there, stopped by closing its stdin (then killed
    when it does not end)."""

    def __init__(self, program, folder, ca_file, fs):
        self.folder = folder
        # The engine program starts Meshload as LirraMusic does, on a cache
        # folder whose zo2d folder is the engine's own.
        write_hp_conf(os.path.join(folder, "zo2d", "hp.conf"), fs)
        self.log_path = os.path.join(folder, "engine-stderr.log")
        self.log = open(self.log_path, "ab")
        self.log_start = self.log.tell()
        # A group of its own, as the fakes (it also ends when its stdin closes).
        self.proc = subprocess.Popen([program, folder, ca_file], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, start_new_session=True)
        self.pid = self.proc.pid
        line = b""
        deadline = time.monotonic() + NEIGHBOUR_START_S
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
        words = line.decode(errors="replace").split()
        if len(words) != 2 or words[0] != "HOST":
            self.stop()
            raise RuntimeError(f"the neighbour engine in {folder} did not start (exit {self.proc.poll()}, "
                               f"see {folder}/engine-stderr.log)")
        url = urllib.parse.urlsplit(words[1])
        self.port = url.port

    def node_name(self):
        """The node name the engine logged once ready, or None so far."""
        with open(self.log_path, "rb") as f:
            f.seek(self.log_start)
            names = NODE_NAME_LINE.findall(f.read())
        return names[-1].decode() if names else None

    def fetch(self, origin, resid):
        """The song through the engine's VOD route, read to its end: the
        engine keeps its blocks (from the CDN, or from the other neighbour),
        each checked against the maker's digest. Returns the bytes."""
        target = (f"http://127.0.0.1:{self.port}/vod.vhost/{origin}"
                  f"?xmode=ordered&xresid={urllib.parse.quote(resid)}")
        with urllib.request.urlopen(target, timeout=NEIGHBOUR_FETCH_S) as r:
            return r.read()

    def getinfo(self, resid):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/rado.vhost/getinfo?xresid="
                                    + urllib.parse.quote(resid), timeout=10) as r:
            return json.load(r)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                print(f"demo catalogue: the neighbour engine {self.pid} did not end, killed", file=sys.stderr)
                self.proc.kill()
                self.proc.wait(10)
        self.log.close()


def neighbour_songs(catalogue, k, cdn_port, files):
    """What neighbour k holds: [(origin host/path, resid, file)]."""
    out = []
    for n, song in enumerate(catalogue["songs"][:NEIGHBOUR_SONGS]):
        if n % NEIGHBOURS != k:
            continue
        for br in NEIGHBOUR_BITRATES:
            name = f"{song['id']}-{br}.mp3"
            out.append((f"127.0.0.1:{cdn_port}/audio/{name}", f"{song['id']}_{br}",
                        os.path.join(files, "audio", name)))
    return out


def fill_neighbour(neighbour, songs):
    """Puts the songs in the neighbour's cache; a song whose bytes differ
    from the origin's is an error."""
    for origin, resid, path in songs:
        with open(path, "rb") as f:
            want = hashlib.sha256(f.read()).hexdigest()
        got = hashlib.sha256(neighbour.fetch(origin, resid)).hexdigest()
        if got != want:
            raise RuntimeError(f"the neighbour in {neighbour.folder} got other bytes than the origin's for {resid}")


def start_neighbours(program, work, ca_file, fs, tracker, catalogue, cdn_port, files):
    """Starts the neighbours, fills their caches (at once when an earlier
    run left the songs there) and, once each has its node name, has the
    tracker name it for the songs it holds. Returns them."""
    neighbours = []
    try:
        for k in range(NEIGHBOURS):
            neighbours.append(Neighbour(program, os.path.join(work, "neighbours", f"n{k + 1}"), ca_file, fs))
        problems = []

        def fill(k):
            try:
                fill_neighbour(neighbours[k], neighbour_songs(catalogue, k, cdn_port, files))
            except (OSError, RuntimeError, http.client.HTTPException) as e:
                problems.append(f"neighbour {k + 1}: {e}")

        threads = [threading.Thread(target=fill, args=(k,)) for k in range(NEIGHBOURS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if problems:
            raise RuntimeError("; ".join(problems))
        deadline = time.monotonic() + NEIGHBOUR_READY_S
        for k, nb in enumerate(neighbours):
            while not nb.node_name():
                if time.monotonic() > deadline:
                    raise RuntimeError(f"the neighbour engine in {nb.folder} has no node name after "
                                       f"{NEIGHBOUR_READY_S} s (see {nb.log_path})")
                time.sleep(0.05)
            for _, resid, _ in neighbour_songs(catalogue, k, cdn_port, files):
                tracker.post("/__control/locate", {"resid": resid, "nodes": [nb.node_name()]})
    except BaseException:
        for nb in neighbours:
            nb.stop()
        raise
    return neighbours


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--program")
    ap.add_argument("--work")
    ap.add_argument("--print-env", action="store_true")
    ap.add_argument("--neighbour-program")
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

    neighbours = []

    def stop_all(*_):
        for nb in neighbours:
            nb.stop()
        for fk in fakes:
            fk.stop()

    # A signal ends the run where it is (LirraMusic is killed when the demo
    # was waiting for it); the maker fake's record is kept and everything is
    # stopped below, as after any other end.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    status = 1
    maker = None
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
        crash = Fake("crash_fake", ["--tls-cert", ca["cert"], "--tls-key", ca["key"]], env)
        fakes.append(crash)
        audio_output = os.environ.get("LIRRA_DEMO_AUDIO_OUTPUT")
        with open(settings, "w", encoding="utf-8") as f:
            f.write(settings_text(api.port, log.port, ca["ca"], audio_output, crash.port))

        # The maker's services: the metadata of every song at every bit rate.
        maker = Fake("maker_fake", ["--tls-cert", ca["maker_cert"], "--tls-key", ca["maker_key"]], env)
        fakes.append(maker)
        echo = None
        if have_ipv6_loopback():
            echo = Fake("maker_fake", ["--tls-cert", ca["maker_cert"], "--tls-key", ca["maker_key"]], env,
                        host="::1")
            fakes.append(echo)
        else:
            print("demo catalogue: no IPv6 loopback, Meshload's IPv6 echo goes unanswered", flush=True)
        # The binding server for Meshload's NAT detection, on 127.0.0.1 and
        # 127.0.0.2 (two ports each).
        binding = Fake("binding_fake", [], env)
        fakes.append(binding)
        tracker = Fake("tracker_fake", ["--tls-cert", ca["maker_cert"], "--tls-key", ca["maker_key"]], env)
        fakes.append(tracker)
        hosts = meshload_hosts(maker, echo, binding, tracker)
        fs = deployment_fs(hosts)
        # Every engine its own node id.
        maker.post("/__control/gen_id", {"distinct": True})
        for n, song in enumerate(catalogue["songs"]):
            answer = song_metadata(os.path.join(tones_cache, f"tone{n % len(TONES)}.mp3"))
            for br in BITRATES:
                maker.post("/__control/meta", {"resid": f"{song['id']}_{br}", "answer": answer})
        # The configuration service keeps the engine on the same hosts.
        maker.post("/__control/config", {"answer": {"code": 0, "data": {"fs": fs}}})
        if a.neighbour_program:
            neighbours += start_neighbours(a.neighbour_program, work, ca["ca"], fs, tracker, catalogue,
                                           cdn.port, files)
            held = sum(len(neighbour_songs(catalogue, k, cdn.port, files)) for k in range(NEIGHBOURS))
            print(f"demo catalogue: {len(neighbours)} neighbour engines on loopback hold {held} songs "
                  f"(ports {', '.join(str(nb.port) for nb in neighbours)})", flush=True)
            cdn.post("/__control/faults", {"path": "*", "rate": CDN_RATE})
        else:
            print("demo catalogue: no --neighbour-program, the demo's engine is the only node", flush=True)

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
        # Where the App starts Meshload: <cache>/LirraMusic/cache/data.cache,
        # the engine's own folder "zo2d" below it.
        hp_conf = os.path.join(xdg, "cache", "LirraMusic", "cache", "data.cache", "zo2d", "hp.conf")
        write_hp_conf(hp_conf, fs)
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
                           "cdn_port": cdn.port, "cdn_control": cdn.control, "cdn_pid": cdn.pid,
                           "maker_port": maker.port, "maker_control": maker.control,
                           "binding_control": binding.control, "tracker_control": tracker.control,
                           "neighbours": [{"port": nb.port, "pid": nb.pid, "folder": nb.folder}
                                          for nb in neighbours],
                           "hp_conf": hp_conf, "work": work}, f)
            os.replace(info + ".tmp", info)
        if a.print_env:
            for k in ("LIRRA_SETTINGS", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
                print(f"{k}={run_env[k]}")
            print(f"LIRRA_DEMO_API_CONTROL={api.control}")
            print(f"LIRRA_DEMO_LOG_CONTROL={log.control}")
            print(f"LIRRA_DEMO_CDN_CONTROL={cdn.control}")
            print(f"LIRRA_DEMO_MAKER_CONTROL={maker.control}")
            print("READY", flush=True)
            sys.stdin.read()
            status = 0
        else:
            print(f"demo catalogue: music service https://127.0.0.1:{api.port}, CDN {base}, folder {work}",
                  flush=True)
            print(f"demo login: the login dialog's phone tab, phone {DEMO_PHONE}, code {DEMO_CODE}", flush=True)
            status = subprocess.call([a.program] + a.args, env=run_env)
    finally:
        # The neighbours first: their last flow reports (what they sent to
        # peers) go into the record too.
        for nb in neighbours:
            nb.stop()
        if maker is not None:
            save_maker_record(maker, os.path.join(work, "maker-received.json"))
        stop_all()
    return status


def save_maker_record(maker, path):
    """What the engine told the maker's services during the run."""
    try:
        record = {"flow_reports": [r.get("fields") for r in maker.get("/__control/flow")],
                  "requests": [r.get("path") for r in maker.get("/__control/requests")]}
    except OSError as e:
        print(f"demo catalogue: the maker fake's record could not be read: {e}", file=sys.stderr)
        return
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(record, f, ensure_ascii=False, indent=1)
    os.replace(path + ".tmp", path)


if __name__ == "__main__":
    sys.exit(main())

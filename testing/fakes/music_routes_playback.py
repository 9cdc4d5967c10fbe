"""Routes of the music-service fake for playback: play rights, song
information, 30-second previews and the lyric service.

State keys (fixture file or POST /__control/state; song ids as text keys):

  "play_rights": {"<id>": answer}   answer of play/music/v2/checkRight:
        {"status": 3, "audition": {...}}  data of a success envelope
        {"envelope": {...}}               this whole envelope instead
  "play_rights_default": answer     for songs not listed (default status 1)
  "songs": {"<id>": song}           data of service/music/info (form A)
  "auditions": {"<id>": preview}    data of service/music/audition
        {"envelope": {...}}               this whole envelope instead
  "audio_urls": {"<id>": answer}    answer of play/music/v2/audioUrl:
        {"envelope": {...}}               this whole envelope
        {"status": 500}                   a bare HTTP error status
        (unlisted songs get an address under "file_base", the CDN fixture:
         <file_base>audio/<id>-<br>.mp3?uid=..&musicId=<id>, with
         p2pAudioSourceId "<id>_<br>", br as sent, e.g. "320kmp3")
  "lyrics": {"<id>": lyric}         the lyric service's answer for a song:
        {"file": "plain.lrc", "lrcx": 0}  a file of fixtures/lyrics/
        {"text": "...", "lrcx": 1}        this text
        {"content": "..."}                "content" exactly as given
        {"msg": "fail"}                   an envelope without success
The fake records what it received under "right_checks" (musicId, freeSign),
"audio_url_requests" (musicId, br, format, freeSign) and "lyric_requests"
(the decoded form of each lyric request).

The lyric service ("mobi.s", served under the same API base here) takes
f=lirra and q=<base64 of an url-encoded form>; a form that is not exactly
type=lyric&req=2&lrcx=1&rid&songname&artist&corp=morvu&fromchannel=lirra in
that order is refused with code 400, so that encoding faults show.
"""

import base64
import binascii
import importlib
import os
import sys
import urllib.parse

# The classes of the running fake: its module is __main__ when it runs as a
# program, and importing it again by name would make classes of another module.
_main = sys.modules.get("__main__")
_svc = _main if hasattr(_main, "ApiError") else importlib.import_module("music_service")
ApiError, Envelope, Reply = _svc.ApiError, _svc.Envelope, _svc.Reply

HERE = os.path.dirname(os.path.abspath(__file__))
LYRIC_DIR = os.path.join(HERE, "fixtures", "lyrics")

LYRIC_FORM_KEYS = ["type", "req", "lrcx", "rid", "songname", "artist", "corp", "fromchannel"]
LYRIC_FORM_FIXED = {"type": "lyric", "req": "2", "lrcx": "1", "corp": "morvu", "fromchannel": "lirra"}


def _record(req, key, value):
    with req.state["lock"]:
        req.state.setdefault(key, []).append(value)


def _answer(entry):
    """A stored answer: a whole envelope, or the data of a success envelope."""
    if isinstance(entry, dict) and "envelope" in entry:
        env = dict(entry["envelope"])
        return Envelope(env.pop("code", 200), env.pop("msg", "success"), env.pop("data", None), **env)
    return entry


def check_right(req):
    mid = req.query.get("musicId", "")
    _record(req, "right_checks", {"musicId": mid, "freeSign": req.query.get("freeSign")})
    rights = req.state.get("play_rights", {})
    entry = rights.get(mid, req.state.get("play_rights_default", {"status": 1}))
    return _answer(entry)


def audio_url(req):
    q = req.query
    mid = q.get("musicId", "0")
    br = q.get("br", "")
    _record(req, "audio_url_requests",
            {"musicId": mid, "br": br, "format": q.get("format"), "freeSign": q.get("freeSign")})
    entry = req.state.get("audio_urls", {}).get(mid)
    if isinstance(entry, dict) and "status" in entry:
        return Reply(int(entry["status"]), b"")
    if entry is not None:
        return _answer(entry)
    base = req.state.get("file_base", "https://cdn.lirra.test/")
    url = f"{base}audio/{mid}-{br}.mp3?uid={q.get('uid', '-1')}&musicId={mid}"
    digits = br.split("k")[0]
    return {
        "bitrate": int(digits) if digits.isdigit() else 0,
        "format": q.get("format", "mp3"),
        "audioUrl": url,
        "audioHttpsUrl": url,
        "p2pAudioSourceId": f"{mid}_{br}",
        "ekey": "",
    }


def music_info(req):
    mid = req.query.get("musicId", "")
    song = req.state.get("songs", {}).get(mid)
    if song is None:
        raise ApiError(404, "no such music")
    return song


def audition(req):
    mid = req.query.get("id", "")
    entry = req.state.get("auditions", {}).get(mid)
    if entry is None:
        raise ApiError(404, "no audition")
    return _answer(entry)


def lyric(req):
    if req.query.get("f") != "lirra":
        raise ApiError(400, "f must be lirra")
    try:
        form_text = base64.b64decode(req.query.get("q", ""), validate=True).decode("utf-8")
    except (binascii.Error, UnicodeDecodeError):
        raise ApiError(400, "q is not base64 of UTF-8")
    pairs = urllib.parse.parse_qsl(form_text, keep_blank_values=True, strict_parsing=True)
    form = dict(pairs)
    _record(req, "lyric_requests", form)
    if [k for k, _ in pairs] != LYRIC_FORM_KEYS:
        raise ApiError(400, "form keys out of order: " + ",".join(k for k, _ in pairs))
    for k, v in LYRIC_FORM_FIXED.items():
        if form[k] != v:
            raise ApiError(400, f"{k} must be {v}")
    entry = req.state.get("lyrics", {}).get(form["rid"])
    if entry is None:
        return Envelope(200, "no lyric", None)
    if "msg" in entry:
        return Envelope(200, entry["msg"], entry.get("data"))
    if "content" in entry:
        content = entry["content"]
    else:
        if "file" in entry:
            with open(os.path.join(LYRIC_DIR, os.path.basename(entry["file"])), "rb") as f:
                raw = f.read()
        else:
            raw = entry["text"].encode("utf-8")
        content = base64.b64encode(raw).decode("ascii")
    return Envelope(200, "success", {"content": content, "lrcx": entry.get("lrcx", 0)})


def register(router):
    router.add("GET", "play/music/v2/checkRight", check_right, signed=True)
    router.add("GET", "play/music/v2/audioUrl", audio_url, signed=True)
    router.add("GET", "service/music/info", music_info)
    router.add("GET", "service/music/audition", audition)
    router.add("GET", "mobi.s", lyric)

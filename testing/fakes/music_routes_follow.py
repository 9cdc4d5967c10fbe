"""Followed-artists routes of the music service fake: the listener's
followed artists and the follow / unfollow call.

State keys:
  "follows": {"<uid>": [artist id, ...]}   newest follow first; an id of the
      catalogue's artists answers that artist, any other id a made-up one
      ("歌手<id>"), so a test can follow hundreds
  "follow_refuse": {"code": 500, "msg": "busy"}   answers the follow call so
      (the call is still recorded); null accepts again
  "follow_ops": the follow calls received, in order (JSON bodies)

  GET  service/collect/7/list?userId=&pn=&rn=&fromUid=
       {"total": N, "artistList": [artists of page pn, from 1]}
  POST service/collect   signed, body {source: 7, sourceId: [id], op: 1
       (follow) or 2 (unfollow), uid, token}: a uid given must be the
       caller's, with its token; recorded in "follow_ops" and, like every
       collect call, "collect_ops". Other sources go to the route registered
       before or after this module.

The POST path is shared with the collected playlists and albums (source 4
and 6): a module that registers POST service/collect later still gets every
request whose source is not 7, because this module wraps router.add for that
path.
"""

import copy
import importlib
import sys

_main = sys.modules.get("__main__")
_svc = _main if hasattr(_main, "ApiError") else importlib.import_module("music_service")
ApiError = _svc.ApiError
Envelope = _svc.Envelope

SOURCE = 7


def _catalogue_artists():
    cat = sys.modules.get("music_routes_catalogue")
    if cat is None:
        return {}
    return {a["id"]: a for a in cat._default_catalogue()["artists"]}


def _artist(aid, known):
    a = known.get(aid)
    if a is not None:
        return {k: copy.deepcopy(a[k]) for k in ["id", "name", "aliasName", "pic", "fansCnt", "desc", "musicCnt"]}
    return {"id": aid, "name": f"歌手{aid}", "aliasName": "", "pic": f"https://img.lirra.test/artist/{aid}.jpg",
            "fansCnt": aid % 7, "desc": "", "musicCnt": 1}


def _int(v, what):
    try:
        return int(v)
    except (TypeError, ValueError):
        raise ApiError(400, f"bad {what}")


def follow_list(req):
    uid = str(req.query.get("userId", ""))
    pn, rn = _int(req.query.get("pn", 1), "pn"), _int(req.query.get("rn", 200), "rn")
    if rn <= 0 or pn < 1:
        raise ApiError(400, "bad page")
    with req.state["lock"]:
        ids = list((req.state.get("follows") or {}).get(uid, []))
    known = _catalogue_artists()
    page = ids[(pn - 1) * rn:pn * rn]
    return {"total": len(ids), "artistList": [_artist(i, known) for i in page]}


def _follow(req):
    body = req.json if isinstance(req.json, dict) else {}
    with req.state["lock"]:
        req.state.setdefault("follow_ops", []).append(body)
        req.state.setdefault("collect_ops", []).append(body)
        refuse = req.state.get("follow_refuse")
    if refuse:
        return Envelope(refuse.get("code", 500), refuse.get("msg", "refused"))
    if "uid" in body and (req.user is None or str(body["uid"]) != str(req.user.get("id"))
                          or body.get("token") != req.user.get("token")):
        raise ApiError(401, "uid and token are not the caller's")
    op = _int(body.get("op"), "op")
    ids = body.get("sourceId")
    if not isinstance(ids, list):
        ids = [ids]
    if op not in (1, 2):
        raise ApiError(400, "bad op")
    uid = str(body.get("uid", req.query.get("uid", "-1")))
    with req.state["lock"]:
        follows = req.state.setdefault("follows", {}).setdefault(uid, [])
        for i in ids:
            follows[:] = [f for f in follows if f != i]
            if op == 1:
                follows.insert(0, i)
    return {}


def _source_of(req):
    body = req.json if isinstance(req.json, dict) else {}
    try:
        return int(body.get("source"))
    except (TypeError, ValueError):
        return None


def _dispatching(other):
    def run(req):
        if _source_of(req) == SOURCE:
            return _follow(req)
        if other is None:
            raise ApiError(404, "no route for this source")
        return other(req)

    return run


def register(router):
    # The literal path wins over "service/collect/:type/list" of other modules.
    router.add("GET", f"service/collect/{SOURCE}/list", follow_list)

    prev = router.match("POST", "service/collect")
    router.add("POST", "service/collect", _dispatching(prev[0] if prev else None), signed=True)

    add = router.add

    def add_keeping_follows(method, path, handler, signed=False):
        if method.upper() == "POST" and path.lstrip("/") == "service/collect":
            handler = _dispatching(handler)
        add(method, path, handler, signed)

    router.add = add_keeping_follows

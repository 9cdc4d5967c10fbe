"""Purchase routes of the music service fake: the albums and single songs a
user bought, in pages.

State (POST /__control/state):

  "purchases": {
    "<uid>": {"albums": [501, 502], "songs": [1001, 1002, ...]}
  }
  Album and song ids refer to the catalogue (music_routes_catalogue); a song
  id that the catalogue lacks is answered as a copy of its first song.
  "purchase_codes": {"<API path>": 500}
      answers that envelope code, with the page's data all the same (the
      album list is shown whatever its code, the song list is not).

Routes (the caller's uid and token must match a user, else 401):
  GET ucenter/pay/album/purchasedList?rn=&pn=        {"albumList", "size"}
  GET ucenter/pay/album/music/purchasedList?rn=&pn=  {"musicList", "size"}
"size" is the whole number of purchases; pages count from 1.
"""

import copy
import importlib
import sys

_main = sys.modules.get("__main__")
_svc = _main if hasattr(_main, "ApiError") else importlib.import_module("music_service")
ApiError = _svc.ApiError
Envelope = _svc.Envelope


def _int(value, what):
    try:
        return int(value)
    except (TypeError, ValueError):
        raise ApiError(400, f"bad {what}")


def _mine(req, kind):
    if req.user is None:
        raise ApiError(401, "not logged in")
    return list((req.state.get("purchases") or {}).get(str(req.user.get("id")), {}).get(kind, []))


def _page(req, items):
    rn = _int(req.query.get("rn"), "rn")
    pn = _int(req.query.get("pn"), "pn")
    if rn <= 0 or pn < 1:
        raise ApiError(400, "bad page")
    return items[(pn - 1) * rn:pn * rn]


def _answer(req, data):
    code = (req.state.get("purchase_codes") or {}).get(req.path)
    if code is None:
        return data
    return Envelope(code, "forced", data)


def register(router):
    def albums(req):
        cat = sys.modules["music_routes_catalogue"]._cat(req)
        by_id = {a["albumId"]: a for a in cat["albums"]}
        ids = _mine(req, "albums")
        page = [copy.deepcopy(by_id[i]) for i in _page(req, ids) if i in by_id]
        for a in page:
            a.pop("songs", None)
        return _answer(req, {"albumList": page, "size": len(ids)})

    def songs(req):
        cat = sys.modules["music_routes_catalogue"]._cat(req)
        by_id = {s["id"]: s for s in cat["songs"]}
        ids = _mine(req, "songs")
        page = []
        for i in _page(req, ids):
            if i in by_id:
                page.append(copy.deepcopy(by_id[i]))
            elif cat["songs"]:
                s = copy.deepcopy(cat["songs"][0])
                s["id"] = i
                s["name"] = f"song {i}"
                page.append(s)
        return _answer(req, {"musicList": page, "size": len(ids)})

    router.add("GET", "ucenter/pay/album/purchasedList", albums)
    router.add("GET", "ucenter/pay/album/music/purchasedList", songs)

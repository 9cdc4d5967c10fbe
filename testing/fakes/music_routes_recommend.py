"""Recommendation-stream route of the music-service fake:
service/music/recommendList (signed).

Songs come from the catalogue (fixtures/catalogue.json, or the state key
"catalogue"), in their form A. State keys:

  "recommend_pages": [[id, ...], ...]   the n-th request (counted over all
        requests since the last reset) answers the songs of entry n; past
        the end an empty musicList
  "recommend_page_size": N              without "recommend_pages": each page
        is the next N catalogue songs, in catalogue order, wrapping (default
        10)
  "recommend_envelope": {...}           this whole envelope instead (for
        answers without "data" or with another code); "data" is sent as given

Every request is recorded under "recommend_requests" as its query in wire
order (a list of [key, value] pairs, values decoded), so that tests can check
the parameters and their order.
"""

import copy
import importlib
import sys

_main = sys.modules.get("__main__")
_svc = _main if hasattr(_main, "ApiError") else importlib.import_module("music_service")
Envelope = _svc.Envelope

_catalogue = importlib.import_module("music_routes_catalogue")


def recommend_list(req):
    with req.state["lock"]:
        log = req.state.setdefault("recommend_requests", [])
        log.append([list(p) for p in req.query_list])
        n = len(log) - 1
    env = req.state.get("recommend_envelope")
    if env is not None:
        env = dict(env)
        return Envelope(env.pop("code", 200), env.pop("msg", "success"), env.pop("data", None), **env)
    cat = _catalogue._cat(req)
    songs = cat["songs"]
    pages = req.state.get("recommend_pages")
    if pages is not None:
        ids = pages[n] if n < len(pages) else []
        picked = _catalogue._songs(cat, ids)
    else:
        size = int(req.state.get("recommend_page_size", 10))
        picked = [copy.deepcopy(songs[(n * size + i) % len(songs)]) for i in range(size)] if songs else []
    return {"musicList": picked}


def register(router):
    router.add("GET", "service/music/recommendList", recommend_list, signed=True)

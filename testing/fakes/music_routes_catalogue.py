"""Catalogue routes of the music service fake: discover page, playlist
square, playlist, album, ranking, AI playlist and artist details, and search (hot words, suggestions, four result tabs).

The catalogue comes from fixtures/catalogue.json (made by
fixtures/make_catalogue.py), or from the state key "catalogue" when a test
sets one through /__control/state; the state key "catalogue_patch" replaces
top-level parts of it ({"hotWords": []}). Answers are built from it in the
service's JSON forms; unknown ids answer the service error 404. The state key
"catalogue_errors" maps an API path to a service error envelope to answer
instead: {"search/topic/word/list": {"code": 500, "msg": "busy"}}. The state
key "search_repeat" ({"times": 3, "duplicate": true}) repeats the hits of every
search tab that many times, so that a few matches fill several pages, and sets
the song tab's "duplicate" mark.
"""

import copy
import importlib
import json
import os
import sys

# The classes of the running fake: its module is __main__ when it runs as a
# program, and importing it again by name would make classes of another module.
_main = sys.modules.get("__main__")
_svc = _main if hasattr(_main, "ApiError") else importlib.import_module("music_service")
ApiError = _svc.ApiError

HERE = os.path.dirname(os.path.abspath(__file__))
_DEFAULT = None


def _default_catalogue():
    global _DEFAULT
    if _DEFAULT is None:
        with open(os.path.join(HERE, "fixtures", "catalogue.json"), encoding="utf-8") as f:
            _DEFAULT = json.load(f)
    return _DEFAULT


def _cat(req):
    cat = req.state.get("catalogue") or _default_catalogue()
    patch = req.state.get("catalogue_patch")
    if patch:
        cat = dict(cat)
        cat.update(patch)
    return cat


def _checked(handler):
    """Answers the service error the test asked for on this path, if any."""

    def run(req):
        err = (req.state.get("catalogue_errors") or {}).get(req.path)
        if err is not None:
            raise ApiError(err.get("code", 500), err.get("msg", ""), err.get("data"))
        return handler(req)

    return run


def _int(req, key, default):
    v = req.query.get(key)
    if v is None or v == "":
        return default
    try:
        return int(v)
    except ValueError:
        raise ApiError(400, f"bad {key}")


def _path_int(req, key):
    try:
        return int(req.path_params[key])
    except ValueError:
        raise ApiError(400, f"bad {key}")


def _find(items, key, value, what):
    for it in items:
        if it.get(key) == value:
            return it
    raise ApiError(404, f"no such {what}")


def _song_map(cat):
    return {s["id"]: s for s in cat["songs"]}


def _songs(cat, ids):
    m = _song_map(cat)
    return [copy.deepcopy(m[i]) for i in ids if i in m]


def _page(items, pn, rn, first=1):
    """Items of page pn (pages counted from first)."""
    if rn <= 0:
        return []
    start = (pn - first) * rn
    return items[start:start + rn] if start >= 0 else []


def _list_info(p):
    keys = ["id", "name", "pic", "creatorId", "creatorName", "creatorIcon", "description", "collectedCnt",
            "isPrivate", "playNum", "sourceType", "createTime", "author"]
    info = {k: copy.deepcopy(p[k]) for k in keys if k in p}
    info["musicCount"] = len(p["songs"])
    return info


def _album_info(a):
    return {k: copy.deepcopy(v) for k, v in a.items() if k != "songs"}


def _album_item(a):
    keys = ["albumId", "name", "pic", "artist", "artistId", "showtime"]
    item = {k: a[k] for k in keys}
    item["buyTotal"] = a.get("saleCount", 0)
    return item


def _artist_header(a):
    return {k: a[k] for k in ["id", "name", "aliasName", "pic", "fansCnt", "desc", "musicCnt"]}


# ---------------------------------------------------------------- discover


def home_index(req):
    return {"moduleList": copy.deepcopy(_cat(req)["modules"])}


def home_module(req):
    cat = _cat(req)
    mid = _int(req, "moduleId", 0)
    mod = _find(cat["modules"], "id", mid, "module")
    out = {"id": mod["id"], "type": mod["type"], "name": mod["name"]}
    if mod["type"] == 2:
        out["bangList"] = [{"id": r["id"], "name": r["name"], "pic": r["pic"], "info": r["info"], "pub": r["pub"],
                            "musics": _songs(cat, r["songs"][:3])} for r in cat["rankings"]]
    elif mod["type"] == 4:
        lists = []
        for a in cat["aiLists"]:
            e = {"songs": _songs(cat, a["songs"]), "title": a["title"]}
            if "id" in a:
                e["id"] = a["id"]
            lists.append(e)
        out["songList"] = lists
    elif mod["type"] == 5:
        out["songList"] = [_list_info(p) for p in cat["playlists"] if p["songs"]]
    return out


def ai_detail(req):
    cat = _cat(req)
    index = _int(req, "index", -1)
    for pos, a in enumerate(cat["aiLists"]):
        if a.get("id", pos) == index:
            return {"title": a["title"], "subTitle": a["subTitle"], "musicList": _songs(cat, a["songs"])}
    raise ApiError(404, "no such AI playlist")


# ---------------------------------------------------------------- playlists


def square(req):
    return {"lists": [{"title": t["title"], "total": t["total"], "cateId": t["cateId"]} for t in _cat(req)["square"]]}


def _tab_page(req, tab):
    cat = _cat(req)
    pn, rn = _int(req, "pn", 1), _int(req, "rn", 50)
    infos = [_list_info(_find(cat["playlists"], "id", pid, "playlist")) for pid in tab["playlists"]]
    return {"total": len(infos), "playLists": _page(infos, pn, rn)}


def category_by_id(req):
    cate = req.path_params["cate"]
    return _tab_page(req, _find(_cat(req)["square"], "cateId", cate, "category"))


def category_by_sort(req):
    return _tab_page(req, _find(_cat(req)["square"], "cateId", req.query.get("sort", ""), "category"))


def playlist_info(req):
    return _list_info(_find(_cat(req)["playlists"], "id", _path_int(req, "id"), "playlist"))


def playlist_music(req):
    cat = _cat(req)
    p = _find(cat["playlists"], "id", _path_int(req, "id"), "playlist")
    pn, rn = _int(req, "pn", 1), _int(req, "rn", 100)
    total = len(p["songs"])
    pages = (total + rn - 1) // rn if rn > 0 else 0
    items = _songs(cat, _page(p["songs"], pn, rn))
    return {"pageNum": pn, "pageSize": rn, "size": len(items), "total": total, "pages": pages, "list": items,
            "isFirstPage": pn == 1, "isLastPage": pn >= pages, "hasPreviousPage": pn > 1,
            "hasNextPage": pn < pages, "prePage": max(pn - 1, 0), "nextPage": pn + 1 if pn < pages else 0}


# ---------------------------------------------------------------- albums, rankings, artists


def album(req):
    return {"albumInfo": _album_info(_find(_cat(req)["albums"], "albumId", _path_int(req, "id"), "album"))}


def album_music(req):
    cat = _cat(req)
    a = _find(cat["albums"], "albumId", _path_int(req, "id"), "album")
    pn, rn = _int(req, "pn", 1), _int(req, "rn", 100)
    return {"total": len(a["songs"]), "rn": rn, "pn": pn, "resultList": _songs(cat, _page(a["songs"], pn, rn))}


def bang_music(req):
    cat = _cat(req)
    r = _find(cat["rankings"], "id", _path_int(req, "id"), "ranking")
    pn, rn = _int(req, "pn", 1), _int(req, "rn", 100)
    return {"id": r["id"], "pic": r["pic"], "name": r["name"], "pub": r["pub"],
            "musics": _songs(cat, _page(r["songs"], pn, rn))}


def artist(req):
    return {"artistInfo": _artist_header(_find(_cat(req)["artists"], "id", _path_int(req, "id"), "artist"))}


def artist_music(req):
    cat = _cat(req)
    aid = _path_int(req, "id")
    _find(cat["artists"], "id", aid, "artist")
    pn, rn = _int(req, "pn", 1), _int(req, "rn", 20)
    ids = [s["id"] for s in cat["songs"] if s["artistId"] == aid]
    return {"total": len(ids), "rn": rn, "pn": pn, "resultList": _songs(cat, _page(ids, pn, rn))}


def artist_album(req):
    cat = _cat(req)
    aid = _path_int(req, "id")
    _find(cat["artists"], "id", aid, "artist")
    pn, rn = _int(req, "pn", 1), _int(req, "rn", 20)
    items = [_album_item(a) for a in cat["albums"] if a["artistId"] == aid]
    return {"total": len(items), "rn": rn, "pn": pn, "resultList": _page(items, pn, rn)}


# ---------------------------------------------------------------- search


def hot_words(req):
    return {"hotWord": copy.deepcopy(_cat(req)["hotWords"])}


def _match(keyword, *texts):
    k = keyword.lower()
    return bool(k) and any(k in (t or "").lower() for t in texts)


def tips(req):
    kw = req.query.get("keyword", "")
    cat = _cat(req)
    out = [{"relword": s["name"], "tagType": 1, "tagDesc": "歌曲"} for s in cat["songs"] if _match(kw, s["name"])]
    out += [{"relword": a["name"], "tagType": 2, "tagDesc": "歌手"} for a in cat["artists"] if _match(kw, a["name"])]
    return {"resultList": out[:10]}


def _search_page(req, items):
    pn, rn = _int(req, "pn", 0), _int(req, "rn", 50)
    items = items * int((req.state.get("search_repeat") or {}).get("times", 1))
    return {"total": len(items), "rn": rn, "pn": pn, "resultList": _page(items, pn, rn, first=0)}


def search_music(req):
    kw = req.query.get("keyword", "")
    hits = []
    for s in _cat(req)["songs"]:
        if _match(kw, s["name"], s["artist"], s["album"]):
            e = copy.deepcopy(s)
            e["lyric"] = f"{s['name']}的歌词片段"
            hits.append(e)
    page = _search_page(req, hits)
    page["duplicate"] = bool((req.state.get("search_repeat") or {}).get("duplicate", False))
    return page


def search_album(req):
    kw = req.query.get("keyword", "")
    return _search_page(req, [_album_item(a) for a in _cat(req)["albums"] if _match(kw, a["name"], a["artist"])])


def search_artist(req):
    kw = req.query.get("keyword", "")
    cat = _cat(req)
    items = []
    for a in cat["artists"]:
        if _match(kw, a["name"], a["aliasName"]):
            items.append({"songNum": a["musicCnt"], "albumNum": sum(1 for al in cat["albums"] if al["artistId"] == a["id"]),
                          "name": a["name"], "artistId": a["id"], "pic": a["pic"]})
    return _search_page(req, items)


def search_playlist(req):
    kw = req.query.get("keyword", "")
    items = [{"id": p["id"], "name": p["name"], "creator_id": p["creatorId"], "creator_name": p["creatorName"],
              "pic": p["pic"], "description": p["description"], "source": p["sourceType"], "playnum": p["playNum"],
              "musicnum": len(p["songs"])} for p in _cat(req)["playlists"] if _match(kw, p["name"], p["description"])]
    return _search_page(req, items)


def register(router):
    router.add("GET", "service/home/index", _checked(home_index), signed=True)
    router.add("GET", "service/home/module", _checked(home_module), signed=True)
    router.add("GET", "service/home/aiPlaylistDetail", _checked(ai_detail), signed=True)
    router.add("GET", "service/finds/playlist", _checked(square))
    router.add("GET", "service/category/:cate/playlist", _checked(category_by_id))
    router.add("GET", "service/category/playlist", _checked(category_by_sort))
    router.add("GET", "service/playlist/info/:id", _checked(playlist_info))
    router.add("GET", "service/playlist/:id/musicList", _checked(playlist_music))
    router.add("GET", "service/album/:id", _checked(album))
    router.add("GET", "service/album/music/:id", _checked(album_music))
    router.add("GET", "service/bang/:id/musics", _checked(bang_music))
    router.add("GET", "service/artist/:id", _checked(artist))
    router.add("GET", "service/artist/music/:id", _checked(artist_music))
    router.add("GET", "service/artist/album/:id", _checked(artist_album))
    router.add("GET", "search/topic/word/list", _checked(hot_words))
    router.add("GET", "search/tip/v2/list", _checked(tips))
    router.add("GET", "search/music/list", _checked(search_music))
    router.add("GET", "search/album/list", _checked(search_album))
    router.add("GET", "search/artist/list", _checked(search_artist))
    router.add("GET", "search/playlist/list", _checked(search_playlist))

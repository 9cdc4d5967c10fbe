"""User-list routes of the music service fake: the liked list, created
lists and collected lists of each user, and the calls that change them.

State (set through POST /__control/state, or a --fixture file):

  "userlists": {
    "<uid>": {
      "fav":     {"id": 9001, "songs": [1001, 1002, ...]},   # newest first
      "created": [{"id": 8001, "name": "跑步", "isPrivate": 0, "songs": [...]}],
      "collect": [<playlist or album entry as the service sends it>, ...]
    }
  }
  Song ids refer to the catalogue's songs (music_routes_catalogue); an id
  that the catalogue lacks is answered as a copy of its first song with that
  id and the name "song <id>" (so a test can give a list of 250 songs).

  "userlist_codes": {"<API path>": "20007"}
      answers that service code for the path (POST/DELETE calls only) and
      changes nothing; a code of 200 behaves as if the key were absent.
  "userlist_limit": 2000
      the number of songs a list may hold ("20007" when an add would exceed it).
  "userlist_fail_pages": {"<list id>": [2, 3]}
      musicList pages of that list answered with HTTP 500.

Transport failures (no answer, HTTP 500, a stall) come from fakebase's faults:
{"path": "/api/service/playlist/music", "status": 500}.

Routes:
  GET    service/playlist/fond?userId=          the liked list's information
  GET    service/playlist/userCreate?userId=    {"total", "playLists"}
  GET    service/playlist/:id/musicList         a page of a liked or created list
                                                (other ids: the catalogue's)
  GET    service/playlist/info/:id              a created list's information
                                                (other ids: the catalogue's)
  GET    service/collect/4/list?userId=&pn=&rn= a page of the collected lists
                                                (other kinds: the built-in route)
  POST   service/playlist/music          signed  add {playListId, musicIdList}
  POST   service/playlist/music/delete   signed  remove {playListId, musicIdList}
  POST   service/playlist                signed  create {name, private} -> {"id"}
  DELETE service/playlist                signed  delete {playlistIds}
  POST   service/collect                 signed  collect/uncollect {source, sourceId, op, uid}

The changing calls need the caller's uid and token (req.user), and act on that
user's own lists only; another user's list answers the service error 403.
"""

import copy
import importlib
import sys

_main = sys.modules.get("__main__")
_svc = _main if hasattr(_main, "ApiError") else importlib.import_module("music_service")
ApiError = _svc.ApiError
Envelope = _svc.Envelope


def _catalogue():
    return sys.modules.get("music_routes_catalogue")


def _song_objects(req, ids):
    cat_mod = _catalogue()
    if cat_mod is None:
        return []
    cat = cat_mod._cat(req)
    known = cat_mod._song_map(cat)
    out = []
    for i in ids:
        if i in known:
            out.append(copy.deepcopy(known[i]))
        elif cat["songs"]:
            s = copy.deepcopy(cat["songs"][0])
            s["id"] = i
            s["name"] = f"song {i}"
            out.append(s)
    return out


def _int(value, what):
    try:
        return int(value)
    except (TypeError, ValueError):
        raise ApiError(400, f"bad {what}")


def _lists_of(state, uid):
    return state.setdefault("userlists", {}).setdefault(str(uid), {})


def _find_user_list(state, list_id):
    """(uid, kind, list) of a liked or created list with that id, or None."""
    for uid, lists in state.get("userlists", {}).items():
        fav = lists.get("fav")
        if fav and fav.get("id") == list_id:
            return uid, "fav", fav
        for c in lists.get("created", []):
            if c.get("id") == list_id:
                return uid, "created", c
    return None


def _user_name(state, uid):
    for u in state.get("users", []):
        if str(u.get("id")) == str(uid):
            return u.get("nickname") or u.get("nickName") or ""
    return ""


def _list_info(state, uid, kind, lst):
    name = lst.get("name", _user_name(state, uid) + "喜欢的音乐" if kind == "fav" else "")
    return {"id": lst["id"], "name": name, "pic": lst.get("pic", ""), "creatorId": int(uid),
            "creatorName": _user_name(state, uid), "creatorIcon": "", "description": lst.get("description", ""),
            "isPrivate": lst.get("isPrivate", 0), "sourceType": 5, "musicCount": len(lst.get("songs", [])),
            "createTime": lst.get("createTime", "2024-01-01 10:00:00")}


def _forced_code(req):
    code = (req.state.get("userlist_codes") or {}).get(req.path)
    if code is None or str(code) == "200":
        return None
    return code


def _own_list(req, list_id):
    if req.user is None:
        raise ApiError(401, "not logged in")
    found = _find_user_list(req.state, list_id)
    if found is None:
        raise ApiError(404, "no such playlist")
    uid, _kind, lst = found
    if str(uid) != str(req.user.get("id")):
        raise ApiError(403, "not your playlist")
    return lst


def _body(req):
    if not isinstance(req.json, dict):
        raise ApiError(400, "body is not a JSON object")
    return req.json


def _id_list(body, key):
    ids = body.get(key)
    if not isinstance(ids, list) or not all(isinstance(i, int) and not isinstance(i, bool) for i in ids):
        raise ApiError(400, f"bad {key}")
    return ids


def register(router):
    prev_music = router.match("GET", "service/playlist/0/musicList")
    prev_info = router.match("GET", "service/playlist/info/0")
    prev_collect_list = router.match("GET", "service/collect/4/list")
    prev_collect = router.match("POST", "service/collect")

    def fond(req):
        uid = _int(req.query.get("userId"), "userId")
        fav = _lists_of(req.state, uid).get("fav")
        if fav is None:
            raise ApiError(404, "no liked list")
        return _list_info(req.state, uid, "fav", fav)

    def user_create(req):
        uid = _int(req.query.get("userId"), "userId")
        created = _lists_of(req.state, uid).get("created", [])
        return {"total": len(created), "playLists": [_list_info(req.state, uid, "created", c) for c in created]}

    def music_list(req):
        list_id = _int(req.path_params["id"], "id")
        with req.state["lock"]:
            found = _find_user_list(req.state, list_id)
            ids = list(found[2].get("songs", [])) if found else None
        if found is None:
            if prev_music is None:
                raise ApiError(404, "no such playlist")
            req.path_params = dict(req.path_params)
            return prev_music[0](req)
        pn = _int(req.query.get("pn", "1"), "pn")
        rn = _int(req.query.get("rn", "100"), "rn")
        failing = (req.state.get("userlist_fail_pages") or {}).get(str(list_id), [])
        if pn in failing:
            return _svc.Reply(500, b'{"error": "page refused by the test"}')
        total = len(ids)
        pages = (total + rn - 1) // rn if rn > 0 else 0
        start = (pn - 1) * rn
        items = _song_objects(req, ids[start:start + rn]) if start >= 0 and rn > 0 else []
        return {"pageNum": pn, "pageSize": rn, "size": len(items), "total": total, "pages": pages, "list": items,
                "isFirstPage": pn == 1, "isLastPage": pn >= pages, "hasPreviousPage": pn > 1,
                "hasNextPage": pn < pages}

    def list_info(req):
        list_id = _int(req.path_params["id"], "id")
        with req.state["lock"]:
            found = _find_user_list(req.state, list_id)
            info = _list_info(req.state, *found) if found else None
        if info is not None:
            return info
        if prev_info is None:
            raise ApiError(404, "no such playlist")
        return prev_info[0](req)

    def collect_list(req):
        if req.path_params.get("type") != "4":
            if prev_collect_list is None:
                raise ApiError(404, "no such kind")
            return prev_collect_list[0](req)
        uid = _int(req.query.get("userId"), "userId")
        pn = _int(req.query.get("pn", "1"), "pn")
        rn = _int(req.query.get("rn", "50"), "rn")
        with req.state["lock"]:
            lists = req.state.get("userlists", {}).get(str(uid))
            entries = copy.deepcopy(lists.get("collect", [])) if lists else None
        if entries is None and prev_collect_list is not None:
            return prev_collect_list[0](req)
        entries = entries or []
        start = (pn - 1) * rn
        return {"total": len(entries), "playLists": entries[start:start + rn] if start >= 0 and rn > 0 else []}

    def add_songs(req):
        body = _body(req)
        list_id = _int(body.get("playListId"), "playListId")
        ids = _id_list(body, "musicIdList")
        code = _forced_code(req)
        if code is not None:
            return Envelope(code, "refused")
        with req.state["lock"]:
            lst = _own_list(req, list_id)
            songs = lst.setdefault("songs", [])
            new = [i for i in ids if i not in songs]
            if not new:
                return Envelope(20006, "歌曲已存在")
            if len(songs) + len(new) > int(req.state.get("userlist_limit", 2000)):
                return Envelope(20007, "歌曲数量达到上限")
            lst["songs"] = list(reversed(new)) + songs
        return {}

    def remove_songs(req):
        body = _body(req)
        list_id = _int(body.get("playListId"), "playListId")
        ids = _id_list(body, "musicIdList")
        code = _forced_code(req)
        if code is not None:
            return Envelope(code, "refused")
        with req.state["lock"]:
            lst = _own_list(req, list_id)
            lst["songs"] = [i for i in lst.get("songs", []) if i not in ids]
        return {}

    def create(req):
        body = _body(req)
        code = _forced_code(req)
        if code is not None:
            return Envelope(code, "refused")
        if req.user is None:
            raise ApiError(401, "not logged in")
        name = body.get("name")
        if not isinstance(name, str) or not name:
            raise ApiError(400, "bad name")
        with req.state["lock"]:
            n = req.state.get("_userlist_seq", 8500) + 1
            req.state["_userlist_seq"] = n
            created = _lists_of(req.state, req.user["id"]).setdefault("created", [])
            created.insert(0, {"id": n, "name": name, "isPrivate": 1 if str(body.get("private")) == "1" else 0,
                               "songs": []})
        return {"id": n}

    def delete(req):
        body = _body(req)
        ids = _id_list(body, "playlistIds")
        code = _forced_code(req)
        if code is not None:
            return Envelope(code, "refused")
        if req.user is None:
            raise ApiError(401, "not logged in")
        with req.state["lock"]:
            lists = _lists_of(req.state, req.user["id"])
            lists["created"] = [c for c in lists.get("created", []) if c.get("id") not in ids]
        return {}

    def collect(req):
        code = _forced_code(req)
        if code is not None:
            return Envelope(code, "refused")
        body = req.json if isinstance(req.json, dict) else {}
        op = body.get("op")
        if req.user is None or op not in (2, 4) or not isinstance(body.get("sourceId"), list):
            # Not a list collect of a logged-in user (followed artists, other
            # kinds): only the built-in route's record.
            return prev_collect[0](req) if prev_collect is not None else {}
        if str(body.get("uid")) != str(req.user.get("id")):
            raise ApiError(403, "uid is not the caller")
        ids = _id_list(body, "sourceId")
        source = _int(body.get("source"), "source")
        with req.state["lock"]:
            entries = _lists_of(req.state, req.user["id"]).setdefault("collect", [])

            def same(e, i):
                kind = 6 if e.get("sourceType") == 6 else e.get("sourceType", 5)
                return (e.get("albumId", e.get("id")) if kind == 6 else e.get("id")) == i and \
                    (kind == 6) == (source == 6)

            for i in ids:
                entries[:] = [e for e in entries if not same(e, i)]
                if op == 2:
                    entries.insert(0, {"id": i, "name": f"list {i}", "sourceType": source})
        if prev_collect is not None:
            prev_collect[0](req)  # the built-in route records the call ("collect_ops")
        return {}

    router.add("GET", "service/playlist/fond", fond)
    router.add("GET", "service/playlist/userCreate", user_create)
    router.add("GET", "service/playlist/:id/musicList", music_list)
    router.add("GET", "service/playlist/info/:id", list_info)
    router.add("GET", "service/collect/:type/list", collect_list)
    router.add("POST", "service/playlist/music", add_songs, signed=True)
    router.add("POST", "service/playlist/music/delete", remove_songs, signed=True)
    router.add("POST", "service/playlist", create, signed=True)
    router.add("DELETE", "service/playlist", delete, signed=True)
    router.add("POST", "service/collect", collect, signed=True)

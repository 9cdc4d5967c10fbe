"""Routes of the music-service fake for free listening time and the paid
listen card.

State keys (fixture file or POST /__control/state):

  "advert_config": answer     answer of /service/advert/config (unsigned):
        {"mvMusicFreeCount": 600, "openFreePlaySign": 1, ...}
                                  data of a success envelope
        {"envelope": {...}}       this whole envelope instead
        absent: {"mvMusicFreeCount": 0, "openFreePlaySign": 1,
                 "mvDuration": 30}
  "listen_cards": {"<uid>": answer}
                              answer of pay/ct/durationAndUrl (unsigned) for
                              the logged-in user whose uid and token came with
                              the query; a user not listed has no card
                              ({"listenCardDuration": 0, "url": ""}), a
                              request without a known user is refused with
                              code 401
  "advert_sign": text         the "sign" of advert/sign/pc (signed; default
                              "sign-0001"); an object is the whole answer
                              instead (data, or {"envelope": ...})
  "popup_extend": answer      answer of popup/extend/info (signed); absent:
                              a complete pop-up entry
The fake records under "advert_config_requests" and "listen_card_requests"
the uid of each request ("" when none came), under "advert_sign_requests"
and "popup_extend_requests" the query of each request.
"""

import importlib
import sys

# The classes of the running fake: its module is __main__ when it runs as a
# program, and importing it again by name would make classes of another module.
_main = sys.modules.get("__main__")
_svc = _main if hasattr(_main, "ApiError") else importlib.import_module("music_service")
ApiError, Envelope = _svc.ApiError, _svc.Envelope

DEFAULT_CONFIG = {"mvMusicFreeCount": 0, "openFreePlaySign": 1, "mvDuration": 30}
NO_CARD = {"listenCardDuration": 0, "url": ""}
DEFAULT_POPUP = {
    "popId": 3,
    "title": "免费时长已用尽",
    "subTitle": None,
    "btn1": "取消",
    "btn2": "看视频",
    "pic": None,
    "stayDuration": 10,
    "popType": 1,
    "countDown": 5,
}


def _record(req, key):
    with req.state["lock"]:
        req.state.setdefault(key, []).append(req.query.get("uid", ""))


def _answer(entry):
    """A stored answer: a whole envelope, or the data of a success envelope."""
    if isinstance(entry, dict) and "envelope" in entry:
        env = dict(entry["envelope"])
        return Envelope(env.pop("code", 200), env.pop("msg", "success"), env.pop("data", None), **env)
    return entry


def advert_config(req):
    _record(req, "advert_config_requests")
    return _answer(req.state.get("advert_config", DEFAULT_CONFIG))


def listen_card(req):
    _record(req, "listen_card_requests")
    if req.user is None:
        raise ApiError(401, "not logged in")
    cards = req.state.get("listen_cards", {})
    return _answer(cards.get(str(req.user.get("id")), NO_CARD))


def advert_sign(req):
    sign = req.state.get("advert_sign", "sign-0001")
    return {"sign": sign} if isinstance(sign, str) else _answer(sign)


def popup_extend(req):
    return _answer(req.state.get("popup_extend", DEFAULT_POPUP))


def register(router):
    router.add("GET", "advert/sign/pc", advert_sign, signed=True)
    router.add("GET", "popup/extend/info", popup_extend, signed=True)
    router.add("GET", "service/advert/config", advert_config)
    router.add("GET", "pay/ct/durationAndUrl", listen_card)

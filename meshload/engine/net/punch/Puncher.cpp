/*
 * Drives hole punching towards one remote peer by creating one punch worker per local character
 * address, kept in `running` until `finish` moves it to `finished`. `prepare` must run first: it
 * sets `remote`, picks the node's own identity by the remote outer family, and subscribes to the
 * remote peer's new characters. `dig` and `punchWith` start active workers (mode 0), and `reply`
 * starts a passive one (mode 1) in Awake with a target character that the worker owns. Both kinds
 * of start check `find` first, so an address that already has a worker, running or finished, gets
 * no second one.
 */
#include "net/punch/Puncher.h"

#include "Application.h"
#include "framework/logger.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/net.h"
#include "net/net_log.h"
#include "net/punch/Dig.h"
#include "net/punch/Worker.h"

namespace p2p::net {

Puncher::Puncher() {
  engine = kEngine;
}

Puncher::~Puncher() {
  Puncher::destroy();
}

int Puncher::init() {
  // Workers copy `engine` in newWorker, so it must be set before any start.
  engine = kEngine;
  return 0;
}

int Puncher::destroy() {
  // Drops the handlers that `prepare` registered with this puncher as owner, so the lambda that
  // captures `this` cannot run once the puncher is gone.
  if (remote) remote->offAll(this);
  // A worker's destructor stops it; finished ones are stopped already.
  auto doomed = std::move(running);
  running.clear();
  for (auto& e : doomed) delete e.second;
  auto done = std::move(finished);
  finished.clear();
  for (auto& e : done) delete e.second;
  // `current` pointed at the most recently created worker, which has just been deleted.
  current = nullptr;
  waitTicket = nullptr;
  engine = nullptr;
  return Observable::destroy();
}

void Puncher::prepare(Peer* remotePeer) {
  remote = remotePeer;
  // A remote peer with an IPv6 outer address pairs with kMyself6 and any other with kMyself;
  // `local` stays null when that identity is absent, which `dig` reports.
  local = remote && remote->info.outer.family() == AF_INET6 ? kMyself6 : kMyself;
  if (!remote) return;
  remote->on(
      "new_character",
      [this](Peer* p) {
        Character* c = p->lastCharacter;
        // Agent-level characters (63) are skipped here, because `dig` starts the agent level only
        // when the NAT pair calls for it.
        if (!c || c->level == 63) return;
        if (netDebug())
          logger::debug("[NET]%p on new_character %s", static_cast<void*>(p),
                        c->address.toString().c_str());
        punchWith(c->address);
      },
      this);
}

int Puncher::dig() {
  if (!remote || !local) {
    logger::error("[NET]puncher %p cannot dig: %s", static_cast<void*>(this),
                  remote ? "the node has no identity of the peer's family" : "no remote peer");
    return -1;
  }
  const std::string name = remote->name();
  // `counted` is set by punchInc, so a second dig only warns and goes on punching.
  if (counted) logger::warn("has started already, name:%s", name.c_str());
  if (kTokens) {
    // The fresh token is recorded under the peer's name before any worker starts, because each
    // packet the workers build carries it.
    punch::newToken(*kTokens, name);
  } else {
    logger::warn("[NET]puncher %p has no token table", static_cast<void*>(this));
  }
  if (netDebug()) logger::debug("[NET]%p dig", static_cast<void*>(this));
  // The outer level goes first, and its failure stops the agent level from starting.
  const int r = punchWith(remote->info.outer);
  if (r < 0) return r;
  if (punch::punchesAgentLevel(local->info.netType, remote->info.netType))
    return punchWith(remote->info.agent);
  return 0;
}

// The entry under `key` is overwritten, and "new_worker" fires before `puncher` and `engine` are
// set, so listeners see `current` without them.
punch::Worker* Puncher::newWorker(const Address& key, bool v4) {
  punch::Worker* w = punch::Worker::create();
  w->socket = v4 ? kMaster : kMaster6;
  if (w->socket) w->socket->retain();
  running[key] = w;
  current = w;
  trigger("new_worker");
  w->puncher = this;
  w->engine = engine;
  return w;
}

int Puncher::punchWith(const Address& a) {
  if (!remote || !local) return 0;
  const std::string name = remote->name();
  if (!kTokens || kTokens->count(name) == 0) logger::warn("token == 0, name:%s", name.c_str());
  // Returns 0 when the remote peer has no character at this address, since nothing is there to
  // start.
  Character* his = remote->characterOf(a);
  if (!his) return 0;
  Character* mine = nullptr;
  // Takes the first own character of the same level, for example a remote agent (63) pairs with
  // the local agent character.
  for (Character* c : local->info.characters) {
    if (c->level == his->level) {
      mine = c;
      break;
    }
  }
  if (!mine) return 0;
  // Any worker for this local address blocks a new one, a finished one included, so a failed pair
  // is not retried here.
  if (find(mine->address)) return 0;
  punch::Worker* w = newWorker(mine->address, a.family() == AF_INET);
  w->tunnelTo(his);
  // Only a worker that `tunnelTo` left New is configured and entered; for any other status this
  // call just counts and logs.
  if (w->status == punch::Worker::New) {
    w->source = mine;
    w->status = punch::Worker::Running;
    w->mode = 0;
    const int r = w->enter(w->stateKind);
    if (r < 0) return r;
  }
  // Agent-level attempts are not counted in the statistics.
  if (his->level != 63) punchInc("actively");
  if (netDebug())
    logger::debug("[NET]local:%s remote:%s, remoteNat:%s try punch to:%s from:%s level %d",
                  local->name().c_str(), name.c_str(), natTypeName(his->netType),
                  his->address.toString().c_str(), mine->address.toString().c_str(), mine->level);
  return 0;
}

int Puncher::reply(const Address& aim) {
  if (find(aim)) return 0;
  Peer* me = aim.family() == AF_INET ? kMyself : kMyself6;
  Character* mine = me ? me->characterOf(aim) : nullptr;
  // `aim` must be one of the node's own character addresses, otherwise nothing starts.
  if (!mine) return 0;
  punch::Worker* w = newWorker(aim, aim.family() == AF_INET);
  if (w->status == punch::Worker::New) w->source = mine;
  if (netDebug())
    logger::debug("[NET]local:%s, remote:%s, passive aim addr %s natType %s", me->name().c_str(),
                  remote ? remote->name().c_str() : "", aim.toString().c_str(),
                  natTypeName(mine->netType));
  // The attempt is counted even when the worker turns out to be already running; punchInc counts
  // it once anyway.
  punchInc("passive");
  if (w->status != punch::Worker::New) return 0;
  w->status = punch::Worker::Running;
  w->mode = 1;
  w->ownsTarget = true;
  // The remote character is unknown at this point; it is filled from the packets the peer sends.
  w->target = new Character();
  w->target->peer = remote;
  w->stateKind = punch::State::Awake;
  return w->enter(punch::State::Awake);
}

punch::Worker* Puncher::find(const Address& a) const {
  auto it = running.find(a);
  if (it != running.end()) return it->second;
  auto f = finished.find(a);
  return f != finished.end() ? f->second : nullptr;
}

void Puncher::punchInc(const char* reason) {
  if (counted) return;
  if (kStat) {
    // Any non-zero family of the local identity counts under IPv6.
    auto& p = local && local->info.family ? kStat->punchV6 : kStat->punchV4;
    ++p.attempts;
    if (std::string(reason) == "passive") ++p.passive;
  }
  if (netDebug())
    logger::debug("[NET]punchinc total %p by %s to %s", static_cast<void*>(this), reason,
                  remote ? remote->info.outer.toString().c_str() : "");
  counted = true;
}

void Puncher::finish(punch::Worker* w) {
  // Looks the worker up by value; a worker that is not in `running` is left where it is. It keeps
  // its key, so `find` still returns it.
  for (auto it = running.begin(); it != running.end(); ++it) {
    if (it->second == w) {
      finished[it->first] = w;
      running.erase(it);
      return;
    }
  }
}

}  // namespace p2p::net

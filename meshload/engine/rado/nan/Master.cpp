// The bookkeeping of the mesh: roles, boot and exit, partners, own block ids
// and holder counts, broadcasts through the run queue, the block to give up.

#include "rado/nan/Master.h"

#include <algorithm>
#include <memory>

#include "Application.h"
#include "Config.h"
#include "framework/utilities.h"
#include "net/Peer.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Table.h"
#include "rado/nan/Polyfill.h"
#include "rado/nan/SpeedRecoder.h"
#include "rado/nan/Sync.h"
#include "rado/rado_log.h"

namespace p2p::rado::nan {

namespace {

// The Peer built from the name is owned here and freed on return; an empty name skips parsing and
// yields 0 (Unknown).
uint8_t natTypeOfPeerName(const std::string& peerName) {
  if (peerName.empty()) return 0;
  std::unique_ptr<net::Peer> p(net::Peer::of(peerName));
  return p ? p->natType() : 0;
}

}  // namespace

uint8_t natTypeOfNode(const kad::Node& node) {
  return natTypeOfPeerName(node.ipv4PeerName);
}

Master::Master() : Master(nullptr) {}

Master::Master(cache::Resource* res) : resource(res) {
  if (init() != 0) RADO_ERROR("Failed to create object %s!", "Master");
}

Master::~Master() {
  destroy();
}

// Each member is created only while null, so a second init recreates only what is missing. The
// Partner part's master pointer is set to the Master itself.
int Master::init() {
  master = this;
  if (!table) {
    table = Object::create<kad::Table>("Table");
  }
  if (!polyfill) {
    polyfill = new Polyfill(resource, table);
    polyfill->stamp("Polyfill");
  }
  if (!blocklist) {
    blocklist = new kad::Blocklist;
    blocklist->stamp("Blocklist");
  }
  if (!cdnSpeed) cdnSpeed = Object::create<SpeedRecoder>("SpeedRecoder");
  if (!pcdnSpeed) pcdnSpeed = Object::create<SpeedRecoder>("SpeedRecoder");
  if (!downSpeed) downSpeed = Object::create<SpeedRecoder>("SpeedRecoder");
  RADO_DEBUG("[RADO]%p Master init", static_cast<void*>(this));
  return 0;
}

int Master::prepare() {
  if (!resource) {
    RADO_WARN("null resource pointer");
    return 0;
  }
  // Falls back to the engine's global loop when the resource has none; boot later uses this loop
  // for the evolve timer.
  base = resource->base ? resource->base : p2p::kEngine;
  resid = resource->resid;
  if (table) {
    table->resid = resid;
    table->fileMD5 = resource->fileMD5;
    if (table->blocklist) table->blocklist->start(base);
  }
  if (polyfill) {
    polyfill->resource = resource;
    polyfill->table = table;
  }
  // The own block list is started only when its timer is not already running, so a repeated
  // prepare does not start it twice.
  if (blocklist && !blocklist->timer()) blocklist->start(base);
  if (resource->stat) resource->stat->info.blkids = static_cast<uint32_t>(blkids.size());
  countNeighbors();
  return 0;
}

int Master::destroy() {
  RADO_DEBUG("[RADO]%p Master destroy", static_cast<void*>(this));
  std::vector<Partner*> list;
  // Partners are swapped out first, so any callback during disconnect or destroy finds an empty
  // list: isMember fails and queued broadcasts skip them.
  list.swap(partners);
  for (Partner* p : list) {
    p->disconnect();
    p->destroy();
    delete p;
  }
  // Listeners that capture this are removed before the table and tracker client they use are
  // freed.
  if (resource) resource->offAll(this);
  if (evolveTimer) {
    event_free(evolveTimer);
    evolveTimer = nullptr;
  }
  if (table) table->off("ready");
  if (polyfill) {
    polyfill->destroy();
    delete polyfill;
    polyfill = nullptr;
  }
  if (table) {
    table->destroy();
    delete table;
    table = nullptr;
  }
  if (blocklist) {
    blocklist->destroy();
    delete blocklist;
    blocklist = nullptr;
  }
  delete cdnSpeed;
  cdnSpeed = nullptr;
  delete pcdnSpeed;
  pcdnSpeed = nullptr;
  tasks.clear();
  return 0;
}

double Master::nowSeconds() const {
  // The injected Clock, when set, replaces wall time.
  return now ? now() : time::currentSecond();
}

bool Master::isMember(const Partner* p) const {
  return std::find(partners.begin(), partners.end(), p) != partners.end();
}

size_t Master::depositors() const {
  return static_cast<size_t>(std::count_if(partners.begin(), partners.end(),
                                           [](const Partner* p) { return p->role == kDepositor; }));
}

void Master::countNeighbors() {
  if (!resource || !resource->stat) return;
  // Idle partners are not counted as neighbours.
  resource->stat->info.neighbors = static_cast<uint32_t>(std::count_if(
      partners.begin(), partners.end(), [](const Partner* p) { return p->role != kIdle; }));
}

// ---- roles

void Master::onEvolveTimer(evutil_socket_t, short, void* arg) {
  // libevent callback trampoline; arg is the Master passed to event_new in boot.
  static_cast<Master*>(arg)->evolve();
}

void Master::onTableReady() {
  RADO_DEBUG("[RADO]%p, kad ready, size:%d", static_cast<void*>(this),
             table ? static_cast<int>(table->size()) : 0);
  // The listener is removed before evolve runs, so "ready" is handled once; after that the evolve
  // timer drives the selection.
  if (table) table->off("ready");
  evolve();
}

void Master::boot() {
  node = kad::kMyself ? *kad::kMyself : kad::Node();
  natType = kad::kMyself ? natTypeOfNode(*kad::kMyself) : 0;
  if (evolveTimer) {
    event_free(evolveTimer);
    evolveTimer = nullptr;
  }
  // Worked example: with the defaults "fs/master_newevolve" is 1, so the period is 2 seconds; with
  // it at 0 the period is 10. Any value below 1 is raised to 1.
  int period = configOr<int>("fs/nan_evolve_period", 10);
  if (configOr<unsigned>("fs/master_newevolve", 1) == 1)
    period = configOr<int>("fs/nan_newevolve_period", 2);
  if (period < 1) period = 1;
  event_base* loop = base ? base : p2p::kEngine;
  if (loop) {
    // A persistent pure timer (no descriptor) that fires every period until it is freed.
    evolveTimer = event_new(loop, -1, EV_PERSIST, &Master::onEvolveTimer, this);
    timeval tv{period, 0};
    if (evolveTimer) event_add(evolveTimer, &tv);
  }
  // With p2p download disabled the timer still runs, but the table's "ready" and the tracker
  // client are never wired up.
  if (configOr<unsigned>("fs/disable_p2p_download", 0) == 1) {
    RADO_INFO("[RADO]%p, boot nan disable p2p download.", static_cast<void*>(this));
    return;
  }
  if (table) table->on("ready", [this](kad::Table*) { onTableReady(); });
  if (!resource || !polyfill) return;
  // Without metadata, booting the tracker client waits for the "metadata" event. The handler drops
  // every listener owned by this first, so it runs only once.
  if (resource->metaReady) {
    polyfill->bootTime = nowSeconds();
    polyfill->_boot();
  } else {
    resource->on(
        "metadata",
        [this](cache::Resource* r) {
          r->offAll(this);
          polyfill->bootTime = nowSeconds();
          polyfill->_boot();
        },
        this);
  }
}

void Master::exitMesh() {
  // Iterates over a copy because Partner::del changes blkids. Calling the base class directly
  // sends no "BD" and updates no per-block statistics; only the count is reset below.
  for (uint16_t id : std::set<uint16_t>(blkids)) Partner::del(id);
  if (resource && resource->stat) resource->stat->info.blkids = 0;
  RADO_INFO("[RADO]%p, exit nan", static_cast<void*>(this));
  if (table) table->off("ready");
  if (evolveTimer) {
    event_free(evolveTimer);
    evolveTimer = nullptr;
  }
  if (resource) resource->offAll(this);
  if (polyfill) polyfill->exit();
  // Iterates over a copy because del(Partner*) erases from partners.
  for (Partner* p : std::vector<Partner*>(partners)) del(p);
  partners.clear();
}

int Master::enterRole(int newRole) {
  if (newRole < kDepositor || newRole > kIdle) {
    RADO_WARN("[RADO]%p, Master enterRole %d refused.", static_cast<void*>(this), newRole);
    return 1;
  }
  // The mesh boots only on leaving Idle, and it does so before the same-role check.
  if (newRole != kIdle && role == kIdle) boot();
  // With "fs/ignore_same_role" set to 0, re-entering the current role sends its messages again.
  if (configOr<unsigned>("fs/ignore_same_role", 1) == 1 && newRole == role) {
    RADO_DEBUG("[RADO]%p, enterRole ignore role = %d", static_cast<void*>(this), newRole);
    return 0;
  }
  role = newRole;
  if (role == kVisitor) {
    // role is already Visitor here, so broadcast lets only this role message through.
    broadcast("R V");
  } else if (role == kIdle) {
    exitMesh();
  } else {
    runTask([this]() {
      const std::string frame = sync::frame(hologram());
      for (Partner* p : std::vector<Partner*>(partners)) {
        // Each partner is rechecked because a write earlier in this loop can remove partners.
        if (!isMember(p)) {
          RADO_ERROR("[RADO]neighbor null");
          continue;
        }
        if (p->pusher) sync::write(p->pusher, frame);
      }
    });
  }
  return 0;
}

// ---- own block ids

bool Master::has(uint16_t blkid) const {
  // holders counts partners too, so this is true even when only a partner holds the block.
  auto it = holders.find(blkid);
  return it != holders.end() && it->second > 0;
}

int Master::add(uint16_t blkid) {
  if (Partner::add(blkid) != 0) return 1;
  if (resource) {
    if (resource->stat) {
      resource->stat->info.blkids = static_cast<uint32_t>(blkids.size());
      ++resource->stat->mesh.blockEvents;
    }
    auto it = resource->blocks.find(blkid);
    // Stamps the announce time that worst() compares with "fs/block_keep_time", so a block just
    // announced is not given up at once.
    if (it != resource->blocks.end() && it->second) it->second->announceTime = nowSeconds();
  }
  if (!partners.empty()) broadcast("BA " + std::to_string(blkid));
  return 0;
}

int Master::del(uint16_t blkid) {
  if (Partner::del(blkid) != 0) return 1;
  RADO_DEBUG("[RADO]%p, del blkid:%u", static_cast<void*>(this), static_cast<unsigned>(blkid));
  if (resource) {
    if (resource->stat) {
      resource->stat->info.blkids = static_cast<uint32_t>(blkids.size());
      ++resource->stat->mesh.blockEvents;
    }
    auto it = resource->blocks.find(blkid);
    if (it != resource->blocks.end() && it->second) it->second->announceTime = 0;
  }
  if (!partners.empty()) broadcast("BD " + std::to_string(blkid));
  return 0;
}

void Master::del(std::set<uint16_t> ids) {
  std::string removed;
  for (uint16_t id : ids) {
    // Ids not held are skipped silently. Worked example: for {3,5,9} with 5 not held, partners
    // receive "BD 3,9".
    if (Partner::del(id) != 0) continue;
    if (!removed.empty()) removed += ',';
    removed += std::to_string(id);
    if (resource && resource->stat) ++resource->stat->mesh.blockEvents;
  }
  if (resource && resource->stat)
    resource->stat->info.blkids = static_cast<uint32_t>(blkids.size());
  if (!removed.empty() && !partners.empty()) broadcast("BD " + removed);
}

int Master::worst() const {
  // best starts at 1, so a block held by no other member is never chosen; the strict comparison
  // below keeps the lower id on ties, since the set ascends. Worked example: block 4 with 3
  // holders announced 30 s ago, block 7 with 3 holders 25 s ago, and block 9 with 5 holders 5 s
  // ago give 4, because 9 is still within the 20 s keep time.
  if (!resource || blkids.size() < resource->blocksPerCharge) return -1;
  const double keep = configOr<int>("fs/block_keep_time", 20);
  const double t = nowSeconds();
  int best = 1, result = -1;
  for (uint16_t id : blkids) {
    auto h = holders.find(id);
    const int c = h == holders.end() ? 0 : h->second;
    if (c <= best) continue;
    auto b = resource->blocks.find(id);
    if (b == resource->blocks.end() || !b->second) continue;
    if (t - b->second->announceTime > keep) {
      best = c;
      result = id;
    }
  }
  return result;
}

// ---- partners

Partner* Master::neighborOf(const std::string& name) {
  if (name.empty()) {
    RADO_WARN("nodename is empty");
    return nullptr;
  }
  // Callers may receive the Master itself and must not treat it as a partner.
  if (name == node.name) return this;
  for (Partner* p : partners)
    if (p->node.name == name) return p;
  return nullptr;
}

Partner* Master::partnerOnPeerOf(const kad::Node& n) {
  // Empty peer names never match each other.
  auto same = [](const std::string& a, const std::string& b) { return !a.empty() && a == b; };
  for (Partner* p : partners) {
    if (p->node.name == n.name) continue;
    if (same(p->node.ipv4PeerName, n.ipv4PeerName) || same(p->node.ipv6PeerName, n.ipv6PeerName))
      return p;
  }
  return nullptr;
}

Partner* Master::partnerWith(const std::string& name, int sourceType, bool ipv6) {
  Partner* p = neighborOf(name);
  if (!p) {
    // When the name does not parse, the raw name is kept as the node name. A new partner stays
    // Idle until its stream reports a role.
    p = new Partner(kad::Node::parse(name, sourceType));
    p->stamp("Partner");
    if (p->node.name.empty()) p->node.name = name;
    p->node.sourceType = sourceType;
    p->master = this;
    p->role = kIdle;
    RADO_DEBUG("[RADO]create node %s, ipv%s", name.c_str(), ipv6 ? "6" : "4");
  }
  // Also updated for an existing partner, so the latest caller's address family wins.
  p->useIPv6 = ipv6;
  return p;
}

int Master::add(Partner* p) {
  if (!p) return 1;
  if (p == this) {
    RADO_WARN("master can not be neighbor");
    RADO_WARN("[RADO]master add can not be neighbor");
    return 1;
  }
  if (isMember(p)) return 1;
  // Every attempt is counted, including streams that fail at once below.
  ++triedPeers;
  partners.push_back(p);
  p->joinTime = nowSeconds();
  p->outbound();
  // outbound may fail synchronously and remove p from partners; membership is rechecked so that a
  // failed open reports refusal.
  if (!isMember(p)) return 1;
  if (!p->downSpeed) p->downSpeed = Object::create<SpeedRecoder>("SpeedRecoder");
  if (!p->upSpeed) p->upSpeed = Object::create<SpeedRecoder>("SpeedRecoder");
  broadcast("E " + std::to_string(partners.size()));
  return 0;
}

int Master::del(Partner* p) {
  if (!p) return 1;
  if (p == this) {
    RADO_WARN("[RADO]master del can not be neighbor");
    return 1;
  }
  // Disconnected even when p turns out not to be a member.
  p->disconnect();
  auto it = std::find(partners.begin(), partners.end(), p);
  if (it == partners.end()) return 1;
  if (resource && resource->stat) ++resource->stat->mesh.partnersRemoved;
  partners.erase(it);
  // Receives a copy because removing blocks changes p's own set.
  p->del(std::set<uint16_t>(p->blkids));
  p->destroy();
  delete p;
  countNeighbors();
  if (!partners.empty()) broadcast("E " + std::to_string(partners.size()));
  return 0;
}

// ---- messages

std::string Master::hologram() const {
  // Worked example: a Depositor with 2 partners and blocks 0 and 7 gives "I=R D;E 2;BA 0,7". A
  // Visitor gives "I=R V;E 2", and a Depositor without blocks gives "I=R D;E 2;BA"; pop_back drops
  // the trailing ',', ';' or space.
  std::string text = "I=R ";
  text += role == kDepositor ? "D" : "V";
  text += ";E " + std::to_string(partners.size()) + ";";
  if (role == kDepositor) {
    text += "BA ";
    for (uint16_t id : blkids) text += std::to_string(id) + ",";
  }
  text.pop_back();
  return text;
}

void Master::broadcast(const std::string& message) {
  if (role != kDepositor && (message.empty() || message[0] != 'R')) return;
  const std::string text = "M=" + message;
  RADO_DEBUG("[RADO]broadcast, myself:%s, xid:%s, msg:%s", node.name.c_str(), resid.c_str(),
             text.c_str());
  // The text is captured by value because the task may run after this call returns.
  runTask([this, text]() {
    const std::string frame = sync::frame(text);
    for (Partner* p : std::vector<Partner*>(partners)) {
      if (!isMember(p)) continue;
      if (!p->pusher) {
        RADO_WARN("[RADO]neighbor pusher null");
        continue;
      }
      sync::write(p->pusher, frame);
    }
  });
}

void Master::runTask(p2p::function<void()> task) {
  // A non-empty queue means a task is already running further up the stack; the new task is
  // appended and that outer loop runs it later.
  if (!tasks.empty()) {
    tasks.push_back(std::move(task));
    return;
  }
  tasks.push_back(std::move(task));
  while (!tasks.empty()) {
    // The task may queue others (they run after it) or, through a write
    // that fails at once, drop partners; it stays at the front meanwhile.
    p2p::function<void()> front = tasks.front();
    front();
    // Guarded because a task can empty the queue, for example when destroy clears tasks.
    if (!tasks.empty()) tasks.pop_front();
  }
}

}  // namespace p2p::rado::nan

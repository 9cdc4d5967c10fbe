#include "rado/kad/Table.h"

#include <algorithm>

#include "Config.h"
#include "defer.h"
#include "framework/logger.h"
#include "framework/utilities.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "net/Peer.h"
#include "rado/Server.h"
#include "rado/nan/PeerLink.h"
#include "rado/rado_log.h"
#include "vhosts.h"

namespace p2p::rado::kad {

namespace {

bool kadDebug() {
  return logger::canLog("rado", 2);
}

int64_t secondsToMs(double s) {
  return static_cast<int64_t>(s * 1000.0);
}

}  // namespace

// ---- Bucket

Bucket::Bucket(Blocklist* blocklist, std::set<std::string>* alive, std::string resid,
               std::string fileMD5)
    : blocklist_(blocklist),
      alive_(alive),
      resid_(std::move(resid)),
      fileMD5_(std::move(fileMD5)) {}

Bucket::~Bucket() {
  destroy();
}

int Bucket::destroy() {
  // No completion may reach a bucket that is gone.
  std::set<http::Request*> pending;
  pending.swap(pings);
  for (http::Request* r : pending) {
    r->offAll();
    if (r->response) r->response->offAll();
    r->cancel();
    defer::del(r);
  }
  return 0;
}

bool Bucket::holds(const std::string& name) const {
  auto same = [&](const Node& n) { return n.name == name; };
  return std::any_of(nodes.begin(), nodes.end(), same) || std::any_of(tbd.begin(), tbd.end(), same);
}

void Bucket::_insert(const Node& node, bool connected) {
  Node n = node;
  if (connected) {
    n.lastSeen = time::currentSecond();
    nodes.push_back(std::move(n));
  } else {
    nodes.push_front(std::move(n));
  }
  alive_->insert(node.name);
}

int Bucket::insert(const Node& node, bool connected) {
  if (node.name.empty()) {
    RADO_WARN("nodename is empty");
    return 1;
  }
  if (kadDebug()) RADO_DEBUG("insert bucket: %s, %d", node.name.c_str(), connected ? 1 : 0);
  auto it =
      std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.name == node.name; });
  if (it != nodes.end()) {
    if (!connected) return 2;
    nodes.erase(it);
    _insert(node, true);
    return 2;
  }
  if (std::any_of(tbd.begin(), tbd.end(), [&](const Node& n) { return n.name == node.name; }))
    return 2;
  // A challenger waits for its ping like the node it challenges: refusing
  // (and blocking) it now would undo the challenge's outcome.
  if (challengers.count(node.name)) return 2;
  if (full()) {
    if (nodes.empty()) {
      if (tbd.empty()) RADO_WARN("tbd is empty");
      return 1;
    }
    const Node& oldest = nodes.front();
    double expire = static_cast<double>(configOr<int>("fs/node_expire_time", 180));
    double now = time::currentSecond();
    if (oldest.lastSeen <= now && now < oldest.lastSeen + expire) return 1;
    Node old = oldest;
    nodes.pop_front();
    alive_->erase(old.name);
    tbd.push_back(old);
    challengers.insert(node.name);
    pingTbdNode(node, connected, old);
    return 2;
  }
  _insert(node, connected);
  return 0;
}

int Bucket::remove(const Node& node) {
  auto it =
      std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.name == node.name; });
  if (it == nodes.end()) return 1;
  alive_->erase(it->name);
  nodes.erase(it);
  return 0;
}

std::vector<Node> Bucket::nearest(size_t m, const Node& target) const {
  std::vector<Node> out(nodes.begin(), nodes.end());
  std::stable_sort(out.begin(), out.end(), [&](const Node& a, const Node& b) {
    return a.similarity(target) > b.similarity(target);
  });
  if (out.size() > m) out.resize(m);
  return out;
}

std::string Bucket::pingUrl(const Node& old) const {
  bool use6 = old.isUseIPv6();
  const std::string& host = use6 ? old.ipv6PeerName : old.ipv4PeerName;
  return "http://" + host + http::kPeerHostSuffix + "/" + vhost::kRado + "/ping?xresid=" + resid_ +
         "&src=" + (kMyself ? kMyself->name : std::string()) + "&ipv=" + (use6 ? "6" : "4") +
         "&xenc=" + std::to_string(old.id[old.id.size() - 1] & 0x0f);
}

void Bucket::pingTbdNode(const Node& challenger, bool connected, const Node& old) {
  ++pingAttempts;
  if (kadDebug()) RADO_DEBUG("ping node: %s", old.name.c_str());
  if (pinger) {
    pinger(this, challenger, connected, old);
    return;
  }
  http::Request* req = http::Request::with("xntp");
  if (!req) {
    RADO_ERROR("[RADO]no peer request for the ping of %s", old.name.c_str());
    pingDone(challenger, connected, old, false);
    return;
  }
  pings.insert(req);
  std::string url = pingUrl(old);
  req->options = 0;
  req->method = http::kGet;
  req->setUrl(url);
  req->setHeader("Version", kVersion);
  req->setHeader("FileMD5", fileMD5_);
  req->response->timeout = timeval{4, 0};
  auto failed = std::make_shared<bool>(false);
  req->response->on("error", [failed](http::Response*) { *failed = true; });
  req->response->on("complete", [this, req, challenger, connected, old, failed](http::Response* r) {
    int status = r ? r->status : 0;
    if (kadDebug()) RADO_DEBUG("ping to %s complete, status:%d", old.name.c_str(), status);
    if (pings.erase(req) == 0) return;
    req->offAll();
    req->response->offAll();
    // The request goes once this completion has returned.
    defer::del(req);
    pingDone(challenger, connected, old, status == 200 && !*failed);
  });
  if (req->execute() != 0 && pings.count(req)) {
    pings.erase(req);
    req->response->offAll();
    RADO_WARN("[RADO]ping to %s could not start", old.name.c_str());
    defer::del(req);
    pingDone(challenger, connected, old, false);
  }
}

void Bucket::pingDone(const Node& challenger, bool connected, const Node& old, bool ok) {
  auto inNodes = [&](const std::string& name) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.name == name; });
  };
  if (ok) {
    ++pingSuccesses;
    if (!blocklist_->contains(old.name) && !inNodes(old.name)) _insert(old, true);
  } else {
    unsigned block = configOr<unsigned>("fs/ping_fail_block_time", 600);
    blocklist_->add(old.name, secondsToMs(block));
    remove(old);
    if (!blocklist_->contains(challenger.name) && !inNodes(challenger.name))
      _insert(challenger, connected);
  }
  auto it = std::find_if(tbd.begin(), tbd.end(), [&](const Node& n) { return n.name == old.name; });
  if (it != tbd.end()) tbd.erase(it);
  challengers.erase(challenger.name);
}

// ---- Table

Table::Table() = default;

Table::~Table() {
  destroy();
  delete blocklist;
  blocklist = nullptr;
}

int Table::init() {
  Observable::init();
  if (!blocklist) {
    blocklist = new Blocklist;
    blocklist->stamp("Blocklist");
  }
  return 0;
}

int Table::destroy() {
  for (auto& b : buckets_) b.reset();
  if (blocklist) blocklist->destroy();
  return Observable::destroy();
}

size_t Table::bucketIndexOf(const Node& node) {
  if (!kMyself) return 0;
  return std::min<size_t>(static_cast<size_t>(kMyself->similarity(node)), kBucketCount - 1);
}

size_t Table::size() const {
  size_t n = 0;
  for (const auto& b : buckets_)
    if (b) n += b->nodes.size() + b->tbd.size();
  return n;
}

int Table::insert(const Node& node, bool connected, const std::string& origin) {
  if (!blocklist) init();
  bool debug = kadDebug();
  int c = connected ? 1 : 0;
  if (node.name.empty()) {
    RADO_WARN("nodename is empty");
    return 1;
  }
  if (blocklist->contains(node.name)) {
    if (debug)
      RADO_DEBUG(
          "[RADO]table insert failed node: %s, type:%d, connected:%d, it is in the blocklist",
          node.name.c_str(), node.sourceType, c);
    return 1;
  }
  if (!kMyself || kMyself->name == node.name) {
    if (kMyself && kMyself->name.empty()) RADO_WARN("nodename is empty");
    if (debug)
      RADO_DEBUG("[RADO]table insert failed myself. table node:%s, type:%d, connected:%d",
                 node.name.c_str(), node.sourceType, c);
    return 1;
  }
  if (!connected && alive.count(node.name)) {
    if (debug)
      RADO_DEBUG("[RADO]table insert failed is alived. table node:%s, type:%d, connected:%d",
                 node.name.c_str(), node.sourceType, 0);
    return 1;
  }
  if (!net::Peer::isValid(node.ipv4PeerName)) {
    RADO_WARN("[RADO]invalid peername:%s, source:%d, origin:%s", node.ipv4PeerName.c_str(),
              node.sourceType, origin.c_str());
    if (node.sourceType == kSourceTracker)
      ++invalidTrackerNames;
    else
      ++invalidOtherNames;
    blocklist->add(node.name, 300 * 1000);
    if (debug)
      RADO_DEBUG("[RADO]table insert failed invalid node:%s, type:%d, connected:%d",
                 node.name.c_str(), node.sourceType, c);
    return 1;
  }
  // A node is kept only when nothing would be sent to an address that its
  // namer chose for this node to reach (loopback, private, link-local...).
  if (nan::checkNodeAddresses(node, "a table entry") != 0) {
    ++refusedAddressNames;
    if (debug)
      RADO_DEBUG("[RADO]table insert failed node:%s, type:%d, origin:%s: its addresses",
                 node.name.c_str(), node.sourceType, origin.c_str());
    return 1;
  }
  // Either part of the name may be the one its sender proved (a ping is
  // taken from the peer of either family): both count.
  for (const std::string* peer : {&node.ipv4PeerName, &node.ipv6PeerName}) {
    if (peer->empty() || nodesOnPeer(*peer, node.name) < kNodesPerPeer) continue;
    RADO_WARN("[RADO]table insert refused node:%s: its peer %s has %zu nodes in the table",
              node.name.c_str(), peer->c_str(), kNodesPerPeer);
    return 1;
  }
  size_t index = bucketIndexOf(node);
  if (!buckets_[index]) {
    buckets_[index] = std::make_unique<Bucket>(blocklist, &alive, resid, fileMD5);
    buckets_[index]->stamp("Bucket");
    buckets_[index]->pinger = pinger;
  }
  if (buckets_[index]->insert(node, connected) == 1) blocklist->add(node.name, 30 * 1000);
  return 0;
}

size_t Table::nodesOnPeer(const std::string& peerName, const std::string& except) const {
  size_t n = 0;
  for (const auto& b : buckets_) {
    if (!b) continue;
    for (const auto* list : {&b->nodes, &b->tbd})
      for (const Node& x : *list)
        if ((x.ipv4PeerName == peerName || x.ipv6PeerName == peerName) && x.name != except) ++n;
    // A challenger takes its place when the challenged node fails: it
    // counts already.
    for (const std::string& name : b->challengers) {
      if (name == except) continue;
      const Node x = Node::parse(name, kSourceInbound);
      if (x.ipv4PeerName == peerName || x.ipv6PeerName == peerName) ++n;
    }
  }
  return n;
}

void Table::remove(const Node& node, unsigned seconds) {
  if (!blocklist) init();
  blocklist->add(node.name, static_cast<int64_t>(seconds) * 1000);
  Bucket* b = kMyself ? buckets_[bucketIndexOf(node)].get() : nullptr;
  if (!b) {
    if (kadDebug())
      RADO_DEBUG("[RADO]table remove failed node:%s, sourcetype:%d", node.name.c_str(),
                 node.sourceType);
    return;
  }
  int ret = b->remove(node);
  if (kadDebug())
    RADO_DEBUG("[RADO]table remove success node:%s, sourcetype:%d, ret:%d", node.name.c_str(),
               node.sourceType, ret);
}

std::vector<Node> Table::nearest(size_t n, const Node& target) const {
  std::vector<Node> out;
  if (!kMyself || n == 0) return out;
  int s = kMyself->similarity(target);
  size_t i0 = std::min<size_t>(static_cast<size_t>(s), kBucketCount - 1);
  size_t remaining = n;
  auto take = [&](size_t i) {
    if (!buckets_[i] || remaining == 0) return;
    std::vector<Node> got = buckets_[i]->nearest(remaining, target);
    remaining -= got.size();
    for (Node& g : got) out.push_back(std::move(g));
  };
  take(i0);
  if (s < static_cast<int>(kBucketCount) - 1)
    for (size_t i = i0 + 1; i < kBucketCount && remaining; ++i) take(i);
  for (size_t i = i0; i-- > 0 && remaining;) take(i);
  std::vector<Node> kept;
  for (Node& g : out) {
    if (blocklist && blocklist->contains(g.name)) {
      RADO_WARN("node %s is in the blocklist", g.name.c_str());
      continue;
    }
    kept.push_back(std::move(g));
  }
  return kept;
}

}  // namespace p2p::rado::kad

// The Kademlia side of a resource with state: one input is a sequence of
// messages applied in order to one routing table, the table of resource
// "R1" of a test engine (peerrig::Rig), each through the entry point the
// engine itself takes: a peer's GET /ping and its sync stream's role
// frames over the peer transport (from one of a few peers, under a node
// name of the record's choice), the tracker's locate answers
// (nan::applyLocateAnswer), the outcome of a full bucket's challenge
// (Bucket::pingDone, what the ping's completion calls), the passing of
// time, and the mesh's nearest-node queries. After every message the
// table keeps what its users rely on: buckets within their bounds and
// each node in its own bucket, no node twice, none of this node's name,
// none whose peer names carry an address nothing may be sent to
// (net::peerAddressRefused), at most kNodesPerPeer nodes on one peer name
// (either part of a node name), the live names those of the nodes, one
// challenger per node being challenged, and nearest() only of table
// nodes, without this node or a blocked one.
//
// Input: records until the bytes end, each [kind][who][length][bytes]:
//   kind % 7  0 ping  1 sync stream  2 tracker answer  3 tracker raw bytes
//             4 a challenge's outcome  5 time and the blocklist  6 nearest
//   who       the peer the connection names as its sender (identity())
//   ping, sync: bytes [form][id0][id1] then, for a sync stream, the text
//             of one frame; form & 3 picks the node name: 0 "<id>-<who>",
//             1 "<id>-<other>-<who>", 2 "<id>-<who>-<other>", 3 this
//             node's id with "<who>"; other = identity(form >> 2).
//   tracker   triples [peer][id0][id1], one node each.
//   outcome   [which pending challenge][ok]
//   time      bit 0: "fs/node_expire_time" 0 (a full bucket challenges at
//             once) or 180; bit 1: every block expires.
//   nearest   [count][id0][id1]

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/VekOutputStream.h"
#include "net/Address.h"
#include "net/Peer.h"
#include "net/base62.h"
#include "peer_route_rig.h"
#include "rado/kad/Table.h"
#include "rado/nan/Locate.h"
#include "rado/nan/Sync.h"

namespace {

namespace kad = p2p::rado::kad;

// Peer names: 0-3 peers on public addresses, 4 loopback, 5 link-local,
// 6 private, 7 this node's own peer name, 8 and above other public ones.
const std::string& identity(uint8_t i) {
  static std::map<uint8_t, std::string> names;
  auto it = names.find(i);
  if (it != names.end()) return it->second;
  std::string outer;
  if (i < 4)
    outer = "203.0.113." + std::to_string(2 + i);
  else if (i == 4)
    outer = "127.0.0.9";
  else if (i == 5)
    outer = "169.254.1.1";
  else if (i == 6)
    outer = "10.1.2.3";
  else if (i == 7)
    outer = "203.0.113.1";
  else
    outer = "198.51.100." + std::to_string(i);
  return names.emplace(i, peerrig::peerName(outer)).first->second;
}

std::string idText(uint8_t a, uint8_t b, uint8_t tag) {
  kad::Node::Id id{};
  id[0] = a;
  id[1] = b;
  id[19] = tag;
  return p2p::net::base62::encode(id.data(), id.size());
}

struct Challenge {
  kad::Bucket* bucket;
  kad::Node challenger;
  bool connected;
  kad::Node old;
};
std::vector<Challenge> gChallenges;

struct AnswerWriter {
  const proto_dht::LocateRsp& r;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    if (!r.vecNodes.empty()) os.write(r.vecNodes, 3);
  }
};

// What broke, then the abort that libFuzzer reports.
[[noreturn]] void fail(const char* what, const std::string& name = std::string()) {
  std::fprintf(stderr, "table_messages: %s %s\n", what, name.c_str());
  std::abort();
}

bool refused(const std::string& peerName) {
  p2p::net::Address agent, outer;
  if (!p2p::net::Peer::addressesOf(peerName, agent, outer)) return true;
  return p2p::net::peerAddressRefused(agent, false) || p2p::net::peerAddressRefused(outer, false);
}

void check(const kad::Table& table) {
  const kad::Node* self = kad::kMyself;
  std::set<std::string> names;
  std::map<std::string, size_t> perPeer;
  size_t total = 0;
  for (size_t i = 0; i < kad::kBucketCount; ++i) {
    const kad::Bucket* b = table.bucket(i);
    if (!b) continue;
    if (b->nodes.size() + b->tbd.size() > kad::kBucketSize) fail("bucket over its size");
    if (b->challengers.size() != b->tbd.size()) fail("challengers and challenged differ");
    total += b->nodes.size() + b->tbd.size();
    for (const auto* list : {&b->nodes, &b->tbd}) {
      for (const kad::Node& n : *list) {
        if (kad::Table::bucketIndexOf(n) != i) fail("node in another bucket", n.name);
        if (!names.insert(n.name).second) fail("node twice", n.name);
        if (n.name == self->name) fail("this node in its table", n.name);
        if (refused(n.ipv4PeerName)) fail("refused address", n.name);
        if (!n.ipv6PeerName.empty() && refused(n.ipv6PeerName)) fail("refused address", n.name);
        std::set<std::string> peers{n.ipv4PeerName};
        if (!n.ipv6PeerName.empty()) peers.insert(n.ipv6PeerName);
        for (const std::string& p : peers)
          if (++perPeer[p] > kad::kNodesPerPeer) fail("too many nodes on one peer name", p);
      }
    }
    for (const kad::Node& n : b->nodes)
      if (!table.alive.count(n.name)) fail("node not alive", n.name);
  }
  if (total != table.size() || total > kad::kBucketSize * kad::kBucketCount)
    fail("table over its size");
  for (const std::string& name : table.alive)
    if (!names.count(name)) fail("alive name of no node", name);
  size_t pending = 0;
  for (const Challenge& c : gChallenges) pending += c.bucket != nullptr;
  if (pending > total) fail("more challenges than nodes");
}

void reset(peerrig::Rig& rig, kad::Table& table) {
  gChallenges.clear();
  for (size_t i = 0; i < kad::kBucketCount; ++i) {
    kad::Bucket* b = table.bucket(i);
    if (!b) continue;
    b->nodes.clear();
    b->tbd.clear();
    b->challengers.clear();
  }
  table.alive.clear();
  if (table.blocklist) table.blocklist->expire(INT64_MAX);
  if (rig.served->master->blocklist) rig.served->master->blocklist->expire(INT64_MAX);
  p2p::kConfig->set<int>("fs/node_expire_time", 180);
  peerrig::activeSender() = peerrig::sender();
}

std::string nodeNameOf(uint8_t who, const uint8_t* b, size_t n) {
  const uint8_t form = n > 0 ? b[0] : 0;
  const uint8_t id0 = n > 1 ? b[1] : 0x80;
  const uint8_t id1 = n > 2 ? b[2] : 0;
  const std::string& other = identity(static_cast<uint8_t>(form >> 2));
  const std::string id = idText(id0, id1, who);
  switch (form & 3) {
    case 0:
      return id + "-" + identity(who);
    case 1:
      return id + "-" + other + "-" + identity(who);
    case 2:
      return id + "-" + identity(who) + "-" + other;
    default:
      return kad::kMyself->nodeIdPart() + "-" + identity(who);
  }
}

std::string request(const std::string& line, const std::string& body) {
  std::string r = line + " HTTP/1.1\r\nHost: peer.xntp\r\nVersion: " + p2p::rado::kVersion + "\r\n";
  if (!body.empty()) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    r += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n";
  } else {
    r += "\r\n";
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static peerrig::Rig* rig = [] {
    auto* r = new peerrig::Rig();
    // The challenges wait for the input to decide them.
    kad::Table* t = r->served->master->table;
    t->pinger = [](kad::Bucket* b, const kad::Node& challenger, bool connected,
                   const kad::Node& old) {
      gChallenges.push_back({b, challenger, connected, old});
    };
    for (size_t i = 0; i < kad::kBucketCount; ++i)
      if (t->bucket(i)) t->bucket(i)->pinger = t->pinger;
    return r;
  }();
  kad::Table& table = *rig->served->master->table;
  reset(*rig, table);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at] % 7;
    const uint8_t who = data[at + 1];
    const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
    const uint8_t* b = data + at + 3;
    at += 3 + n;
    peerrig::activeSender() = identity(who);
    switch (kind) {
      case 0: {
        const std::string src = nodeNameOf(who, b, n);
        const bool six = (n > 0 ? b[0] & 3 : 0) == 1;
        rig->exchange(
            request("GET /rado.vhost/ping?xresid=R1&src=" + src + "&ipv=" + (six ? "6" : "4"), ""),
            0, [] {});
        break;
      }
      case 1: {
        const std::string src = nodeNameOf(who, b, n);
        const bool six = (n > 0 ? b[0] & 3 : 0) == 1;
        const std::string text =
            n > 3 ? std::string(reinterpret_cast<const char*>(b + 3), n - 3) : "R D";
        rig->exchange(request("POST /rado.vhost/index/sync?xresid=R1&src=" + src +
                                  "&role=D&neighbors=1&ipv=" + (six ? "6" : "4"),
                              p2p::rado::nan::sync::frame(text)),
                      0, [&] { check(table); });
        break;
      }
      case 2: {
        proto_dht::LocateRsp rsp;
        for (size_t i = 0; i + 3 <= n; i += 3)
          rsp.vecNodes.push_back(idText(b[i + 1], b[i + 2], b[i]) + "-" + identity(b[i]));
        std::string bytes;
        if (!kor::encodeBounded(AnswerWriter{rsp}, bytes)) std::abort();
        p2p::rado::nan::applyLocateAnswer(bytes, table, "R1", "");
        break;
      }
      case 3:
        p2p::rado::nan::applyLocateAnswer(std::string(reinterpret_cast<const char*>(b), n), table,
                                          "R1", "");
        break;
      case 4: {
        if (gChallenges.empty()) break;
        const size_t which = (n > 0 ? b[0] : 0) % gChallenges.size();
        const Challenge c = gChallenges[which];
        gChallenges.erase(gChallenges.begin() + static_cast<long>(which));
        c.bucket->pingDone(c.challenger, c.connected, c.old, n > 1 && (b[1] & 1));
        break;
      }
      case 5: {
        const uint8_t how = n > 0 ? b[0] : 0;
        p2p::kConfig->set<int>("fs/node_expire_time", (how & 1) ? 0 : 180);
        if (how & 2) table.blocklist->expire(INT64_MAX);
        break;
      }
      default: {
        const size_t count = n > 0 ? b[0] % 40 : 8;
        const kad::Node target =
            kad::Node::parse(idText(n > 1 ? b[1] : 0, n > 2 ? b[2] : 0, who) + "-" + identity(0),
                             kad::kSourceInbound);
        const std::vector<kad::Node> got = table.nearest(count, target);
        if (got.size() > count) fail("nearest gave too many");
        std::set<std::string> seen;
        for (const kad::Node& g : got) {
          if (g.name == kad::kMyself->name || !seen.insert(g.name).second)
            fail("nearest gave itself or twice", g.name);
          if (table.blocklist->contains(g.name)) fail("nearest gave a blocked node", g.name);
          if (!table.alive.count(g.name)) fail("nearest gave no live node", g.name);
        }
        break;
      }
    }
    check(table);
  }
  // The challenges still open end as the ping's timeout would.
  while (!gChallenges.empty()) {
    const Challenge c = gChallenges.back();
    gChallenges.pop_back();
    c.bucket->pingDone(c.challenger, c.connected, c.old, false);
    check(table);
  }
  return 0;
}

// One engine against a hostile peer (root; not run by CI). Run it through
// bench/hostile/hostile.sh, which runs it in a network namespace of its own
// (only loopback up) and removes that namespace also when this program
// fails or is killed.
//
// The engine is a test engine (tests/meshload/support/peer_route_rig.h)
// whose file service answers the peer transport's requests; its resource
// "R1" has 8 blocks of 16 KiB with their service digests, blocks 0 and 1
// cached on disk. The good peer G (203.0.113.2) keeps a sync stream open as
// a Depositor holding blocks 2 and 3; the hostile peer H (203.0.113.66)
// speaks over connections of its own, well-formed all of it:
//
//   ping     GET /ping, a new invented node id each
//   sync     sync streams under invented node ids, left open
//   roles    one sync stream: role, count and block frames without pause
//   peerres  POST /peerres, each adding 1,000 new short ids
//   digest   GET /res/digest of a cached block in another digest type,
//            hundreds at once
//   liar     this engine fetches a block of another resource (150,000
//            bytes, two pieces) from H, which answers with a flipped byte
//            in the middle or at the end, 1,000 bytes more or half of the
//            block (testing/fakes/peer_block_fake.py); checked whole and
//            piece by piece, with the CDN fake behind it up and down; G is
//            a partner there too; and a liar that first redirects to
//            itself naming G in "X-Redirect" (the CDN fake's loopback
//            origin is allowed for these fetches)
//
// After each flood it prints the engine's resident memory before, at the
// peak while it ran and after, whether G is still in the mesh and the table and its blocks still
// known, what H holds there, whether blocks 0 and 1 are still served to G
// with every byte right, and every wrong byte that reached G or the cache;
// after each lie, the bytes that reached the player and the wrong ones
// among them, the wrong bytes cached, whether H was dropped and blocked and
// whether G stayed and was not blamed (goal: no wrong byte anywhere). Every
// attack is bounded in time and count.
//
//   sudo bash bench/hostile/hostile.sh [build dir] [ping|sync|roles|peerres|digest|liar]
//
// Measured (shared 6-core machine): 20,000 pings under invented ids leave
// H 2 table places; 300 sync streams under invented ids make H a partner
// once at a time; 2,000,000 role, count and block frames leave G in place;
// 5,000 peer resource posts of 5,000,000 ids keep 1,024; of 20,224 digest
// requests in waves of 256, 158 are computed; resident memory at most
// +2.6 MB at a peak (the 300 open streams) and within +0.3 MB of its start
// after each (with the remote ids uncapped: a peak of +390 MB). G kept its places and blocks 0 and
// 1 were served whole after every flood. Every lie: no wrong byte reached the player or the cache,
// the CDN's bytes made the block whole, H was dropped and blocked for wrong and more bytes (a short
// answer only falls back), G was never blamed; a redirect naming G is refused (H's bytes never
// come) and the CDN's bytes follow.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fake_process.h"
#include "fixtures.h"
#include "framework/logger.h"
#include "http/request.h"
#include "peer_route_rig.h"
#include "process_memory.h"
#include "rado/Server.h"
#include "rado/cache/PeerResourceManager.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/InsureBlock.h"
#include "rado/delivery/Traffic.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Table.h"
#include "rado/nan/Partner.h"
#include "rado/nan/Sync.h"
#include "rado/params.h"

namespace {

namespace kad = p2p::rado::kad;
namespace nan = p2p::rado::nan;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBlock = 16384;
constexpr uint16_t kBlocks = 8;

std::string blockBytes(uint16_t id) {
  std::string s(kBlock, '\0');
  uint32_t x = 0x9e3779b9u * (id + 1);
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string request(const std::string& line, const std::string& headers, const std::string& body,
                    bool chunked) {
  std::string r =
      line + " HTTP/1.1\r\nHost: peer.xntp\r\nVersion: " + p2p::rado::kVersion + "\r\n" + headers;
  if (chunked) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    // The stream stays open: no last chunk.
    r += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n";
  } else if (!body.empty()) {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else {
    r += "\r\n";
  }
  return r;
}

std::string chunk(const std::string& body) {
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n";
}

// The status and body of a complete answer ("" status 0 while incomplete).
struct Answer {
  int status = 0;
  std::string body;
};
Answer parse(const std::string& raw) {
  Answer a;
  const size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return a;
  const int status = std::atoi(raw.c_str() + 9);
  std::string headers = raw.substr(0, head);
  for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string rest = raw.substr(head + 4);
  if (headers.find("transfer-encoding: chunked") != std::string::npos) {
    size_t at = 0;
    while (true) {
      const size_t eol = rest.find("\r\n", at);
      if (eol == std::string::npos) return a;
      const size_t n = std::strtoul(rest.c_str() + at, nullptr, 16);
      if (n == 0) break;
      if (eol + 2 + n + 2 > rest.size()) return a;
      a.body += rest.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
  } else {
    const size_t cl = headers.find("content-length: ");
    const size_t n =
        cl == std::string::npos ? 0 : std::strtoul(headers.c_str() + cl + 16, nullptr, 10);
    if (rest.size() < n) return a;
    a.body = rest.substr(0, n);
  }
  a.status = status;
  return a;
}

std::string randomNodeId(std::mt19937& rng) {
  kad::Node::Id id{};
  for (auto& b : id) b = static_cast<uint8_t>(rng());
  return p2p::net::base62::encode(id.data(), id.size());
}

// The hostile peer's connection state in the peer resource exchange, as the
// peer connection pool would keep it.
p2p::rado::cache::PeerConnection gHostileConnection;
p2p::rado::cache::PeerConnection* hostileConnectionOf(const std::string& name) {
  return name == gHostileConnection.peerName ? &gHostileConnection : nullptr;
}
std::vector<p2p::rado::cache::PeerConnection*> hostileConnections() {
  return {&gHostileConnection};
}

// ---- the liar: this engine fetches a block from H, which answers wrongly

const std::string kLiePath = "/lie.bin";
// Three blocks of 150,000 bytes: two sub digests each.
constexpr int64_t kLieBlock = 150000;
constexpr int64_t kLieSize = 3 * kLieBlock;

std::string lieContent(int64_t offset, int64_t length) {
  return lirra::testing::generatedContent(kLiePath, static_cast<uint64_t>(offset),
                                          static_cast<uint64_t>(length));
}

std::string lieMetadata() {
  std::string blocks;
  for (int64_t s = 0; s < kLieSize; s += kLieBlock) {
    std::vector<std::string> pieces;
    for (int64_t at = s; at < s + kLieBlock; at += 131072)
      pieces.push_back(
          p2p::rado::digest({lieContent(at, std::min<int64_t>(131072, s + kLieBlock - at))}));
    if (!blocks.empty()) blocks += ",";
    blocks += R"({"digest":")" + p2p::rado::digest(pieces) + R"(","range":[)" + std::to_string(s) +
              "," + std::to_string(s + kLieBlock - 1) + "]}";
  }
  return R"({"mime":"audio/mpeg","file_size":)" + std::to_string(kLieSize) + R"(,"blocks":[)" +
         blocks + "]}";
}

// H's block route and the CDN, both on loopback in the bench's namespace.
lirra::testing::FakeProcess* gLiar = nullptr;
p2p::http::Request* toLiar(const std::string& url) {
  p2p::http::Request* r = p2p::http::Request::with("tcp");
  r->setUrl("http://127.0.0.1:" + std::to_string(gLiar->port()) + url.substr(url.find('/', 7)));
  return r;
}

// The player's side: every byte the fetch hands on.
class Player : public p2p::rado::delivery::Traffic {
 public:
  int retrieve() override { return 0; }
  int onChunk(p2p::rado::delivery::Block* b) override {
    got += p2p::http::buf::toString(b->output_);
    b->output_.drain(b->output_.length());
    return 0;
  }
  int onDone(p2p::rado::delivery::Block*) override {
    ++dones;
    return 0;
  }
  int onError(p2p::rado::delivery::Block*) override {
    ++errors;
    return 0;
  }
  std::string got;
  int dones = 0, errors = 0;
};

// Bytes of got that differ from want, and those past it.
long long wrongBytes(const std::string& got, const std::string& want) {
  long long n = 0;
  for (size_t i = 0; i < got.size(); ++i) n += i >= want.size() || got[i] != want[i];
  return n;
}

struct LieFigures {
  const char* lie;
  bool cdn;
  bool pieces;
  bool redirect;
  size_t played = 0;
  long long wrongToPlayer = 0, wrongInCache = 0;
  bool cached = false, hDropped = false, hBlocked = false, gInMesh = false, gBlamed = false;
  bool ended = false;
};

struct Figures {
  long rss = 0;
  bool goodInMesh = false, goodInTable = false, goodBlocksKnown = false;
  int hostilePartners = 0, hostileTableNodes = 0, tableNodes = 0;
  int servedRight = 0;       // of blocks 0 and 1, served to G with every byte right
  long long wrongBytes = 0;  // bytes served to G that differ from the block's
  bool cached = false;       // blocks 0 and 1 still cached
};

class Bench {
 public:
  Bench() : hostile_(peerrig::peerName("203.0.113.66")) {}

  bool prepare() {
    p2p::rado::cache::Resource* r = rig_.served;
    std::string blocks;
    for (uint16_t i = 0; i < kBlocks; ++i) {
      if (i) blocks += ",";
      blocks += R"({"digest":")" + p2p::rado::digest({p2p::rado::digest({blockBytes(i)})}) +
                R"(","range":[)" + std::to_string(i * kBlock) + "," +
                std::to_string((i + 1) * kBlock - 1) + "]}";
    }
    if (!r->handleMetaResp(R"({"mime":"audio/mpeg","file_size":)" +
                           std::to_string(kBlocks * kBlock) + R"(,"blocks":[)" + blocks + "]}")) {
      std::fprintf(stderr, "the metadata was not taken\n");
      return false;
    }
    for (uint16_t i : {0, 1}) {
      p2p::Buffer b;
      b.add(blockBytes(i));
      uint64_t opid = 0;
      if (r->reqWrite(b, i * kBlock, &opid, false) != 0) {
        std::fprintf(stderr, "block %u not written\n", i);
        return false;
      }
    }
    if (!pumpUntil([&] { return r->hasCachedBlock(0) && r->hasCachedBlock(1); }, 10)) {
      std::fprintf(stderr, "blocks 0 and 1 not cached\n");
      return false;
    }
    r->master->add(0);
    r->master->add(1);
    // G's partnership: its stream stays open for the whole run.
    peerrig::activeSender() = peerrig::sender();
    good_ = rig_.open(request("POST /rado.vhost/index/sync?xresid=R1&src=" + rig_.peerNode() +
                                  "&role=D&neighbors=1&ipv=4",
                              "", nan::sync::frame("I=R D;E 1;BA 2,3"), true),
                      0);
    if (!pumpUntil([&] { return mesh()->neighborOf(rig_.peerNode()) != nullptr; }, 10)) {
      std::fprintf(stderr, "G did not become a partner\n");
      return false;
    }
    std::printf(
        "engine: resource R1, %u blocks of %lld B, 0 and 1 cached (digest type %d);\n"
        "G %s in the mesh, holding 2 and 3\n\n",
        kBlocks, static_cast<long long>(kBlock), r->blocks[0]->digestType, rig_.peerNode().c_str());
    return true;
  }

  Figures figures() {
    Figures f;
    nan::Master* m = mesh();
    nan::Partner* g = m->neighborOf(rig_.peerNode());
    f.goodInMesh = g != nullptr;
    f.goodBlocksKnown = g && g->has(2) && g->has(3);
    for (const nan::Partner* p : m->partners)
      if (p->node.ipv4PeerName == hostile_) ++f.hostilePartners;
    kad::Table* t = m->table;
    f.goodInTable = t && t->alive.count(rig_.peerNode());
    for (size_t i = 0; t && i < kad::kBucketCount; ++i) {
      const kad::Bucket* b = t->bucket(i);
      if (!b) continue;
      for (const auto* list : {&b->nodes, &b->tbd})
        for (const kad::Node& n : *list) {
          ++f.tableNodes;
          if (n.ipv4PeerName == hostile_ || n.name.find(hostile_) != std::string::npos)
            ++f.hostileTableNodes;
        }
    }
    f.cached = rig_.served->hasCachedBlock(0) && rig_.served->hasCachedBlock(1);
    peerrig::activeSender() = peerrig::sender();
    for (uint16_t id : {0, 1}) {
      const std::string want = blockBytes(id);
      p2p::http::memory::Endpoint* e =
          rig_.open(request("GET /rado.vhost/res/block?xresid=R1&blkid=" + std::to_string(id) +
                                "&ipv=4&src=" + rig_.peerNode(),
                            "X-Forwarded-For: " + rig_.peerNode() +
                                "\r\nX-BRANGE: bytes=" + std::to_string(id * kBlock) + "-" +
                                std::to_string((id + 1) * kBlock - 1) + "\r\n",
                            "", false),
                    0);
      Answer a;
      pumpUntil(
          [&] {
            a = parse(p2p::http::buf::toString(e->input));
            return a.status != 0;
          },
          5);
      e->close();
      if (a.status == 200 && a.body == want) ++f.servedRight;
      for (size_t i = 0; a.status == 200 && i < a.body.size(); ++i)
        if (i >= want.size() || a.body[i] != want[i]) ++f.wrongBytes;
    }
    for (int i = 0; i < 16; ++i) rig_.pass();
    f.rss = ::lirra::testing::residentKiB();
    return f;
  }

  // The attacks: what was sent, in a short text.
  std::string ping(double seconds) {
    std::mt19937 rng(1);
    peerrig::activeSender() = hostile_;
    int n = 0, ok = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (; n < 20000 && Clock::now() < end; ++n) {
      if (n % 100 == 0) sample();
      const Answer a =
          parse(rig_.exchange(request("GET /rado.vhost/ping?xresid=R1&src=" + randomNodeId(rng) +
                                          "-" + hostile_ + "&ipv=4",
                                      "", "", false),
                              0, [] {}));
      ok += a.status == 200;
    }
    return std::to_string(n) + " pings, " + std::to_string(ok) + " answered 200";
  }

  std::string sync(double seconds) {
    std::mt19937 rng(2);
    peerrig::activeSender() = hostile_;
    std::vector<p2p::http::memory::Endpoint*> open;
    int most = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int n = 0; n < 300 && Clock::now() < end; ++n) {
      sample();
      open.push_back(
          rig_.open(request("POST /rado.vhost/index/sync?xresid=R1&src=" + randomNodeId(rng) + "-" +
                                hostile_ + "&role=D&neighbors=1&ipv=4",
                            "", nan::sync::frame("I=R D;E 7;BA 0,1,2,3,4,5,6,7"), true),
                    0));
      for (int i = 0; i < 8; ++i) rig_.pass();
      int now = 0;
      for (const nan::Partner* p : mesh()->partners) now += p->node.ipv4PeerName == hostile_;
      most = std::max(most, now);
    }
    mostHostilePartners_ = most;
    boundsHeld = most <= 1;
    const Figures during = figures();
    duringGood_ = during.goodInMesh;
    for (auto* e : open) e->close();
    for (int i = 0; i < 64; ++i) rig_.pass();
    return std::to_string(open.size()) + " streams under invented ids; H partners at most " +
           std::to_string(most) + ", G in the mesh meanwhile: " + (duringGood_ ? "yes" : "NO");
  }

  std::string roles(double seconds) {
    std::mt19937 rng(3);
    peerrig::activeSender() = hostile_;
    p2p::http::memory::Endpoint* e =
        rig_.open(request("POST /rado.vhost/index/sync?xresid=R1&src=" + randomNodeId(rng) + "-" +
                              hostile_ + "&role=D&neighbors=1&ipv=4",
                          "", nan::sync::frame("I=R D;E 1;BA 0"), true),
                  0);
    for (int i = 0; i < 16; ++i) rig_.pass();
    const char* texts[] = {
        "M=R D", "M=R V",         "M=E 65535", "M=BA 0,1,2,3,4,5,6,7", "M=BD 0,1,2,3,4,5,6,7",
        "M=R D", "M=BA 65535,9,8"};
    long frames = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (frames < 2000000 && Clock::now() < end && !e->closed()) {
      if (frames % 50000 == 0) sample();
      std::string body;
      for (int i = 0; i < 500; ++i, ++frames) body += nan::sync::frame(texts[frames % 7]);
      p2p::Buffer b;
      b.add(chunk(body));
      e->write(b);
      for (int i = 0; i < 4; ++i) rig_.pass();
    }
    const bool stillPartner = !e->closed();
    e->close();
    for (int i = 0; i < 64; ++i) rig_.pass();
    return std::to_string(frames) + " role, count and block frames on one stream" +
           (stillPartner ? "" : " (the engine ended it)");
  }

  std::string peerres(double seconds) {
    std::mt19937 rng(4);
    peerrig::activeSender() = hostile_;
    gHostileConnection = {hostile_, true, {}, 0};
    nan::kPeerLink->connectionOf = &hostileConnectionOf;
    nan::kPeerLink->connections = &hostileConnections;
    const std::string src = randomNodeId(rng) + "-" + hostile_;
    int posts = 0, ok = 0;
    uint32_t next = 0;
    size_t most = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (; posts < 5000 && Clock::now() < end; ++posts) {
      if (posts % 50 == 0) sample();
      std::string added;
      for (int i = 0; i < 1000; ++i, ++next) {
        const uint32_t v = next * 2654435761u;
        added.append(reinterpret_cast<const char*>(&v), 4);
      }
      std::string body;
      if (!p2p::rado::cache::encodePeerResources({4, "", added, ""}, 4096, body)) break;
      const Answer a = parse(
          rig_.exchange(request("POST /rado.vhost/peerres?src=" + src, "", body, false), 0, [] {}));
      ok += a.status == 200;
      most = std::max(most, gHostileConnection.remoteResources.size());
    }
    sample();
    const size_t kept = gHostileConnection.remoteResources.size();
    boundsHeld = most <= p2p::rado::cache::PeerResourceManager::maxRemoteIds(4);
    nan::kPeerLink->connectionOf = nullptr;
    nan::kPeerLink->connections = nullptr;
    gHostileConnection = {};
    return std::to_string(posts) + " posts (" + std::to_string(ok) + " answered 200) of " +
           std::to_string(next) + " ids; H's connection kept " + std::to_string(kept) +
           " (at most " + std::to_string(most) + ", bound " +
           std::to_string(p2p::rado::cache::PeerResourceManager::maxRemoteIds(4)) + ")";
  }

  std::string digest(double seconds) {
    peerrig::activeSender() = hostile_;
    p2p::rado::cache::Resource* r = rig_.served;
    // Any type but the stored one: the engine computes it from the cached
    // block.
    const int other = r->blocks[0]->digestType == 1 ? 2 : 1;
    const std::string src = "&src=" + rig_.self()->nodeIdPart() + "x-" + hostile_;
    int sent = 0, ok = 0, refused = 0, most = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (sent < 20000 && Clock::now() < end) {
      std::vector<p2p::http::memory::Endpoint*> wave;
      for (int i = 0; i < 256; ++i, ++sent)
        wave.push_back(rig_.open(
            request("GET /rado.vhost/res/digest?xresid=R1&blkid=" + std::to_string(sent % 2) +
                        "&DIGEST=x&ipv=4" + src,
                    "DIGEST-TYPE: " + std::to_string(other) + "\r\n", "", false),
            0));
      std::vector<Answer> answers(wave.size());
      pumpUntil(
          [&] {
            bool all = true;
            for (size_t i = 0; i < wave.size(); ++i) {
              if (answers[i].status == 0)
                answers[i] = parse(p2p::http::buf::toString(wave[i]->input));
              all = all && answers[i].status != 0;
            }
            return all;
          },
          5);
      for (const Answer& a : answers) {
        ok += a.status == 200;
        refused += a.status == 404;
      }
      for (auto* e : wave) e->close();
      for (int i = 0; i < 16; ++i) rig_.pass();
      most = std::max<int>(most, static_cast<int>(wave.size()));
      sample();
    }
    return std::to_string(sent) + " digest requests in waves of " + std::to_string(most) + ": " +
           std::to_string(ok) + " computed, " + std::to_string(refused) + " refused (404)";
  }

  // One fetch of block 2 of a fresh resource from H, which lies as `lie`
  // says (peer_block_fake.py), G and H both partners holding every block;
  // the CDN behind it unless cdn is false; checked piece by piece (its sub
  // digests known) when pieces is true, else whole.
  LieFigures liar(const char* lie, bool cdn, bool pieces, bool redirect, int serial) {
    LieFigures f{lie, cdn, pieces, redirect};
    static lirra::testing::FakeProcess liarFake(
        "peer_block_fake", {"--generate", kLiePath + "=" + std::to_string(kLieSize)});
    static lirra::testing::FakeProcess cdnFake(
        "cdn_fake", {"--generate", kLiePath + "=" + std::to_string(kLieSize)});
    gLiar = &liarFake;
    liarFake.reset();
    nlohmann::json control = {{"lie", lie}};
    // Redirected to itself, naming G as the node that sends the block.
    if (redirect) control["redirect_node"] = rig_.peerNode();
    liarFake.control("POST", "/__control/peer", control.dump());
    cdnFake.reset();
    cdnFake.clearFaults();
    if (!cdn) cdnFake.setFault(R"({"path": "/lie.bin", "status": 503})");
    nan::kPeerLink->request = &toLiar;
    // The CDN fake is on loopback, which origins may not be otherwise.
    p2p::kConfig->set<int>("fs/allow_private_xhost", 1);
    p2p::rado::cache::Resource* r = rig_.context()->resourceWith("L" + std::to_string(serial), "");
    if (!r || !r->handleMetaResp(lieMetadata())) {
      std::fprintf(stderr, "the liar's resource was not made\n");
      nan::kPeerLink->request = nullptr;
      p2p::kConfig->set<int>("fs/allow_private_xhost", 0);
      return f;
    }
    p2p::kConfig->set<int>("fs/check_sub_digest", pieces ? 1 : 0);
    if (pieces) {
      r->blocks[2]->subDigests.clear();
      for (int64_t at = 2 * kLieBlock; at < kLieSize; at += 131072)
        r->blocks[2]->subDigests.push_back(
            p2p::rado::digest({lieContent(at, std::min<int64_t>(131072, kLieSize - at))}));
    }
    auto partner = [&](const std::string& name, const std::string& peer) {
      kad::Node n(name, false);
      n.ipv4PeerName = peer;
      auto* p = new nan::Partner(n);
      p->master = r->master;
      for (uint16_t b : {0, 1, 2}) p->add(b);
      r->master->partners.push_back(p);
      return p;
    };
    std::mt19937 rng(serial);
    const std::string hName = randomNodeId(rng) + "-" + hostile_;
    nan::Partner* h = partner(hName, hostile_);
    partner(rig_.peerNode(), peerrig::sender());
    Player player;
    player.setResource(r);
    auto* head = p2p::rado::delivery::InsureBlock::create();
    head->url_ = cdnFake.url(kLiePath);
    head->resource_ = r;
    head->traffic_ = &player;
    head->blkid_ = 2;
    head->range_ = {0, kLieBlock - 1};
    auto* tail = p2p::Object::create<p2p::rado::delivery::Block>("Block");
    tail->node_ = &h->node;
    head->nextTo(tail);
    tail->_retrieve();
    f.ended = pumpUntil([&] { return player.dones + player.errors > 0; }, 15);
    for (int i = 0; i < 64; ++i) rig_.pass();
    const std::string want = lieContent(2 * kLieBlock, kLieBlock);
    f.played = player.got.size();
    f.wrongToPlayer = wrongBytes(player.got, want);
    f.cached = r->hasCachedBlock(2);
    if (f.cached) {
      bool read = false;
      uint64_t op = 0;
      r->load(
          2,
          [&](int result, p2p::Buffer& data, void*) {
            f.wrongInCache =
                result == 0 ? wrongBytes(p2p::http::buf::toString(data), want) : kLieBlock;
            read = true;
          },
          nullptr, &op);
      if (!pumpUntil([&] { return read; }, 5)) f.wrongInCache = -1;
    }
    f.hDropped = r->master->neighborOf(hName) == nullptr;
    f.hBlocked = r->master->blocklist && r->master->blocklist->contains(hName);
    f.gInMesh = r->master->neighborOf(rig_.peerNode()) != nullptr;
    f.gBlamed = (r->master->blocklist && r->master->blocklist->contains(rig_.peerNode())) ||
                (r->blocklist && r->blocklist->contains(rig_.peerNode()));
    player.destroy();
    delete tail;
    p2p::defer::process();
    nan::kPeerLink->request = nullptr;
    p2p::kConfig->set<int>("fs/allow_private_xhost", 0);
    p2p::kConfig->set<int>("fs/check_sub_digest", 0);
    return f;
  }

  // Whether the last attack stayed within its bound while it ran (one
  // partnership per peer name, the remote ids a connection keeps).
  bool boundsHeld = true;
  // The highest resident memory seen while an attack ran (KiB).
  long peak = 0;
  void sample() { peak = std::max(peak, ::lirra::testing::residentKiB()); }

  void close() {
    if (good_) good_->close();
    for (int i = 0; i < 64; ++i) rig_.pass();
  }

 private:
  nan::Master* mesh() const { return rig_.served->master; }
  template <class F>
  bool pumpUntil(F done, double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (Clock::now() > end) return false;
      rig_.pass();
      usleep(200);
    }
    return true;
  }

  peerrig::Rig rig_;
  std::string hostile_;
  p2p::http::memory::Endpoint* good_ = nullptr;
  int mostHostilePartners_ = 0;
  bool duringGood_ = true;
};

const char* yes(bool b) {
  return b ? "yes" : "NO";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // The engine's warnings and errors go to stderr; all of its lines with
  // HOSTILE_DEBUG set.
  static const bool debug = std::getenv("HOSTILE_DEBUG") != nullptr;
  auto line = [](const char* text) { std::fprintf(stderr, "%s\n", text); };
  auto quiet = [](const char* text) {
    if (debug) std::fprintf(stderr, "%s\n", text);
  };
  if (debug) p2p::logger::enable("rado", 0);
  p2p::logger::set(quiet, quiet, quiet, line, line);
  Bench bench;
  if (!bench.prepare()) return 1;
  struct Attack {
    const char* name;
    std::function<std::string(Bench&, double)> run;
  };
  const Attack attacks[] = {
      {"ping", &Bench::ping},       {"sync", &Bench::sync},     {"roles", &Bench::roles},
      {"peerres", &Bench::peerres}, {"digest", &Bench::digest},
  };
  bool met = true;
  std::printf("%-8s %9s %9s %9s %7s %8s %8s %6s %6s %7s %9s %6s\n", "attack", "RSS KiB", "peak",
              "after", "G mesh", "G table", "G blks", "H mesh", "H tbl", "served", "wrong B",
              "cached");
  std::vector<std::string> notes;
  for (const Attack& a : attacks) {
    if (!only.empty() && only != a.name) continue;
    malloc_trim(0);
    const Figures before = bench.figures();
    bench.boundsHeld = true;
    bench.peak = before.rss;
    const std::string what = a.run(bench, 20.0);
    malloc_trim(0);
    const Figures f = bench.figures();
    // G keeps its places and its bytes; H gets no more than one peer's
    // share of the mesh and the table.
    const bool ok = bench.boundsHeld && f.hostilePartners <= 1 &&
                    f.hostileTableNodes <= static_cast<int>(kad::kNodesPerPeer) && f.goodInMesh &&
                    f.goodInTable && f.goodBlocksKnown && f.servedRight == 2 && f.wrongBytes == 0 &&
                    f.cached;
    met = met && ok;
    std::printf("%-8s %9ld %9ld %9ld %7s %8s %8s %6d %6d %5d/2 %9lld %6s%s\n", a.name, before.rss,
                bench.peak, f.rss, yes(f.goodInMesh), yes(f.goodInTable), yes(f.goodBlocksKnown),
                f.hostilePartners, f.hostileTableNodes, f.servedRight, f.wrongBytes, yes(f.cached),
                ok ? "" : "  << goal missed");
    std::fflush(stdout);
    notes.push_back(std::string(a.name) + ": " + what + "; table " + std::to_string(f.tableNodes) +
                    " nodes");
  }
  if (only.empty() || only == "liar") {
    std::printf("\nthe liar: block 2 (%lld B) fetched from H, which lies\n",
                static_cast<long long>(kLieBlock));
    std::printf("%-18s %4s %6s %6s %8s %8s %8s %6s %6s %7s %7s %6s\n", "lie", "CDN", "check",
                "ended", "played", "wrong B", "cache B", "H out", "H blkd", "G mesh", "G blmd",
                "RSS");
    int serial = 0;
    const struct {
      const char* lie;
      bool cdn, pieces, redirect;
    } lies[] = {{"corrupt", true, false, false},  {"corrupt_tail", true, false, false},
                {"overrun", true, false, false},  {"short", true, false, false},
                {"corrupt", true, true, false},   {"corrupt_tail", true, true, false},
                {"overrun", true, true, false},   {"short", true, true, false},
                {"corrupt", false, false, false}, {"corrupt_tail", false, true, false},
                {"overrun", false, false, false}, {"short", false, false, false},
                {"corrupt", true, false, true},   {"overrun", false, false, true}};
    for (const auto& l : lies) {
      const LieFigures f = bench.liar(l.lie, l.cdn, l.pieces, l.redirect, ++serial);
      // The goal: no wrong byte anywhere, G kept and not blamed, the
      // block whole when the CDN is there.
      const bool ok = f.ended && f.wrongToPlayer == 0 && f.wrongInCache == 0 && f.gInMesh &&
                      !f.gBlamed && (!l.cdn || f.played == static_cast<size_t>(kLieBlock));
      met = met && ok;
      const std::string name = std::string(f.lie) + (f.redirect ? " via G" : "");
      const std::string cacheText = f.cached ? std::to_string(f.wrongInCache) : "-";
      std::printf("%-18s %4s %6s %6s %8zu %8lld %8s %6s %6s %7s %7s %6ld%s\n", name.c_str(),
                  f.cdn ? "up" : "down", f.pieces ? "pieces" : "whole", yes(f.ended), f.played,
                  f.wrongToPlayer, cacheText.c_str(), f.hDropped ? "yes" : "no",
                  f.hBlocked ? "yes" : "no", yes(f.gInMesh), f.gBlamed ? "YES" : "no",
                  ::lirra::testing::residentKiB(), ok ? "" : "  << goal missed");
      std::fflush(stdout);
    }
  }
  std::printf("\n");
  for (const std::string& n : notes) std::printf("  %s\n", n.c_str());
  bench.close();
  std::printf("\n%s\n", met ? "every goal met" : "a goal was missed");
  return met ? 0 : 1;
}

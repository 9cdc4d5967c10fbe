// HTTP over a peer connection: the block framing of one connection (fed and
// read as bytes), the blocks one stream sends, the pool of connections
// under a moved clock, and whole exchanges between two connections whose
// XNTP transmissions are joined back to back (the packets carried by the
// test, under one moved clock).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/buffer_ops.h"
#include "http/http.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/url.h"
#include "http/xntp/block.h"
#include "http/xntp/conn_pool.h"
#include "http/xntp/connection.h"
#include "http/xntp/listener.h"
#include "http/xntp/stream.h"
#include "meshload_test_access.h"
#include "net/Address.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/net.h"
#include "net/xntp/Recver.h"
#include "net/xntp/Sender.h"
#include "net/xntp/Transmission.h"
#include "peer_files_host.h"
#include "rado/Server.h"
#include "vhosts.h"

namespace p2p::http::xntp {
namespace {

using p2p::test::Access;

std::string nameOf(const char* outer, uint16_t port) {
  net::Peer p(AF_INET);
  p.addCharacter(net::Address::fromText("10.0.0.2", 3478), 63, 0x80);
  p.addCharacter(net::Address::fromText(outer, port), 62, 0x20);
  p.info.netType = 0x20;
  return p.name();
}

// Two valid peer names, the first byte-wise smaller.
std::pair<std::string, std::string> twoNames() {
  std::string a = nameOf("198.51.100.7", 4000), b = nameOf("203.0.113.9", 5000);
  if (b < a) std::swap(a, b);
  return {a, b};
}

std::string blockBytes(uint32_t channel, uint8_t type, const std::string& payload) {
  unsigned char h[kBlockHeaderSize];
  encodeBlockHeader({channel, static_cast<uint32_t>(payload.size()), type}, h);
  return std::string(reinterpret_cast<char*>(h), sizeof h) + payload;
}

struct Sent {
  uint32_t channel;
  uint8_t type;
  uint32_t length;
  bool operator==(const Sent& o) const {
    return channel == o.channel && type == o.type && length == o.length;
  }
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << s.channel << "," << int(s.type) << "," << s.length << "}";
}

// The blocks in a byte stream (the whole stream must be blocks).
std::vector<Sent> blocksIn(const std::string& bytes) {
  std::vector<Sent> out;
  size_t at = 0;
  while (at + kBlockHeaderSize <= bytes.size()) {
    const BlockHeader h =
        decodeBlockHeader(reinterpret_cast<const unsigned char*>(bytes.data() + at));
    out.push_back({h.channel, h.type, h.length});
    at += kBlockHeaderSize + h.length;
  }
  EXPECT_EQ(at, bytes.size()) << "the bytes end with a whole block";
  return out;
}

// A sync engine with the peer network's identities.
class PeerHttpBase : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    net::init();
  }
  void TearDown() override {
    net::destroy();
    p2p::defer::process();
    app_.reset();
  }
  std::unique_ptr<SyncApplication> app_;
};

// ---- block framing -----------------------------------------------------------

TEST(BlockFraming, HeaderBytesAndChannelParity) {
  unsigned char h[kBlockHeaderSize];
  encodeBlockHeader({0x01020304, 0x00004000, kOpenBlock}, h);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h), 9),
            std::string("\x01\x02\x03\x04\x00\x00\x40\x00\x02", 9));
  const BlockHeader back = decodeBlockHeader(h);
  EXPECT_EQ(back.channel, 0x01020304u);
  EXPECT_EQ(back.length, 16384u);
  EXPECT_EQ(back.type, kOpenBlock);

  struct Row {
    const char* peer;
    const char* own;
    uint32_t base;
  } rows[] = {{"B", "A", 1},  {"A", "B", 0},  {"A", "A", 1},
              {"AB", "A", 1}, {"A", "AB", 0}, {"\xff", "A", 1}};
  for (const Row& r : rows) EXPECT_EQ(channelBase(r.peer, r.own), r.base) << r.peer << " " << r.own;
}

// One connection bound to a transmission that is not connected to anything:
// the test feeds the receiver's in-order buffer and reads what was written.
class Framing : public PeerHttpBase {
 protected:
  void SetUp() override {
    PeerHttpBase::SetUp();
    std::tie(small_, large_) = twoNames();
    t_.init();
  }
  void TearDown() override {
    conn_.destroy();
    t_.destroy();
    PeerHttpBase::TearDown();
  }
  // This end is `own`, the peer `peer`.
  void bindAs(const std::string& own, const std::string& peer) {
    conn_.peerName = peer;
    Access::bind(conn_, own, &t_);
  }
  void feed(const std::string& bytes) {
    t_.recver->inOrder.add(bytes);
    conn_.onReceive();
  }
  std::string written() {
    std::string s = t_.outgoing.toString();
    t_.outgoing.drain(t_.outgoing.length());
    return s;
  }
  // A stream on a channel the peer opened, recording its deliveries.
  Stream* peerStream(uint32_t channel, std::vector<size_t>* pieces, std::string* bytes) {
    auto* s = new Stream();
    s->channel = channel;
    conn_.attach(s);
    s->receiver = [pieces, bytes](p2p::Buffer& b) -> int64_t {
      pieces->push_back(b.length());
      *bytes += b.toString();
      b.drain(b.length());
      return 1;
    };
    return s;
  }
  std::string small_, large_;
  net::xntp::Transmission t_;
  Connection conn_;
};

TEST_F(Framing, EachEndOpensItsOwnParityAndAcceptsOnlyThePeers) {
  // At the smaller name, the peer's name is greater: odd ids.
  bindAs(small_, large_);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto* s = new Stream();
    conn_.open(s);
    ids.push_back(s->channel);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{3, 5, 7}));
  int fresh = 0;
  uint32_t freshId = 0;
  conn_.on(
      "fresh",
      [&](Connection* c) {
        ++fresh;
        freshId = c->freshChannel;
      },
      &conn_);
  feed(blockBytes(4, kOpenBlock, "peer's"));
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(freshId, 4u);
  feed(blockBytes(9, kOpenBlock, "own parity") + blockBytes(6, kOpenBlock, ""));
  EXPECT_EQ(fresh, 2) << "an open block of this end's parity is discarded without fresh";
  EXPECT_EQ(freshId, 6u) << "and the next block is read";

  Connection other;
  other.peerName = small_;
  net::xntp::Transmission t;
  t.init();
  Access::bind(other, large_, &t);
  ids.clear();
  for (int i = 0; i < 3; ++i) {
    auto* s = new Stream();
    other.open(s);
    ids.push_back(s->channel);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 4, 6}));
  other.destroy();
  t.destroy();
}

TEST_F(Framing, ReceivingSplitHeadersBigBlocksEndsAndResets) {
  bindAs(small_, large_);
  std::vector<size_t> pieces;
  std::string bytes;
  Stream* s = peerStream(4, &pieces, &bytes);

  // A header in two receive calls, 4 bytes then 5.
  const std::string first = blockBytes(4, kDataBlock, "hello");
  feed(first.substr(0, 4));
  feed(first.substr(4, 5));
  EXPECT_TRUE(pieces.empty());
  feed(first.substr(9));
  EXPECT_EQ(bytes, "hello");

  // 40000 bytes in 1000-byte pieces arrive in deliveries of at least 16384,
  // the last one being the rest of the block.
  pieces.clear();
  bytes.clear();
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  const std::string block = blockBytes(4, kDataBlock, big);
  for (size_t i = 0; i < block.size(); i += 1000) feed(block.substr(i, 1000));
  // (the first 1000 bytes carried the 9-byte header)
  EXPECT_EQ(pieces, (std::vector<size_t>{16991, 17000, 6009}));
  EXPECT_TRUE(bytes == big);

  // An unknown type is read as data; a block for no channel loses its payload.
  pieces.clear();
  bytes.clear();
  feed(blockBytes(4, 9, "odd") + blockBytes(12, kDataBlock, "nobody") +
       blockBytes(4, kDataBlock, "!"));
  EXPECT_EQ(bytes, "odd!");

  // An empty end block finishes the read side at once; later data for the
  // channel is discarded and the loop goes on.
  int complete = 0;
  s->on("complete", [&](IStream*) { ++complete; });
  feed(blockBytes(4, kEndBlock, ""));
  EXPECT_EQ(complete, 1);
  EXPECT_TRUE(s->readDone());
  std::vector<size_t> otherPieces;
  std::string otherBytes;
  peerStream(6, &otherPieces, &otherBytes);
  bytes.clear();
  feed(blockBytes(4, kDataBlock, "late") + blockBytes(6, kDataBlock, "next"));
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(otherBytes, "next");

  // A reset ends the stream (kErrEof on its exchange) and detaches it.
  auto* reset = new Stream();
  reset->channel = 8;
  conn_.attach(reset);
  Request* r = Request::withStream(reset);
  int code = 0;
  std::string text;
  r->response->on("error", [&](Response* x) {
    code = x->errorCode();
    text = x->errorText();
  });
  feed(blockBytes(8, kResetBlock, ""));
  EXPECT_EQ(code, kErrEof);
  EXPECT_EQ(text, "EOF reached!");
  EXPECT_EQ(conn_.streams.count(8), 0u);
  delete r;
}

TEST_F(Framing, SendingTakesTheStreamsInTurnAndTheLastToLeaveMakesIdle) {
  bindAs(small_, large_);
  std::vector<Stream*> s(3);
  for (auto*& x : s) {
    x = new Stream();
    conn_.open(x);
    x->opened = true;
    x->outgoing.add(std::string(40000, 'r'));
  }
  for (int i = 0; i < 4; ++i) conn_.onWritable();
  EXPECT_EQ(blocksIn(written()), (std::vector<Sent>{{3, kDataBlock, 16384},
                                                    {5, kDataBlock, 16384},
                                                    {7, kDataBlock, 16384},
                                                    {3, kDataBlock, 16384}}));
  // A stream that leaves the rotation before the index keeps the turn order.
  conn_.del(s[0]);
  conn_.onWritable();
  EXPECT_EQ(blocksIn(written()), (std::vector<Sent>{{5, kDataBlock, 16384}}));
  int idle = 0;
  conn_.on(
      "idle", [&](Connection*) { ++idle; }, &conn_);
  conn_.del(s[1]);
  EXPECT_EQ(idle, 0);
  conn_.del(s[2]);
  conn_.del(s[2]);
  EXPECT_EQ(idle, 1) << "once, when the last stream left";
  for (auto* x : s) {
    x->dropConnection();
    x->destroy();
    delete x;
  }
}

TEST_F(Framing, APeerCannotHoldMoreThanItsShareOfStreams) {
  // At the larger name this end opens even ids and the peer odd ones.
  bindAs(large_, small_);
  int fresh = 0;
  conn_.on(
      "fresh",
      [&](Connection* c) {
        ++fresh;
        auto* s = new Stream();
        s->channel = c->freshChannel;
        c->attach(s);
        c->receiving = s;
      },
      &conn_);
  feed(blockBytes(0xFFFFFFFF, kOpenBlock, "reserved"));
  EXPECT_EQ(fresh, 0) << "the id that marks no channel is never a channel";
  std::string opens;
  for (uint32_t i = 0; i <= Connection::kMaxPeerStreams; ++i)
    opens += blockBytes(3 + 2 * i, kOpenBlock, "x");
  feed(opens);
  EXPECT_EQ(fresh, static_cast<int>(Connection::kMaxPeerStreams));
  const uint32_t refused = 3 + 2 * static_cast<uint32_t>(Connection::kMaxPeerStreams);
  EXPECT_EQ(blocksIn(written()), (std::vector<Sent>{{refused, kResetBlock, 0}}))
      << "the stream over the limit is reset";
}

// ---- the blocks of one stream --------------------------------------------------

class StreamBlocks : public Framing {
 protected:
  void SetUp() override {
    Framing::SetUp();
    bindAs(small_, large_);
  }
  Stream* opened() {
    auto* s = new Stream();
    conn_.open(s);
    return s;
  }
  static void write(Stream* s, size_t n) {
    p2p::Buffer b;
    b.add(std::string(n, 'w'));
    s->_write(b);
  }
  static void drop(Stream* s) {
    s->destroy();
    delete s;
  }
};

TEST_F(StreamBlocks, OpenDataAndEndBlocks) {
  Stream* s = opened();
  write(s, 40000);
  EXPECT_EQ(blocksIn(written()), (std::vector<Sent>{{3, kOpenBlock, 16384}}))
      << "only the open block goes at once";
  EXPECT_EQ(s->absorb(), 16384);
  EXPECT_EQ(s->absorb(), 7232);
  EXPECT_EQ(s->absorb(), -1) << "nothing left";
  s->state |= IStream::kWriteDone;
  s->_shut();
  EXPECT_EQ(blocksIn(written()),
            (std::vector<Sent>{{3, kDataBlock, 16384}, {3, kDataBlock, 7232}, {3, kEndBlock, 0}}));
  drop(s);

  Stream* small = opened();
  write(small, 100);
  small->state |= IStream::kWriteDone;
  small->_shut();
  EXPECT_EQ(blocksIn(written()), (std::vector<Sent>{{5, kOpenBlock, 100}, {5, kEndBlock, 0}}));
  drop(small);

  Stream* cancelled = opened();
  write(cancelled, 10);
  cancelled->_cancel();
  EXPECT_EQ(blocksIn(written()), (std::vector<Sent>{{7, kOpenBlock, 10}, {7, kResetBlock, 0}}));
  EXPECT_EQ(conn_.streams.count(7), 0u) << "detached";
  drop(cancelled);
  Stream* early = opened();
  early->_cancel();
  EXPECT_EQ(written(), "") << "a cancel before the open block sends nothing";
  drop(early);
}

TEST_F(StreamBlocks, ADirectStreamWaitsForTheConnectedPeerConnection) {
  Stream* s = opened();
  s->direct = true;
  write(s, 500);
  s->state |= IStream::kWriteDone;
  s->_shut();
  EXPECT_EQ(written(), "") << "no peer connection in state 3";
  EXPECT_EQ(s->queuedOutput(), 500u);
  conn_.onWritable();
  EXPECT_EQ(written(), "") << "the rotation skips it too";
  drop(s);
}

TEST_F(StreamBlocks, EofCodes) {
  struct Row {
    int code;
    bool direct;
    bool ends;
  } rows[] = {{12, true, true}, {12, false, false}, {5, false, false}, {6, false, true},
              {7, false, true}, {10, false, true},  {13, true, true}};
  for (const Row& r : rows) {
    Stream* s = opened();
    s->direct = r.direct;
    const uint32_t id = s->channel;
    const int result = s->eof(r.code, "x");
    EXPECT_EQ(conn_.streams.count(id) == 0, r.ends) << r.code << " direct " << r.direct;
    if (!r.ends) {
      EXPECT_EQ(result, 0);
      drop(s);
    }
  }
}

TEST_F(StreamBlocks, OneWaterMarkEventPerWriteOrAbsorb) {
  Stream* s = opened();
  write(s, 1);  // the open block goes out
  written();
  s->setWaterMark(1000, 5000);
  std::vector<std::string> events;
  s->on("writable", [&](IStream*) { events.push_back("writable"); });
  s->on("unwritable", [&](IStream*) { events.push_back("unwritable"); });
  write(s, 6000);
  EXPECT_EQ(events, (std::vector<std::string>{"unwritable"}));
  EXPECT_EQ(s->absorb(), 6000);
  EXPECT_EQ(events, (std::vector<std::string>{"unwritable", "writable"}));
  s->off("writable");
  s->off("unwritable");
  drop(s);
}

TEST_F(StreamBlocks, AddressFamilyFollowsTheNameLength) {
  auto* s = new Stream();
  EXPECT_EQ(s->getNetFamily(), -1);
  conn_.peerName = std::string(30, 'a');
  conn_.open(s);
  EXPECT_EQ(s->getNetFamily(), AF_INET);
  conn_.peerName = std::string(37, 'a');
  EXPECT_EQ(s->getNetFamily(), AF_INET6);
  drop(s);
}

// ---- the pool -------------------------------------------------------------------

// A pool and a hub on the engine; peer connections made from names (not
// punched).
class Pool : public PeerHttpBase {
 protected:
  void SetUp() override {
    PeerHttpBase::SetUp();
    std::tie(small_, large_) = twoNames();
    kHub = p2p::Object::create<Hub>("Hub");
    kConnPool = p2p::Object::create<ConnPool>("ConnPool");
    kConnPool->start();
    kConnPool->clock = [this] { return now_; };
    kConnPool->connectPeer = [this](const std::string& name, uint16_t version) {
      ++connects_;
      version_ = version;
      return peer(name);
    };
  }
  void TearDown() override {
    kConnPool->destroy();
    delete kConnPool;
    kConnPool = nullptr;
    p2p::defer::process();
    kHub->destroy();
    delete kHub;
    kHub = nullptr;
    // The peer connections are the network context's (Connection::of
    // entered them in its table); it deletes them.
    PeerHttpBase::TearDown();
  }
  net::Connection* peer(const std::string& name) {
    auto it = peers_.find(name);
    if (it != peers_.end()) return it->second;
    net::Connection* c = net::Connection::of(name);
    if (c) peers_[name] = c;
    return c;
  }
  bool inHub(Connection* c) { return Access::listeners(*kHub).count(c->listener) == 1; }

  std::string small_, large_;
  std::map<std::string, net::Connection*> peers_;
  double now_ = 1000.0;
  int connects_ = 0;
  uint16_t version_ = 0;
};

TEST_F(Pool, OneConnectionPerNameAndTheHubHookFirst) {
  std::vector<std::string> order;
  Connection* seen = nullptr;
  kConnPool->on(
      "new_conn",
      [&](ConnPool* p) {
        seen = p->newConn;
        order.push_back(inHub(p->newConn) ? "listener in hub" : "listener not in hub");
      },
      kPeerResMgrCaller);
  Connection* a = kConnPool->get(large_, 7);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kConnPool->get(large_, 7), a);
  EXPECT_EQ(connects_, 2) << "the network context is asked every time";
  EXPECT_EQ(version_, 7);
  EXPECT_EQ(kConnPool->connections.size(), 1u);
  EXPECT_EQ(seen, a);
  EXPECT_EQ(order, (std::vector<std::string>{"listener in hub"}));
  EXPECT_EQ(kConnPool->newConn, nullptr);
  EXPECT_EQ(a->peerName, large_);
  EXPECT_EQ(a->peerConn, peers_[large_]);

  // A peer connection the peer opened is adopted once; the same name again
  // leaves the pooled connection and its hooks alone.
  net::Connection* passive = peer(small_);
  kConnPool->accept(passive);
  ASSERT_EQ(kConnPool->connections.count(small_), 1u);
  Connection* adopted = kConnPool->connections[small_].first;
  EXPECT_TRUE(inHub(adopted));
  kConnPool->accept(passive);
  EXPECT_EQ(kConnPool->connections.size(), 2u);
  EXPECT_EQ(kConnPool->connections[small_].first, adopted);
  EXPECT_EQ(order.size(), 2u) << "no new_conn for the duplicate";

  // Invalid names get no connection.
  EXPECT_EQ(kConnPool->get("!!", 0), nullptr);
}

TEST_F(Pool, IdleConnectionsCloseAfterSixtySeconds) {
  Connection* idle = kConnPool->get(large_, 0);
  ASSERT_NE(idle, nullptr);
  Listener* l = idle->listener;
  now_ += 59.9;
  kConnPool->tick();
  EXPECT_EQ(kConnPool->connections.size(), 1u);
  now_ += 0.1;
  kConnPool->tick();
  EXPECT_TRUE(kConnPool->connections.empty()) << "closed at 60.0 s";
  EXPECT_EQ(Access::listeners(*kHub).count(l), 0u) << "its listener left the hub";

  // In use: never closed by the timer; 60 s after its last stream it is.
  Connection* busy = kConnPool->get(large_, 0);
  auto* s = new Stream();
  busy->open(s);
  EXPECT_DOUBLE_EQ(kConnPool->connections[large_].second, 0.0);
  for (int i = 0; i < 10; ++i) {
    now_ += 3600;
    kConnPool->tick();
  }
  EXPECT_EQ(kConnPool->connections.count(large_), 1u);
  s->destroy();
  delete s;
  EXPECT_DOUBLE_EQ(kConnPool->connections[large_].second, now_);
  now_ += 59.999;
  kConnPool->tick();
  EXPECT_EQ(kConnPool->connections.count(large_), 1u);
  now_ += 0.001;
  kConnPool->tick();
  EXPECT_EQ(kConnPool->connections.count(large_), 0u);
}

TEST_F(Pool, ADisconnectedConnectionGoesAfterTheEvent) {
  Connection* c = kConnPool->get(large_, 0);
  ASSERT_NE(c, nullptr);
  const size_t before = p2p::defer::pending();
  peers_[large_]->trigger("disconnect");
  EXPECT_TRUE(kConnPool->connections.empty());
  EXPECT_FALSE(inHub(c));
  EXPECT_EQ(c->peerConn, nullptr);
  EXPECT_EQ(p2p::defer::pending(), before + 1) << "deleted later, from the loop";
  p2p::defer::process();
  EXPECT_EQ(p2p::defer::pending(), 0u);
}

TEST_F(Pool, AClosedPoolHandsOutNothing) {
  ASSERT_NE(kConnPool->get(large_, 0), nullptr);
  kConnPool->destroy();
  EXPECT_TRUE(kConnPool->closed);
  EXPECT_TRUE(kConnPool->connections.empty());
  EXPECT_EQ(kConnPool->get(large_, 0), nullptr);
  EXPECT_TRUE(Access::listeners(*kHub).empty());
}

TEST_F(Pool, ThePeerConnectionsEndsReachTheStreams) {
  Connection* c = kConnPool->get(large_, 0);
  ASSERT_NE(c, nullptr);
  // The peer finished sending: every stream's read side is complete.
  auto* s = new Stream();
  c->open(s);
  s->prepare();
  int complete = 0;
  s->on("complete", [&](IStream*) { ++complete; });
  peers_[large_]->trigger("complete");
  EXPECT_EQ(complete, 1);
  EXPECT_TRUE(s->readDone());
  s->destroy();
  delete s;

  // A stream still attached when its connection goes ends with an error:
  // its request does not wait for ever.
  Request* req = Request::with("xntp");
  req->setUrl("http://" + large_ + kPeerHostSuffix + "/files.h/a");
  int code = -1, completes = 0;
  req->response->on("complete", [&](Response* x) {
    ++completes;
    code = x->errorCode();
  });
  ASSERT_EQ(req->execute(), 0);
  kConnPool->destroy();
  EXPECT_EQ(completes, 1);
  EXPECT_EQ(code, kErrEof);
  delete req;
}

TEST_F(Pool, AStreamReadsThePeerDirectMarkerAndEncryptionFromItsRequest) {
  struct Row {
    std::string host;
    const char* query;
    bool direct;
    uint16_t version;
  } rows[] = {{large_ + kPeerDirectMarker + kPeerHostSuffix, "?xenc=70000", true, 4464},
              {large_ + kPeerHostSuffix, "", false, 0}};
  for (const Row& r : rows) {
    Request* req = Request::with("xntp");
    req->setUrl("http://" + r.host + "/files.h/a" + r.query);
    auto* s = static_cast<Stream*>(req->stream);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(req->execute(), 0);
    EXPECT_EQ(s->direct, r.direct) << r.host;
    EXPECT_EQ(s->remote, large_);
    EXPECT_EQ(version_, r.version);
    // Not punched: a direct stream keeps its request; another sends it.
    EXPECT_EQ(s->queuedOutput() > 0, r.direct);
    delete req;
  }
}

// ---- exchanges between two connections -----------------------------------------

// The engine speaks to itself: A's connection to B and B's connection to A
// are two peer connections of one engine, their transmissions joined back
// to back, and B's listener hands the requests to the same hub. The hub
// serves "files.h" to peers (a 4 MiB body, with ranges, written as the
// stream drains) and keeps the loopback-only hosts to this machine.
class Exchange : public Pool {
 protected:
  static constexpr size_t kSize = 4 * 1024 * 1024;

  void SetUp() override {
    Pool::SetUp();
    app_->filesDir = tmp_.path();
    app_->cacheDir = tmp_.path();
    content_ = peertest::generatedBody(kSize);
    addFiles();
    for (const char* name : {vhost::kVod, vhost::kHlsVod}) {
      auto* h = new Server();
      h->name = name;
      h->get(PrefixMatch("/"), [](Request*, Response* res) { res->status = 200; });
      ASSERT_EQ(kHub->add(h), 0);
    }
    // The file service with the host's routes (loopback callers only).
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    (*p2p::kConfig->objectOf({"fs"}))["hp_server"] = "127.0.0.1:1";
    auto* rado = new rado::Server();
    ASSERT_EQ(rado->init(), 0);
    rado->stamp("Server");
    ASSERT_EQ(kHub->add(rado), 0);

    // A -> B and B -> A.
    toB_ = peer(large_);
    toA_ = peer(small_);
    join(toB_, toA_, &atB_);
    join(toA_, toB_, &atA_);
    a_ = kConnPool->get(large_, 0);
    ASSERT_NE(a_, nullptr);
    kConnPool->accept(toA_);
    b_ = kConnPool->connections[small_].first;
    Access::bind(*a_, small_, toB_->transmission());
    Access::bind(*b_, large_, toA_->transmission());
  }
  void TearDown() override {
    kConnPool->destroy();
    Pool::TearDown();
  }
  // What `from` sends goes to `inbox`; the hooks lead to the peer
  // connection's reader and writer, as the peer connection wires them.
  void join(net::Connection* from, net::Connection*, std::vector<std::string>* inbox) {
    net::xntp::Transmission* t = from->transmission();
    t->clock = [this] { return now_; };
    t->sendHook = [inbox](const std::vector<p2p::Buffer*>& bufs) {
      for (auto* b : bufs) inbox->push_back(b->toString());
      return 0;
    };
    t->dataHook = [from](net::xntp::Transmission*) {
      if (from->readerHook) from->readerHook(from);
    };
    t->writableHook = [from](net::xntp::Transmission*) {
      if (from->writerHook) from->writerHook(from);
    };
    t->prepare();
    t->sender->start();
    t->recver->start();
  }
  static void carry(std::vector<std::string>& inbox, net::Connection* to) {
    std::vector<std::string> packets;
    packets.swap(inbox);
    for (const auto& p : packets)
      to->transmission()->recv(reinterpret_cast<const unsigned char*>(p.data()), p.size());
  }
  // Moves time and packets until `done` holds (bounded).
  template <class F>
  bool run(F done, int maxSteps = 200000) {
    for (int step = 0; step < maxSteps; ++step) {
      if (done()) return true;
      now_ += 0.005;
      toB_->transmission()->sender->tick();
      toA_->transmission()->sender->tick();
      carry(atB_, toA_);
      carry(atA_, toB_);
      if (step % 4 == 0) {
        toB_->transmission()->recver->reply();
        toA_->transmission()->recver->reply();
        carry(atB_, toA_);
        carry(atA_, toB_);
      }
      if (step % 50 == 0) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    return done();
  }
  void addFiles() { ASSERT_EQ(kHub->add(peertest::filesHost(&content_)), 0); }
  struct Fetch {
    Request* req = nullptr;
    int status = 0;
    bool complete = false;
    int error = 0;
    std::string body;
  };
  std::unique_ptr<Fetch> fetch(const std::string& target, const std::string& range = "") {
    auto f = std::make_unique<Fetch>();
    Fetch* fp = f.get();
    f->req = Request::with("xntp");
    f->req->setUrl("http://" + large_ + kPeerHostSuffix + target);
    if (!range.empty()) f->req->setHeader("Range", range);
    f->req->response->on("complete", [fp](Response* x) {
      fp->status = x->status;
      fp->error = x->errorCode();
      fp->body = buf::toString(x->body);
      fp->complete = true;
    });
    EXPECT_EQ(f->req->execute(), 0) << target;
    return f;
  }

  enginetest::TempDir tmp_;
  std::string content_;
  net::Connection* toB_ = nullptr;
  net::Connection* toA_ = nullptr;
  std::vector<std::string> atA_, atB_;
  Connection* a_ = nullptr;
  Connection* b_ = nullptr;
};

TEST_F(Exchange, ABodyAndItsRangesOnThreeStreamsArriveWholeAndInterleaved) {
  std::vector<std::unique_ptr<Fetch>> f;
  f.push_back(fetch("/files.h/body"));
  f.push_back(fetch("/files.h/body", "bytes=1000000-2999999"));
  f.push_back(fetch("/files.h/body", "bytes=3500000-"));
  EXPECT_EQ(a_->streams.size(), 3u);
  // Whose body grew, pass by pass, until the first finished.
  std::vector<size_t> grown;
  std::vector<size_t> had(3, 0);
  auto allDone = [&] {
    bool done = true;
    for (size_t i = 0; i < f.size(); ++i) {
      const size_t now = f[i]->complete ? SIZE_MAX : buf::length(f[i]->req->response->body);
      if (now != had[i] && !f[i]->complete) {
        if (grown.empty() || grown.back() != i) grown.push_back(i);
        had[i] = now;
      }
      done = done && f[i]->complete;
    }
    return done;
  };
  ASSERT_TRUE(run(allDone));
  EXPECT_EQ(f[0]->status, 200);
  EXPECT_EQ(f[1]->status, 206);
  EXPECT_EQ(f[2]->status, 206);
  EXPECT_EQ(f[0]->error, 0);
  EXPECT_EQ(f[0]->body.size(), kSize);
  EXPECT_TRUE(f[0]->body == content_) << "the whole body, byte-identical";
  EXPECT_TRUE(f[1]->body == content_.substr(1000000, 2000000));
  EXPECT_TRUE(f[2]->body == content_.substr(3500000));
  EXPECT_GT(grown.size(), 20u) << "the three bodies grew in turns, not one after the other";
  // Every exchange ended: the connections are idle again (and still pooled).
  EXPECT_TRUE(run([&] { return a_->streams.empty() && b_->streams.empty(); }, 2000));
  for (auto& x : f) delete x->req;
}

TEST_F(Exchange, PeersAreForbiddenTheLoopbackOnlyHosts) {
  struct Row {
    std::string target;
    int status;
  } rows[] = {{std::string("/") + vhost::kVod + "/play?x=1", 403},
              {std::string("/") + vhost::kHlsVod + "/a.m3u8", 403},
              {std::string("/") + vhost::kRado + "/stat", 403},
              {std::string("/") + vhost::kRado + "/getinfo", 403},
              {"/nobody.h/x", 404},
              {"/files.h/body", 206}};
  std::vector<std::unique_ptr<Fetch>> f;
  for (const Row& r : rows) f.push_back(fetch(r.target, "bytes=0-9"));
  ASSERT_TRUE(run(
      [&] { return std::all_of(f.begin(), f.end(), [](const auto& x) { return x->complete; }); }));
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i]->status, rows[i].status) << rows[i].target;
  EXPECT_EQ(f.back()->body, content_.substr(0, 10));
  for (auto& x : f) delete x->req;
}

TEST_F(Exchange, TheServerStreamKnowsItsPeer) {
  std::string kind, remote;
  auto* who = new Server();
  who->name = "who.h";
  who->setPeerReachable(true);
  who->get(EqualMatch("/"), [&](Request* req, Response* res) {
    kind = req->kind;
    remote = req->stream ? req->stream->getRemote() : "";
    res->status = 200;
  });
  ASSERT_EQ(kHub->add(who), 0);
  auto f = fetch("/who.h/");
  ASSERT_TRUE(run([&] { return f->complete; }));
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(kind, "xntp");
  EXPECT_EQ(remote, small_) << "the peer's name";
  delete f->req;
}

TEST_F(Exchange, ResetsFromEitherSideAndConnectionErrorsEndTheExchanges) {
  auto f = fetch("/files.h/body");
  ASSERT_TRUE(run([&] { return buf::length(f->req->response->body) > 0; }));
  // B abandons its side: A's stream ends with an error, not a hang.
  ASSERT_EQ(b_->streams.size(), 1u);
  b_->streams.begin()->second->cancel();
  ASSERT_TRUE(run([&] { return f->complete; }, 20000));
  EXPECT_EQ(f->error, kErrEof);
  EXPECT_TRUE(a_->streams.empty());
  delete f->req;

  auto g = fetch("/files.h/body");
  ASSERT_TRUE(run([&] { return buf::length(g->req->response->body) > 0; }));
  // A abandons its exchange: the reset reaches B, whose server stream ends
  // and stops sending.
  g->req->cancel();
  ASSERT_TRUE(run([&] { return b_->streams.empty(); }, 20000));

  auto h = fetch("/files.h/body");
  ASSERT_TRUE(run([&] { return buf::length(h->req->response->body) > 0; }));
  toB_->error(7, "connection lost!");
  EXPECT_TRUE(h->complete) << "the peer connection's error ends the stream";
  EXPECT_EQ(h->error, kErrEof);
  delete h->req;
  delete g->req;
}

}  // namespace
}  // namespace p2p::http::xntp

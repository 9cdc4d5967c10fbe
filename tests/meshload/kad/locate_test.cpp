// The tracker's locate exchange without the network: the request record as
// it goes out (omitted fields, the file MD5 limit, the capability), the NAT
// filter of tracker nodes, and what an answer does to the routing table.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "../support/peer_address_cases.h"
#include "Config.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"
#include "net/Peer.h"
#include "net/base62.h"
#include "net/net.h"
#include "rado/delivery/Haystack.h"
#include "rado/kad/Node.h"
#include "rado/kad/Table.h"
#include "rado/nan/Locate.h"

namespace {

using enginetest::LogCapture;
using p2p::net::Address;
using p2p::net::Peer;
using p2p::rado::kad::Node;
using p2p::rado::kad::Table;
namespace nan = p2p::rado::nan;

// NAT bytes written into a peer name's netType; the filter cases and the own identity below
// combine them.
constexpr uint8_t kRestricted = 0x04;
constexpr uint8_t kSymmetric = 0x10;
constexpr uint8_t kBlocked = 0x40;

// A text that fails to parse is recorded as a test failure naming it, yet a default Address is
// still returned so the caller goes on.
Address addr(const std::string& text) {
  Address a;
  EXPECT_EQ(a.parseFrom(text), 0) << text;
  return a;
}

// A canonical peer name with the given outer address and NAT byte.
std::string peerName(int family, const std::string& outer, uint8_t nat) {
  // The agent address is fixed per family, so two names built here differ only in their outer
  // address and NAT byte.
  Peer p(family);
  p.info.agent = addr(family == AF_INET6 ? "[2001:db8::1]:3478" : "192.0.2.1:3478");
  p.info.outer = addr(outer);
  p.info.netType = nat;
  return p.name();
}

// Every IPv4 name uses port 40000; only the IP and the NAT byte vary.
std::string v4(const std::string& ip, uint8_t nat) {
  return peerName(AF_INET, ip + ":40000", nat);
}
// Every IPv6 name has the same outer address, so the NAT byte alone tells two of them apart.
std::string v6(uint8_t nat) {
  return peerName(AF_INET6, "[2001:db8::99]:40000", nat);
}

// Every field of a request as read back, with markers for absent ones.
struct Seen {
  // The defaults are markers: each field is read as optional, so an absent tag leaves "-" or -1,
  // which no request in these tests carries.
  std::string resid = "-", node = "-", install = "-", md5 = "-";
  int32_t want = -1, platform = -1;
  int64_t capability = -1;
  // Tags 0 to 6 are read in order: resid, own node, wanted count, install id, capability,
  // platform, file MD5.
  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    is.read(resid, 0, false);
    is.read(node, 1, false);
    is.read(want, 2, false);
    is.read(install, 3, false);
    is.read(capability, 4, false);
    is.read(platform, 5, false);
    is.read(md5, 6, false);
  }
};

// The request is encoded and decoded again, so the checks see the record as it goes out rather
// than the struct's fields.
Seen readBack(const proto_dht::LocateReq& req) {
  std::string bytes;
  EXPECT_TRUE(kor::encodeBounded(req, bytes));
  Seen s;
  kor::VekInputStream<kor::MapBufferReader> is(bytes.data(), bytes.size());
  s.readFrom(is);
  return s;
}

// The tracker's side of an answer.
struct AnswerWriter {
  // Only a reference is held, so a writer must not outlive the answer it writes; answer() uses it
  // as a temporary.
  const proto_dht::LocateRsp& r;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    if (r.iCode) os.write(r.iCode, 0);
    if (!r.strMsg.empty()) os.write(r.strMsg, 1);
    if (r.iGrade) os.write(r.iGrade, 2);
    if (!r.vecNodes.empty()) os.write(r.vecNodes, 3);
    if (r.iLimit) os.write(r.iLimit, 4);
    if (!r.strFileMD5.empty()) os.write(r.strFileMD5, 5);
  }
};

std::string answer(const proto_dht::LocateRsp& rsp) {
  std::string bytes;
  EXPECT_TRUE(kor::encodeBounded(AnswerWriter{rsp}, bytes));
  return bytes;
}

// The id is all zero except its first byte and its last byte, the tag, so tags 1 to 255 give
// distinct ids; the name is the base62 id, "-", the IPv4 peer name and, when given, "-" and the
// IPv6 peer name.
std::string nodeName(uint8_t tag, const std::string& peer4, const std::string& peer6 = "") {
  Node::Id id{};
  id[0] = 0x80;
  id[19] = tag;
  std::string name = p2p::net::base62::encode(id.data(), id.size()) + "-" + peer4;
  if (!peer6.empty()) name += "-" + peer6;
  return name;
}

class Locate : public ::testing::Test {
 protected:
  // A fresh config with "fs" produced becomes the global before any set("fs/...") call; the own
  // node is set before the Table is created.
  void SetUp() override {
    config_.init();
    ASSERT_EQ(config_.produce("fs"), 0);
    p2p::kConfig = &config_;
    self_ = std::make_unique<Node>(Node::parse("A-" + v4("198.51.100.1", kRestricted), 1));
    ASSERT_FALSE(self_->name.empty());
    p2p::rado::kad::kMyself = self_.get();
    table_.reset(p2p::Object::create<Table>("Table"));
  }
  // The table goes before the own node is cleared, and the net identities are cleared because
  // NatFilterTable points them at its locals.
  void TearDown() override {
    table_.reset();
    p2p::rado::kad::kMyself = nullptr;
    p2p::net::kMyself = nullptr;
    p2p::net::kMyself6 = nullptr;
    p2p::kConfig = nullptr;
  }
  p2p::Config config_;
  std::unique_ptr<Node> self_;
  std::unique_ptr<Table> table_;
};

TEST_F(Locate, RequestRecordLeavesOutEmptyFieldsAndLongDigests) {
  nan::LocateInputs in;
  in.resid = "R1";
  in.installId = "uuid-1";
  // No own node, no digest, platform 0: tags 0, 2, 3, 4 only.
  p2p::rado::kad::kMyself = nullptr;
  // With no own node, no digest and platform 0, tags 1, 5 and 6 are absent; want is 10 and
  // capability 6 by default.
  Seen s = readBack(nan::makeLocateReq(in));
  EXPECT_EQ(s.resid, "R1");
  EXPECT_EQ(s.node, "-");
  EXPECT_EQ(s.want, 10);
  EXPECT_EQ(s.install, "uuid-1");
  EXPECT_EQ(s.capability, 6);
  EXPECT_EQ(s.platform, -1);
  EXPECT_EQ(s.md5, "-");

  // Trace of the capability: base 6, plus 1 because "fs/upload" is 1, plus 4 for netType 6, giving
  // 11; want follows "fs/want_speer_size".
  p2p::rado::kad::kMyself = self_.get();
  in.platform = 3;
  in.netType = 6;
  in.fileMD5 = std::string(32, 'a');
  ASSERT_EQ(config_.set("fs/upload", 1u), 0);
  ASSERT_EQ(config_.set("fs/want_speer_size", 4u), 0);
  s = readBack(nan::makeLocateReq(in));
  EXPECT_EQ(s.node, self_->name);
  EXPECT_EQ(s.want, 4);
  EXPECT_EQ(s.capability, 6 + 1 + 4);
  EXPECT_EQ(s.platform, 3);
  EXPECT_EQ(s.md5, in.fileMD5);
  // A 33-character digest is not sent; "fs/upload" 5 is not 1.
  in.fileMD5 += "a";
  // Now "fs/upload" is 5, so only the netType's 4 is added: 6 + 4 = 10, and the 33-character
  // digest is dropped while 32 were sent.
  ASSERT_EQ(config_.set("fs/upload", 5u), 0);
  s = readBack(nan::makeLocateReq(in));
  EXPECT_EQ(s.md5, "-");
  EXPECT_EQ(s.capability, 6 + 4);
}

TEST_F(Locate, NatFilterTable) {
  Peer own4(AF_INET);
  own4.info.agent = addr("192.0.2.1:3478");
  own4.info.outer = addr("198.51.100.7:50000");
  Peer own6(AF_INET6);
  struct Case {
    const char* what;
    uint8_t ownNat;  // 0: no own identity
    uint8_t ownNat6;
    std::string node4;
    std::string node6;
    int useIPv6;
    int filterNat;
    bool filtered;
  } cases[] = {
      {"a plain node", 0, 0, v4("203.0.113.5", kRestricted), "", 1, 1, false},
      {"a blocked node without IPv6 is accepted", 0, 0, v4("203.0.113.5", kBlocked), "", 1, 1,
       false},
      {"a blocked node, IPv6 off", 0, 0, v4("203.0.113.5", kBlocked), "", 0, 1, true},
      {"symmetric both, same outer, IPv6 off", kSymmetric, 0, v4("198.51.100.7", kSymmetric), "", 0,
       1, false},
      {"symmetric both, other outer, IPv6 off", kSymmetric, 0, v4("203.0.113.5", kSymmetric), "", 0,
       1, true},
      {"symmetric node, own not symmetric", kRestricted, 0, v4("203.0.113.5", kSymmetric), "", 0, 1,
       false},
      {"blocked v4 and usable v6", 0, 0, v4("203.0.113.5", kBlocked), v6(kRestricted), 1, 1, false},
      {"blocked v4 and blocked v6", 0, 0, v4("203.0.113.5", kBlocked), v6(kBlocked), 1, 1, true},
      {"blocked v4, symmetric v6 and own v6", 0, kSymmetric, v4("203.0.113.5", kBlocked),
       v6(kSymmetric), 1, 1, true},
      {"undecodable v4 peer", 0, 0, "AWkL20rTh47pJnTIKc", "", 1, 1, true},
      {"filter off", 0, 0, v4("203.0.113.5", kBlocked), v6(kBlocked), 1, 0, false},
  };
  // An own NAT byte of 0 leaves that family's identity unset, which the "no own identity" cases
  // rely on.
  for (const Case& c : cases) {
    own4.info.netType = c.ownNat;
    own6.info.netType = c.ownNat6;
    p2p::net::kMyself = c.ownNat ? &own4 : nullptr;
    p2p::net::kMyself6 = c.ownNat6 ? &own6 : nullptr;
    ASSERT_EQ(config_.set("fs/useIPv6", c.useIPv6), 0);
    ASSERT_EQ(config_.set("fs/filter_nat", c.filterNat), 0);
    // The node is parsed as coming from the tracker, the source the filter applies to.
    Node n = Node::parse(nodeName(1, c.node4, c.node6), p2p::rado::kad::kSourceTracker);
    ASSERT_FALSE(n.name.empty()) << c.what;
    EXPECT_EQ(nan::natFiltered(n), c.filtered) << c.what;
  }
}

TEST_F(Locate, AnAnswerFillsTheTableUnconnected) {
  ASSERT_EQ(config_.set("fs/dht_tracker", 1u), 0);
  int ready = 0;
  table_->on("ready", [&](Table*) { ++ready; });
  proto_dht::LocateRsp rsp;
  rsp.iGrade = 7;
  rsp.strFileMD5 = "MD5X";
  rsp.vecNodes = {nodeName(1, v4("203.0.113.5", kRestricted)),
                  nodeName(2, v4("203.0.113.6", kBlocked)),  // accepted: no IPv6 part
                  "not a node", nodeName(3, "AWkL20rTh47pJnTIKc")};
  // With "fs/useIPv6" 0 the blocked node 2 is filtered, as in NatFilterTable, and node 3's
  // undecodable peer is too: filtered is 2, while "not a node" is neither filtered nor taken,
  // leaving one peer.
  ASSERT_EQ(config_.set("fs/useIPv6", 0), 0);
  // A fixed clock makes the small-file engine's locate time checkable; it is cleared right after
  // so later tests see the real clock.
  p2p::rado::delivery::Haystack::sClock = [] { return int64_t{1'700'000'123}; };
  nan::LocateResult r = nan::applyLocateAnswer(answer(rsp), *table_, "R1", "");
  p2p::rado::delivery::Haystack::sClock = nullptr;
  // The small-file engine's located peers are the accepted ones.
  EXPECT_EQ(p2p::rado::delivery::Haystack::sLocatePeers, r.peers);
  EXPECT_EQ(p2p::rado::delivery::Haystack::sLocateTime, 1'700'000'123);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.grade, 7);
  EXPECT_EQ(r.fileMD5, "MD5X");
  EXPECT_EQ(table_->fileMD5, "MD5X") << "the resource had none";
  EXPECT_EQ(r.filtered, 2u);
  ASSERT_EQ(r.peers.size(), 1u);
  EXPECT_EQ(r.peers[0], v4("203.0.113.5", kRestricted));
  EXPECT_EQ(table_->size(), 1u);
  ASSERT_NE(table_->bucket(0), nullptr);
  // Tracker nodes enter with lastSeen 0, the state of a node never connected.
  EXPECT_EQ(table_->bucket(0)->nodes.front().lastSeen, 0) << "inserted as not connected";
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(ready, 1);
  // The resource's own digest wins over the answer's.
  r = nan::applyLocateAnswer(answer(rsp), *table_, "R1", "MINE");
  EXPECT_EQ(table_->fileMD5, "MINE");
}

TEST_F(Locate, FailedLimitedAndMalformedAnswersLeaveTheTable) {
  int ready = 0;
  ASSERT_EQ(config_.set("fs/tracker_server", 1u), 0);
  table_->on("ready", [&](Table*) { ++ready; });
  proto_dht::LocateRsp rsp;
  rsp.vecNodes = {nodeName(1, v4("203.0.113.5", kRestricted))};
  rsp.strFileMD5 = "MD5X";
  {
    LogCapture log;
    proto_dht::LocateRsp failed = rsp;
    // A nonzero code makes the answer fail and logs its message after "body:".
    failed.iCode = 3;
    failed.strMsg = "busy";
    nan::LocateResult r = nan::applyLocateAnswer(answer(failed), *table_, "R1", "");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(log.saw("error locate tracker response, body:busy"));
  }
  {
    proto_dht::LocateRsp limited = rsp;
    // A limited answer is still ok, yet its node stays out of the table, as the checks after the
    // blocks show.
    limited.iLimit = 1;
    nan::LocateResult r = nan::applyLocateAnswer(answer(limited), *table_, "R1", "");
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.limited);
  }
  {
    LogCapture log;
    // Dropping the last three bytes makes the record undecodable, which is logged and fails.
    std::string cut = answer(rsp);
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(nan::applyLocateAnswer(cut, *table_, "R1", "").ok);
    EXPECT_TRUE(log.saw("error locate tracker response"));
    EXPECT_FALSE(
        nan::applyLocateAnswer(std::string("\x3d\x7f\xff\xff\xff", 5), *table_, "R1", "").ok);
  }
  // None of the four answers above added a node, set the table's digest or raised "ready".
  EXPECT_EQ(table_->size(), 0u);
  EXPECT_TRUE(table_->fileMD5.empty());
  EXPECT_EQ(ready, 0);
  // An empty table after a good answer raises no "ready" either, and
  // leaves the small-file engine's located peers as they were.
  p2p::rado::delivery::Haystack::sLocatePeers = {"earlier"};
  p2p::rado::delivery::Haystack::sLocateTime = 5;
  proto_dht::LocateRsp none;
  EXPECT_FALSE(nan::applyLocateAnswer(answer(none), *table_, "R1", "").ready);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(p2p::rado::delivery::Haystack::sLocatePeers, std::vector<std::string>{"earlier"});
  EXPECT_EQ(p2p::rado::delivery::Haystack::sLocateTime, 5);
  p2p::rado::delivery::Haystack::sLocatePeers.clear();
  p2p::rado::delivery::Haystack::sLocateTime = 0;
}

// A tracker answer's node is taken (into the table and the small-file
// engine's located peers) only when its peer names carry addresses that
// the node may send to; the others are counted and left out.
TEST_F(Locate, NodesWhosePeerNamesLeadWhereNoPeerMayBeAreLeftOut) {
  const meshloadtest::OwnNetworks networks;
  ASSERT_EQ(config_.set("fs/useIPv6", 0), 0);
  proto_dht::LocateRsp rsp;
  std::vector<std::string> kept;
  size_t refused = 0;
  int n = 0;
  // Each case gets its own id from its index n; its expected IPv4 peer name is kept in case order
  // when the case is marked kept, otherwise it is counted as refused.
  for (const auto& c : meshloadtest::peerAddressCases()) {
    ++n;
    Node::Id id{};
    id[0] = 0x80;
    id[19] = static_cast<uint8_t>(n);
    rsp.vecNodes.push_back(
        meshloadtest::nodeNameOf(p2p::net::base62::encode(id.data(), id.size()), c, n));
    if (c.kept)
      kept.push_back(meshloadtest::v4NameOf(c, n));
    else
      ++refused;
  }
  // At least one refused case is needed, or the refusal count below would prove nothing.
  ASSERT_GT(refused, 0u);
  const nan::LocateResult r = nan::applyLocateAnswer(answer(rsp), *table_, "R1", "");
  ASSERT_TRUE(r.ok);
  // Refused addresses are counted apart from the NAT filter, which refuses none of these.
  EXPECT_EQ(r.filtered, 0u);
  EXPECT_EQ(r.refusedAddress, refused);
  EXPECT_EQ(r.peers, kept);
  EXPECT_EQ(p2p::rado::delivery::Haystack::sLocatePeers, kept);
  EXPECT_EQ(table_->size(), kept.size());
  // Every name is parsed again and must be in the table exactly when its IPv4 peer name is among
  // the kept ones.
  for (const std::string& name : rsp.vecNodes) {
    const Node node = Node::parse(name, p2p::rado::kad::kSourceTracker);
    const bool in = std::find(kept.begin(), kept.end(), node.ipv4PeerName) != kept.end();
    EXPECT_EQ(table_->alive.count(node.name), in ? 1u : 0u) << name;
  }
  // The small-file engine's statics are global and would otherwise carry into the next test.
  p2p::rado::delivery::Haystack::sLocatePeers.clear();
  p2p::rado::delivery::Haystack::sLocateTime = 0;
}

}  // namespace

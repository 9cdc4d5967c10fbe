// The mesh of one resource as pure bookkeeping: the state message, own and
// partner block ids with their holder counts, what is broadcast and in
// which order, the block to give up, the speed meter, roles.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/Object.h"
#include "http/request.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Table.h"
#include "rado/nan/Master.h"
#include "rado/nan/SpeedRecoder.h"
#include "rado/nan/Sync.h"

namespace {

using p2p::rado::cache::Block;
using p2p::rado::cache::Resource;
using p2p::rado::nan::kDepositor;
using p2p::rado::nan::kIdle;
using p2p::rado::nan::kVisitor;
using p2p::rado::nan::Master;
using p2p::rado::nan::Partner;
using p2p::rado::nan::SpeedRecoder;
namespace sync = p2p::rado::nan::sync;

// What a partner's pusher received: the frames written to it, as texts.
class Sink : public p2p::http::Request {
 public:
  // Let go of like an answer (closed, never deleted by the partner).
  Sink() { type = 1; }
  // Accepts one frame per call: at least 6 bytes (the 4 checksum bytes ahead of the text plus
  // CRLF), ending in CRLF, with a checksum that unframe accepts. It stores the text, then lets the
  // test react, and reports the whole length as written.
  long write(const void* data, size_t len) override {
    std::string line(static_cast<const char*>(data), len);
    std::string text;
    EXPECT_GE(line.size(), 6u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_TRUE(sync::unframe(line.substr(0, line.size() - 2), &text));
    texts.push_back(text);
    // A test hook that runs in the middle of a broadcast, so a test can start another broadcast
    // from inside one.
    if (onWrite) onWrite(text);
    return static_cast<long>(len);
  }
  int cancel() override { return 0; }
  std::vector<std::string> texts;
  std::function<void(const std::string&)> onWrite;
};

class Mesh : public ::testing::Test {
 protected:
  // Builds resource R1 with 8 blocks of 1000 bytes, ids 0 to 7. Block i covers i*1000 to
  // i*1000+999, so block 3 spans 3000 to 3999.
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    // Creates the "fs" config section; tests later change "fs/ignore_same_role" in it.
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    res_ = p2p::Object::create<Resource>("Resource");
    res_->resid = "R1";
    res_->prepare();
    for (uint16_t i = 0; i < 8; ++i) {
      auto* b = new Block;
      b->id = i;
      b->start = i * 1000;
      b->end = b->start + 999;
      b->size = 1000;
      res_->blocks[i] = b;
    }
    m_ = res_->master;
    // The master reads time from now_, so a test moves announce times and keep times by changing
    // that number.
    m_->now = [this] { return now_; };
  }
  void TearDown() override {
    // The sinks are the test's; the partners let go of them first.
    for (Partner* p : m_->partners) p->pusher = nullptr;
    delete res_;
    // Runs the deferred deletions while the application still exists.
    p2p::defer::process();
    app_.reset();
  }
  // A member partner with a recording pusher (its stream open).
  Partner* member(const std::string& name, std::vector<uint16_t> ids = {}, int role = kDepositor) {
    // The partner goes straight into partners, so joining sends nothing. Its ids go through
    // Partner::add, which is how the master's holder counts see them. The sink stays owned by
    // sinks_, and the i-th call's sink is sinkOf(i).
    auto* p = new Partner(p2p::rado::kad::Node(name, false));
    p->master = m_;
    p->role = role;
    for (uint16_t id : ids) p->add(id);
    sinks_.push_back(std::make_unique<Sink>());
    p->pusher = sinks_.back().get();
    m_->partners.push_back(p);
    return p;
  }
  // The index counts member() calls over the whole test, including partners deleted in between.
  Sink& sinkOf(size_t i) { return *sinks_[i]; }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  Resource* res_ = nullptr;
  Master* m_ = nullptr;
  double now_ = 1000000.0;
  std::vector<std::unique_ptr<Sink>> sinks_;
};

// The state text is "I=R <role>;E <partner count>", and only a Depositor adds ";BA" with its own
// ids sorted, so {7,0,1} prints as "0,1,7". Idle prints as V.
TEST_F(Mesh, TheStateMessageOfEachRole) {
  struct Case {
    int role;
    std::vector<uint16_t> own;
    size_t partners;
    const char* text;
  } cases[] = {
      {kVisitor, {0, 1, 7}, 3, "I=R V;E 3"},
      {kDepositor, {7, 0, 1}, 3, "I=R D;E 3;BA 0,1,7"},
      {kDepositor, {}, 0, "I=R D;E 0;BA"},
      {kIdle, {2}, 1, "I=R V;E 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Pushers are nulled before the delete because the sinks belong to the fixture.
    for (Partner* p : m_->partners) p->pusher = nullptr;
    for (Partner* p : m_->partners) delete p;
    m_->partners.clear();
    // The ids are copied first because del changes blkids during the loop. The Partner::
    // qualification calls the base class's versions, not the master's own add and del.
    for (uint16_t id : std::vector<uint16_t>(m_->blkids.begin(), m_->blkids.end()))
      m_->Partner::del(id);
    for (uint16_t id : c.own) m_->Partner::add(id);
    for (size_t i = 0; i < c.partners; ++i) member("p" + std::to_string(i));
    m_->role = c.role;
    EXPECT_EQ(m_->hologram(), c.text);
  }
}

// add and del return 0 on a change and 1 when nothing changes. holders counts this node too, so
// block 2 reaches 3: a, b and the master.
TEST_F(Mesh, BlockIdsCountTheirHoldersAndOnlyChangesAreAnnounced) {
  m_->role = kDepositor;
  Partner* a = member("a", {1, 2});
  member("b", {2});
  EXPECT_EQ(m_->holders[2], 2);
  EXPECT_TRUE(m_->has(1)) << "a partner's block";
  EXPECT_FALSE(m_->holds(1)) << "not this node's";

  EXPECT_EQ(m_->add(uint16_t{3}), 0);
  EXPECT_TRUE(m_->has(3)) << "this node counts as a holder";
  EXPECT_EQ(m_->add(uint16_t{3}), 1) << "already held";
  EXPECT_EQ(m_->add(uint16_t{2}), 0);
  EXPECT_EQ(m_->holders[2], 3);
  EXPECT_EQ(m_->del(uint16_t{5}), 1) << "not held";
  EXPECT_EQ(m_->del(uint16_t{3}), 0);
  EXPECT_FALSE(m_->has(3));
  EXPECT_EQ(m_->holders.count(3), 0u) << "an entry goes at 0";
  m_->add(uint16_t{4});
  m_->add(uint16_t{6});
  // The set is applied in order 2, 5, 6; 5 is not held, so the message is "M=BD 2,6".
  m_->del(std::set<uint16_t>{6, 2, 5});
  const std::vector<std::string> sent = {"M=BA 3", "M=BA 2", "M=BD 3",
                                         "M=BA 4", "M=BA 6", "M=BD 2,6"};
  EXPECT_EQ(sinkOf(0).texts, sent);
  EXPECT_EQ(sinkOf(1).texts, sent);
  // Only block 4 is left of this node's ids.
  EXPECT_EQ(res_->stat->info.blkids, 1u);
  // Events are counted per id: five single changes plus 2 and 6 from the set make 7, although only
  // 6 messages went out.
  EXPECT_EQ(res_->stat->mesh.blockEvents, 7u);
  EXPECT_DOUBLE_EQ(res_->blocks[4]->announceTime, now_);
  EXPECT_DOUBLE_EQ(res_->blocks[3]->announceTime, 0) << "dropped";

  // A dropped partner's ids leave the counts; the others hear the count.
  EXPECT_EQ(m_->del(a), 0);
  EXPECT_EQ(m_->holders.count(1), 0u);
  EXPECT_EQ(m_->holders[2], 1);
  EXPECT_EQ(sinkOf(1).texts.back(), "M=E 1");
  EXPECT_EQ(res_->stat->mesh.partnersRemoved, 1u);
  EXPECT_EQ(m_->del(static_cast<Partner*>(m_)), 1) << "the Master is no partner";
}

// a joins after the first enterRole, so it hears nothing from it. While a Visitor, add and del
// send nothing.
TEST_F(Mesh, AVisitorAnnouncesOnlyItsRole) {
  m_->enterRole(kDepositor);
  member("a");
  m_->enterRole(kVisitor);
  m_->add(uint16_t{1});
  m_->del(uint16_t{1});
  EXPECT_EQ(sinkOf(0).texts, (std::vector<std::string>{"M=R V"}));
  // With "fs/ignore_same_role" 0 a Depositor that becomes one again sends
  // its state to every partner; with 1 it sends nothing.
  m_->enterRole(kDepositor);
  m_->add(uint16_t{2});
  // With the default setting, entering the same role again sends nothing.
  m_->enterRole(kDepositor);
  ASSERT_EQ(p2p::kConfig->set("fs/ignore_same_role", 0u), 0);
  m_->enterRole(kDepositor);
  EXPECT_EQ(sinkOf(0).texts,
            (std::vector<std::string>{"M=R V", "I=R D;E 1;BA", "M=BA 2", "I=R D;E 1;BA 2"}));
}

// When sink 0 writes "M=BA 1", it asks for another add. nested records whether sink 1 had received
// anything at that moment; false means the new broadcast did not run inside the current one.
TEST_F(Mesh, ABroadcastQueuedWhileAFrameIsWrittenRunsAfterIt) {
  m_->role = kDepositor;
  member("a");
  member("b");
  bool nested = false;
  sinkOf(0).onWrite = [&](const std::string& text) {
    if (text == "M=BA 1") {
      m_->add(uint16_t{2});  // queued: runs once this broadcast is done
      nested = sinkOf(1).texts.size() > 0;
    }
  };
  m_->add(uint16_t{1});
  EXPECT_FALSE(nested) << "the second broadcast waited for the first";
  EXPECT_EQ(sinkOf(0).texts, (std::vector<std::string>{"M=BA 1", "M=BA 2"}));
  EXPECT_EQ(sinkOf(1).texts, (std::vector<std::string>{"M=BA 1", "M=BA 2"}));
  EXPECT_TRUE(m_->tasks.empty());
}

// Holders with the master counted: block 0 has 2, block 1 has 3, block 2 has 4, block 3 has 2. All
// four blocks were announced at the same now_.
TEST_F(Mesh, TheWorstBlockIsTheMostHeldOfThoseAnnouncedLongEnoughAgo) {
  res_->blocksPerCharge = 4;
  m_->role = kDepositor;
  for (uint16_t id : {0, 1, 2, 3}) m_->add(id);  // announced at now_
  member("a", {0, 1, 2});
  member("b", {1, 2});
  member("c", {2, 3});
  EXPECT_EQ(m_->worst(), -1) << "all announced within the keep time";
  // 21 s later every block is past the keep time.
  now_ += 21;
  EXPECT_EQ(m_->worst(), 2) << "4 holders";
  m_->Partner::del(uint16_t{3});
  // Three own blocks are fewer than blocksPerCharge 4, so no block is given up.
  EXPECT_EQ(m_->worst(), -1) << "below the own-block limit";
  m_->Partner::add(uint16_t{3});
  for (Partner* p : m_->partners) p->del(uint16_t{2});
  EXPECT_EQ(m_->worst(), 1) << "1 and 2 have 3 holders each: the lower id";
  // The ids are copied because del changes each partner's blkids. After this, every own block has
  // the master as its only holder.
  for (Partner* p : m_->partners) p->del(std::set<uint16_t>(p->blkids));
  EXPECT_EQ(m_->worst(), -1) << "no block with another holder";
  // d makes block 3 held by 2, but removing its entry from blocks leaves it out.
  member("d", {3});
  Block* entry = res_->blocks[3];
  res_->blocks.erase(3);
  EXPECT_EQ(m_->worst(), -1) << "an own id without a block entry counts for nothing";
  // The entry is put back so that res_ still holds it when TearDown deletes res_.
  res_->blocks[3] = entry;
}

// At time 100 the only chunk is brand new, so the span is taken as 1 s. At 120 the span is 20 s
// from the first chunk: 10000 / 20 = 500. At 135 the chunk from 100 is older than 30 s and is
// pruned, so 5000 / 25 = 200. At 200 every chunk is gone and total returns to 0.
TEST_F(Mesh, TheSpeedMeterKeepsThirtySeconds) {
  SpeedRecoder s;
  EXPECT_EQ(s.speed(100.0), 0u);
  s.record(5000, 100.0);
  EXPECT_EQ(s.speed(100.0), 5000u) << "one chunk this very moment: a span of 1 s";
  s.record(5000, 110.0);
  EXPECT_EQ(s.speed(120.0), 10000u / 20);
  EXPECT_EQ(s.speed(135.0), 5000u / 25) << "the first chunk is older than 30 s";
  EXPECT_EQ(s.chunks.size(), 1u);
  EXPECT_EQ(s.speed(200.0), 0u);
  EXPECT_EQ(s.total, 0u);
}

TEST_F(Mesh, PartnersOfNamesAndTheMasterItself) {
  p2p::rado::kad::Node self("SELF-peer", false);
  p2p::rado::kad::kMyself = &self;
  // kMyself is set only around enterRole, and the master still knows its own name afterwards.
  m_->enterRole(kDepositor);
  p2p::rado::kad::kMyself = nullptr;
  EXPECT_EQ(m_->partnerWith("SELF-peer", 3, false), m_);
  EXPECT_EQ(m_->neighborOf(""), nullptr);
  Partner* a = member("a");
  // Asking for an existing member returns that member and sets its useIPv6 from the flag.
  EXPECT_EQ(m_->partnerWith("a", 3, true), a);
  EXPECT_TRUE(a->useIPv6);
  // An unknown name gives a new Idle partner bound to this master, but it stays outside partners;
  // the test owns it and deletes it.
  Partner* fresh = m_->partnerWith("B-x", 3, false);
  EXPECT_NE(fresh, a);
  EXPECT_EQ(fresh->role, kIdle);
  EXPECT_EQ(fresh->master, m_);
  EXPECT_EQ(m_->partners.size(), 1u) << "not a member until added";
  delete fresh;
  // Both the master itself and an existing member are refused with 1.
  EXPECT_EQ(m_->add(static_cast<Partner*>(m_)), 1);
  EXPECT_EQ(m_->add(a), 1) << "a member already";
}

TEST_F(Mesh, LeavingTheMeshDropsEveryPartnerAndForgetsTheOwnBlocks) {
  m_->enterRole(kDepositor);
  ASSERT_NE(m_->evolveTimer, nullptr);
  m_->add(uint16_t{1});
  member("a", {1});
  // Idle clears partners, own ids and counts, stops the timer and sets the resource's block count
  // stat to zero.
  m_->enterRole(kIdle);
  EXPECT_TRUE(m_->partners.empty());
  EXPECT_TRUE(m_->blkids.empty());
  EXPECT_TRUE(m_->holders.empty());
  EXPECT_EQ(m_->evolveTimer, nullptr);
  EXPECT_EQ(res_->stat->info.blkids, 0u);
  m_->enterRole(kVisitor);
  EXPECT_NE(m_->evolveTimer, nullptr) << "a later role boots again";
}

// The outer address changed: the cache store replaces the mesh. The new one
// keeps the held blocks and the two limits, announces nothing, has no
// partner and is out of the mesh until the next boot.
TEST_F(Mesh, AReplacedMeshKeepsItsBlocksAndDropsItsPartners) {
  m_->enterRole(kDepositor);
  m_->add(uint16_t{1});
  m_->add(uint16_t{4});
  m_->neighborQuota = 7;
  member("a", {1});
  // The new master gets the "Master" stamp by hand before newMaster installs it on the resource.
  auto* fresh = new Master(res_);
  fresh->stamp("Master");
  res_->newMaster(fresh);
  // m_ now points at the new master, so TearDown acts on it.
  m_ = res_->master;
  ASSERT_EQ(m_, fresh);
  EXPECT_EQ(m_->own(), (std::set<uint16_t>{1, 4}));
  EXPECT_EQ(m_->neighborQuota, 7);
  EXPECT_EQ(m_->maxDistance, 4);
  EXPECT_TRUE(m_->partners.empty());
  EXPECT_EQ(m_->role, kIdle);
  EXPECT_EQ(m_->holders[1], 1) << "only this node now";
  EXPECT_TRUE(sinkOf(0).texts.empty()) << "nothing announced to the old partner";
  // The new master has its own clock, so the test clock is set again.
  m_->now = [this] { return now_; };
}

// The stream's reader: a message that arrives byte by byte applies once
// whole, a bad line is skipped, and a peer that sends more than 1 MiB
// without a line end leaves the mesh.
TEST_F(Mesh, TheReaderTakesLinesInAnyPiecesAndBoundsAPendingOne) {
  // Each byte is fed alone. A line takes effect only once its CRLF arrives, so "BA 1,2" lands
  // before "BD 1" and the result is {2}.
  m_->role = kDepositor;
  Partner* p = member("A-x");
  p2p::http::Request puller;
  p->puller = &puller;
  const std::string bytes = sync::frame("I=R D;E 2;BA 1,2") + "bad\r\n" + sync::frame("M=BD 1");
  for (char c : bytes) {
    puller.body.add(&c, 1);
    p->onPullerChunk();
  }
  EXPECT_EQ(p->role, kDepositor);
  EXPECT_EQ(p->neighborCount, 2);
  EXPECT_EQ(p->blkids, (std::set<uint16_t>{2}));
  EXPECT_EQ(puller.body.length(), 0u);
  // Three lines lose 2 bytes of CRLF each, so 6. The 3 bytes of the bad line still count.
  EXPECT_EQ(res_->stat->mesh.syncBytes, bytes.size() - 6) << "every line, without its CRLF";

  // Exactly kMaxPendingBytes with no line end stays pending; one byte more goes past the bound.
  const std::string flood(sync::kMaxPendingBytes, 'x');
  puller.body.add(flood);
  p->onPullerChunk();
  EXPECT_EQ(m_->partners.size(), 1u) << "1 MiB may wait for its line end";
  puller.body.add("x");
  p->onPullerChunk();
  EXPECT_TRUE(m_->partners.empty()) << "one byte more drops the partner";
  // The dropped partner's block 2 leaves the master's holder counts.
  EXPECT_FALSE(m_->has(2));
}

// ---- the sync stream's frames and messages

TEST(SyncFrames, AVisitorWithoutPartnersSendsFifteenBytes) {
  // 4 checksum bytes plus 9 text bytes plus CRLF make 15.
  const std::string f = sync::frame("I=R V;E 0");
  ASSERT_EQ(f.size(), 15u);
  // zlib's crc32 of "I=R V;E 0" (0x6c630418), least significant byte first.
  uint32_t crc = 0;
  // Rebuilds the 32-bit checksum from the first four bytes, least significant first.
  for (int i = 0; i < 4; ++i) crc |= static_cast<uint32_t>(static_cast<uint8_t>(f[i])) << (8 * i);
  EXPECT_EQ(crc, 0x6c630418u);
  EXPECT_EQ(f.substr(4), "I=R V;E 0\r\n");
}

TEST(SyncFrames, LinesThatAreShortOrCarryAWrongChecksumAreRefused) {
  const std::string good = sync::frame("M=E 3");
  std::string text;
  // unframe takes the line without its CRLF.
  EXPECT_TRUE(sync::unframe(good.substr(0, good.size() - 2), &text));
  EXPECT_EQ(text, "M=E 3");
  EXPECT_FALSE(sync::unframe("abcd", &text)) << "shorter than 5";
  std::string bad = good.substr(0, good.size() - 2);
  // Index 5 is the second text byte, so the stored checksum no longer matches.
  bad[5] = 'F';
  EXPECT_FALSE(sync::unframe(bad, &text));
  // 70000 − 65536 = 4464.
  EXPECT_EQ(sync::readU16("70000"), 4464);
  EXPECT_EQ(sync::readU16(""), 0);
  // 10^23 - 1 modulo 2^16, cut at every digit: never an overflow.
  EXPECT_EQ(sync::readU16("99999999999999999999999"), 65535);
  // An empty piece between commas reads as 0.
  EXPECT_EQ(sync::readIds("1,,3"), (std::vector<uint16_t>{1, 0, 3}));
}

TEST(SyncFrames, TheOverloadRuleForFiveWanted) {
  struct Case {
    size_t depositors, partners;
    uint16_t theirs;
    bool refused;
  } cases[] = {
      {6, 6, 3, true},   // 6 >= 5.5 and 3 >= 3.0
      {6, 6, 2, false},  // theirs below 3.0
      {6, 8, 2, true},   // 8 partners >= 7.5
      {5, 7, 5, false},  // 5 < 5.5, 7 < 7.5
  };
  // Each case prints its inputs when it fails.
  for (const Case& c : cases)
    EXPECT_EQ(sync::overloaded(c.depositors, c.partners, c.theirs, 5, 0.6), c.refused)
        << c.depositors << " " << c.partners << " " << c.theirs;
}

TEST_F(Mesh, MessagesFromAPartnerSetItsRoleCountAndBlocks) {
  m_->role = kDepositor;
  Partner* p = member("A-x");
  struct Step {
    const char* text;
    int role;
    uint16_t count;
    std::vector<uint16_t> ids;
  } steps[] = {
      {"R D", kDepositor, 0, {}},
      {"E 70003", kDepositor, 4467, {}},
      {"BA 1,,3", kDepositor, 4467, {0, 1, 3}},
      {"BA 70000,7", kDepositor, 4467, {0, 1, 3, 7}},  // 4464 >= 8 blocks: dropped
      {"BD 1", kDepositor, 4467, {0, 3, 7}},
      {"R X", kDepositor, 4467, {0, 3, 7}},  // no such role
      {"R DD", kDepositor, 4467, {0, 3, 7}},
      {"Q 1", kDepositor, 4467, {0, 3, 7}},  // ignored
      {"R V", kVisitor, 4467, {}},           // a Visitor holds nothing
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    // dynamic takes the message text without an "M=" prefix. 70003 − 65536 = 4467.
    p->dynamic(s.text);
    EXPECT_EQ(p->role, s.role);
    EXPECT_EQ(p->neighborCount, s.count);
    EXPECT_EQ(std::vector<uint16_t>(p->blkids.begin(), p->blkids.end()), s.ids);
  }
  // The switch to Visitor took the partner's ids out of the counts, and the master held none of
  // its own.
  EXPECT_TRUE(m_->holders.empty());
}

}  // namespace

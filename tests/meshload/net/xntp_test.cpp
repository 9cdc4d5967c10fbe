// XNTP pieces under a moved clock: the ring queue, the data and feedback
// layouts, and the receiver's reassembly, arrival records, feedback lists,
// burst rate, completion and bounds.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Application.h"
#include "net/net.h"
#include "net/xntp/CycleQueue.h"
#include "net/xntp/Datagram.h"
#include "net/xntp/Recver.h"
#include "net/xntp/Sender.h"
#include "net/xntp/Transmission.h"

namespace p2p::net::xntp {
namespace {

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 0xF]);
  }
  return s;
}

TEST(CycleQueue, GrowsUnrollsAndDropsAtItsMaximum) {
  CycleQueue<int, 4, 8> q;
  EXPECT_TRUE(q.empty());
  for (int i = 0; i < 3; ++i) q.push_back(i);
  EXPECT_TRUE(q.full()) << "capacity 4 holds 3";
  q.pop_front();
  q.pop_front();
  q.push_back(3);
  q.push_back(4);  // wraps around the end of the array
  EXPECT_EQ(q.size(), 3u);
  q.push_back(5);  // full: grows to 8, unrolling the wrapped contents
  EXPECT_EQ(q.capacity(), 8u);
  std::vector<int> got;
  for (size_t k = 0; k < q.size(); ++k) got.push_back(q.at(k));
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
  for (int i = 6; i < 12; ++i) q.push_back(i);  // at the maximum: oldest go
  EXPECT_EQ(q.size(), 7u);
  EXPECT_EQ(q.at(0), 5);
  q.push_front(99);  // full at the maximum: the newest goes
  EXPECT_EQ(q.at(0), 99);
  EXPECT_EQ(q.back(), 10);
  q.reset();
  EXPECT_TRUE(q.empty());
  q.pop_front();  // nothing on an empty queue
  q.pop_back();
  EXPECT_EQ(q.size(), 0u);
}

TEST(XntpLayout, DataHeaderAndFeedback) {
  std::unique_ptr<Datagram> d(Datagram::write(1000.25));
  d->index = 7;
  d->sequence = 3;
  d->senderBase = 5;
  d->tick = 2;
  d->previousTick = 4;
  d->rttMicros = 300000;
  d->flags = kFin;
  d->stamp();
  EXPECT_EQ(hex(d->buffer.toString()),
            "0501"
            "0025"
            "00000007"
            "00000003"
            "00000005"
            "00000002"
            "00000004"
            "000003e8"
            "0003d090"
            "000493e0"
            "01");
  const std::string bytes = d->buffer.toString();
  std::unique_ptr<Datagram> back(
      Datagram::read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->index, 7u);
  EXPECT_EQ(back->sendMicros, 250000u);
  EXPECT_EQ(back->flags, kFin);
  EXPECT_EQ(Datagram::read(reinterpret_cast<const unsigned char*>(bytes.data()), 36), nullptr);

  Feedback f;
  f.echoSeconds = 1;
  f.receiveRate = 1.0;
  f.firstIndex = 10;
  f.endIndex = 16;
  f.list = std::string("\x02\x01\x03", 3);
  const std::string fb = f.encode();
  ASSERT_EQ(fb.size(), 61u);
  EXPECT_EQ(hex(fb.substr(0, 12)), "0502003d0000000100000000");
  EXPECT_EQ(hex(fb.substr(20, 8)), "000000000000f03f") << "binary64 little-endian";
  Feedback g;
  ASSERT_TRUE(Feedback::decode(reinterpret_cast<const unsigned char*>(fb.data()), fb.size(), g));
  EXPECT_EQ(g.endIndex, 16u);
  EXPECT_EQ(g.list, f.list);
  EXPECT_FALSE(Feedback::decode(reinterpret_cast<const unsigned char*>(fb.data()), 57, g));
}

// A receiver whose clock and outgoing feedback the test holds.
class RecverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    net::init();
    r_.init();
    r_.base = kEngine;
    r_.clock = [this] { return now_; };
    r_.send = [this](const std::vector<p2p::Buffer*>& bufs) {
      for (auto* b : bufs) {
        const std::string s = b->toString();
        Feedback f;
        EXPECT_TRUE(
            Feedback::decode(reinterpret_cast<const unsigned char*>(s.data()), s.size(), f));
        sent_.push_back(f);
      }
      return 0;
    };
    r_.dataHook = [this](Recver*) { ++hooks_; };
  }
  void TearDown() override {
    r_.destroy();
    net::destroy();
    app_.reset();
  }
  int feed(uint32_t index, uint32_t seq, const std::string& payload, uint32_t tick = 1,
           uint8_t flags = 0, uint32_t senderBase = 0) {
    std::unique_ptr<Datagram> d(Datagram::write(now_));
    d->index = index;
    d->sequence = seq;
    d->tick = tick;
    d->flags = flags;
    d->senderBase = senderBase;
    d->buffer.add(payload);
    d->length = static_cast<uint32_t>(kHeaderSize + payload.size());
    d->stamp();
    const std::string bytes = d->buffer.toString();
    return r_.receive(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  std::string delivered() { return r_.inOrder.toString(); }

  std::unique_ptr<SyncApplication> app_;
  Recver r_;
  double now_ = 5000.0;
  std::vector<Feedback> sent_;
  int hooks_ = 0;
};

TEST_F(RecverTest, ReordersAndCallsTheDataHookEachTime) {
  EXPECT_EQ(feed(0, 0, "a"), 38);
  EXPECT_EQ(delivered(), "a");
  feed(1, 2, "c");
  EXPECT_EQ(delivered(), "a") << "2 waits for 1";
  EXPECT_EQ(r_.heldBytes, 1u);
  feed(2, 1, "b");
  EXPECT_EQ(delivered(), "abc");
  EXPECT_EQ(r_.heldBytes, 0u);
  EXPECT_EQ(hooks_, 3);
  // Below the next sequence number: a duplicate, but its index counts.
  const uint64_t dup = kStat->xntpDupBytes;
  feed(3, 0, "a");
  EXPECT_EQ(kStat->xntpDupBytes, dup + 1);
  EXPECT_EQ(delivered(), "abc");
  EXPECT_EQ(r_.arrivals.size(), 4u);
  EXPECT_TRUE(r_.arrivals.at(3).received);
}

TEST_F(RecverTest, MalformedAndFarAheadPacketsAreNotHeld) {
  const std::string shortOne(20, '\x05');
  EXPECT_EQ(r_.receive(reinterpret_cast<const unsigned char*>(shortOne.data()), 20), 0);
  EXPECT_EQ(r_.receive(reinterpret_cast<const unsigned char*>(shortOne.data()), 3), 0);
  std::string bad(40, '\0');
  bad[0] = 0x05;
  bad[1] = 0x01;
  bad[3] = 41;  // length field 41 for 40 bytes
  EXPECT_EQ(r_.receive(reinterpret_cast<const unsigned char*>(bad.data()), bad.size()), 0);
  feed(0, 100000, "x");
  EXPECT_TRUE(r_.reassembly.empty()) << "81,920 or more ahead is dropped";
  EXPECT_EQ(r_.heldBytes, 0u);
}

// A peer that sends everything but the next datagram pins no more than the
// bound held out of order; what is not held is reported lost, so it comes
// again, and the stream completes once the gap is filled. All receivers of
// the thread together are bounded too.
TEST_F(RecverTest, WhatIsHeldOutOfOrderIsBounded) {
  const std::string full(kMaxPayload, 'p');
  uint32_t index = 0;
  for (uint32_t seq = 1; seq <= 5000; ++seq) feed(index++, seq, full);
  EXPECT_LE(r_.heldBytes, Recver::kMaxHeldBytes);
  EXPECT_GT(r_.heldBytes, Recver::kMaxHeldBytes - kMaxPayload);
  EXPECT_EQ(Recver::heldTotal(), r_.heldBytes);
  const size_t held = r_.reassembly.size();
  // Small datagrams are bounded by their count.
  for (uint32_t seq = 6000; seq < 12000; ++seq) feed(index++, seq, "s");
  EXPECT_LE(r_.reassembly.size(), Recver::kMaxHeldDatagrams);
  // The datagrams not held are not marked arrived: the feedback lists them
  // as lost.
  ASSERT_GT(r_.arrivals.size(), held + 1);
  EXPECT_LT(r_.arrivals.size(), index) << "the newest, not held, are not recorded";
  EXPECT_TRUE(r_.arrivals.at(0).received);
  EXPECT_FALSE(r_.arrivals.at(static_cast<uint32_t>(held)).received);
  // The gap filled, everything held is delivered and the bound frees.
  feed(index++, 0, full);
  EXPECT_EQ(r_.nextSequence, held + 1);
  EXPECT_EQ(r_.heldBytes, r_.reassembly.size()) << "only the small ones beyond the next gap";
  EXPECT_EQ(Recver::heldTotal(), r_.heldBytes);
  // The thread's total: other receivers holding near the total leave this
  // one only what remains.
  std::vector<std::unique_ptr<Recver>> others;
  const uint64_t each = Recver::kMaxHeldBytes - kMaxPayload;
  while (Recver::heldTotal() + each <= Recver::kMaxHeldTotal) {
    others.push_back(std::make_unique<Recver>());
    Recver& o = *others.back();
    o.init();
    o.clock = [this] { return now_; };
    for (uint32_t k = 0; k * kMaxPayload < each; ++k) {
      std::unique_ptr<Datagram> d(Datagram::write(now_));
      d->index = k;
      d->sequence = k + 1;
      d->tick = 1;
      d->buffer.add(full);
      d->length = static_cast<uint32_t>(kHeaderSize + full.size());
      d->stamp();
      const std::string bytes = d->buffer.toString();
      o.receive(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
  }
  const uint32_t next = r_.nextSequence;
  for (uint32_t k = 1; k <= 3000; ++k) feed(index++, next + k, full);
  EXPECT_LE(Recver::heldTotal(), Recver::kMaxHeldTotal);
  EXPECT_LT(r_.heldBytes, Recver::kMaxHeldBytes - kMaxPayload);
  others.clear();
  EXPECT_EQ(Recver::heldTotal(), r_.heldBytes) << "given back when a receiver goes";
}

// Small datagrams, each of a new tick and every other index missing (the
// longest lists), under a stranger's hand: the feedback sent back weighs no
// more than what came, beside the starting credit and what time adds.
TEST_F(RecverTest, FeedbackDrawnBySmallDatagramsWeighsNoMoreThanThey) {
  size_t received = 0;
  for (uint32_t i = 0; i < 3000; ++i) {
    received += static_cast<size_t>(feed(2 * i, 0, "", i + 1, kProbe));
    now_ += 0.001;
  }
  size_t sent = 0;
  for (const Feedback& f : sent_) sent += kFeedbackHead + f.list.size();
  ASSERT_GT(sent_.size(), 0u);
  EXPECT_LE(static_cast<double>(sent),
            static_cast<double>(received) + Recver::kReplyCredit + 3.0 * Recver::kReplyCreditRate);
  // A real stream's feedback is not held back: full datagrams pay for it.
  sent_.clear();
  r_.reset();
  r_.clock = [this] { return now_; };
  for (uint32_t i = 0; i < 200; ++i) {
    feed(i, i, std::string(kMaxPayload, 'd'), i / 5 + 1);
    now_ += 0.002;
  }
  EXPECT_GE(sent_.size(), 39u) << "one feedback at each of the 40 ticks";
}

TEST_F(RecverTest, FeedbackListsHoldBackTheNewestUntilTheyAreOld) {
  feed(0, 0, "a");
  feed(1, 1, "b");
  feed(3, 3, "d");  // index 2 is missing
  std::string fb = r_.feedback();
  Feedback f;
  ASSERT_TRUE(Feedback::decode(reinterpret_cast<const unsigned char*>(fb.data()), fb.size(), f));
  EXPECT_EQ(f.firstIndex, 0u);
  EXPECT_EQ(f.list, std::string("\x01", 1));
  EXPECT_EQ(f.endIndex, 1u);
  now_ += 1.0;  // the newest arrival is older than the feedback interval
  fb = r_.feedback();
  ASSERT_TRUE(Feedback::decode(reinterpret_cast<const unsigned char*>(fb.data()), fb.size(), f));
  EXPECT_EQ(f.list, std::string("\x02\x01\x01", 3));
  EXPECT_EQ(f.endIndex, 4u);
}

TEST_F(RecverTest, AFirstIndexAboveZeroIsReportedAsALostPrefix) {
  feed(5, 0, "a");
  now_ += 1.0;
  const std::string fb = r_.feedback();
  Feedback f;
  ASSERT_TRUE(Feedback::decode(reinterpret_cast<const unsigned char*>(fb.data()), fb.size(), f));
  EXPECT_EQ(f.firstIndex, 0u);
  EXPECT_EQ(f.list, std::string("\x00\x05\x01", 3));
  EXPECT_EQ(f.endIndex, 6u);
}

TEST_F(RecverTest, CompleteOnlyOnceTheDataBeforeTheFinIsDelivered) {
  int complete = 0;
  r_.on("complete", [&](Recver*) { ++complete; });
  feed(0, 0, "a");
  feed(1, 2, "", 1, kFin);  // FIN at 2, data 1 still missing
  r_.reply();
  EXPECT_EQ(complete, 0);
  feed(2, 1, "b");
  r_.reply();
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(delivered(), "ab");
  r_.reply();
  EXPECT_EQ(complete, 1) << "once";
}

TEST_F(RecverTest, TheBurstRateOfTheLastTick) {
  const std::string payload(kMaxPayload, 'x');  // 1,418-byte packets
  for (uint32_t i = 0; i < 5; ++i) {
    feed(i, i, payload, 1);
    now_ += 0.0005;  // five packets over 2 ms
  }
  now_ -= 0.0005;
  now_ += 0.010;
  const size_t before = sent_.size();
  feed(5, 5, payload, 2);  // the next tick starts: a feedback goes out
  EXPECT_NEAR(r_.receiveRate, 4.0 * (1418 + 28) / 0.002, 1.0);
  ASSERT_GT(sent_.size(), before);
  EXPECT_EQ(r_.previousTickPackets, 5u);
}

// The arrival records entry by entry, as the receiver kept them before they
// became runs (one entry per packet index, each with its own time): what
// the runs must report, loss by loss and list by list.
struct EntryByEntry {
  static int32_t diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
  std::deque<Recver::Arrive_> a;
  uint32_t first = 0, base = 0, mark = 1, lossStart = 0, lossCount = 0;
  uint32_t intervals[8] = {0};
  double lossStartTime = 0;

  void senderBase(uint32_t b) {
    if (diff(b, base) <= 0) return;
    const size_t drop = std::min<size_t>(b - base - 1, a.size());
    a.erase(a.begin(), a.begin() + static_cast<long>(drop));
    base = b - 1;
  }
  void record(uint32_t index, double t) {
    const size_t max = Recver::kMaxArrivals;
    if (a.empty()) {
      first = base = index;
      a.push_back({t, 1});
      return;
    }
    const int32_t offset = diff(index, base);
    if (offset < 0) return;
    const size_t size = a.size();
    if (static_cast<size_t>(offset) < size) {
      a[static_cast<size_t>(offset)] = {t, 1};
      return;
    }
    if (static_cast<size_t>(offset) >= size + max) {
      a.clear();
      base = index;
      a.push_back({t, 1});
      return;
    }
    const size_t after = static_cast<size_t>(offset) + 1;
    if (after > max - 1) {
      const size_t dropped = after - (max - 1);
      a.erase(a.begin(), a.begin() + static_cast<long>(std::min(dropped, a.size())));
      base += static_cast<uint32_t>(dropped);
    }
    a.resize(static_cast<size_t>(diff(index, base)));
    a.push_back({t, 1});
  }
  void detect(double interval) {
    const size_t size = a.size();
    if (size < 3) return;
    const size_t top = size - 2;
    const int32_t fs = diff(mark, base);
    const size_t from = fs > 0 ? static_cast<size_t>(fs) : 0;
    if (from >= top) return;
    mark = base + static_cast<uint32_t>(top);
    size_t loss = SIZE_MAX;
    for (size_t k = top; k-- > from;)
      if (a[k].time == 0) {
        loss = k;
        break;
      }
    if (loss == SIZE_MAX || loss == 0) return;
    size_t j = loss;
    bool earlier = false;
    while (j-- > 0)
      if (a[j].time != 0) {
        earlier = true;
        break;
      }
    size_t later = loss + 1;
    while (later < size - 1 && a[later].time == 0) ++later;
    const double t2 = a[later].time, t1 = earlier ? a[j].time : t2;
    const size_t d1 = earlier ? loss - j : 0, d = d1 + (later - loss);
    const double lossTime = d > 0 ? t1 + (t2 - t1) * static_cast<double>(d1) / d : t2;
    if (lossTime <= lossStartTime + interval) return;
    for (int i = 7; i > 0; --i) intervals[i] = intervals[i - 1];
    const uint32_t lossIndex = base + static_cast<uint32_t>(loss);
    intervals[0] = lossIndex - lossStart;
    lossCount = std::min<uint32_t>(8, lossCount + 1);
    lossStart = lossIndex;
    lossStartTime = lossTime;
    for (size_t k = earlier ? j + 1 : loss; k <= loss; ++k)
      if (a[k].time == 0)
        a[k].time = t1 + (t2 - t1) * static_cast<double>(k - (earlier ? j : loss)) / d;
  }
  // The list and end index of a feedback built at `now`.
  std::pair<std::string, uint32_t> list(double now, double interval) const {
    std::string l;
    if (first != 0 && first == base) {
      l.push_back(0);
      l.push_back(static_cast<char>(first & 0xFF));
    }
    const size_t size = a.size();
    long count = static_cast<long>(size) - 3;
    if (size > 0 && a.back().time < now - interval) count = static_cast<long>(size);
    uint8_t kind = 1;
    unsigned run = 0;
    for (long k = 0; k < count && l.size() <= 511; ++k) {
      const uint8_t r = a[static_cast<size_t>(k)].received ? 1 : 0;
      if (r != kind) {
        l.push_back(static_cast<char>(run));
        kind = r;
        run = 0;
      }
      if (++run == 255) {
        l.push_back(static_cast<char>(255));
        l.push_back(0);
        run = 0;
      }
    }
    l.push_back(static_cast<char>(run));
    return {l, base + static_cast<uint32_t>(std::max(0L, count))};
  }
};

// A peer's datagrams under loss, reordering, duplicates, a moving sender
// base, the occasional outage and jumps past the records' maximum: the
// receiver finds the same losses, keeps the same base and writes the same
// feedback lists as when it kept an entry per index.
TEST_F(RecverTest, LossesAndListsAreThoseOfAnEntryPerIndex) {
  for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    r_.reset();
    r_.clock = [this] { return now_; };
    EntryByEntry m;
    std::mt19937 rng(seed);
    uint32_t next = 1000 * seed, senderBase = 0;
    std::vector<uint32_t> late;
    for (int n = 0; n < 6000; ++n) {
      now_ += 0.0002 * (rng() % 20);
      const unsigned roll = rng() % 1000;
      uint32_t index;
      if (roll < 150 && !late.empty()) {  // reordered or sent twice
        const size_t k = rng() % late.size();
        index = late[k];
        if (rng() % 4) late.erase(late.begin() + static_cast<long>(k));
      } else {
        if (roll < 350) {
          next += 1 + rng() % 4;  // a few lost
        } else if (roll < 355) {
          next += 200 + rng() % 3000;  // an outage
        } else if (roll < 357) {
          next += 70000 + rng() % 14000;  // up to past the records' maximum
        }
        index = next++;
        if (rng() % 3 == 0) late.push_back(index - 1 - rng() % 8);
        if (late.size() > 64) late.erase(late.begin());
      }
      if (rng() % 40 == 0)
        senderBase = std::max<uint32_t>(senderBase, index - static_cast<uint32_t>(rng() % 500));
      std::unique_ptr<Datagram> d(Datagram::write(now_));
      d->index = index;
      d->senderBase = senderBase;
      d->tick = 1;
      d->flags = kProbe;
      d->rttMicros = 20000;
      d->stamp();
      const std::string bytes = d->buffer.toString();
      ASSERT_EQ(r_.receive(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), 37);
      m.senderBase(senderBase);
      m.record(index, now_);
      m.detect(r_.feedbackInterval);
      ASSERT_EQ(r_.arrivals.size(), m.a.size()) << n;
      ASSERT_EQ(r_.baseIndex, m.base) << n;
      ASSERT_EQ(r_.firstIndex, m.first) << n;
      ASSERT_EQ(r_.lossCount, m.lossCount) << n;
      ASSERT_EQ(r_.lossStartIndex, m.lossStart) << n;
      ASSERT_EQ(r_.lossStartTime, m.lossStartTime) << n;
      for (int i = 0; i < 8; ++i) ASSERT_EQ(r_.lossIntervals[i], m.intervals[i]) << n;
      if (n % 7 == 0) {
        const double at = now_ + (rng() % 2 ? 1.0 : 0.0);
        const auto [list, end] = m.list(at, r_.feedbackInterval);
        const double saved = now_;
        now_ = at;
        const std::string fb = r_.feedback();
        now_ = saved;
        Feedback f;
        ASSERT_TRUE(
            Feedback::decode(reinterpret_cast<const unsigned char*>(fb.data()), fb.size(), f));
        ASSERT_EQ(hex(f.list), hex(list)) << n;
        ASSERT_EQ(f.endIndex, end) << n;
      }
    }
    EXPECT_GT(r_.lossCount, 0u);
  }
}

// A peer (or a forger under its address) whose every datagram claims an
// index far beyond the last, moving its sender base along or not, each of
// a new tick (a feedback built each time): each costs a few runs, whatever
// the gap it claims, and the records stay within their bounds.
TEST_F(RecverTest, AClaimedGapCostsAFewRuns) {
  for (const bool moveBase : {false, true}) {
    SCOPED_TRACE(moveBase);
    r_.reset();
    r_.clock = [this] { return now_; };
    uint32_t index = 0;
    feed(index, 0, "", 1, kProbe);
    const uint64_t before = r_.arrivals.steps();
    const uint32_t n = 2000;
    for (uint32_t k = 0; k < n; ++k) {
      index += 81000;
      feed(index, 0, "", k + 2, kProbe, moveBase ? index - 100 : 0);
      now_ += 0.001;
      ASSERT_LE(r_.arrivals.size(), Recver::kMaxArrivals - 1);
    }
    const uint64_t steps = r_.arrivals.steps() - before;
    EXPECT_LE(steps, 64u * n) << steps / n << " runs a datagram";
    EXPECT_LE(r_.arrivals.runs(), 8u);
    EXPECT_GT(sent_.size(), 0u) << "the feedback of each tick was built";
  }
  // Every other index missing, past the most runs held: the oldest go, the
  // base moving on by their entries, the newest stay.
  r_.reset();
  r_.clock = [this] { return now_; };
  const uint32_t n = static_cast<uint32_t>(Arrivals::kMaxRuns);
  for (uint32_t k = 0; k < n; ++k) feed(2 * k, 0, "", 1, kProbe);
  EXPECT_LE(r_.arrivals.runs(), Arrivals::kMaxRuns);
  EXPECT_GT(r_.baseIndex, 0u);
  EXPECT_EQ(r_.baseIndex + r_.arrivals.size(), 2 * n - 1);
  EXPECT_TRUE(r_.arrivals.at(r_.arrivals.size() - 1).received);
  EXPECT_FALSE(r_.arrivals.at(r_.arrivals.size() - 2).received);
}

TEST(RecverLossRate, WeightedIntervals) {
  Recver r;
  EXPECT_EQ(r.lossEventRate(100), 0) << "no interval, no rate";
  r.lossCount = 1;
  r.lossIntervals[0] = 100;
  // Itot0 = 50*1 = 50, Itot1 = 100*1: mean 100 over weight 1.
  EXPECT_DOUBLE_EQ(r.lossEventRate(50), 0.01);
  EXPECT_DOUBLE_EQ(r.lossEventRate(200), 0.005) << "the open interval counts when longer";
}

// A sender whose clock and path the test holds; ticks and time-outs are
// called directly.
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    net::init();
    s_.init();
    s_.base = kEngine;
    s_.clock = [this] { return now_; };
    s_.send = [this](const std::vector<p2p::Buffer*>& bufs) {
      for (auto* b : bufs) {
        const std::string bytes = b->toString();
        std::unique_ptr<Datagram> d(
            Datagram::read(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
        EXPECT_NE(d, nullptr);
        if (d) wire_.push_back({d->index, d->sequence});
      }
      return 0;
    };
  }
  void TearDown() override {
    s_.destroy();
    net::destroy();
    app_.reset();
  }
  void queueData(int n) {
    for (int i = 0; i < n; ++i) {
      Datagram* d = Datagram::write(now_);
      d->buffer.add(std::string(100, 'x'));
      d->length = static_cast<uint32_t>(kHeaderSize + 100);
      ASSERT_GE(s_.write(d), 0);
    }
  }
  int feedback(uint32_t first, uint32_t end, const std::string& list) {
    Feedback f;
    f.echoSeconds = static_cast<uint32_t>(now_);
    f.echoMicros = static_cast<uint32_t>((now_ - static_cast<uint32_t>(now_)) * 1000000);
    f.receiveRate = 100000;
    f.firstIndex = first;
    f.endIndex = end;
    f.list = list;
    const std::string b = f.encode();
    return s_.onFBK(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  }
  std::unique_ptr<SyncApplication> app_;
  Sender s_;
  double now_ = 8000.0;
  std::vector<std::pair<uint32_t, uint32_t>> wire_;  // (packet index, sequence)
};

TEST_F(SenderTest, TheFirstTickSendsTheMinimumOfFive) {
  queueData(8);
  EXPECT_DOUBLE_EQ(s_.X, 14600.0);
  EXPECT_DOUBLE_EQ(s_.fbkTimeout, 1.2);
  now_ += 0.01;
  s_.tick();
  ASSERT_EQ(wire_.size(), 5u) << "146 bytes of budget, but no receive rate yet";
  EXPECT_EQ(wire_[4], std::make_pair(4u, 4u));
  EXPECT_EQ(s_.records.size(), 5u);
  EXPECT_EQ(s_.inFlight, 5u * (137 + 28));
}

TEST_F(SenderTest, LossesComeBackFirstWithNewIndicesAndTheBaseMoves) {
  queueData(21);
  for (int i = 0; i < 5; ++i) {
    now_ += 0.01;
    s_.tick();
  }
  ASSERT_EQ(s_.nextIndex, 21u);
  ASSERT_GT(feedback(0, 10, std::string("\x0a", 1)), 0);
  EXPECT_EQ(s_.baseIndex, 10u);
  wire_.clear();
  ASSERT_GT(feedback(10, 16, std::string("\x02\x01\x03", 3)), 0);
  EXPECT_EQ(s_.baseIndex, 16u) << "10, 11, 13, 14 and 15 released; 12 taken back";
  ASSERT_EQ(s_.queue.size(), 1u);
  EXPECT_EQ(s_.queue.front()->sequence, 12u) << "its sequence number stays";
  now_ += 0.01;
  s_.tick();
  ASSERT_FALSE(wire_.empty());
  EXPECT_EQ(wire_[0], std::make_pair(21u, 12u)) << "resent first, with a new index";
  // An empty list at the base releases nothing but counts as feedback.
  const uint32_t base = s_.baseIndex;
  EXPECT_GT(feedback(base, base, ""), 0);
  EXPECT_EQ(s_.baseIndex, base);
}

TEST_F(SenderTest, MalformedFeedbackIsDropped) {
  queueData(1);
  now_ += 0.01;
  s_.tick();
  std::string tooShort(57, '\0');
  EXPECT_EQ(s_.onFBK(reinterpret_cast<const unsigned char*>(tooShort.data()), 57), 0);
  EXPECT_EQ(feedback(0, 5, std::string("\x05", 1)), 0) << "end beyond the packets sent";
  Feedback f;
  f.list = "ab";
  std::string b = f.encode();
  b[57] = 3;  // list length disagrees
  EXPECT_EQ(s_.onFBK(reinterpret_cast<const unsigned char*>(b.data()), b.size()), 0);
}

TEST_F(SenderTest, AFeedbackWithoutAnEchoTimeLeavesTheRttAlone) {
  queueData(2);
  now_ += 0.01;
  s_.tick();
  ASSERT_GT(feedback(0, 1, std::string("\x01", 1)), 0);
  const double rtt = s_.rtt;
  ASSERT_LT(rtt, 1.0);
  // A receiver that had seen no datagram yet echoes 0: no sample of the
  // whole clock (which would stall the sender's timers for years).
  Feedback f;
  f.receiveRate = 100000;
  f.firstIndex = 1;
  f.endIndex = 2;
  f.list = std::string("\x01", 1);
  const std::string b = f.encode();
  ASSERT_GT(s_.onFBK(reinterpret_cast<const unsigned char*>(b.data()), b.size()), 0);
  EXPECT_DOUBLE_EQ(s_.rtt, rtt);
  EXPECT_LT(s_.fbkTimeout, 10.0);
}

// One feedback with a figure no receiver can measure (not finite,
// negative, an echo of no datagram sent, a delay longer than the time since
// the echoed datagram left) is dropped; the sender goes on sending and its
// round-trip time stays what real feedback made it.
TEST_F(SenderTest, FeedbackFiguresOutOfRangeAreDropped) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double delay, rate, p, echoBack;  // echoBack: seconds before now echoed
  } cases[] = {
      {"infinite receive rate", 0, inf, 0, 0},
      {"receive rate not a number", 0, nan, 0, 0},
      {"negative receive rate", 0, -5, 0, 0},
      {"echo delay of minus infinity", -inf, 100000, 0, 0},
      {"echo delay not a number", nan, 100000, 0, 0},
      {"negative echo delay", -0.5, 100000, 0, 0},
      {"delay longer than the time since sending", 3.0, 100000, 0, 0},
      {"loss event rate infinite", 0, 100000, inf, 0},
      {"loss event rate above one", 0, 100000, 2, 0},
      {"echo of a time before the first datagram", 0, 100000, 0, 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s_.reset();
    wire_.clear();
    queueData(2000);
    now_ += 0.01;
    s_.tick();
    ASSERT_FALSE(wire_.empty());
    now_ += 0.05;
    Feedback f;
    const double echo = now_ - 0.05 - c.echoBack;
    f.echoSeconds = static_cast<uint32_t>(echo);
    f.echoMicros = static_cast<uint32_t>((echo - std::floor(echo)) * 1000000);
    f.echoDelay = c.delay;
    f.receiveRate = c.rate;
    f.lossRate = c.p;
    f.firstIndex = 0;
    f.endIndex = 1;
    f.list = std::string("\x01", 1);
    const std::string bad = f.encode();
    EXPECT_EQ(s_.onFBK(reinterpret_cast<const unsigned char*>(bad.data()), bad.size()), 0);
    now_ += 0.01;
    s_.tick();
    EXPECT_GT(feedback(0, 1, std::string("\x01", 1)), 0) << "a sound feedback after it";
    EXPECT_TRUE(std::isfinite(s_.rtt));
    EXPECT_LT(s_.rtt, 1.0);
    EXPECT_LT(s_.fbkTimeout, 10.0);
    wire_.clear();
    for (int i = 0; i < 100; ++i) {
      now_ += 0.01;
      s_.tick();
    }
    EXPECT_GT(wire_.size(), 50u) << "the sender still sends (0 when a figure stuck)";
  }
}

TEST_F(SenderTest, AFirstIndexFarBehindTheBaseIsNotWalked) {
  queueData(3);
  now_ += 0.01;
  s_.tick();
  // 2^31 - 1 indices behind: answered at once, nothing released or taken back.
  EXPECT_GT(feedback(0x80000001u, 0, ""), 0);
  EXPECT_EQ(s_.baseIndex, 0u);
  EXPECT_EQ(s_.records.size(), 3u);
  EXPECT_TRUE(s_.queue.empty());
}

TEST_F(SenderTest, FeedbackBeyondThePacketsSentDoesNotMoveTheBasePastThem) {
  queueData(3);
  now_ += 0.01;
  s_.tick();
  ASSERT_EQ(s_.nextIndex, 3u);
  // Received runs that reach past the last packet sent release up to it.
  EXPECT_GT(feedback(2, 3, std::string("\x0a", 1)), 0);
  EXPECT_EQ(s_.baseIndex, 3u);
  EXPECT_TRUE(s_.records.empty());
  // So does a first index ahead of every packet sent.
  EXPECT_GT(feedback(1000, 3, ""), 0);
  EXPECT_EQ(s_.baseIndex, 3u);
  // The records' positions still match the indices: a loss reported for
  // the next packet takes back exactly that packet.
  queueData(2);
  now_ += 0.01;
  s_.tick();
  ASSERT_EQ(s_.nextIndex, 5u);
  ASSERT_EQ(s_.records.size(), 2u);
  EXPECT_GT(feedback(3, 5, std::string("\x00\x01\x01", 3)), 0);
  ASSERT_EQ(s_.queue.size(), 1u);
  EXPECT_EQ(s_.queue.front()->sequence, 3u);
  EXPECT_EQ(s_.baseIndex, 5u);
}

TEST_F(SenderTest, SilenceGivesProbesAndExactlyOneLost) {
  queueData(1);
  now_ += 0.01;
  s_.tick();
  int lost = 0;
  s_.on("lost", [&](Sender*) { ++lost; });
  for (int i = 0; i < 8; ++i) {
    now_ += 1.2;
    s_.feedbackTimeout();
  }
  EXPECT_EQ(lost, 1);
  EXPECT_FALSE(s_.queue.empty());
  EXPECT_EQ(s_.queue.front()->flags, kProbe);
}

TEST_F(SenderTest, TheFinIsClosedByTheFeedbackThatResolvesIt) {
  int closed = 0;
  s_.on("closed", [&](Sender*) { ++closed; });
  Datagram* fin = Datagram::write(now_);
  fin->flags = kFin;
  ASSERT_EQ(s_.write(fin), 0);
  s_.finQueued = true;
  Datagram* late = Datagram::write(now_);
  EXPECT_EQ(s_.write(late), -1) << "nothing after the FIN";
  delete late;
  now_ += 0.01;
  s_.tick();
  EXPECT_EQ(closed, 0);
  EXPECT_GT(feedback(0, 1, std::string("\x01", 1)), 0);
  EXPECT_EQ(closed, 1);
}

TEST_F(SenderTest, ThePacingIntervalStaysWithinItsBounds) {
  s_.start();
  s_.scalePacingInterval(0.5);
  EXPECT_DOUBLE_EQ(s_.pacingInterval, 0.005);
  s_.scalePacingInterval(0.5);
  EXPECT_DOUBLE_EQ(s_.pacingInterval, 0.005);
  s_.scalePacingInterval(2.0);
  s_.scalePacingInterval(2.0);
  EXPECT_DOUBLE_EQ(s_.pacingInterval, 0.02);
  s_.scalePacingInterval(2.0);
  EXPECT_DOUBLE_EQ(s_.pacingInterval, 0.02);
}

// Transmissions whose packets the test carries by hand (optionally dropping
// some), under one moved clock.
class TransmissionTest : public ::testing::Test {
 protected:
  struct End {
    Transmission t;
    std::vector<std::string> out;  // packets sent, oldest first
    std::vector<std::string> events;
  };
  void SetUp() override {
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    net::init();
    for (End* e : {&a_, &b_}) {
      e->t.init();
      e->t.stamp("Transmission");
      e->t.base = kEngine;
      e->t.clock = [this] { return now_; };
      e->t.sendHook = [e](const std::vector<p2p::Buffer*>& bufs) {
        for (auto* b : bufs) e->out.push_back(b->toString());
        return 0;
      };
      for (const char* name : {"complete", "waiting", "terminate"})
        e->t.on(name, [e, name](Transmission*) { e->events.push_back(name); });
    }
    b_.t.dataHook = [this](Transmission* t) {
      received_ += t->recver->inOrder.toString();
      t->recver->inOrder.drain(t->recver->inOrder.length());
    };
    a_.t.prepare();
    b_.t.prepare();
  }
  void TearDown() override {
    a_.t.destroy();
    b_.t.destroy();
    net::destroy();
    app_.reset();
  }
  static std::vector<size_t> dataSizes(const std::vector<std::string>& packets) {
    std::vector<size_t> out;
    for (const auto& p : packets)
      if (p.size() >= 2 && p[1] == 0x01) out.push_back(p.size());
    return out;
  }
  // Carries every packet once; `drop` decides per data packet.
  template <class Drop>
  void carry(End& from, End& to, Drop drop) {
    std::vector<std::string> packets;
    packets.swap(from.out);
    for (const auto& p : packets) {
      if (p.size() >= 2 && p[1] == 0x01 && drop()) continue;
      to.t.recv(reinterpret_cast<const unsigned char*>(p.data()), p.size());
    }
  }
  std::unique_ptr<SyncApplication> app_;
  End a_, b_;
  double now_ = 9000.0;
  std::string received_;
};

TEST_F(TransmissionTest, CuttingWholeDatagramsThenTheTail) {
  p2p::Buffer data;
  data.add(std::string(3000, 'z'));
  ASSERT_EQ(a_.t.write(data), 0);
  now_ += 0.01;
  a_.t.sender->start();
  a_.t.sender->tick();
  EXPECT_EQ(dataSizes(a_.out), (std::vector<size_t>{1418, 1418, 275}))
      << "two whole datagrams, then the 238-byte tail once the writer has nothing more";
}

TEST_F(TransmissionTest, CloseFlushesThenSendsOneFin) {
  p2p::Buffer data;
  data.add(std::string(100, 'y'));
  a_.t.write(data);
  EXPECT_EQ(a_.t.close(), 0);
  EXPECT_EQ(a_.t.close(), 1) << "no second FIN";
  now_ += 0.01;
  a_.t.sender->tick();
  EXPECT_EQ(dataSizes(a_.out), (std::vector<size_t>{137, 37}));
  p2p::Buffer more;
  more.add(std::string("late"));
  EXPECT_EQ(a_.t.write(more), 1);
}

TEST_F(TransmissionTest, ResetsAndUnknownTypes) {
  const std::string unknown = std::string("\x05\x03\x00\x04", 4);
  EXPECT_EQ(b_.t.recv(reinterpret_cast<const unsigned char*>(unknown.data()), 4), 0);
  EXPECT_EQ(b_.t.lastErrorCode(), 2);
  EXPECT_FALSE(b_.t.terminated);
  // Only the exact four bytes are a reset.
  for (const std::string& bad : {std::string("\x05\x04", 2), std::string("\x05\x04\xff\xff\x01", 5),
                                 std::string("\x05\x04\x00\x05", 4)}) {
    EXPECT_EQ(b_.t.recv(reinterpret_cast<const unsigned char*>(bad.data()), bad.size()), 0);
    EXPECT_FALSE(b_.t.terminated) << hex(bad);
  }
  const std::string reset = std::string("\x05\x04\x00\x04", 4);
  // Nothing sent yet: the side asks with its first datagram, a probe, and
  // takes the reset when no answer comes.
  EXPECT_EQ(b_.t.recv(reinterpret_cast<const unsigned char*>(reset.data()), reset.size()), 0);
  EXPECT_TRUE(b_.t.challenging);
  ASSERT_EQ(b_.out.size(), 1u);
  EXPECT_EQ(b_.out[0].substr(0, 2), std::string("\x05\x01", 2));
  b_.out.clear();
  b_.t.challengeExpired();
  EXPECT_EQ(b_.events, (std::vector<std::string>{"complete", "waiting", "terminate"}));
  EXPECT_TRUE(b_.out.empty()) << "a reset from the peer is not answered";
  // A local reset tells the peer, and afterwards nothing is processed.
  a_.t.reset(ResetBy::Local);
  ASSERT_EQ(a_.out.size(), 1u);
  EXPECT_EQ(a_.out[0], std::string("\x05\x04\x00\x04", 4));
  EXPECT_EQ(a_.t.lastErrorCode(), 6);
  a_.out.clear();
  std::unique_ptr<Datagram> d(Datagram::write(now_));
  d->stamp();
  const std::string bytes = d->buffer.toString();
  EXPECT_EQ(a_.t.recv(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()), -1);
  EXPECT_TRUE(a_.out.empty());
}

// A reset in the middle of a stream is taken only once the peer has not
// answered a probe: a live peer's feedback, echoing the probe's send time,
// shows it forged; a forged feedback does not end the question.
class ResetChallengeTest : public TransmissionTest {
 protected:
  // A's stream of 5000 bytes starts; its first datagrams reach B.
  void startAStream() {
    p2p::Buffer data;
    data.add(std::string(5000, 'q'));
    a_.t.write(data);
    now_ += 0.01;
    a_.t.sender->tick();
    carry(a_, b_, [] { return false; });
  }
  // A's stream has started and reached B; then a reset from B's address
  // arrives at A, and a guessed feedback after it.
  void resetDuringAStream() {
    startAStream();
    b_.t.recver->reply();
    carry(b_, a_, [] { return false; });
    ASSERT_GT(received_.size(), 0u);

    EXPECT_EQ(a_.t.recv(reinterpret_cast<const unsigned char*>(reset_.data()), reset_.size()), 0);
    EXPECT_FALSE(a_.t.terminated) << "not at once";
    EXPECT_TRUE(a_.t.challenging);
    ASSERT_EQ(a_.out.size(), 1u) << "one probe asks the peer";
    EXPECT_EQ(a_.out[0].substr(0, 2), std::string("\x05\x01", 2));
    EXPECT_EQ(a_.t.recv(reinterpret_cast<const unsigned char*>(reset_.data()), reset_.size()), 0);
    EXPECT_EQ(a_.out.size(), 1u) << "a second reset asks nothing more";
    Feedback guess;
    guess.echoSeconds = static_cast<uint32_t>(now_);
    guess.echoMicros = 123456;
    guess.receiveRate = 1000;
    guess.firstIndex = guess.endIndex = a_.t.sender->baseIndex;
    const std::string g = guess.encode();
    a_.t.recv(reinterpret_cast<const unsigned char*>(g.data()), g.size());
    EXPECT_TRUE(a_.t.challenging) << "a feedback echoing no probe is no answer";
    now_ += 0.02;
  }
  const std::string reset_ = std::string("\x05\x04\x00\x04", 4);
};

TEST_F(ResetChallengeTest, AForgedResetIsIgnoredWhenThePeerAnswers) {
  resetDuringAStream();
  carry(a_, b_, [] { return false; });
  b_.t.recver->reply();
  carry(b_, a_, [] { return false; });
  EXPECT_FALSE(a_.t.challenging) << "the peer's feedback echoed the probe";
  a_.t.challengeExpired();  // the challenge's time runs out
  EXPECT_FALSE(a_.t.terminated);
  EXPECT_TRUE(a_.events.empty());
  a_.t.close();
  for (int step = 0; step < 200 && !b_.t.recvDone; ++step) {
    now_ += 0.01;
    a_.t.sender->tick();
    carry(a_, b_, [] { return false; });
    b_.t.recver->reply();
    carry(b_, a_, [] { return false; });
  }
  EXPECT_EQ(received_, std::string(5000, 'q')) << "the stream went on to its end";
}

TEST_F(ResetChallengeTest, TheResetIsTakenWhenThePeerDoesNotAnswer) {
  resetDuringAStream();
  a_.out.clear();  // the probe reaches no one
  a_.t.challengeExpired();
  EXPECT_TRUE(a_.t.terminated);
  EXPECT_EQ(a_.events, (std::vector<std::string>{"complete", "waiting", "terminate"}));
  EXPECT_EQ(a_.t.lastErrorCode(), 6);
  EXPECT_TRUE(a_.out.empty()) << "a reset from the peer is not answered";
}

TEST_F(ResetChallengeTest, ASideThatHasSentNothingYetAsksToo) {
  // B answers A's stream but has sent nothing of its own yet (the answering
  // side before its answer): a reset from A's address is still asked about,
  // with B's first datagram, and A's feedback shows it forged.
  startAStream();
  ASSERT_GT(received_.size(), 0u);
  b_.out.clear();
  EXPECT_EQ(b_.t.recv(reinterpret_cast<const unsigned char*>(reset_.data()), reset_.size()), 0);
  EXPECT_FALSE(b_.t.terminated) << "not at once";
  ASSERT_TRUE(b_.t.challenging);
  ASSERT_EQ(b_.out.size(), 1u) << "one probe asks the peer";
  EXPECT_EQ(b_.out[0].substr(0, 2), std::string("\x05\x01", 2));
  now_ += 0.02;
  carry(b_, a_, [] { return false; });
  a_.t.recver->reply();
  carry(a_, b_, [] { return false; });
  EXPECT_FALSE(b_.t.challenging) << "the peer's feedback echoed the probe";
  b_.t.challengeExpired();
  EXPECT_FALSE(b_.t.terminated);
  // B's own answer still goes out whole after its probe.
  std::string atA;
  a_.t.dataHook = [&atA](Transmission* t) {
    atA += t->recver->inOrder.toString();
    t->recver->inOrder.drain(t->recver->inOrder.length());
  };
  p2p::Buffer answer;
  answer.add(std::string(3000, 'r'));
  b_.t.write(answer);
  b_.t.close();
  a_.t.close();
  for (int step = 0; step < 400 && !(a_.t.recvDone && b_.t.recvDone); ++step) {
    now_ += 0.01;
    a_.t.sender->tick();
    b_.t.sender->tick();
    carry(a_, b_, [] { return false; });
    carry(b_, a_, [] { return false; });
    a_.t.recver->reply();
    b_.t.recver->reply();
  }
  EXPECT_TRUE(a_.t.recvDone) << "B's answer and FIN arrived";
  EXPECT_TRUE(b_.t.recvDone);
  EXPECT_EQ(received_, std::string(5000, 'q'));
  EXPECT_EQ(atA, std::string(3000, 'r'));
}

TEST_F(TransmissionTest, AStreamArrivesWholeAndInOrderEvenWithLosses) {
  std::string payload;
  for (int i = 0; i < 200000; ++i) payload.push_back(static_cast<char>('a' + (i * 7) % 26));
  p2p::Buffer data;
  data.add(payload);
  a_.t.write(data);
  a_.t.close();
  b_.t.close();  // B sends nothing: its side ends at once
  int n = 0;
  auto everyTwentieth = [&n] { return ++n % 20 == 0; };
  for (int step = 0; step < 20000 && !(a_.t.sendDone && b_.t.recvDone); ++step) {
    now_ += 0.01;
    a_.t.sender->tick();
    carry(a_, b_, everyTwentieth);
    if (step % 5 == 0) b_.t.recver->reply();
    carry(b_, a_, [] { return false; });
    if (step % 20 == 0) a_.t.sender->feedbackTimeout();
  }
  EXPECT_TRUE(b_.t.recvDone) << "the FIN arrived after every byte";
  EXPECT_EQ(received_.size(), payload.size());
  EXPECT_TRUE(received_ == payload) << "byte-identical";
  EXPECT_GT(kStat->xntpLostBytes, 0u) << "the dropped datagrams were sent again";
  EXPECT_TRUE(a_.t.sendDone) << "the FIN was acknowledged";
}

}  // namespace
}  // namespace p2p::net::xntp

namespace p2p::net::xntp {
namespace {

// The side that closes last must not hand its path over (to a waiting path
// that answers with resets) before its own FIN is acknowledged: "waiting"
// comes once per side, only when both directions are finished.
TEST_F(TransmissionTest, WaitingComesOnceBothDirectionsAreAcknowledged) {
  p2p::Buffer data;
  data.add(std::string(5000, 'w'));
  a_.t.write(data);
  a_.t.close();
  auto waits = [](const End& e) {
    return std::count(e.events.begin(), e.events.end(), std::string("waiting"));
  };
  bool early = false;
  for (int step = 0; step < 2000 && !(waits(a_) && waits(b_)); ++step) {
    now_ += 0.01;
    a_.t.sender->tick();
    b_.t.sender->tick();
    carry(a_, b_, [] { return false; });
    if (b_.t.recvDone && !b_.t.closing) b_.t.close();  // B answers A's end with its own
    if (step % 5 == 0) {
      b_.t.recver->reply();
      a_.t.recver->reply();
    }
    carry(b_, a_, [] { return false; });
    for (End* e : {&a_, &b_})
      if (waits(*e) && !(e->t.sendDone && e->t.recvDone)) early = true;
  }
  EXPECT_FALSE(early) << "waiting before the local FIN was acknowledged";
  EXPECT_EQ(waits(a_), 1);
  EXPECT_EQ(waits(b_), 1);
  EXPECT_EQ(std::count(a_.events.begin(), a_.events.end(), std::string("terminate")), 0);
  EXPECT_EQ(std::count(b_.events.begin(), b_.events.end(), std::string("terminate")), 0);
  EXPECT_EQ(received_, std::string(5000, 'w'));
  EXPECT_EQ(a_.t.lastErrorCode(), 0);
  EXPECT_EQ(b_.t.lastErrorCode(), 0);
}

// A's FIN goes again because the feedback that would have acknowledged it
// came late: B, whose stream had ended meanwhile, must acknowledge the copy,
// or A's side never finishes (its end's own feedback ends at the first FIN).
TEST_F(TransmissionTest, AFinSentAgainAfterTheEndIsAcknowledged) {
  p2p::Buffer data;
  data.add(std::string(3000, 'f'));
  a_.t.write(data);
  a_.t.close();
  now_ += 0.01;
  a_.t.sender->tick();
  ASSERT_EQ(dataSizes(a_.out).size(), 4u) << "three data datagrams and the FIN";
  const std::string fin = a_.out.back();
  a_.out.pop_back();
  carry(a_, b_, [] { return false; });
  // B's feedback on the data alone, old enough to cover all of it, reaches
  // A only after A's feedback time-out: A takes its FIN back to send again.
  now_ += 1.0;
  b_.t.recver->reply();
  std::vector<std::string> late;
  late.swap(b_.out);
  ASSERT_FALSE(late.empty());
  now_ += 3.0;
  for (const auto& p : late) a_.t.recv(reinterpret_cast<const unsigned char*>(p.data()), p.size());
  ASSERT_EQ(a_.t.sender->queue.size(), 1u);
  ASSERT_TRUE(a_.t.sender->queue.front()->flags & kFin)
      << "the case under test: the FIN goes again";
  // The first FIN arrives now: B's stream ends, and its answer reaches A.
  b_.t.recv(reinterpret_cast<const unsigned char*>(fin.data()), fin.size());
  ASSERT_TRUE(b_.t.recvDone);
  carry(b_, a_, [] { return false; });
  // The first FIN's acknowledgement closes A's side (every datagram was
  // acknowledged in one copy): the copy goes nowhere, so it cannot reach a
  // peer that has handed its path over, which would answer with a reset.
  EXPECT_TRUE(a_.t.sendDone) << "closed by the first FIN's acknowledgement";
  EXPECT_TRUE(a_.t.sender->queue.empty());
  EXPECT_EQ(a_.t.sender->baseIndex, a_.t.sender->nextIndex);
  EXPECT_EQ(a_.t.lastErrorCode(), 0);
  EXPECT_EQ(received_, std::string(3000, 'f'));
  // A copy that left all the same (index 9) is acknowledged by B, whose
  // stream has ended: the end's own feedback (up to index 4) would not.
  std::string copy = fin;
  copy[4] = copy[5] = copy[6] = 0;
  copy[7] = 9;
  b_.out.clear();
  b_.t.recv(reinterpret_cast<const unsigned char*>(copy.data()), copy.size());
  ASSERT_EQ(b_.out.size(), 1u);
  Feedback f;
  ASSERT_TRUE(Feedback::decode(reinterpret_cast<const unsigned char*>(b_.out[0].data()),
                               b_.out[0].size(), f));
  EXPECT_EQ(f.firstIndex, 9u);
  EXPECT_EQ(f.endIndex, 10u);
  EXPECT_EQ(f.list, std::string(1, '\x01'));
}

// The acknowledgement of A's FIN is lost and A probes for it after the FIN.
// B, finished, answers every later datagram with its last feedback, which
// ends at the FIN and so never covers the probes: A's side must still close
// rather than resend unanswerable probes for ever.
TEST_F(TransmissionTest, ProbesAfterTheFinDoNotKeepTheSenderOpen) {
  p2p::Buffer data;
  data.add(std::string(3000, 'p'));
  a_.t.write(data);
  a_.t.close();
  for (int step = 0; step < 500 && !b_.t.recvDone; ++step) {
    now_ += 0.01;
    a_.t.sender->tick();
    carry(a_, b_, [] { return false; });
  }
  ASSERT_TRUE(b_.t.recvDone);
  ASSERT_FALSE(a_.t.sendDone);
  // Three seconds in which nothing of B's reaches A: A's feedback time-out
  // and its idle path both put probes behind the FIN.
  for (int k = 0; k < 300; ++k) {
    now_ += 0.01;
    a_.t.sender->tick();
    if (k % 50 == 0) a_.t.sender->feedbackTimeout();
    carry(a_, b_, [] { return false; });
    b_.out.clear();
  }
  ASSERT_FALSE(a_.t.sendDone);
  bool probedAfterFin = false;
  for (size_t k = 0; k < a_.t.sender->records.size(); ++k) {
    const Datagram* d = a_.t.sender->records.at(k);
    if (d && (d->flags & kProbe)) probedAfterFin = true;
  }
  ASSERT_TRUE(probedAfterFin) << "the case under test: a probe follows the FIN";
  // The path heals: B's stale feedback now arrives.
  for (int k = 0; k < 1000 && !a_.t.sendDone; ++k) {
    now_ += 0.01;
    a_.t.sender->tick();
    if (k % 50 == 0) a_.t.sender->feedbackTimeout();
    carry(a_, b_, [] { return false; });
    carry(b_, a_, [] { return false; });
  }
  EXPECT_TRUE(a_.t.sendDone) << "the FIN's acknowledgement closes A's side";
  EXPECT_EQ(a_.t.sender->baseIndex, a_.t.sender->nextIndex) << "nothing stays outstanding";
  EXPECT_EQ(a_.t.lastErrorCode(), 0);
  // Closed, A's idle path sends no more probes.
  a_.out.clear();
  for (int k = 0; k < 500; ++k) {
    now_ += 0.01;
    a_.t.sender->tick();
  }
  EXPECT_TRUE(dataSizes(a_.out).empty());
}

}  // namespace
}  // namespace p2p::net::xntp

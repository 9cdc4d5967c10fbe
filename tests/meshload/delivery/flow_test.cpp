// The ordered engine's flow control: its arithmetic as tables, and an
// engine writing into a captured response under an injected clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../engine/engine_test_util.h"
#include "../http/http_test_support.h"
#include "Application.h"
#include "Config.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/Serial.h"
#include "rado/delivery/SerialFlow.h"

namespace p2p::rado::delivery {
namespace {

using flow::Need;
using flow::Play;
using flow::Position;

// 320 kbit/s: 40 bytes per ms; a playing report 500 ms old.
Play playing() {
  Play p;
  p.playState = 8;
  p.playPos = 10000;
  p.duration = 100000;
  p.bitrate = 320000;
  p.fileSize = 4000000;
  p.playReportTime = 1000000;
  return p;
}

TEST(FlowArithmetic, NeedSizeAndEmergency) {
  std::unique_ptr<SyncApplication> app(enginetest::makeSync());
  const int64_t now = 1000500;
  struct Case {
    const char* name;
    Play play;
    Position at;
    bool hungry;
    Need want;
  } cases[] = {
      {"no report keeps hungry", Play{}, {800000, 800000, now, now - 100}, true, {0, true}},
      {"no report, not hungry", Play{}, {800000, 800000, now, now - 100}, false, {0, false}},
      // buffered = 100000 * 800000 / 4000000 = 20000 < 10000 + 500 + 10000
      {"short of the 10 s mark", playing(), {800000, 800000, now, now - 100}, false, {60000, true}},
      // buffered 25000: 4500 ms over, 100 ms of play since the last write
      {"ahead: a trickle", playing(), {1000000, 1000000, now, now - 100}, true, {1024, false}},
      {"ahead: what was played since",
       playing(),
       {1000000, 1000000, now, now - 5000},
       true,
       {200000, false}},
  };
  for (const Case& c : cases) {
    const Need n = flow::needSize(c.play, c.at, c.hungry);
    EXPECT_EQ(n.needSize, c.want.needSize) << c.name;
    EXPECT_EQ(n.emergency, c.want.emergency) << c.name;
  }
  // A reported buffer 5 s or more ahead of the play position is not
  // trusted: the position comes from the bytes (800000 / 40 = 20000).
  Play untrusted = playing();
  untrusted.bufferPos = 30000;
  EXPECT_EQ(flow::needSize(untrusted, {800000, 800000, now, now - 100}, false).needSize, 60000u);
  // Not playing: no time passes for the mark (10000 + 10000).
  Play paused = playing();
  paused.playState = 0;
  EXPECT_FALSE(flow::needSize(paused, {800000, 800000, now, now - 100}, true).emergency);
  // A long song: duration x bytes would wrap in 32 bits.
  Play longSong = playing();
  longSong.playState = 0;
  longSong.duration = 300000;
  longSong.fileSize = 12000000;
  longSong.playPos = 100000;
  EXPECT_FALSE(flow::needSize(longSong, {6000000, 6000000, now, now - 100}, true).emergency)
      << "150 s buffered against a mark of 110 s";
  // Size mode: needBufferSize bytes ahead of playPosSize.
  Play size;
  size.bitrate = 320000;
  size.enableBufferSizeLimit = true;
  size.play2ReportTime = now;
  size.playPosSize = 100000;
  size.needBufferSize = 500000;
  Need s = flow::needSize(size, {400000, 400000, now, now - 100}, false);
  EXPECT_EQ(s.needSize, 40u * 1000 + 500000 - 300000);
  EXPECT_TRUE(s.emergency);
  s = flow::needSize(size, {700000, 700000, now, now - 100}, true);
  EXPECT_EQ(s.needSize, 1024u);
  EXPECT_FALSE(s.emergency);
  s = flow::needSize(size, {50000, 50000, now, now - 100}, true);
  EXPECT_EQ(s.needSize, 0u) << "behind the play position: nothing computed";
  EXPECT_TRUE(s.emergency);
  // Consumption fall-backs.
  Play none;
  EXPECT_EQ(flow::bytesPerMs(none), 100u);
  none.duration = 10000;
  none.fileSize = 1000001;
  EXPECT_EQ(flow::bytesPerMs(none), 101u) << "rounded up";
  none.bitrate = 1;
  EXPECT_EQ(flow::bytesPerMs(none), 1u);
}

TEST(FlowArithmetic, PlayPolicy) {
  std::unique_ptr<SyncApplication> app(enginetest::makeSync());
  const int64_t now = 1000000;
  struct Case {
    const char* name;
    uint32_t state, playPos, bufferPos, sendLimit;
    bool play2;
    uint32_t preCDN, playPosSize, needBuffer;
    int64_t bufferedEnd, written;
    bool p2p, pcdn;
  } cases[] = {
      {"preview far enough", 0, 1000, 5000, 0, false, 0, 0, 0, 1, 1, true, true},
      {"preview too short", 0, 1000, 3000, 0, false, 0, 0, 0, 1, 1, false, false},
      {"playing: peer CDN only", 8, 4000, 8000, 0, false, 0, 0, 0, 1, 1, false, true},
      // A reported buffer 5 s ahead is not trusted: 100 s x 400000 / 4000000.
      {"playing far ahead, from the bytes", 256, 4000, 9000, 0, false, 0, 0, 0, 400000, 400000,
       true, true},
      {"send limit off: cache and CDN", 8, 4000, 9000, 2, false, 0, 0, 0, 400000, 400000, false,
       false},
      {"pre-play half written", 1, 0, 0, 0, true, 100000, 0, 0, 60000, 60000, false, true},
      {"pre-play written", 1, 0, 0, 0, true, 100000, 0, 0, 100000, 100000, true, false},
      {"pre-play starting", 1, 0, 0, 0, true, 100000, 0, 0, 40000, 40000, false, false},
      {"size: enough ahead", 8, 0, 0, 0, true, 0, 1000, 100000, 101000, 101000, true, false},
      {"size: half ahead", 8, 0, 0, 0, true, 0, 1000, 100000, 51000, 51000, false, true},
  };
  for (const Case& c : cases) {
    Play p;
    p.playState = c.state;
    p.playPos = c.playPos;
    p.bufferPos = c.bufferPos;
    p.sendDataLimitState = c.sendLimit;
    p.duration = 100000;
    p.fileSize = 4000000;
    if (!c.play2) p.playReportTime = now;
    if (c.play2) p.play2ReportTime = now;
    p.preCDNSize = c.preCDN;
    p.playPosSize = c.playPosSize;
    p.needBufferSize = c.needBuffer;
    bool p2p = false, pcdn = false;
    flow::playInfo(p, {c.bufferedEnd, c.written, now, now}, p2p, pcdn);
    EXPECT_EQ(p2p, c.p2p) << c.name;
    EXPECT_EQ(pcdn, c.pcdn) << c.name;
  }
}

TEST(FlowArithmetic, DownloadPolicy) {
  std::unique_ptr<SyncApplication> app(enginetest::makeSync());
  struct Case {
    const char* name;
    bool report;
    int64_t readPos, vodHead, vodRate, nextStart;
    bool p2p, idle, pcdn;
  } cases[] = {
      {"no report", false, 0, 0, 0, 500000, false, false, false},
      {"less than 128 KiB ahead", true, 0, 0, 0, 100000, false, false, false},
      {"far enough ahead", true, 0, 0, 0, 200000, true, false, false},
      {"far ahead: wait for peers", true, 0, 0, 0, 600000, true, true, false},
      {"beyond the head", true, 0, 150000, 0, 200000, true, false, true},
      {"10 s ahead at the rate", true, 0, 0, 10000, 100000, true, false, false},
      {"20 s ahead at the rate", true, 0, 0, 10000, 200000, true, true, false},
      {"behind the read position", true, 300000, 0, 0, 200000, false, false, false},
  };
  for (const Case& c : cases) {
    Play p;
    p.playReportTime = c.report ? 1 : 0;
    p.readPos = c.readPos;
    p.vodHead = c.vodHead;
    p.vodRate = c.vodRate;
    bool p2p = true, idle = true, pcdn = true;
    flow::downloadInfo(p, c.nextStart, p2p, idle, pcdn);
    EXPECT_EQ(p2p, c.p2p) << c.name;
    EXPECT_EQ(idle, c.idle) << c.name;
    EXPECT_EQ(pcdn, c.pcdn) << c.name;
  }
}

// An ordered engine whose next block is finished and waits in its cache:
// the write checks alone decide how much reaches the captured response.
class Pacing : public ::testing::Test {
 protected:
  static constexpr int64_t kSize = 3000000;  // 300 s at 10 bytes per ms
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    ASSERT_EQ(kConfig->produce("fs"), 0);
    res_.fileSize = kSize;
    res_.resid = "paced";
    s_->serverSide = 1;
    s_->request = req_;
    s_->response = req_->response;
    req_->bind(s_, 0);
    req_->response->bind(s_, 1);
    http::Response* r = req_->response;
    r->status = 200;
    r->setHeader("Content-Length", std::to_string(kSize));
    r->serveContent(http::kContentLength);
    r->make();
    serial_.request = req_;
    serial_.response = r;
    serial_.resource = &res_;
    serial_.now = [this] { return now_; };
    auto* b = new Block;
    b->blkid_ = 0;
    http::buf::append(b->output_, std::string(kSize, 'x'));
    serial_.caches[0] = b;
    // A block after it that is still to fetch: pacing is not bypassed.
    serial_.chunks[1] = Traffic::Chunk{1, false, {0, 0}};
    // Keep the engine from starting fetches for it.
    serial_.pausing_ = 1;
  }
  void TearDown() override {
    serial_.destroy();
    serial_.request = nullptr;
    serial_.response = nullptr;
    s_->release();
    app_.reset();
  }
  void report(uint32_t state) {
    res_.playState = state;
    res_.playPos = playPos_;
    res_.playReportTime = now_;
  }
  int64_t written() const { return req_->response->nwrote; }

  std::unique_ptr<SyncApplication> app_;
  cache::Resource res_;
  http::test::CaptureStream* s_ = new http::test::CaptureStream();
  http::Request* req_ = new http::Request();
  Serial serial_;
  int64_t now_ = 5'000'000;
  uint32_t playPos_ = 0;
};

TEST_F(Pacing, WithoutPlayReportsEverythingBufferedIsWritten) {
  serial_.checkWriteData(true);
  EXPECT_EQ(written(), kSize);
}

TEST_F(Pacing, AnUnwritableResponseWaitsForItsWritableEvent) {
  serial_.onUnwritable();
  EXPECT_FALSE(serial_.writable);
  EXPECT_NE(serial_.unwritableTimer, nullptr) << "the peer window is topped up meanwhile";
  serial_.checkWriteData(true);
  EXPECT_EQ(written(), 0) << "nothing is written while the player does not read";
  serial_.onWritable();
  EXPECT_TRUE(serial_.writable);
  EXPECT_EQ(serial_.unwritableTimer, nullptr);
  EXPECT_EQ(written(), kSize) << "the write check ran at once";
}

TEST_F(Pacing, SendDataLimitOffMeansNoPacing) {
  res_.bitrate = 80000;
  report(8);
  res_.sendDataLimitState = 2;
  serial_.checkWriteData(true);
  EXPECT_EQ(written(), kSize);
}

TEST_F(Pacing, ThePlayersBufferStaysTenSecondsAheadOverMinutes) {
  res_.bitrate = 80000;  // 10 bytes per ms
  res_.duration = 300000;
  report(8);
  // Two simulated minutes of playing, a write check every 200 ms and a
  // play report every second.
  int64_t maxAhead = 0, minAhead = INT64_MAX;
  for (int step = 1; step <= 600; ++step) {
    now_ += 200;
    if (step % 5 == 0) {
      playPos_ += 1000;
      report(8);
    }
    serial_.checkWriteData(true);
    const int64_t bufferedMs = written() / 10;
    const int64_t ahead = bufferedMs - playPos_;
    if (step > 5) {
      maxAhead = std::max(maxAhead, ahead);
      minAhead = std::min(minAhead, ahead);
    }
  }
  EXPECT_GE(minAhead, 10000) << "never short of the emergency mark after the start";
  EXPECT_LE(maxAhead, 13000) << "never far beyond it";
  EXPECT_LT(written(), kSize) << "the song was not pushed whole";
  EXPECT_FALSE(serial_.hungry);
}

TEST_F(Pacing, APrePlayedSongTricklesTenBytesAfterItsPortion) {
  res_.bitrate = 80000;
  res_.preCDNSize = 1000;
  report(1);
  serial_.checkWriteData(true);
  const int64_t first = written();
  EXPECT_GE(first, 1000);
  now_ += 100;
  serial_.checkWriteData(true);
  EXPECT_EQ(written(), first) << "less than 200 ms since the last write";
  now_ += 200;
  serial_.checkWriteData(true);
  EXPECT_EQ(written(), first + 10);
}

}  // namespace
}  // namespace p2p::rado::delivery

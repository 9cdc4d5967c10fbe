// The CDN range session's flow control as numbers: emergency, the bytes a
// write check may send, and 64-bit arithmetic where 32 bits would wrap.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "vod/SessionFlow.h"

namespace {

using p2p::vod::flow::bytesPerMs;
using p2p::vod::flow::estimate;
using p2p::vod::flow::Play;
using p2p::vod::flow::Settings;

constexpr int64_t kNow = 1765800000000;  // an epoch time in ms: wraps 32 bits

Play timeMode(uint32_t playPos, uint32_t bufferPos, uint32_t bitrate) {
  Play p;
  p.playPos = playPos;
  p.bufferPos = bufferPos;
  p.bitrate = bitrate;
  p.duration = 300000;
  p.fileSize = 5000000;
  p.playReportTime = kNow;
  return p;
}

Play byteMode(uint32_t playPosSize, uint32_t needBufferSize, uint32_t bitrate) {
  Play p;
  p.enableBufferSizeLimit = true;
  p.playPosSize = playPosSize;
  p.needBufferSize = needBufferSize;
  p.bitrate = bitrate;
  p.play2ReportTime = kNow;
  return p;
}

TEST(SessionFlow, Rates) {
  Settings s;
  Play p;
  EXPECT_EQ(bytesPerMs(p, s), 100u) << "no bitrate, no duration: fs/flow_control_ms_size";
  p.bitrate = 400000;
  EXPECT_EQ(bytesPerMs(p, s), 50u);
  p.bitrate = 400001;
  EXPECT_EQ(bytesPerMs(p, s), 51u) << "rounded up";
  p.bitrate = 0;
  p.duration = 1000;
  p.fileSize = 100500;
  p.headSize = 500;
  EXPECT_EQ(bytesPerMs(p, s), 100u);
  p.fileSize = 400;
  EXPECT_EQ(bytesPerMs(p, s), 100u) << "a file smaller than its head falls back";
  s.msSize = 7;
  EXPECT_EQ(bytesPerMs(p, s), 7u);
  s.msSize = 0;
  EXPECT_EQ(bytesPerMs(p, s), 100u) << "a rate of 0 becomes 100";
}

TEST(SessionFlow, NoPlayInformationIsNoEstimate) {
  Play p;
  auto e = estimate(p, 1000, kNow, 0, true);
  EXPECT_TRUE(e.missing);
  EXPECT_TRUE(e.emergency) << "the caller's hungry state stands";
  EXPECT_EQ(e.need, 0u);
  e = estimate(p, 1000, kNow, 0, false);
  EXPECT_FALSE(e.emergency);
}

TEST(SessionFlow, TimeMode) {
  struct Row {
    const char* name;
    int64_t pos;
    int64_t lastWrite;
    bool emergency;
    uint64_t need;
  };
  // r = 50 bytes per ms (400 kbit/s), play position 60000 ms, margin
  // 10000 ms, no delta (state 0). The reported buffer is 5 s or more ahead,
  // so the estimate is the bytes held divided by the rate: pos / 50.
  const Row rows[] = {
      {"an estimate of 65000 ms: emergency", 3250000, kNow - 200, true, 50u * 6000u},
      {"at the margin: what playback used", 3500000, kNow - 200, false, 10000},
      {"far ahead: at most fs/flow_ctrl_minsize", 4500000, kNow - 200, false, 1024},
      {"far ahead, a short pause: less than the trickle", 4500000, kNow - 10, false, 500},
  };
  for (const Row& r : rows) {
    const auto e = estimate(timeMode(60000, 65000, 400000), r.pos, kNow, r.lastWrite, false);
    EXPECT_FALSE(e.missing) << r.name;
    EXPECT_EQ(e.emergency, r.emergency) << r.name;
    EXPECT_EQ(e.need, r.need) << r.name;
  }
}

TEST(SessionFlow, TimeModeDeltaAndEstimatedBuffer) {
  Play p = timeMode(60000, 0, 400000);
  p.playState = 8;  // the play position advances with time
  p.playReportTime = kNow - 3000;
  // No buffer position: estimated from bytes, 300000 ms x pos / size.
  const auto e = estimate(p, 1250000, kNow, kNow - 200, false);
  EXPECT_EQ(e.delta, 3000u);
  EXPECT_FALSE(e.emergency) << "est 75000 is past 60000 + 10000 + 3000";
  p.playReportTime = kNow - 6000;
  const auto late = estimate(p, 1250000, kNow, kNow - 200, false);
  EXPECT_TRUE(late.emergency) << "76000 > 75000 once 6 s passed";
  EXPECT_EQ(late.need, 50u * (76000u - 75000u + 1000u));
}

TEST(SessionFlow, ByteMode) {
  struct Row {
    const char* name;
    int64_t pos;
    uint32_t need;
    bool emergency;
    uint64_t expected;
  };
  // r = 100 bytes per ms, 200 ms since the last write: allowed = 20000.
  const Row rows[] = {
      {"1500000 ahead, default 2 MiB target", 1500000, 0, true, 2097152u - 1500000u},
      {"3000 beyond the target: what playback used", 1003000, 1000000, false, 20000},
      {"100000 beyond: at most fs/flow_ctrl_minsize", 1100000, 1000000, false, 1024},
  };
  for (const Row& r : rows) {
    const auto e = estimate(byteMode(0, r.need, 800000), r.pos, kNow, kNow - 200, false);
    EXPECT_FALSE(e.missing) << r.name;
    EXPECT_EQ(e.emergency, r.emergency) << r.name;
    EXPECT_EQ(e.need, r.expected) << r.name;
  }
  EXPECT_TRUE(estimate(byteMode(5000, 0, 800000), 4000, kNow, kNow, true).missing)
      << "the player behind the play position";
  Play noReport = byteMode(0, 0, 800000);
  noReport.play2ReportTime = 0;
  noReport.playReportTime = kNow;
  EXPECT_TRUE(estimate(noReport, 4000, kNow, kNow, true).missing);
}

// Epoch milliseconds, a first write (last write 0) and delays of more than
// 2^32 ms stay in 64 bits instead of wrapping to small numbers.
TEST(SessionFlow, NoWrapAround) {
  Play p = byteMode(0, 1000, std::numeric_limits<uint32_t>::max());
  const uint64_t r = bytesPerMs(p, Settings());
  EXPECT_EQ(r, 536871u);
  const auto first = estimate(p, 1001, kNow, 0, false);
  EXPECT_FALSE(first.emergency);
  EXPECT_EQ(first.need, r * static_cast<uint64_t>(kNow))
      << "everything counts as consumed before the first write";
  Play t = timeMode(0, 0, 8000);
  t.playState = 8;
  t.playReportTime = kNow - 4000000000LL;
  const auto e = estimate(t, 100, kNow, kNow - 200, false);
  EXPECT_EQ(e.delta, 4000000000ULL);
  EXPECT_TRUE(e.emergency);
  // est = 300000 ms x 100 / 5000000 = 6 ms; r = 1.
  EXPECT_EQ(e.need, 10000ULL + 4000000000ULL - 6 + 1000);
  const auto back = estimate(t, 100, kNow, kNow + 50, false);
  EXPECT_FALSE(back.missing) << "a last write after now counts as no time";
  EXPECT_TRUE(back.emergency);
}

}  // namespace

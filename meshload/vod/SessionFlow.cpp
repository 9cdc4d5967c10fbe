/*
 * Computes the session's flow-control numbers from plain values. Play::of copies a resource's play
 * reports and Settings::current reads the configuration; estimate combines both with the write
 * position and clock. With enableBufferSizeLimit the player's lead is bytes past its reported byte
 * position. Otherwise it is media ms past the reported play position plus a margin. A short lead
 * is an emergency that asks for the gap. A long lead allows the bytes consumed since the last
 * write, cut to minSize when the lead exceeds that.
 */
#include "vod/SessionFlow.h"

#include <cmath>
#include <limits>

#include "Config.h"
#include "rado/cache/Resource.h"

namespace p2p::vod::flow {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t mul(uint64_t a, uint64_t b) {
  // Saturates instead of wrapping: 2^33 times 2^32 gives kMax.
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

uint64_t add(uint64_t a, uint64_t b) {
  return b > kMax - a ? kMax : a + b;
}

uint64_t subTime(int64_t a, int64_t b) {
  // A clock that went backwards yields 0, not a huge difference.
  return a > b ? static_cast<uint64_t>(a) - static_cast<uint64_t>(b) : 0;
}

// What playback consumed since the last write; the next step when the
// player is ahead.
uint64_t trickle(uint64_t excess, uint64_t allowed, uint64_t minSize) {
  // With allowed 800 and minSize 1024: excess 500 gives 800, and excess 5000 gives 800. With
  // allowed 3000, excess 5000 gives 1024.
  if (excess <= allowed) return allowed;
  return allowed < minSize ? allowed : minSize;
}

}  // namespace

Play Play::of(const rado::cache::Resource& r) {
  Play p;
  p.playState = r.playState;
  p.playPos = r.playPos;
  p.bufferPos = r.bufferPos;
  p.duration = r.duration;
  p.bitrate = r.bitrate;
  p.headSize = r.headSize;
  p.playReportTime = r.playReportTime;
  p.playPosSize = r.playPosSize;
  p.needBufferSize = r.needBufferSize;
  p.play2ReportTime = r.play2ReportTime;
  p.enableBufferSizeLimit = r.enableBufferSizeLimit;
  p.maxBufferMs = r.outsideEmergencyTime;
  p.fileSize = r.fileSize;
  return p;
}

Settings Settings::current() {
  Settings s;
  // Without a configuration the defaults apply.
  if (!kConfig) return s;
  s.msSize = kConfig->as<uint32_t>("fs/flow_control_ms_size", 100);
  s.bitbufTime = kConfig->as<uint32_t>("fs/flow_ctrl_bitbuf_time", 5000);
  s.emerTime = kConfig->as<uint32_t>("fs/flow_ctrl_emer_time", 10000);
  s.emerOutside = kConfig->as<uint32_t>("fs/flow_ctrl_emer_time_outside", 0);
  s.delta = kConfig->as<uint32_t>("fs/flow_ctrl_delta", 1);
  s.minSize = kConfig->as<uint32_t>("fs/flow_ctrl_minsize", 1024);
  return s;
}

uint64_t bytesPerMs(const Play& p, const Settings& s) {
  uint64_t r = 0;
  if (p.bitrate != 0) {
    // Bits per second to bytes per ms, rounded up: 1,000,000 gives 125, and 1,000,001 gives 126.
    r = (static_cast<uint64_t>(p.bitrate) + 7999) / 8000;
  } else if (p.duration != 0 && p.fileSize > 0) {
    // Media bytes over duration: 10,000,000 bytes, no head, 100,000 ms give 100 bytes/ms.
    const double media = static_cast<double>(p.fileSize) - static_cast<double>(p.headSize);
    r = media < 0 ? s.msSize
                  : static_cast<uint64_t>(std::ceil(media / static_cast<double>(p.duration)));
  } else {
    r = s.msSize;
  }
  // Never 0, so later divisions by it are sound.
  return r == 0 ? 100 : r;
}

Estimate estimate(const Play& p, int64_t pos, int64_t now, int64_t lastWriteMs, bool hungry,
                  const Settings& s) {
  Estimate e;
  e.emergency = hungry;
  if (p.none()) return e;
  const uint64_t r = bytesPerMs(p, s);
  const uint64_t maxBuf = p.needBufferSize != 0 ? p.needBufferSize : 2097152;
  // With lastWriteMs 0 the product saturates, so everything counts as consumed.
  const uint64_t allowed = mul(r, subTime(now, lastWriteMs));
  const uint64_t at = pos > 0 ? static_cast<uint64_t>(pos) : 0;
  if (p.enableBufferSizeLimit) {
    // Behind the reported byte position, or with no byte report yet, the estimate stays missing.
    if (at < p.playPosSize || p.play2ReportTime == 0) return e;
    const uint64_t ahead = at - p.playPosSize;
    e.missing = false;
    if (ahead < maxBuf) {
      e.emergency = true;
      // With maxBuf 2 MiB and 1 MiB ahead, the need is the missing 1 MiB.
      e.need = maxBuf - ahead;
    } else {
      e.emergency = false;
      e.need = trickle(ahead - maxBuf, allowed, s.minSize);
    }
    return e;
  }
  if (p.playReportTime == 0) return e;
  e.missing = false;
  const uint64_t head = p.headSize;
  const uint64_t size = p.fileSize > 0 ? static_cast<uint64_t>(p.fileSize) : 0;
  uint64_t est = p.bufferPos;
  if (p.bufferPos == 0) {
    est = 0;
    if (at > head && size > head) {
      // Interpolates ms from the byte offset: duration 100,000, head 0, size 10,000,000 and offset
      // 5,000,000 give 50,000.
      est = static_cast<uint64_t>(static_cast<double>(p.duration) * static_cast<double>(at - head) /
                                  static_cast<double>(size - head));
    }
  }
  // Once the reported buffer runs bitbufTime past play, the lead comes from bytes over rate
  // instead.
  if (at > head && p.bufferPos >= add(p.playPos, s.bitbufTime)) est = (at - head) / r;
  uint64_t margin = s.emerTime;
  if (p.maxBufferMs != 0 && s.emerOutside == 1) margin = p.maxBufferMs;
  if ((p.playState & 0x108u) != 0 && p.playReportTime != 0 && s.delta == 1)
    e.delta = subTime(now, p.playReportTime);
  const uint64_t threshold = add(add(p.playPos, margin), e.delta);
  if (est < threshold) {
    e.emergency = true;
    // With threshold 20,000, estimate 15,000 and 100 bytes/ms, need is 100 × 6,000 = 600,000
    // bytes.
    e.need = mul(r, add(threshold - est, 1000));
  } else {
    e.emergency = false;
    e.need = trickle(mul(est - threshold, r), allowed, s.minSize);
  }
  return e;
}

}  // namespace p2p::vod::flow

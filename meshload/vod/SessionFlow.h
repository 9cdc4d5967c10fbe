#pragma once

// The arithmetic of the CDN range session's flow control, apart from the
// session so that it can be checked as plain numbers: whether the player is
// short of data (emergency), how many bytes a write check may send now
// (need) and the play-clock delta that went into it.
//
// All quantities are 64-bit and saturate: products and sums stop at
// INT64_MAX / UINT64_MAX and differences stop at 0, so epoch milliseconds
// and large files never wrap. A media rate that would come out negative
// (a file smaller than its head) falls back to fs/flow_control_ms_size.
//
// Units: times are wall-clock ms, positions ms unless named "Size" (bytes).

#include <cstdint>

namespace p2p::rado::cache {
class Resource;
}

namespace p2p::vod::flow {

struct Play {
  uint32_t playState = 0;
  uint32_t playPos = 0;
  uint32_t bufferPos = 0;
  uint32_t duration = 0;
  uint32_t bitrate = 0;
  uint32_t headSize = 0;
  int64_t playReportTime = 0;
  uint32_t playPosSize = 0;
  uint32_t needBufferSize = 0;
  int64_t play2ReportTime = 0;
  bool enableBufferSizeLimit = false;
  uint32_t maxBufferMs = 0;
  int64_t fileSize = 0;

  static Play of(const rado::cache::Resource& res);
  // Neither a play report nor a byte-position report arrived yet.
  bool none() const { return playReportTime == 0 && play2ReportTime == 0; }
};

// The configuration values the estimate reads (defaults as shipped).
struct Settings {
  uint64_t msSize = 100;       // fs/flow_control_ms_size
  uint64_t bitbufTime = 5000;  // fs/flow_ctrl_bitbuf_time
  uint64_t emerTime = 10000;   // fs/flow_ctrl_emer_time
  uint32_t emerOutside = 0;    // fs/flow_ctrl_emer_time_outside
  uint32_t delta = 1;          // fs/flow_ctrl_delta
  uint64_t minSize = 1024;     // fs/flow_ctrl_minsize

  // The live values of the engine's configuration.
  static Settings current();
};

struct Estimate {
  // No estimate could be made; emergency then stands for the caller's own
  // hungry state and need is 0.
  bool missing = true;
  bool emergency = false;
  uint64_t need = 0;
  uint64_t delta = 0;
};

// Bytes per ms the player consumes (never 0).
uint64_t bytesPerMs(const Play& p, const Settings& s);

// pos: the file offset of the next byte the player gets; lastWriteMs: the
// time of the last write (0 before the first: everything counts as
// consumed); hungry: the caller's state, used when nothing can be computed.
Estimate estimate(const Play& p, int64_t pos, int64_t now, int64_t lastWriteMs, bool hungry,
                  const Settings& s = Settings());

}  // namespace p2p::vod::flow

#pragma once

// The arithmetic of the ordered engine's flow control, apart from the
// engine so that it can be checked as plain numbers: how many bytes a
// write check may send (needSize) and whether the player counts as short
// of data (emergency), and the play policies that say whether peers and
// the peer CDN may serve the next block.
//
// Units: times are wall-clock ms, positions ms, sizes bytes. Sums,
// differences and products of times and sizes wrap as unsigned 32-bit
// values, as the play members are 32-bit (only differences of times of day
// matter). The buffered position estimated from bytes, duration x bytes /
// size, is computed in 64 bits: in 32 bits it wraps for any song of a few
// megabytes.

#include <cstdint>

namespace p2p::rado::cache {
class Resource;
}

namespace p2p::rado::delivery::flow {

// The play members of a resource that the flow control reads.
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
  uint32_t sendDataLimitState = 0;
  uint32_t outsideEmergencyTime = 0;
  uint32_t preCDNSize = 0;
  uint32_t preP2PSize = 0;
  int64_t fileSize = 0;
  // The host's read position, head and rate (vod-file mode).
  int64_t readPos = 0;
  int64_t vodHead = 0;
  int64_t vodRate = 0;

  static Play of(const cache::Resource& res);
  bool hasPlay() const { return playReportTime != 0; }
  bool hasPlay2() const { return play2ReportTime != 0; }
  bool playing() const { return (playState & (8u | 256u)) != 0; }
  bool preplaying() const { return (playState & 1u) != 0; }
};

// Where the response stands: bufferedEnd is the file offset of the next
// byte the player gets, written the body bytes sent so far.
struct Position {
  int64_t bufferedEnd = 0;
  int64_t written = 0;
  int64_t now = 0;
  int64_t lastWriteTime = 0;
};

struct Need {
  // 0: no limit was computed.
  uint32_t needSize = 0;
  bool emergency = false;
};

// The player's consumption in bytes per millisecond (never 0).
uint32_t bytesPerMs(const Play& p);
// The need size and emergency of a write check; `hungry` is the engine's
// state, which stands when nothing can be computed.
Need needSize(const Play& p, const Position& at, bool hungry);
// The play policy while playing a song.
void playInfo(const Play& p, const Position& at, bool& enableP2p, bool& enablePcdn);
// The policy while the host downloads the file (vod-file mode); nextStart
// is the file offset of the next block.
void downloadInfo(const Play& p, int64_t nextStart, bool& enableP2p, bool& p2pIdle,
                  bool& enablePcdn);

}  // namespace p2p::rado::delivery::flow

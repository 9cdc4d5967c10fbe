#pragma once

// p2p::rado::delivery::Haystack: the local player's request for a whole
// small file in haystack mode ("xmode=haystack"). It asks the origin for
// the file's size and hash (a HEAD: Content-Length and "x-obx-meta-md5"),
// serves the file from the node's own small-file store when it holds it
// with that hash and size, else asks connected peers where it is
// ("/haystack/find") and downloads it whole from the peer found
// ("/haystack/block"). The player gets either the whole file (200, the
// origin's headers, verified against the origin's hash) or a 302 to the
// origin: whenever anything fails or the give-up timer fires (2 s for the
// search, 2 s to the first block byte, 5 s for the body; 3/3/6 s in the
// background run mode).
//
// A peer's bytes are taken only up to the origin's size and only against
// an MD5 the origin announced: a CRC64 ("x-obx-hash-crc64ecma") can be
// forged, so a file the origin names by CRC64 only is served from the own
// store or the origin, never from a peer. Engine thread only; the file
// server deletes the engine inside its "end" event, the last step of every
// path.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/entity.h"
#include "rado/delivery/Traffic.h"

namespace p2p {
class Routine;
}
namespace p2p::net {
class Peer;
}
namespace p2p::rado {
class HashCalculator;
class Server;
}  // namespace p2p::rado

namespace p2p::rado::delivery {

class Haystack : public Traffic {
 public:
  enum HaystackTimerType : int32_t { TimerFind = 1, TimerBlockWait = 2, TimerBlockData = 3 };

  explicit Haystack(Server* server);
  ~Haystack() override;

  int destroy() override;
  int prepare() override { return 0; }
  int retrieve() override;
  int onChunk(Block*) override { return 0; }
  int onDone(Block*) override { return 0; }
  int onError(Block*) override { return 0; }

  // Whether a peer that a find answer names can be downloaded from, seen
  // from `self` (null: no own identity yet): not behind a blocking NAT,
  // and of two symmetric NATs only one behind the same public address.
  static bool reachable(const net::Peer& peer, const net::Peer* self);

  std::string resid_;
  std::string fileHash_;
  std::string mime_;
  int64_t fileSize_ = 0;
  int32_t hashType_ = 0;

 private:
  void onHeadSuccess(http::Response* r);
  void onHeadComplete(http::Response* r);
  bool tryOwnStore();
  void tryFind();
  void onFindSuccess(http::Request* f, const std::string& peer, http::Response* r);
  void onFindComplete(http::Request* f, http::Response* r);
  void blockFrom(const std::string& peer);
  // Holds the body's new bytes; false (nothing held) past the origin's size.
  bool takeBlockBytes(http::Response* r);
  void onBlockComplete(http::Response* r);
  void finish(const std::vector<std::string>& chunks, bool fromStore);
  void redirect();
  void setTimer(HaystackTimerType type);
  void cancelFinds();
  std::string peerUrl(const std::string& peer, const std::string& pathAndQuery) const;

  Server* server_;
  HaystackTimerType timerType_ = static_cast<HaystackTimerType>(0);
  Routine* timer_ = nullptr;
  http::Request* headRequest_ = nullptr;
  http::Request* blockRequest_ = nullptr;
  std::set<http::Request*> findRequests_;
  bool issuingFind_ = false;
  std::string holderPeer_;
  std::vector<std::string> foundPeers_;
  uint64_t blockBytes_ = 0;
  std::vector<std::string> blockChunks_;
  std::unique_ptr<HashCalculator> blockHasher_;
  http::Headers originHeaders_;
  bool ended_ = false;
};

}  // namespace p2p::rado::delivery

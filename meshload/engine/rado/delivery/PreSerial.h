#pragma once

// p2p::rado::delivery::PreSerial: the pre-download engine. When the host
// announces the song that plays next, the media proxy's preloadPlay starts
// one for its resource. It has no player: it fetches the first blocks from
// peers only, stores them through each block's data flow (digest check,
// disk writer) and marks them pre-downloaded, so that the ordered engine
// later treats them as cached. It never asks the CDN for block data; its
// one CDN request learns the file size.
//
// Which blocks (chooseChunks): outside pre-play the first fs/preplay_blocks
// (2); in pre-play (play state bit 1) the leading blocks that preCDNSize +
// preP2PSize bytes cover, the first always and the last possibly beyond
// the budget, none for a budget of 0.
//
// Order of use by the starter:
//   1. create (init makes the picker), setResource, set request (its own,
//      which this traffic deletes), response, url and completion; inited()
//      arms the time-out (timeoutSeconds);
//   2. subscribe "end"; ask the resource for its metadata; on "metadata"
//      call prepare() and, when it returned 0, retrieve();
//   3. on "end": beforeTrafficDestroy, destroy, delete, run completion.
// "end" is the only event: the time-out, every chosen block done, a failed
// precondition (file size 0, sizes that differ, a locate-limited resource)
// or a failed size request. The starter may trigger it too.
//
// The size request: one GET of the url. Its head is enough: the size is
// taken from its Content-Length as soon as the head is in, and the request
// is dropped before its body, so no block data comes from the CDN.
//
// Fetching: retrieve (every 0.5 s, after each finished block, at most once
// per fs/preplay_retrieve_interval ms) waits for a confirmed size, then
// gives up to fs/preplay_p2p_window (3) picked chunks one peer block each.
// A peer block is the whole chain: its failure returns the chunk to the
// picker for a later pick (a partner whose bytes fail their digest has
// left the mesh by then); without partners the traffic waits for its
// time-out. With fs/preload_pcdn_open 1 a peer-CDN task is opened once
// the size is confirmed, and closed by destroy.
//
// Engine thread only. destroy cancels the size request and deletes the
// timers and blocks; its methods return at once once "end" was triggered.

#include <cstdint>
#include <map>
#include <vector>

#include "Looper.h"
#include "rado/delivery/ChunkPicker.h"
#include "rado/delivery/Traffic.h"

namespace p2p::http {
class Request;
class Response;
}  // namespace p2p::http

namespace p2p::rado::delivery {

class Block;

class PreSerial : public Traffic {
 public:
  PreSerial();
  ~PreSerial() override;

  // The pre-download's time-out: preP2PTimeout ms in pre-play (10 ms when
  // that is 0: no time for peers), else fs/preplay_timeout seconds (20).
  static double timeoutSeconds(const cache::Resource& r);
  // The chunks prepare puts into the picker, in id order.
  static std::vector<Chunk> chooseChunks(const cache::Resource& r);

  int init() override;
  int destroy() override;
  // Arms the time-out; the starter calls it after binding the resource.
  int inited();
  // Chooses the chunks, starts the retry timer and the size request. 0,
  // or 1 when there is no resource or the traffic ended meanwhile.
  int prepare() override;
  // Picks peers and starts peer blocks; 1 when it stopped early.
  int retrieve() override;
  // One peer block per pick; the last non-zero start result, else 0.
  int _retriveBlock(const std::vector<ChunkPicker::PickBlockResult>& results);
  // The data goes to disk through the block's data flow: nothing to do.
  int onChunk(Block* block) override;
  int onDone(Block* block) override;
  int onError(Block* block) override;

  Routine* retryTimer = nullptr;
  // Peer blocks in flight, owned.
  std::map<uint16_t, Block*> runnings;
  Routine* preplayTimer = nullptr;
  ChunkPicker* picker = nullptr;
  int64_t lastRetrieveTime = 0;
  // The size request in flight.
  http::Request* pendingRequest = nullptr;

 private:
  void end();
  void onSizeHead(http::Request* req, http::Response* r);
  void onSizeFailure(http::Request* req, int status);
  void dropSizeRequest(http::Request* req);
  // The peer-CDN task of fs/preload_pcdn_open, once the size is confirmed.
  void openPcdnTask();

  bool ended_ = false;
  bool destroyed_ = false;
  bool retrieving_ = false;
};

}  // namespace p2p::rado::delivery

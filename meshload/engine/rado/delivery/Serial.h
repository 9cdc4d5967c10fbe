#pragma once

// p2p::rado::delivery::Serial: the ordered engine, the traffic of mode
// "ordered" that answers one GET of the local media player. It answers the
// head (200, 206 with Content-Range, or 416), then writes the requested
// range strictly in file order, block after block. Each block is fetched by
// a chain CDN block <- (peer-CDN block) <- (peer block) <- local block, of
// which the tail is started: the disk first, the CDN last. Peers and the
// peer CDN join only while the player is far enough ahead (the play policy
// of SerialFlow.h); when the player runs short while they still deliver the
// block it needs now, the chain is switched to the CDN at once (enhance).
//
// Whatever the pacing, a player that does not take its bytes holds about
// fs/http_output_watermark bytes: while its output and the blocks' outputs
// hold more, the running CDN block stops reading its answer (TCP holds the
// origin back) and no next block starts (from the disk or the CDN); both go
// on once the output has drained ("writable", or the 200 ms write check).
//
// Writing is paced by the play state the host reports on the resource
// (checkWriteData, run by a 200 ms timer and after every event): the
// player's buffer is kept fs/flow_ctrl_emer_time (10 s) of audio, or
// needBufferSize bytes, ahead of the play position. Without play reports
// nothing is paced. Every byte written is also handed, with its file
// offset, to the attached TrafficListeners.
//
// Starters (the file service, the media proxy) follow Traffic.h; the
// media proxy sets vodFileMode for "xvodfile" requests before prepare().
// The engine subscribes the response's "writable", "unwritable" and
// "error" events itself (an error of the player's connection ends the
// traffic with "end"; the request and response are gone then); a starter
// must not subscribe them. "end": all bytes were written (or the request
// was answered 416, or cancelled); "error": the request was delivered
// short, fired at the earliest fs/traffic_error_interval (2 s) after the
// traffic started, so that a restart on the same response cannot spin. A
// restarted Serial on the same response sends no second head and starts
// from the first byte not yet written.
//
// Re-entrancy: checkWriteData calls retrieve, retrieve calls
// checkWriteData, blocks report while they start; retrievingCnt counts the
// nesting and an end that arrives inside it waits (needLaterEnd) until the
// outermost retrieve returns. Engine thread only.

#include <cstdint>
#include <map>

#include "Looper.h"
#include "rado/delivery/ChunkPicker.h"
#include "rado/delivery/Traffic.h"

namespace p2p::rado::kad {
class Node;
}

namespace p2p::rado::delivery {

class Block;
class InsureBlock;
class PCDNBlock;

class Serial : public Traffic {
 public:
  Serial();
  ~Serial() override;

  int init() override;
  int destroy() override;
  // Answers the head, builds the chunks, starts the write timer. 1 when
  // the request is already finished (the starter does not call retrieve).
  int prepare() override;
  // Chooses sources and starts block chains; 1 when it stopped early
  // (paused, limited, too busy, an end pending), else 0.
  int retrieve() override;
  int onChunk(Block* block) override;
  int onDone(Block* block) override;
  int onError(Block* block) override;
  int pause() override;
  int resume() override;

  // Finishes the request: "end" when every expected byte was written (the
  // range clamped to the file), else a (delayed) "error".
  void triggerEnd();
  bool _checkExitOnError(uint16_t blkid, int32_t type);
  bool _isUrgentCdn();
  bool _delayDownloadNextChunk();
  void _tryEvolveMaster();

  // The write check (SerialFlow.cpp): true when it called retrieve.
  bool checkWriteData(bool fromTimer);
  void _calcPlayInfo(bool& enableP2p, bool& enablePcdn);
  void _calcDownloadInfo(bool& enableP2p, bool& p2pIdle, bool& enablePcdn);
  void onWritable();
  void onUnwritable();
  // Whether the player's output and the blocks' outputs together hold more
  // than fs/http_output_watermark bytes not yet taken by the player.
  bool playerBacklogged() const;
  // Origin reads follow the player: the running CDN blocks stop reading
  // while the player is backlogged and read on once it has drained.
  void paceOrigin();

  // The body bytes written to the response so far.
  int64_t written() const;
  // The expected body length of the request, clamped to the file.
  int64_t expectedLength() const;

  std::map<uint16_t, Chunk> chunks;
  bool hungry = true;
  bool writable = true;
  bool inWrite = false;
  bool needLaterEnd = false;
  Routine* unwritableTimer = nullptr;
  uint16_t next = 0;
  uint16_t retrievingCnt = 0;
  std::map<uint16_t, Block*> caches;
  std::map<uint16_t, InsureBlock*> runnings;
  Routine* writeTimer = nullptr;
  int64_t lastWriteTime = 0;
  int64_t lastFlowLogTime = 0;
  int64_t lastRetrieveTime = 0;
  bool peerDataSeen = false;
  bool vodFileMode = false;
  int64_t p2pIdleWaited = 0;
  int64_t p2pIdleStart = 0;
  int64_t lastEvolveTime = 0;

 private:
  // The partner of the resource's mesh that is to deliver a chunk (a
  // one-chunk pick), or null.
  kad::Node* findPeer(const Chunk& c);
  void buildNextChain(const Chunk& c, kad::Node* peer, bool enableP2p, bool enablePcdn,
                      bool preplay);
  // The peer window: later blocks that partners hold, each fetched by a
  // chain CDN <- (peer CDN) <- peer <- disk of its own.
  void fillPeerWindow(bool preplay);
  void buildPreChain(const ChunkPicker::PickBlockResult& r, bool usePcdn, bool preplay);
  InsureBlock* newHead(uint16_t blkid, const http::Range& range, bool preplay);
  // A peer-CDN block of this traffic's kind and task, prepared.
  PCDNBlock* createPcdnBlock();
  void endRequest();
  void writeHead();
  // Removes this engine's handlers from the response (when they are still
  // there) and forgets the request and the response.
  void letGoOfResponse();

  Routine* endRoutine_ = nullptr;
  bool subscribed_ = false;
  bool destroyed_ = false;
};

}  // namespace p2p::rado::delivery

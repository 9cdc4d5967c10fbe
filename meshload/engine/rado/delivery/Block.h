#pragma once

// p2p::rado::delivery::Block: one block of one resource fetched from one
// source. Blocks of the same slot form a chain from its head (the CDN
// block, InsureBlock) to its tail (the local block, LocalBlock); the engine
// starts the tail, and a source that fails hands the job to the block
// before it (`prev_`), so the disk is tried first and the CDN last.
//
// Whatever source delivers, its bytes go through one DataFlow owned by the
// head (range cut, digest check, disk writer) and reach the head's
// `output_`; the head tells the traffic (onChunk, onDone, onError).
//
// The plain Block is the peer source (PeerBlock.cpp): a GET of
// "/res/block" over the peer transport to the node the engine chose. A
// peer's bytes go through the chain's digest check before they reach the
// player, the disk or another peer; a block whose record holds no digest
// is never asked of a peer. A peer that sends more bytes than the block or
// bytes that fail their digest is counted, blocked and dropped from the
// resource's mesh, and the chain falls back.
//
// Ownership: the engine owns a chain; deleting any block deletes the whole
// chain once and cancels every running request of it. Engine thread only.

#include <event2/buffer.h>
#include <event2/event.h>

#include <cstdint>
#include <string>

#include "framework/Buffer.h"
#include "framework/function.h"
#include "http/http_types.h"
#include "rado/delivery/Filter.h"

namespace p2p::http {
class Request;
class Response;
}  // namespace p2p::http
namespace p2p::rado::cache {
class Resource;
struct Block;
}  // namespace p2p::rado::cache
namespace p2p::rado::kad {
class Node;
}

namespace p2p::rado::delivery {

class DataFlow;
class Traffic;

enum BlockDataType : int32_t {
  kCdnData = 0,
  kP2pData = 1,
  kP2pV6Data = 2,
  kRelayData = 3,
  kLocalData = 4,
  kLocalRelayData = 5,
  kPcdnData = 6,
};

class Block : public IFilter {
 public:
  Block();
  ~Block() override;

  // The bytes all blocks of the process hold in their outputs (fetched,
  // not yet taken by their traffic), for the engine's own accounting.
  static int64_t heldBytes();

  int init() override;
  // Deletes the chain around this block and cancels it.
  int destroy() override;
  // Data-flow output for this block: appended to output_, the traffic is
  // told. Non-zero when the traffic refused it.
  int32_t onRecv(p2p::Buffer* data) override;
  // The block's data is complete; 1 when the data flow failed at its end.
  virtual int onDone();
  // Fetches the block from this block's source: 0 when a request runs, 1
  // when it failed over at once.
  virtual int _retrieve();
  // The peer URL of the block for node n.
  virtual std::string _getBlockUrl(kad::Node* n);
  // True for a request on a "tcp" stream delivering CDN data.
  virtual bool isCdnType();
  virtual int64_t _setReqRange(cache::Block* blk);
  // Stops the running request.
  virtual void cancel();

  // Links `next` after this block (next copies resource, traffic, id and
  // range), or with null deletes everything after it.
  void nextTo(Block* next);
  // Hands received bytes to the chain's data flow (made at the head on the
  // first bytes); 1 when the data flow refused them.
  int onChunk(p2p::Buffer& data);
  // The source failed: blocklist its node, cancel, fall back to prev_ (or
  // tell the traffic). 1 when the traffic was told.
  int onError(bool isDefaultBlockTime, uint32_t blockSeconds);
  // Resets received_ along the chain; always 0.
  int64_t getResumeOffset();

  Block* head();
  // Sets the data type on this block and every block before it.
  void setDataType(BlockDataType t);
  // The resource's block record of blkid_, or null.
  cache::Block* cacheBlock() const;

  uint16_t blkid_ = 65535;
  Traffic* traffic_ = nullptr;
  Block* prev_ = nullptr;
  Block* next_ = nullptr;
  http::Request* request_ = nullptr;
  p2p::Buffer output_;
  bool done_ = false;
  double startTime_ = 0;
  http::Range range_;
  bool isFirst_ = true;
  cache::Resource* resource_ = nullptr;
  std::string nodeName_;
  kad::Node* node_ = nullptr;
  int64_t deliveredSnap_ = 0;
  int64_t delivered_ = 0;
  int16_t needCheck_ = 1;
  p2p::function<bool()> exitOnError_;
  DataFlow* dataFlow_ = nullptr;
  int64_t passed_ = 0;
  // Bytes of the block the chain's data flows handed to this (head) block.
  int64_t emitted_ = 0;
  int64_t received_ = 0;
  uint16_t checkDigestTimes = 0;
  BlockDataType dataType_ = kCdnData;
  uint32_t trafficKind_ = 0;
  bool inCallback_ = false;
  // The stream kind of request_ ("tcp" for the CDN).
  std::string requestKind_;
  // The block's own copy of the chosen node: node_ points at it once the
  // block is linked or started, so that a partner that leaves the mesh
  // meanwhile leaves no dangling node behind.
  kad::Node* ownNode();
  // The slow-peer guard's repeating timer (fs/fast_timeout seconds).
  event* slowTimer_ = nullptr;

 private:
  // The peer request's answer (PeerBlock.cpp).
  void peerRedirect(http::Request* follow);
  void peerChunk(http::Response* r, bool ipv6);
  void peerSuccess(http::Response* r, bool ipv6, const std::string& peerName,
                   const http::Range& sent);
  void peerComplete(http::Response* r, const http::Range& sent);
  // Bytes that failed their digest or overran the block: counted, the
  // node blocked and dropped from the mesh.
  void peerBadBlock(const char* why);
  static void onSlowTimer(evutil_socket_t, short, void* arg);
  void stopSlowTimer();
  kad::Node* nodeCopy_ = nullptr;
  static void countOutputCb(evbuffer*, const evbuffer_cb_info* info, void* arg);

  bool destroying_ = false;
  // This block's share of heldBytes().
  int64_t counted_ = 0;
  evbuffer_cb_entry* countCb_ = nullptr;
};

}  // namespace p2p::rado::delivery

#pragma once

// p2p::rado::delivery::Concurrent: the multipart engine, the traffic of the
// modes "multipart" and "autosave". It fetches a whole resource, or the
// range a request names, block by block from several sources at once (the
// peer window, the peer CDN and the CDN; each block a chain source <- local
// block, so the disk is tried first) and delivers in completion order:
//
// - a streaming client gets one part per block,
//
//     --vp2pmultipart\r\n
//     Content-Type: application/octet-stream\r\n
//     Content-Range: bytes <first>-<last>/<total>\r\n
//     \r\n
//     <the part's bytes>\r\n
//     ... one per block ...
//     --vp2pmultipart--\r\n
//
//   as "multipart/byteranges; boundary=vp2pmultipart" with a Content-Length
//   computed at prepare (200, or 206 when the request has a Range);
// - a download client names a file path (query "xfilepath", or the header
//   "xzopath"): the bytes go into <path>.hpt, which is renamed to <path>
//   once every block is in, and with "xfilepath" the block map <path>.meta
//   (Metadata.h) records the blocks written whole. The response then
//   carries only feedback lines, chunked, with the header "xfeedback: 1":
//
//     {"filesize":1048576,"resume":0,"download":262144,"complete":0}\r\n
//
//   at most every 0.2 s while data flows, and a last one with "complete":1
//   (or 0 when the download failed). The header "xdown" asks for the same
//   lines without a path, while the blocks only fill the cache.
//
// Only-CDN mode (the starter's onlyCdn / starterFlag: the resource has no
// metadata, so no blocks, peers or block map): the range is fetched in
// file order, one piece at a time, each from the cache when it holds it,
// else with one CDN range request (ConcurrentOnlyCdn.cpp). Pieces follow
// the default block size of the file (fs/first_request_size KiB while the
// size is unknown). The bytes go to the response as they are, under the
// head 200/206 of the file, with the CDN's headers. A file of size 0 at the
// CDN is answered with a 302 to the CDN; a range the CDN refuses (416) is
// answered 416.
//
// Events: "end" when the request is finished (answered, or given up: an
// illegal path 400, an unopenable data file 400, a range beyond the file
// 416, an only-peer resource past its peer time-out); "error" after a CDN
// block failed (no earlier than fs/traffic_error_interval after the start),
// on which the starter may start a new Concurrent on the same response that
// takes over requestOffset and the picker's chunks. The starter keeps the
// response's "error" event; the engine subscribes "writable" and
// "unwritable" (watermarks half of fs/http_output_watermark and the
// watermark itself, at most 2 MiB / 5 MiB): while the client's output is
// above them no block starts, from the disk or the CDN, and the running
// CDN blocks stop reading their answers, so that a client that does not
// read holds about the watermark and the blocks that were running.
//
// Partners (picked from the resource's mesh) and the peer CDN (with
// fs/pcdn_concurrent_switch, a round after the first forced CDN round)
// deliver blocks beside the CDN; the CDN is asked while their share of the
// mesh's download bandwidth stays at or below fs/enable_cdn_threshold.
//
// Re-entrancy: blocks report while they are started and retrieve runs from
// their callbacks; retrieving_ refuses a nested round and a fatal block
// error inside a round waits in laterEnd_. Engine thread only.

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "Looper.h"
#include "framework/Buffer.h"
#include "rado/delivery/ChunkPicker.h"
#include "rado/delivery/Traffic.h"

namespace p2p::http {
class Request;
class Response;
}  // namespace p2p::http

namespace p2p::rado::nan {
class Master;
}

namespace p2p::rado::delivery {

class Block;
class Metadata;

class Concurrent : public Traffic {
 public:
  Concurrent();
  ~Concurrent() override;

  int init() override;
  int destroy() override;
  // 0 ready; 1 when the request is already answered (and "end" fired).
  int prepare() override;
  // One scheduling round; 1 when it did not run.
  int retrieve() override;
  int onChunk(Block* b) override;
  int onDone(Block* b) override;
  int onError(Block* b) override;
  int pause() override;
  int resume() override;

  // Starts one chain per pick; type 0 CDN, 1 peer, 2 peer CDN.
  virtual int _retrieve(const std::vector<ChunkPicker::PickBlockResult>& picks, int type);

  // Ends the traffic: with now, or while fs/traffic_error_not_end is not 1,
  // the response is cancelled and "end" fires; else "error" fires later.
  void triggerError(bool now);
  bool needCdn();
  bool forceCdn();
  void feedback(bool complete);
  uint64_t contentLength() const;
  std::string partPrefix(const http::ContentRange& cr) const;
  std::string tailer() const;

  // The bandwidth share test: the CDN is needed while peers and the peer
  // CDN bring at most threshold x all (bytes per second).
  static bool needCdnRule(double p2p, double pcdn, double all, double threshold);
  // The partners' download meters summed (bytes per second).
  uint64_t partnerSpeed(nan::Master* mesh);
  // Whether the CDN may be asked without waiting for peers: the download's
  // P2P time-out (ms) has passed, or there is none.
  static bool cdnWithoutLimit(double elapsedMs, uint32_t p2pTimeoutMs);
  // The last byte of the only-CDN piece that starts at `first`: the end of
  // the default-size block that holds it (at most size - 1) when the file
  // size is known, else first + firstRequestKiB KiB - 1; never past the
  // request's last byte (when that is 1 or more).
  static int64_t onlyCdnPieceLast(int64_t first, int64_t fileSize, int64_t requestLast,
                                  uint64_t firstRequestKiB);

  // Only-CDN mode (ConcurrentOnlyCdn.cpp).
  void _retrieveOnlyCDN();
  int _requestCDN(const http::Range& range, Block* piece);
  void _writeHeaders();

  bool onlyCdnMode() const { return onlyCdn || starterFlag != 0; }

  // Set by a starter that lets this engine stand in for the ordered one:
  // the response gets the data, never feedback lines, and no file path of
  // the request is used.
  bool streamOnly = false;

  // Members, in declaration order.
  std::set<Block*> cdnBlocks;
  std::set<Block*> p2pBlocks;
  std::set<Block*> pcdnBlocks;
  bool writable = true;
  bool retrieving_ = false;
  bool ended_ = false;
  std::string filePath;
  FILE* file_ = nullptr;
  ChunkPicker* picker_ = nullptr;
  double lastCdnTime_ = 0;
  Metadata* metadata_ = nullptr;
  int64_t nresume = 0;
  int64_t nwrote = 0;
  double lastFeedbackTime_ = 0;
  bool onlyP2P_ = false;
  http::Request* cdnRequest_ = nullptr;
  bool cdnRequestOk_ = false;
  uint64_t readOpId_ = 0;
  int64_t cdnReqOffset_ = 0;
  int64_t requestOffset = 0;
  Routine* retryTimer_ = nullptr;
  bool hasWroteHeaders = false;
  uint64_t latestDoneMs_ = 0;
  uint64_t lastFlushMs_ = 0;
  bool laterEnd_ = false;
  // Only CDN: the next piece waits for the player to take what is queued
  // (the traffic is not complete meanwhile).
  bool waitingPlayer_ = false;
  bool feedback_ = false;
  uint64_t p2pLimit_ = 10;
  bool pcdnDataSeen_ = false;
  int64_t reqAccSize = 0;
  std::string boundary_ = "vp2pmultipart";

 private:
  // The range the request names, clamped to the file: last = size - 1 when
  // the request's last byte is 0 or beyond.
  int64_t rangeLast() const;
  // The completion of a round with no chunk left and no block running.
  int complete();
  // Ends the request with a status and a text body, "end".
  int answer(int status, const std::string& body);
  void closeResponse();
  void offResponse();
  void onReadCached(int result, p2p::Buffer& data, Block* piece);
  // Handlers of the only-CDN request.
  void onCdnParsed(http::Response* r, Block* piece);
  void onCdnChunk(http::Response* r, Block* piece);
  void onCdnSuccess(http::Response* r, Block* piece, double t0, const std::string& requested);
  void onCdnComplete(http::Request* req, http::Response* r, Block* piece, double t0);
  void countDelivered(const Block* b, size_t n);
  // The running CDN blocks read their answers while the client's output
  // is writable and stop while it is not.
  void paceOrigin();

  bool destroyed_ = false;
  bool subscribed_ = false;
  // The CDN refused the piece's range (416): the player is told so.
  bool cdnRangeRefused_ = false;
  // The CDN said the file is empty: answered with a redirect.
  bool redirected_ = false;
  // The running answer's body starts at the piece's first byte, or is the
  // whole file (a 200), whose bytes before the piece are still to skip.
  bool acceptBody_ = false;
  bool cdnWholeFile_ = false;
  int64_t cdnSkip_ = 0;
  // The running piece failed on our side (too long a body, a file write).
  bool pieceFailed_ = false;
};

}  // namespace p2p::rado::delivery

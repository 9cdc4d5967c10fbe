/*
 * Answers a request for exactly one block of a resource. prepare checks the block id and range,
 * then readies a 206 head. retrieve listens to the response's "writable", "unwritable" and "error"
 * events and builds a chain: a local block, then a peer block and a CDN block, each added in front
 * of the head. It then starts the chain's last block. The blocks hand their bytes back through
 * onChunk, onDone and onError. writeOutput writes them in pieces while the response takes them and
 * keeps the rest in unsent for the next "writable". Every path closes or cancels the response with
 * finishResponse and then fires "end" once through end.
 */
#include "rado/delivery/Single.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Application.h"
#include "defer.h"
#include "framework/utilities.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "rado/Stat.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/ChunkPicker.h"
#include "rado/delivery/InsureBlock.h"
#include "rado/delivery/LocalBlock.h"
#include "rado/nan/Master.h"
#include "rado/nan/SpeedRecoder.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

namespace {

// The most bytes moved into staging for one response write; writeOutput loops over pieces of this
// size while the response stays writable.
constexpr size_t kPeerPiece = 102400;

}  // namespace

Single::Single() = default;

// Calls Single::destroy by its qualified name, so this class's cleanup runs here; it leaves
// request, response, chain and routine cleared, so a second run finds nothing left to free.
Single::~Single() {
  RADO_DEBUG("[RADO]%p, single destroy", static_cast<void*>(this));
  Single::destroy();
}

int Single::init() {
  RADO_DEBUG("[RADO]%p, single init", static_cast<void*>(this));
  return Traffic::init();
}

int Single::destroy() {
  RADO_DEBUG("[RADO]%p, single destroy", static_cast<void*>(this));
  deleteChain();
  if (endRoutine_) {
    delete endRoutine_;
    endRoutine_ = nullptr;
  }
  letGo();
  return Traffic::destroy();
}

// unsent is cleared first because it points into the chain; a later writeOutput or "writable" must
// not reach a freed block.
void Single::deleteChain(bool later) {
  unsent = nullptr;
  if (!head) return;
  Block* h = head;
  head = nullptr;
  if (!later) {
    delete h;
    return;
  }
  // From a callback of a block of the chain: cancelled now, deleted from
  // the loop.
  for (Block* b = h; b; b = b->next_) b->cancel();
  p2p::defer::del(h);
}

// The cache record of blkid, or null when no resource is bound or the id has no entry in the
// resource's block table.
const cache::Block* Single::record() const {
  if (!resource) return nullptr;
  auto it = resource->blocks.find(blkid);
  return it != resource->blocks.end() ? it->second : nullptr;
}

bool Single::overPeer() const {
  return request && request->stream && std::strcmp(request->stream->kind, "xntp") == 0;
}

// Handlers are removed only when retrieve added them. Clearing the pointers makes later
// writeOutput, setDigestHeaders and overPeer calls no-ops.
void Single::letGo() {
  if (response && subscribed_) {
    response->off("writable");
    response->off("unwritable");
    response->off("error");
  }
  subscribed_ = false;
  // A finished exchange goes with its connection.
  response = nullptr;
  request = nullptr;
}

// The response pointer is taken before letGo clears it. onAnswered is moved out and emptied before
// it runs, so it is called at most once, even if it leads back here.
void Single::finishResponse(bool cancel) {
  http::Response* r = response;
  letGo();
  if (onAnswered) {
    auto answered = std::move(onAnswered);
    onAnswered = nullptr;
    answered();
  }
  if (!r) return;
  // The exchange may go with its connection at once.
  if (cancel)
    r->cancel();
  else
    r->close();
}

// letGo runs on every call, but ended_ lets "end" be scheduled only once. endRoutine_ is kept so
// that destroy can delete a pending routine.
void Single::end() {
  letGo();
  if (ended_) return;
  ended_ = true;
  if (!kApp) {
    trigger("end");
    return;
  }
  // From the loop: the owner deletes the traffic on "end", and this may run
  // inside a block's callback.
  endRoutine_ = kApp->immediate(
      [this](Object*) {
        endRoutine_ = nullptr;
        trigger("end");
      },
      kApp);
}

void Single::answer(int status) {
  if (response) response->status = status;
  finishResponse(false);
  end();
}

// Returns 0 only when the head is ready. Every rejection completes the response with a status (or
// only ends when there is no response) and returns 1, so the starter must not call retrieve.
int Single::prepare() {
  if (!request || !response || !resource) {
    RADO_ERROR("[RADO]%p, single without request, response or resource", static_cast<void*>(this));
    if (response)
      answer(500);
    else
      end();
    return 1;
  }
  auto q = request->query.find("blkid");
  if (q == request->query.end()) {
    RADO_WARN("[RADO]%p, single request without blkid", static_cast<void*>(this));
    answer(400);
    return 1;
  }
  char* stop = nullptr;
  const unsigned long long value = std::strtoull(q->second.c_str(), &stop, 10);
  // An empty value, or any character after the digits, is rejected with 400.
  if (q->second.empty() || !stop || *stop != '\0') {
    RADO_WARN("[RADO]%p, single blkid %s is no number", static_cast<void*>(this),
              q->second.c_str());
    answer(400);
    return 1;
  }
  const auto id = static_cast<uint16_t>(value);
  if (id >= resource->blocks.size()) {
    RADO_WARN("[RADO]%p, single blkid:%u not below the block count %zu", static_cast<void*>(this),
              id, resource->blocks.size());
    answer(404);
    return 1;
  }
  blkid = id;
  // Finds or creates the block record. A new record carries only its id, so the extent check below
  // answers 404 for it.
  cache::Block*& rec = resource->blocks[id];
  if (!rec) {
    rec = new cache::Block;
    rec->id = id;
  }
  const http::Range asked = request->rangeValue;
  const bool unranged = asked.first == 0 && asked.last == 0;
  if (rec->start == 0 && rec->end == 0 && rec->size <= 0) {
    // A record without any extent: nothing can be checked or served.
    RADO_WARN("invalid block size");
    answer(404);
    return 1;
  }
  const int64_t s = rec->start;
  const int64_t e = rec->last();
  const int64_t fileSize = resource->fileSize;
  // Example: a block at file bytes 1000 to 1999 in a 5000-byte file, asked for from 1500 with last
  // 0. b becomes 4999 and is then cut to 1999. range is {500, 999}, with Content-Range
  // 1500-1999/5000 and Content-Length 500.
  int64_t a = unranged ? s : asked.first;
  int64_t b = unranged ? e : asked.last;
  if (!unranged && (b == 0 || (fileSize > 0 && b >= fileSize))) b = fileSize > 0 ? fileSize - 1 : e;
  // The block's bytes only: an end beyond the block is cut to it.
  b = std::min(b, e);
  // A start beyond the block's end also lands here, because b has already been cut to the block's
  // end and so falls below a.
  if (a < s || b < a) {
    RADO_WARN("range error, %s, %s", asked.toString().c_str(),
              http::Range{s, e}.toString().c_str());
    answer(416);
    return 1;
  }
  // range is stored relative to the block's first byte, which is the form the chain's blocks take.
  range = http::Range{a - s, b - s};
  response->status = 206;
  response->range(http::ContentRange{a, b, fileSize > 0 ? fileSize : e + 1});
  response->setHeader("Content-Length", std::to_string(b - a + 1));
  response->setHeader("Content-Type", "application/octet-stream");
  // The head leaves with the transfer mode: a digest asked for goes in it.
  setDigestHeaders();
  response->serveContent(http::kContentLength);
  return 0;
}

// The starter calls this only after prepare returned 0, or directly from the peer block route.
// Without a resource or response it just ends.
int Single::retrieve() {
  if (!resource || !response) {
    RADO_ERROR("[RADO]%p, single retrieve without resource or response", static_cast<void*>(this));
    end();
    return 0;
  }
  // Example: for a 1000-byte block, a request range of {0, 0} becomes {0, 999}. A range of {200,
  // 1500} reaches past the block and cancels the answer.
  if (range.first == 0 && range.last == 0 && request) {
    // The peer route's engine: the request's own range, relative to the
    // block. It is checked against the block here as well.
    const cache::Block* rec = record();
    const int64_t length = rec ? rec->last() - rec->start + 1 : 0;
    range = request->rangeValue;
    if (range.last == 0 && length > 0) range.last = length - 1;
    if (!rec || length <= 0 || range.first < 0 || range.last < range.first ||
        range.last >= length) {
      RADO_WARN("[RADO]%p, single range %s outside blkid:%u", static_cast<void*>(this),
                range.toString().c_str(), blkid);
      deleteChain();
      finishResponse(true);
      end();
      return 0;
    }
  }
  // The response fires "unwritable" and "writable" around these marks; writeOutput pauses and
  // resumes on them.
  response->setWatermark(20480, 21504);
  subscribed_ = true;
  response->on("error", [this](http::Response* r) {
    RADO_WARN("[RADO]%p, single request error, err:%d, blkid:%u", static_cast<void*>(this),
              r->errorCode(), blkid);
    // The error may arrive while a chain block is still running a callback, so the chain is
    // cancelled and deleted from the loop.
    deleteChain(true);
    end();
  });
  response->on("unwritable", [this](http::Response*) { writable = 0; });
  response->on("writable", [this](http::Response*) {
    writable = 1;
    Block* b = unsent;
    if (!b) return;
    writeOutput(b);
    // A done block that was waiting only for its last bytes to drain finishes the answer here.
    if (pendingEnd && b->output_.length() == 0) {
      finishResponse(false);
      end();
    }
  });
  // Only logged: a chain already in place is overwritten, not freed.
  if (head) RADO_WARN("block must be null");
  LocalBlock* local = LocalBlock::create();
  local->resource_ = resource;
  local->traffic_ = this;
  local->blkid_ = blkid;
  local->range_ = range;
  head = local;

  if (request && request->hasHeader("DIGEST")) {
    const std::string* t = request->header("DIGEST-TYPE");
    // A missing DIGEST-TYPE means type 4; larger values are capped at 4. A mismatch with the
    // record is only logged, and the answer still carries the record's digest.
    const int asked = t ? std::min(std::atoi(t->c_str()), 4) : 4;
    const cache::Block* rec = record();
    // The record keeps the service's digest and type; the answer names them.
    if (rec && (rec->digestType != asked || rec->digest.empty()))
      RADO_DEBUG("[RADO]%p, digest type %d asked for blkid:%u, the record holds type %d",
                 static_cast<void*>(this), asked, blkid, rec->digestType);
  }

  if (allowRelay) {
    std::vector<std::string> excluded;
    // The addresses in X-Forwarded-For are passed to pickP2P as its exclusion list.
    if (const std::string* fwd = request ? request->header("X-Forwarded-For") : nullptr)
      excluded = util::split(*fwd, ",");
    std::unique_ptr<ChunkPicker> picker(ChunkPicker::create());
    picker->resource = resource;
    picker->add(Chunk{blkid, false, range});
    const auto picks = picker->pickP2P(1, excluded);
    if (picks.empty()) {
      if (resource->stat) ++resource->stat->counters.p2pRelayNoPeer;
    } else if (!picks.front().node) {
      if (!resource->master || !resource->master->holds(blkid))
        RADO_WARN("must have next hop, blkid:%u", blkid);
    } else {
      auto* q = Object::create<Block>("Block");
      q->node_ = picks.front().node;
      q->ownNode();
      q->resource_ = resource;
      q->traffic_ = this;
      q->blkid_ = blkid;
      q->range_ = range;
      q->nextTo(head);
      head = q;
    }
  }
  if (allowCdn) {
    InsureBlock* cdn = InsureBlock::create();
    cdn->url_ = url;
    cdn->rcvBufSize_ = rcvBufSize;
    cdn->resource_ = resource;
    cdn->traffic_ = this;
    cdn->blkid_ = blkid;
    cdn->range_ = range;
    cdn->nextTo(head);
    head = cdn;
  }
  // The last block of the chain is started; the others are reached only through the chain's own
  // handling.
  Block* tail = head;
  while (tail->next_) tail = tail->next_;
  tail->_retrieve();
  return 0;
}

// Nothing is done for an empty block buffer or a forgotten response. The digest headers are set
// here if the head has not gone out yet.
void Single::writeOutput(Block* block) {
  if (!block || !response || block->output_.length() == 0) return;
  if (!response->headSent) setDigestHeaders();
  // The new bytes are appended to the earlier block's buffer and that block is written instead.
  // Example: 5000 bytes still waiting and 3000 new ones go out as 8000, oldest first.
  if (unsent && unsent != block && unsent->output_.length() > 0) {
    // What an earlier block of the chain left goes out first.
    http::buf::moveN(unsent->output_, block->output_, block->output_.length());
    block = unsent;
  }
  const bool peer = overPeer();
  nan::Partner* neighbour = nullptr;
  if (peer) {
    if (srcNodeId.empty()) RADO_WARN("srcNodeId empty");
    neighbour = resource && resource->master ? resource->master->neighborOf(srcNodeId) : nullptr;
  }
  // Example: 250000 bytes with the response writable throughout go out as 102400, 102400 and
  // 45200. An "unwritable" during a write stops the loop.
  while (writable && block->output_.length() > 0) {
    const size_t n = std::min(kPeerPiece, block->output_.length());
    http::buf::moveN(staging, block->output_, n);
    // Peer answers count toward the requesting neighbour's upload speed. Other answers count as
    // served bytes by data type, with types above 6 counted as 6.
    if (neighbour && neighbour->upSpeed) neighbour->upSpeed->record(n, nowSeconds());
    if (!peer && resource && resource->stat)
      resource->stat->delivery.servedBytes[std::min<int>(block->dataType_, 6)] += n;
    response->write(staging);
  }
  // The block with bytes left becomes unsent; the "writable" handler resumes from it.
  unsent = block->output_.length() > 0 ? block : nullptr;
}

// Does nothing unless the request sent DIGEST and the response has none yet. Without a record the
// header is empty and the type is 0.
void Single::setDigestHeaders() {
  if (!request || !response || !request->hasHeader("DIGEST") || response->hasHeader("DIGEST"))
    return;
  const cache::Block* rec = record();
  if (!rec || rec->digest.empty()) RADO_WARN("digest empty");
  response->setHeader("DIGEST", rec ? rec->digest : std::string());
  response->setHeader("DIGEST-TYPE", std::to_string(rec ? rec->digestType : 0));
}

// Always returns 0, so the block goes on delivering.
int Single::onChunk(Block* block) {
  writeOutput(block);
  return 0;
}

// When bytes still wait for "writable", the end is postponed with pendingEnd, and the "writable"
// handler completes it once they have drained.
int Single::onDone(Block* block) {
  done = 1;
  RADO_INFO("[RADO]%p, single done, blkid:%u", static_cast<void*>(this), blkid);
  if (response && response->finished) RADO_WARN("must not finished");
  writeOutput(block);
  if (unsent) {
    if (writable) RADO_WARN("block have residue when low water");
    RADO_INFO("[RADO]%p, need smooth write ,req:%p, len:%zu", static_cast<void*>(this),
              static_cast<void*>(request), unsent->output_.length());
    pendingEnd = 1;
    return 0;
  }
  finishResponse(false);
  end();
  return 0;
}

// Called by a chain block, so the chain's deletion is deferred. The response is cancelled rather
// than closed.
int Single::onError(Block*) {
  RADO_INFO("[RADO]%p, single interrupt, blkid:%u", static_cast<void*>(this), blkid);
  deleteChain(true);
  finishResponse(true);
  end();
  return 0;
}

}  // namespace p2p::rado::delivery

/*
 * Runs a peer-only pre-download of a resource's leading blocks and reports its finish through a
 * single "end" event. init creates the ChunkPicker and inited arms a one-shot time-out. prepare
 * then loads the picker from chooseChunks, starts a 0.5 s retry timer and either sends the size
 * request or, with the size already confirmed, opens the peer-CDN task. onSizeHead records and
 * confirms the size, then calls retrieve, which hands picks to _retriveBlock; onDone and onError
 * take blocks out of runnings and call retrieve again. The ended_, destroyed_ and retrieving_
 * flags shared by these methods stop work after "end" or destroy and block re-entry.
 */
#include "rado/delivery/PreSerial.h"

#include <algorithm>
#include <charconv>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/TaskStatRecord.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/kad/Node.h"
#include "rado/pcdn/PcdnModule.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

namespace {

// Anything not above zero, NaN included since the comparison is false for it, becomes a zero
// delay. Example: 0.01 gives 10000 µs, so {0, 10000}; 20.0 gives {20, 0}.
timeval toTimeval(double seconds) {
  if (!(seconds > 0)) seconds = 0;
  const auto usec = static_cast<int64_t>(seconds * 1e6);
  return timeval{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

// Inclusive last byte offset of a block; an end of 0 counts as unset. Example: start 0 and size
// 100 give 99.
int64_t preSerialLastOf(const cache::Block* b) {
  return b->end != 0 ? b->end : b->start + b->size - 1;
}

// A Content-Length value as a size; 0 for anything but a plain decimal.
int64_t sizeOf(const std::string& text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts neither leading blanks nor a plus sign. Text such as "12abc" leaves p short
  // of end, and a value too large gives result_out_of_range, so both yield 0.
  const auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || v < 0) return 0;
  return v;
}

// A pre-download's blocks are deleted from the loop: they may be reporting
// (a block that fails over at once tells onError while it starts).
void dispose(Block* b) {
  b->destroy();
  p2p::defer::del(b);
}

// Logging always gets a valid C string, even when no resource is bound.
const char* residOf(const cache::Resource* r) {
  return r ? r->resid.c_str() : "";
}

}  // namespace

PreSerial::PreSerial() = default;

// destroy returns at once when destroyed_ is set, so an owner that already called destroy makes
// this a no-op.
PreSerial::~PreSerial() {
  PreSerial::destroy();
}

// Example: in pre-play, preP2PTimeout 1500 gives 1.5 s.
double PreSerial::timeoutSeconds(const cache::Resource& r) {
  if (r.playState & 1u) {
    // 0: the host leaves no time for peers (a song shorter than the time
    // it keeps for the CDN), so the pre-download ends almost at once.
    return r.preP2PTimeout != 0 ? static_cast<double>(r.preP2PTimeout) / 1000.0 : 0.01;
  }
  return configOr<double>("fs/preplay_timeout", 20.0);
}

// Block ids are tried from 0 in order and cast to uint16_t. Missing or null blocks are skipped
// without using up any budget. Outside pre-play the budget is effectively unlimited. Example
// budget 300 with blocks of 200 bytes: the first leaves 100, the second clamps it to 0 but is
// still taken, and the third stops the loop.
std::vector<Traffic::Chunk> PreSerial::chooseChunks(const cache::Resource& r) {
  std::vector<Chunk> out;
  const bool preplay = (r.playState & 1u) != 0;
  const uint64_t count =
      preplay ? r.blocks.size() : static_cast<uint64_t>(configOr<uint32_t>("fs/preplay_blocks", 2));
  uint64_t budget = preplay ? static_cast<uint32_t>(r.preCDNSize + r.preP2PSize) : 4294967295u;
  const uint64_t last = std::min<uint64_t>(count, r.blocks.size());
  for (uint64_t i = 0; i < last; ++i) {
    if (budget == 0) break;
    const auto id = static_cast<uint16_t>(i);
    auto it = r.blocks.find(id);
    if (it == r.blocks.end() || !it->second) continue;
    const cache::Block* b = it->second;
    // The length is at least 1, so the block-relative range {0, length-1} is never inverted.
    const int64_t length = std::max<int64_t>(1, preSerialLastOf(b) - b->start + 1);
    budget = budget > static_cast<uint64_t>(length) ? budget - static_cast<uint64_t>(length) : 0;
    out.push_back(Chunk{id, false, http::Range{0, length - 1}});
  }
  return out;
}

int PreSerial::init() {
  RADO_DEBUG("[RADO]%p, predownload init.", static_cast<void*>(this));
  picker = ChunkPicker::create();
  return Traffic::init();
}

// Without kApp no timer is set, and the traffic can then end only through one of its other causes.
int PreSerial::inited() {
  const double seconds =
      resource ? timeoutSeconds(*resource) : configOr<double>("fs/preplay_timeout", 20.0);
  if (!kApp) {
    RADO_ERROR("[RADO]%p, predownload without an engine: no time-out. xresid:%s",
               static_cast<void*>(this), residOf(resource));
    return 0;
  }
  // Deleting the earlier timer means a second call re-arms the time-out rather than leaving two
  // running.
  delete preplayTimer;
  // The manager deletes a one-shot routine after its handler: the member
  // is cleared first, so that destroy does not delete it again.
  preplayTimer = kApp->onTimeout(
      toTimeval(seconds),
      [this](Object*) {
        preplayTimer = nullptr;
        RADO_INFO("[RADO]%p, predownload timeout. xresid:%s", static_cast<void*>(this),
                  residOf(resource));
        end();
      },
      kApp);
  return 0;
}

// "end" is triggered at most once, and never after destroy.
void PreSerial::end() {
  if (ended_ || destroyed_) return;
  ended_ = true;
  trigger("end");
}

int PreSerial::prepare() {
  if (ended_ || destroyed_) return 1;
  if (!resource || !picker) {
    RADO_ERROR("[RADO]%p, predownload prepare without a resource", static_cast<void*>(this));
    return 1;
  }
  for (const Chunk& c : chooseChunks(*resource)) picker->add(c);
  picker->resource = resource;
  RADO_DEBUG("[RADO]%p, predownload xresid:%s, chunks:%zu", static_cast<void*>(this),
             residOf(resource), picker->size());
  delete retryTimer;
  retryTimer = nullptr;
  // Every 0.5 s retrieve runs again; its own interval and flags still gate it.
  if (kApp)
    retryTimer = kApp->onInterval(
        timeval{0, 500000}, [this](Object*) { retrieve(); }, kApp);
  startTime = nowSeconds();
  // There are three cases. An unconfirmed size with no request in flight sends one; a request
  // already in flight does nothing; a confirmed size skips the request and opens the peer-CDN
  // task.
  if (!resource->sizeConfirmed && !pendingRequest) {
    http::Request* req = http::Request::with("tcp");
    if (!req) {
      RADO_ERROR("[RADO]%p, predownload has no stream for its size request. xresid:%s",
                 static_cast<void*>(this), residOf(resource));
      end();
      return 1;
    }
    pendingRequest = req;
    req->setUrl(url);
    // The size request gets a 3 s response time-out.
    req->response->timeout = timeval{3, 0};
    req->options = http::kFollowRedirect | http::kPublicOrigin;
    // A redirect's follow-up request takes these over.
    req->response->on("parsed", [this, req](http::Response* r) { onSizeHead(req, r); });
    req->response->on("complete",
                      [this, req](http::Response* r) { onSizeFailure(req, r->status); });
    req->method = http::kGet;
    req->execute();
  } else if (resource->sizeConfirmed) {
    openPcdnTask();
  }
  // execute or openPcdnTask may already have ended the traffic, so the flags are checked again
  // instead of returning 0.
  return ended_ || destroyed_ ? 1 : 0;
}

void PreSerial::openPcdnTask() {
  pcdn::PcdnModule* module = pcdn::kPcdn.load();
  // A pcdnTaskId of -1 means no task is open, so the task is opened at most once per traffic.
  if (!module || pcdnTaskId != -1 || configOr<int>("fs/preload_pcdn_open", 0) != 1) return;
  // The kind is not kept: the pre-download fetches from peers only; the
  // task lets the peer CDN's service prepare the file.
  module->prepareTask(url, resource, pcdnTaskId, true);
}

// offAll detaches both handlers, so a dropped request can never reach this traffic again. Deletion
// is deferred because the request's own handler may be the caller.
void PreSerial::dropSizeRequest(http::Request* req) {
  if (pendingRequest == req) pendingRequest = nullptr;
  req->offAll();
  p2p::defer::del(req);
}

void PreSerial::onSizeHead(http::Request* req, http::Response* r) {
  // A handler of a request that is no longer pendingRequest is stale and ignored.
  if (ended_ || destroyed_ || req != pendingRequest) return;
  const int s = r->status;
  // A failure and a redirect that is followed are left to "complete".
  if (s != 200 && s != 201 && s != 204 && s != 206) return;
  const std::string* length = r->header("Content-Length");
  if (!length || length->empty()) {
    RADO_ERROR("[RADO]%p, predownload res:%s not have content length", static_cast<void*>(this),
               residOf(resource));
    // A body of unknown length is not read to its end only to learn that
    // it carried no size: the request fails now.
    req->cancel();
    onSizeFailure(req, s);
    return;
  }
  // A header value of 0 can fall back to the size already known. Example: "0" with fileSize2 5000
  // and the default config gives 5000.
  int64_t size = sizeOf(*length);
  if (size == 0) {
    if (configOr<int>("fs/preload_ignore_zero_size", 1) == 1 && resource->fileSize2 >= 1) {
      size = resource->fileSize2;
    } else {
      RADO_ERROR("[RADO]%p, predownload fileSize is 0. xresid:%s", static_cast<void*>(this),
                 residOf(resource));
      req->cancel();
      dropSizeRequest(req);
      end();
      return;
    }
  }
  RADO_DEBUG("[RADO]%p, predownload res:%s, filesize:%lld", static_cast<void*>(this),
             residOf(resource), static_cast<long long>(size));
  // The size is confirmed only when it matches fileSize2. Example: with fileSize2 5000 and a
  // header of 6000, fileSize becomes 6000 and retrieve's size comparison ends the traffic. With
  // fileSize2 0 nothing is confirmed, and retrieve waits until the time-out.
  if (resource->fileSize2 != 0 && resource->fileSize2 == size) {
    resource->sizeConfirmed = true;
    openPcdnTask();
  }
  resource->fileSize = size;
  const std::string keys = kConfig
                               ? kConfig->asString("fs/header_md5_key", "X-OBX-META-MD5;Server-md5")
                               : std::string("X-OBX-META-MD5;Server-md5");
  // Names are split on ';' and empty pieces such as ";;" or a trailing ';' are skipped. The first
  // header present wins. After the last piece at passes keys.size() and the loop ends. Example
  // "A;B": A is absent, so B's value is stored.
  for (size_t at = 0; at <= keys.size();) {
    size_t semi = keys.find(';', at);
    if (semi == std::string::npos) semi = keys.size();
    const std::string name = keys.substr(at, semi - at);
    at = semi + 1;
    if (name.empty()) continue;
    if (const std::string* md5 = r->header(name)) {
      resource->setFileMD5(*md5);
      break;
    }
  }
  // The head is all this request is for: its body (the whole file) is
  // never read.
  req->cancel();
  dropSizeRequest(req);
  // With the size now confirmed, picking starts at once instead of at the next timer tick.
  retrieve();
}

void PreSerial::onSizeFailure(http::Request* req, int status) {
  // After onSizeHead has dropped the request, pendingRequest no longer matches, so a late
  // "complete" is ignored.
  if (destroyed_ || req != pendingRequest) return;
  RADO_INFO("[RADO]%p, predownload head size error. xresid:%s, status:%d", static_cast<void*>(this),
            residOf(resource), status);
  dropSizeRequest(req);
  end();
}

int PreSerial::retrieve() {
  if (ended_ || destroyed_ || !resource || !picker) return 1;
  // A block that fails over while it starts reports inside the pick
  // round: that round carries on, the next one is the timer's.
  if (retrieving_) return 1;
  const int64_t now = nowMs();
  // With the default 50 ms, calls at 1000 ms and 1030 ms make the second one return 1.
  // lastRetrieveTime moves only once this gate is passed.
  if (now - lastRetrieveTime <
      static_cast<int64_t>(configOr<uint32_t>("fs/preplay_retrieve_interval", 50))) {
    RADO_DEBUG("[RADO]%p, predownload retieve too busy.", static_cast<void*>(this));
    return 1;
  }
  if (limitLevel() > 0) {
    RADO_DEBUG("[RADO]%p, predownload limiting xresid:%s.", static_cast<void*>(this),
               residOf(resource));
    return 1;
  }
  lastRetrieveTime = now;
  RADO_DEBUG("[RADO]%p, predownload xresid:%s, runnings:%zu", static_cast<void*>(this),
             residOf(resource), runnings.size());
  // An empty choice, such as a budget of 0, also ends here on the first pass.
  if (runnings.empty() && picker->empty()) {
    RADO_INFO("[RADO]%p, predownload all chunks complete. xresid:%s, cost:%.3f",
              static_cast<void*>(this), residOf(resource), nowSeconds() - startTime);
    taskstat::completed(resource->resid);
    end();
    return 0;
  }
  if (resource->fileSize2 != 0 && resource->fileSize != 0 &&
      resource->fileSize2 != resource->fileSize) {
    RADO_INFO("[RADO]%p, predownload resource size not equal. xresid:%s", static_cast<void*>(this),
              residOf(resource));
    end();
    return 0;
  }
  if (resource->locateLimited && configOr<uint32_t>("fs/preplay_check_locate_limit", 1) == 1) {
    RADO_INFO("[RADO]%p, predownload resource locate limit. xresid:%s", static_cast<void*>(this),
              residOf(resource));
    end();
    return 0;
  }
  if (!resource->sizeConfirmed) {
    RADO_DEBUG("[RADO]%p, predownload wait for filesize. xresid:%s", static_cast<void*>(this),
               residOf(resource));
    return 0;
  }
  const uint32_t window = configOr<uint32_t>("fs/preplay_p2p_window", 3);
  // A window of 0 turns peer fetching off. Otherwise only the free slots are requested; for
  // example a window of 3 with 1 block in flight asks for 2.
  if (window == 0 || runnings.size() >= window) {
    RADO_DEBUG("[RADO]%p, predownload retieve running.", static_cast<void*>(this));
    return 1;
  }
  const auto results = picker->pickP2P(window - runnings.size(), {});
  if (results.empty()) {
    RADO_DEBUG("[RADO]%p, predownload no partner holds its chunks. xresid:%s, chunks:%zu",
               static_cast<void*>(this), residOf(resource), picker->size());
    return 0;
  }
  // Blocks that report while they start call retrieve re-entrantly; this flag makes those calls
  // return early.
  retrieving_ = true;
  const int rc = _retriveBlock(results);
  retrieving_ = false;
  return rc;
}

// Each pick is skipped when its block is already cached, already running, out of range or has no
// node. Only the no-node case hands the chunk back to the picker, and only if it is not already
// there.
int PreSerial::_retriveBlock(const std::vector<ChunkPicker::PickBlockResult>& results) {
  if (!resource || resource->blocks.empty()) {
    RADO_ERROR("[RADO]%p, predownload retriveBlock resource null or blocks empty. xresid:%s",
               static_cast<void*>(this), residOf(resource));
    return 1;
  }
  int rc = 0;
  for (const ChunkPicker::PickBlockResult& r : results) {
    const uint16_t id = r.chunk.blkid;
    if (resource->hasCachedBlock(id)) {
      RADO_DEBUG("[RADO]%p, predownload retriveBlock resource block is exist. xresid:%s, blkid:%u",
                 static_cast<void*>(this), residOf(resource), id);
      continue;
    }
    if (runnings.count(id)) {
      RADO_DEBUG("[RADO]%p, predownload retriveBlock downloading. xresid:%s, blkid:%u",
                 static_cast<void*>(this), residOf(resource), id);
      continue;
    }
    if (id >= resource->blocks.size()) {
      RADO_DEBUG("[RADO]%p, predownload retriveBlock blkid over. xresid:%s, blkid:%u",
                 static_cast<void*>(this), residOf(resource), id);
      continue;
    }
    if (!r.node) {
      RADO_ERROR("[RADO]%p, predownload must have next hop, xresid:%s, blkid:%u",
                 static_cast<void*>(this), residOf(resource), id);
      if (picker && !picker->has(id)) picker->add(r.chunk);
      continue;
    }
    auto* b = Object::create<Block>("Block");
    b->resource_ = resource;
    b->traffic_ = this;
    b->blkid_ = id;
    b->range_ = r.chunk.range;
    b->trafficKind_ = 1;
    b->node_ = r.node;
    b->nodeName_ = r.node->name;
    RADO_DEBUG("[RADO]%p predownload retriveBlock insert new block blkid:%u",
               static_cast<void*>(this), id);
    // The block is registered before it starts, so an onError that runs at once finds and removes
    // it.
    runnings[id] = b;
    // The block may be gone when this returns (it failed over at once).
    if (const int started = b->_retrieve(); started != 0) rc = started;
    // If a start ended or destroyed the traffic, the remaining picks are not started.
    if (ended_ || destroyed_) break;
  }
  return rc;
}

int PreSerial::onChunk(Block*) {
  return 0;
}

int PreSerial::onDone(Block* b) {
  if (!b || destroyed_) return 0;
  const uint16_t id = b->blkid_;
  if (resource && id < resource->blocks.size()) {
    if (cache::Block* cb = b->cacheBlock()) cb->preDownloaded = true;
  }
  // The entry is removed only when it is this very block, so a newer block under the same id
  // stays.
  if (auto it = runnings.find(id); it != runnings.end() && it->second == b) runnings.erase(it);
  dispose(b);
  retrieve();
  return 0;
}

int PreSerial::onError(Block* b) {
  if (!b || destroyed_) return 0;
  const uint16_t id = b->blkid_;
  RADO_DEBUG("[RADO]%p, predownload onError, xresid:%s, blkid:%u", static_cast<void*>(this),
             residOf(resource), id);
  if (auto it = runnings.find(id); it != runnings.end() && it->second == b) runnings.erase(it);
  // The failed range goes back to the picker for a later round, with a has check so no duplicate
  // is added.
  if (picker && !picker->has(id)) picker->add(Chunk{id, false, b->range_});
  dispose(b);
  retrieve();
  return 0;
}

int PreSerial::destroy() {
  if (destroyed_) return 0;
  destroyed_ = true;
  RADO_DEBUG("[RADO]%p, predownload destroy.", static_cast<void*>(this));
  std::map<uint16_t, Block*> run;
  // runnings is emptied before any block is disposed, so callbacks during disposal find nothing.
  run.swap(runnings);
  for (auto& [id, b] : run) dispose(b);
  delete retryTimer;
  retryTimer = nullptr;
  delete picker;
  picker = nullptr;
  delete preplayTimer;
  preplayTimer = nullptr;
  // The starter's request is owned here and deleted on the loop after its handlers are removed.
  if (request) {
    http::Request* own = request;
    request = nullptr;
    own->offAll();
    p2p::defer::del(own);
  }
  response = nullptr;
  if (pendingRequest) {
    http::Request* r = pendingRequest;
    pendingRequest = nullptr;
    r->cancel();
    r->offAll();
    p2p::defer::del(r);
  }
  if (pcdnTaskId != -1) {
    if (pcdn::PcdnModule* module = pcdn::kPcdn.load()) module->closeNXTask(pcdnTaskId);
    pcdnTaskId = -1;
  }
  // The base teardown comes last, after every timer, block and request of this class is released.
  return Traffic::destroy();
}

}  // namespace p2p::rado::delivery

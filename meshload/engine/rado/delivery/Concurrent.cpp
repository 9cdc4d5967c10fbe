/*
 * Delivers one resource request by splitting its byte range into chunks kept in a ChunkPicker and
 * fetching each chunk through a chain of a source block (CDN, peer or PCDN) that ends in a
 * LocalBlock. prepare checks the request, optionally opens a .hpt file beside a target path, sets
 * response watermarks and headers and fills the picker. retrieve then starts blocks while the
 * response is writable; it is driven by the writable event, a 500 ms interval timer, the
 * resource's nodevalid event and every finished block. Blocks report through onChunk, onDone and
 * onError, which write data to the file or response, return failed chunks to the picker and
 * retrieve again. When nothing is left, complete syncs and renames the file and ends the response;
 * destroyed_ is checked after every call that can re-enter and tear this object down.
 */
#include "rado/delivery/Concurrent.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/DataPath.h"
#include "rado/TaskStatRecord.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/InsureBlock.h"
#include "rado/delivery/LocalBlock.h"
#include "rado/delivery/Metadata.h"
#include "rado/delivery/PCDNBlock.h"
#include "rado/kad/Blocklist.h"
#include "rado/nan/Master.h"
#include "rado/nan/SpeedRecoder.h"
#include "rado/params.h"
#include "rado/pcdn/PcdnModule.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

namespace {

// Multipart delivery counters of the resource, or null when there is no resource or no stat
// record; every caller skips counting on null.
Stat::Resource::Delivery::Multipart* mstat(cache::Resource* r) {
  return r && r->stat ? &r->stat->delivery.multipart : nullptr;
}

// Error number, a colon, then the strerror text for it.
std::string errnoText(int e) {
  return std::to_string(e) + ":" + std::strerror(e);
}

// Writes all of buf at offset into f without draining it; false on failure.
bool writeAt(FILE* f, int64_t offset, const p2p::Buffer& buf) {
  if (!f || fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  const size_t n = buf.length();
  if (n == 0) return true;
  // A peek with no vector only returns how many extents the buffer spans; at least one slot is
  // allocated so vec.data() is valid even for a count of 0.
  std::vector<evbuffer_iovec> vec(static_cast<size_t>(std::max(1, buf.peek(-1, nullptr, 0))));
  const int k = buf.peek(-1, vec.data(), static_cast<int>(vec.size()));
  size_t done = 0;
  // The loop stops once n bytes are out even if extents remain, and a short fwrite fails the whole
  // write; the caller drains the buffer only after success.
  for (int i = 0; i < k && done < n; ++i) {
    const size_t len = std::min(vec[i].iov_len, n - done);
    if (fwrite(vec[i].iov_base, 1, len, f) != len) return false;
    done += len;
  }
  // False if the extents held fewer bytes than length() reported.
  return done == n;
}

}  // namespace

Concurrent::Concurrent() {
  picker_ = ChunkPicker::create();
}

Concurrent::~Concurrent() {
  // Qualified call, so the virtual dispatch of a derived class is not used from the destructor;
  // destroy returns at once if it already ran.
  Concurrent::destroy();
}

int Concurrent::init() {
  RADO_INFO("[RADO]%p, concurrent init", static_cast<void*>(this));
  // destroy deletes the picker and nulls it, so it is recreated here when missing.
  if (!picker_) picker_ = ChunkPicker::create();
  return Traffic::init();
}

// Sum of every partner's download speed at the current second; partners without a speed recorder
// add nothing, and a null mesh gives 0.
uint64_t Concurrent::partnerSpeed(nan::Master* mesh) {
  uint64_t sum = 0;
  if (!mesh) return 0;
  for (nan::Partner* p : mesh->partners)
    if (p && p->downSpeed) sum += p->downSpeed->speed(nowSeconds());
  return sum;
}

// CDN is wanted while peers and PCDN together carry at most threshold of all download bandwidth:
// p2p 300, pcdn 100, all 1000, threshold 0.8 gives 400 <= 800, so true; with all at 0 it is true
// only when p2p + pcdn is 0 or less.
bool Concurrent::needCdnRule(double p2p, double pcdn, double all, double threshold) {
  return p2p + pcdn <= threshold * all;
}

// Last byte of the next only-CDN piece. With a known size the piece ends at the next block
// boundary: block 1048576, first 1500000 gives (1 + 1) * 1048576 - 1 = 2097151, capped at fileSize
// - 1. With no size or block size, firstRequestKiB KiB are taken: first 0 and 512 give 524287. A
// requestLast of 1 or more that is smaller wins; 0 means open-ended.
int64_t Concurrent::onlyCdnPieceLast(int64_t first, int64_t fileSize, int64_t requestLast,
                                     uint64_t firstRequestKiB) {
  int64_t last = 0;
  const int64_t block = fileSize > 0 ? calcHPDefaultBlockSize(fileSize) : 0;
  if (fileSize > 0 && block != 0) {
    // Only logged; the piece is still computed from first.
    if (first >= fileSize)
      RADO_WARN("nextOffset:%lld, filesize:%lld", static_cast<long long>(first),
                static_cast<long long>(fileSize));
    last = std::min((first / block + 1) * block - 1, fileSize - 1);
  } else {
    last = first + static_cast<int64_t>(firstRequestKiB) * 1024 - 1;
  }
  if (requestLast >= 1 && requestLast < last) last = requestLast;
  return last;
}

// Last requested byte: a last of 0 or at or past the end maps to size - 1, so for size 1000 a last
// of 0 or 5000 gives 999 and a last of 400 stays 400.
int64_t Concurrent::rangeLast() const {
  const int64_t size = resource ? resource->fileSize : 0;
  const int64_t last = request ? request->rangeValue.last : 0;
  return (last == 0 || last >= size) ? size - 1 : last;
}

// Header of one multipart part: boundary line, content type, the Content-Range of cr, then the
// blank line before the data.
std::string Concurrent::partPrefix(const http::ContentRange& cr) const {
  return "--" + boundary_ +
         "\r\nContent-Type: application/octet-stream\r\nContent-Range: " + cr.toString() +
         "\r\n\r\n";
}

// Closing delimiter of the multipart body.
std::string Concurrent::tailer() const {
  return "--" + boundary_ + "--\r\n";
}

// Precomputes the multipart body length for the Content-Length header; it must match byte for byte
// what onDone writes per block (prefix, data, CRLF) plus the tailer written by complete.
uint64_t Concurrent::contentLength() const {
  uint64_t n = tailer().size();
  if (!picker_ || !resource) return n;
  const int64_t size = resource->fileSize;
  // Chunk ranges are relative to their block, so the block start turns them into file offsets; a
  // chunk with range 0..99 in a block starting at 1000 counts a prefix for 1000..1099, 100 data
  // bytes and 2 for the CRLF.
  for (const auto& [id, c] : picker_->chunks) {
    int64_t first = 0;
    if (id < resource->blocks.size()) {
      auto it = resource->blocks.find(id);
      if (it != resource->blocks.end() && it->second) first = it->second->start;
    }
    const http::ContentRange cr{first + c.range.first, first + c.range.last, size};
    n += partPrefix(cr).size() + static_cast<uint64_t>(c.range.last - c.range.first + 1) + 2;
  }
  return n;
}

// Ends the request with a status and optional body; it returns 1 so prepare can return it directly
// as its failure result.
int Concurrent::answer(int status, const std::string& body) {
  response->status = status;
  if (!body.empty()) response->setBody(body);
  ended_ = true;
  closeResponse();
  if (!destroyed_) trigger("end");
  return 1;
}

// The handlers are removed only when prepare subscribed them; the flag is cleared either way.
void Concurrent::offResponse() {
  if (response && subscribed_) {
    response->off("writable");
    response->off("unwritable");
  }
  subscribed_ = false;
}

void Concurrent::closeResponse() {
  offResponse();
  http::Response* r = response;
  // Closing may end the connection and the request and response with it.
  response = nullptr;
  request = nullptr;
  if (r) r->close();
}

int Concurrent::prepare() {
  // Returns 1 without answering: there may be no response to answer on.
  if (!request || !response || !resource || !picker_) {
    RADO_ERROR("[RADO]%p, concurrent prepare without request, response or resource",
               static_cast<void*>(this));
    return 1;
  }
  auto* st = mstat(resource);
  if (st) ++st->prepared;
  const http::Range range = request->rangeValue;
  // A head already sent, as on a retry, must not be served again, so each serveContent below is
  // skipped when it is set.
  hasWroteHeaders = response->headSent;
  onlyP2P_ = resource->onlyP2PDownload;
  // Feedback mode answers with JSON progress lines instead of the content; it needs an xdown
  // header, no streamOnly and the config switch, which defaults to on.
  feedback_ = !streamOnly && request->hasHeader("xdown") &&
              configOr<uint32_t>("fs/down_feedback_resp", 1) == 1;
  // onChunk fills cdnIpText from the address of the CDN response that delivers data.
  resource->cdnIpText.clear();
  resource->cdnUrlText = url;
  RADO_INFO(
      "[RADO]%p, concurrent prepare, resid:%s, pickersize:%zu, req:%p, hasWroteHeaders:%d, "
      "range:%s, response nwrote:%lld, requestOffset:%lld",
      static_cast<void*>(this), resource->resid.c_str(), picker_->size(),
      static_cast<void*>(request), hasWroteHeaders ? 1 : 0, range.toString().c_str(),
      static_cast<long long>(response->nwrote), static_cast<long long>(requestOffset));

  bool hasPath = false;
  std::string path;
  // The target path comes from the xfilepath query first, else from the xzopath header; streamOnly
  // ignores both.
  if (!streamOnly) {
    auto q = request->query.find("xfilepath");
    if (q != request->query.end()) {
      hasPath = true;
      path = q->second;
    } else if (const std::string* h = request->header("xzopath")) {
      hasPath = true;
      path = *h;
    }
  }
  if (hasPath) {
    // A path that is empty or names a folder (trailing slash or backslash) is answered with 400.
    if (path.empty() || path.back() == '/' || path.back() == '\\') {
      if (st) ++st->setupFailed;
      RADO_WARN("[RADO]%p, file path illegal:%s", static_cast<void*>(this), path.c_str());
      return answer(400, "file path illegal:" + path);
    }
    namespace fs = std::filesystem;
    filePath = path;
    std::error_code ec;
    const fs::path parent = fs::path(path).parent_path();
    // A failure to create the folder is only logged; the open below then reports it.
    if (!parent.empty()) {
      fs::create_directories(parent, ec);
      if (ec) RADO_WARN("[RADO]create tmp resource dir=[%s] failed", parent.c_str());
    }
    // Again now that the folder exists: where its links really lead.
    std::string why;
    if (datapath::checkWithSideFiles(path, &why) != 0) {
      if (st) ++st->setupFailed;
      RADO_WARN("[RADO]%p, file path refused: %s", static_cast<void*>(this), why.c_str());
      return answer(403, "file path refused");
    }
    // Without metadata there is no block list for a block map to name.
    if (!request->hasHeader("xzopath") && !onlyCdnMode()) {
      metadata_ = Metadata::create(path + ".meta", resource->fileSize);
      metadata_->prepare();
    }
    // A file target always reports its progress through feedback lines.
    feedback_ = true;
    const std::string hpt = path + ".hpt";
    const int64_t size = resource->fileSize;
    // Size of a regular file, or -1 when it is missing, not a regular file or cannot be read.
    auto sizeOf = [](const std::string& p) -> int64_t {
      std::error_code e;
      if (!fs::is_regular_file(p, e)) return -1;
      const auto n = fs::file_size(p, e);
      return e ? -1 : static_cast<int64_t>(n);
    };
    // A final file of another size stays until the rename at the end
    // replaces it: a download that fails never costs the file that was there.
    const bool finalComplete = sizeOf(path) == size;
    // The .hpt is reused only when both it and the final file have exactly the expected size;
    // otherwise it is truncated and the metadata cleared, so no block counts as done. Size 1000
    // with the final file at 1000 and .hpt at 600 starts over.
    if (finalComplete && sizeOf(hpt) == size) {
      RADO_INFO("[RADO]open existed file:%s", hpt.c_str());
      file_ = datapath::openForCaller(hpt, "r+b");
    } else {
      RADO_INFO("[RADO]create file:%s", hpt.c_str());
      if (metadata_) metadata_->clear();
      file_ = datapath::openForCaller(hpt, "w+b", true);
    }
    // errno is taken right after the open, before logging and the picker can change it.
    const int err = errno;
    // Picking every chunk empties the picker: leftovers from an earlier traffic are dropped, and
    // the picker is refilled below from the block map minus the blocks the metadata records as
    // done.
    const size_t dropped = picker_->pickCDN(picker_->size()).size();
    requestOffset = 0;
    RADO_INFO("[RADO]%p, concurrent file retry, resid:%s, picks size:%zu, pickersize:%zu",
              static_cast<void*>(this), resource->resid.c_str(), dropped, picker_->size());
    if (!file_) {
      if (st) ++st->setupFailed;
      const std::string text = errnoText(err);
      RADO_WARN("[RADO]%p, fail to open file:%s, %s", static_cast<void*>(this), hpt.c_str(),
                text.c_str());
      return answer(400, text);
    }
  }

  // The client's pace: above the output watermark no block starts and the
  // running ones stop reading the origin; below half of it they go on.
  const uint64_t mark = configOr<unsigned long long>("fs/http_output_watermark", 256 * 1024);
  // The lower mark is half the configured one capped at 2 MiB, the upper the configured one capped
  // at 5 MiB: the default 262144 gives 131072 and 262144; a mark of 0 falls back to 2 MiB and 5
  // MiB.
  if (mark > 0)
    response->setWatermark(static_cast<size_t>(std::min<uint64_t>(mark / 2, 2097152)),
                           static_cast<size_t>(std::min<uint64_t>(mark, 5242880)));
  else
    response->setWatermark(2097152, 5242880);
  subscribed_ = true;
  // The flag ignores repeated events; on the change to writable the origins resume reading and new
  // blocks may start.
  response->on("writable", [this](http::Response*) {
    if (writable) return;
    RADO_DEBUG("[RADO]%p, writable, remain:%zu, running blocks:%zu", static_cast<void*>(this),
               picker_ ? picker_->size() : 0, p2pBlocks.size());
    writable = true;
    paceOrigin();
    retrieve();
  });
  // Running blocks go on, but paceOrigin pauses their origin reading and retrieve starts nothing
  // while writable is false.
  response->on("unwritable", [this](http::Response*) {
    if (!writable) return;
    RADO_DEBUG("[RADO]%p, unwritable, remain:%zu, running blocks:%zu", static_cast<void*>(this),
               picker_ ? picker_->size() : 0, p2pBlocks.size());
    writable = false;
    paceOrigin();
  });

  // A PCDN task is prepared only with the module loaded and the switch on; retrieve uses PCDN
  // blocks only for task types 1 to 4.
  if (pcdn::PcdnModule* module = pcdn::kPcdn.load();
      module && configOr<uint32_t>("fs/pcdn_concurrent_switch", 0) != 0) {
    pcdnTaskType = module->prepareTask(url, resource, pcdnTaskId, false);
    RADO_DEBUG("[RADO]%p, prepare pcdn, type:%d, taskId:%d", static_cast<void*>(this), pcdnTaskType,
               pcdnTaskId);
  }

  const int64_t size = resource->fileSize;
  if (onlyCdnMode()) {
    RADO_DEBUG("[RADO]%p, concurrent only cdn", static_cast<void*>(this));
    // A range that starts beyond a known size is refused as without the
    // only-CDN mode; an unknown size leaves it to the CDN's answer.
    if (size >= 1 && range.first >= size && !hasWroteHeaders) return answer(416, std::string());
    // The pieces start at the first byte the request wants (a retry has
    // already moved past it).
    if (requestOffset < range.first) requestOffset = range.first;
    // In only-CDN feedback mode the head is a chunked one marked xfeedback, followed at once by a
    // first progress line.
    if (feedback_) {
      if (!hasWroteHeaders) {
        response->setHeader("xfeedback", "1");
        response->serveContent(http::kChunked);
      }
      feedback(false);
    } else if (!hasWroteHeaders) {
      response->serveContent(http::kContentLength);
    }
    // The picker stays empty here: only-CDN pieces are cut from requestOffset as retrieval goes
    // on.
    return 0;
  }

  // 206 when the request names either range bound, else 200.
  response->status = (range.first != 0 || range.last != 0) ? 206 : 200;
  response->setHeader("Accept-Ranges", "bytes");
  if (range.first >= size) return answer(416, std::string());
  const int64_t last = rangeLast();
  // Block ids the metadata records as fully written; without metadata no block counts as done.
  const std::set<uint16_t> done =
      metadata_ ? metadata_->blocks(resource->blocks.size()) : std::set<uint16_t>();
  // Filled only when empty, so chunks left by an earlier traffic are kept. Blocks of 100 bytes at
  // 0, 100, 200 with range 150..249: block 0 ends before the range, block 1 gives 50..99, block 2
  // gives 0..49, and the loop breaks since 249 <= 299. Blocks already done add their bytes to
  // nresume instead.
  if (picker_->empty()) {
    for (const auto& [id, b] : resource->blocks) {
      if (!b) continue;
      const int64_t bl = b->last();
      if (bl < range.first) continue;
      const int64_t cf = std::max(range.first, b->start);
      const int64_t cl = std::min(last, bl);
      if (done.count(id))
        nresume += cl - cf + 1;
      else
        picker_->add(Chunk{id, false, http::Range{cf - b->start, cl - b->start}});
      if (last <= bl) break;
    }
  }
  picker_->resource = resource;
  // Without a file or feedback the answer is a multipart body with an exact length; otherwise it
  // is a chunked stream of feedback lines.
  if (filePath.empty() && !feedback_) {
    const uint64_t len = contentLength();
    RADO_DEBUG("[RADO]%p, resid:%s, contentLen:%lld", static_cast<void*>(this),
               resource->resid.c_str(), static_cast<long long>(len));
    response->setHeader("Content-Length", std::to_string(len));
    response->setHeader("Content-Type", "multipart/byteranges; boundary=" + boundary_);
    if (!hasWroteHeaders) response->serveContent(http::kContentLength);
  } else {
    if (!hasWroteHeaders) {
      response->setHeader("xfeedback", "1");
      response->serveContent(http::kChunked);
    }
    feedback(false);
  }
  // A newly usable node triggers retrieval only when no P2P block is running; the handler is
  // registered with this as owner so destroy can remove it.
  resource->on(
      "nodevalid",
      [this](cache::Resource*) {
        if (p2pBlocks.empty()) retrieve();
      },
      this);
  RADO_DEBUG("[RADO]%p, chunks:%zu, nresume:%s, downloadP2PTimeout:%u", static_cast<void*>(this),
             picker_->size(), std::to_string(nresume).c_str(), resource->fileDownloadP2PTimeout);
  return 0;
}

int Concurrent::retrieve() {
  // Returns 1 whenever it does not run, 0 while work remains or after the traffic was torn down.
  if (destroyed_ || !resource || !picker_) return 1;
  // Block callbacks reached from _retrieve can call retrieve again; this guard refuses the nested
  // call.
  if (retrieving_) {
    RADO_DEBUG("[RADO]%p, it is retrieving already", static_cast<void*>(this));
    return 1;
  }
  // While a delayed error is pending nothing new starts, unless the config switch is off.
  if (hasDelayedError() && configOr<uint32_t>("fs/traffic_check_later_error", 1) == 1) {
    RADO_DEBUG("[RADO]%p, concurrent need later end.", static_cast<void*>(this));
    return 1;
  }
  if (pausing_) {
    RADO_DEBUG("[RADO]%p, concurrent it is pausing", static_cast<void*>(this));
    return 1;
  }
  // Limit level 2 or more stops all retrieval; level 1 only sets the P2P block count to 0.
  const int32_t level = limitLevel();
  if (level >= 2) {
    RADO_INFO("[RADO]%p, concurrent it is limiting CDN %s", static_cast<void*>(this),
              resource->resid.c_str());
    return 1;
  }
  uint32_t p2pNum = configOr<uint32_t>("fs/p2p_concurrent_num", 3);
  if (level == 1) {
    RADO_INFO("[RADO]%p, concurrent it is limiting P2P %s", static_cast<void*>(this),
              resource->resid.c_str());
    p2pNum = 0;
  }
  const double elapsed = nowSeconds() - startTime;
  // A P2P-only download fails once only-CDN mode applies or the P2P timeout has passed, with a
  // distinct error code for each case.
  if (onlyP2P_ && (onlyCdnMode() || elapsed * 1000 >= resource->fileDownloadP2PTimeout)) {
    RADO_DEBUG("[RADO]%p, concurrent only p2p end. onlyCDN:%d, p2pTimeOut:%u",
               static_cast<void*>(this), onlyCdnMode() ? 1 : 0, resource->fileDownloadP2PTimeout);
    resource->downloadErrorCode = onlyCdnMode() ? 209238 : 209209;
    if (feedback_) feedback(true);
    triggerError(true);
    return 1;
  }
  // The interval timer is made once and retries retrieve every 500 ms until destroy deletes it.
  if (!retryTimer_ && kApp) {
    retryTimer_ = kApp->onInterval(
        timeval{0, 500000}, [this](Object*) { retrieve(); }, kApp);
  }
  RADO_DEBUG("[RADO]%p, begin retrive writable:%d", static_cast<void*>(this), writable ? 1 : 0);
  // New blocks start only while the client keeps up, except in only-CDN mode.
  if (writable || onlyCdnMode()) {
    retrieving_ = true;
    const int64_t now = nowMs();
    // Milliseconds since the last block finished, 0 before any has.
    const uint64_t latestCost = latestDoneMs_ ? static_cast<uint64_t>(now) - latestDoneMs_ : 0;
    bool speedOk = false;
    const uint32_t expect = resource->fileExpectDownloadedTime;
    // Speed is on track while within the expected time and the mesh bandwidth / 1000 reaches range
    // length / expected ms: 10000000 bytes in 10000 ms needs 1000, so a bandwidth of 2000000 gives
    // 2000 and counts as on track.
    if (expect != 0 && elapsed * 1000 < expect) {
      const double rangeLen = static_cast<double>(rangeLast() - request->rangeValue.first + 1);
      const double expectSpeed = rangeLen / expect;
      const double latestSpeed =
          resource->master ? static_cast<double>(resource->master->downloadBandwidth) / 1000.0
                           : 0.0;
      speedOk = latestSpeed >= expectSpeed;
      RADO_DEBUG("[RADO]%p, retrieve speed limit, , expectSpeed:%.2f, latestSpeed:%.2f",
                 static_cast<void*>(this), expectSpeed, latestSpeed);
    }
    // CDN is unlimited when there is no P2P timeout or it has passed; even then, while speed is on
    // track, it stays off unless the last block finished more than concurrent_latest_cost ms ago
    // (default 5000).
    bool nolimit = cdnWithoutLimit(elapsed * 1000, resource->fileDownloadP2PTimeout);
    if (nolimit && speedOk)
      nolimit = latestCost > configOr<uint32_t>("fs/concurrent_latest_cost", 5000);
    RADO_DEBUG(
        "[RADO]%p, retrieve speed limit, nolimit:%d, curtime:%.2f, startTime:%.2f, "
        "downloadTimeout:%u, latestTimeCostMS:%llu",
        static_cast<void*>(this), nolimit ? 1 : 0, nowSeconds(), startTime,
        resource->fileDownloadP2PTimeout, static_cast<unsigned long long>(latestCost));
    if (onlyCdnMode()) {
      _retrieveOnlyCDN();
      // onError sets laterEnd_ instead of ending the traffic while retrieving_ is set; the error
      // is raised here once the flag is cleared.
      if (laterEnd_ && !destroyed_) {
        RADO_ERROR("[RADO]%p, concurrent running later end cdn trigger.", static_cast<void*>(this));
        retrieving_ = false;
        laterEnd_ = false;
        triggerError(false);
        return 0;
      }
    } else {
      // p2pLimit_ drops to 0 after a P2P error on the last chunk. With the default repeat of 5 the
      // loop runs at most 4 rounds, and cap shrinks to what was picked, so a further round runs
      // only to replace blocks that failed at once.
      size_t cap = std::min<uint64_t>(p2pLimit_, p2pNum);
      int tries = configOr<int>("fs/p2p_concurrent_repeat", 5);
      while (writable && p2pBlocks.size() < cap && tries >= 2) {
        const auto picks = picker_->pickP2P(cap - p2pBlocks.size(), {});
        if (picks.empty()) break;
        cap = picks.size() + p2pBlocks.size();
        _retrieve(picks, 1);
        if (destroyed_) return 0;
        if (laterEnd_) {
          RADO_ERROR("[RADO]%p, concurrent running later end p2p trigger.",
                     static_cast<void*>(this));
          retrieving_ = false;
          laterEnd_ = false;
          triggerError(false);
          return 0;
        }
        --tries;
      }
      // Counts rounds in which chunks remain but no peer block runs, and among them those without
      // an active mesh.
      if (p2pBlocks.empty() && !picker_->empty()) {
        if (auto* st = mstat(resource)) {
          ++st->roundsWithoutPeer;
          if (!resource->master || resource->master->role == nan::kIdle) ++st->roundsWithoutMesh;
        }
      }
      if (nolimit) {
        const bool forced = forceCdn();
        // PCDN is tried only when CDN was not forced this round and the task type is 1 to 4; it
        // may start as many blocks as P2P would when no peer block runs, else pcdn_concurrent_num.
        if (!forced && pcdnTaskType >= 1 && pcdnTaskType <= 4) {
          const uint64_t expect =
              p2pBlocks.empty() ? p2pNum : configOr<uint32_t>("fs/pcdn_concurrent_num", 1);
          RADO_DEBUG("[RADO]%p, p2pBlocks:%zu, expectSize:%lu", static_cast<void*>(this),
                     p2pBlocks.size(), static_cast<unsigned long>(expect));
          if (!onlyP2P_ && writable && pcdnBlocks.size() < expect && !picker_->empty() &&
              (p2pBlocks.empty() || needCdn())) {
            const auto picks = picker_->pickCDN(expect - pcdnBlocks.size());
            _retrieve(picks, 2);
            if (destroyed_) return 0;
            if (laterEnd_) {
              RADO_ERROR("[RADO]%p, concurrent later end cdn trigger", static_cast<void*>(this));
              retrieving_ = false;
              laterEnd_ = false;
              triggerError(false);
              return 1;
            }
          }
        }
        RADO_DEBUG("[RADO]%p p2pBlocks:%zu, pcdnBlocks:%zu", static_cast<void*>(this),
                   p2pBlocks.size(), pcdnBlocks.size());
        const uint32_t cdnNum = configOr<uint32_t>("fs/cdn_concurrent_num", 1);
        // cdnTries starts one higher and the test subtracts one, so this loop also runs at most 4
        // rounds with the default repeat.
        int cdnTries = configOr<int>("fs/p2p_concurrent_repeat", 5) + 1;
        // forceCdn is asked once per round and resets its clock, so besides the case of nothing
        // else running it forces CDN at most once per cdn_interval seconds.
        const bool force = forced || (p2pBlocks.empty() && pcdnBlocks.empty());
        while (!onlyP2P_ && writable && cdnBlocks.size() < cdnNum && (force || needCdn()) &&
               !picker_->empty() && cdnTries - 1 >= 2) {
          --cdnTries;
          const auto picks = picker_->pickCDN(cdnNum - cdnBlocks.size());
          _retrieve(picks, 0);
          if (destroyed_) return 0;
          if (laterEnd_) {
            RADO_ERROR("[RADO]%p, concurrent running later end cdn trigger.",
                       static_cast<void*>(this));
            retrieving_ = false;
            laterEnd_ = false;
            triggerError(false);
            return 0;
          }
        }
      }
    }
    if (destroyed_) return 0;
    retrieving_ = false;
    RADO_DEBUG(
        "[RADO]%p, retrieve done, cdn running:%zu, p2p running:%zu, pcdn running:%zu cost:%.1f",
        static_cast<void*>(this), cdnBlocks.size(), p2pBlocks.size(), pcdnBlocks.size(),
        static_cast<double>(nowMs() - now));
  }
  // This check also runs when nothing was started because the response was not writable; complete
  // runs only once no chunk is waiting and no block of any kind runs.
  if (!picker_->empty() || !cdnBlocks.empty() || !p2pBlocks.empty() || !pcdnBlocks.empty() ||
      (waitingPlayer_ && onlyCdnMode()))
    return 0;
  return complete();
}

void Concurrent::paceOrigin() {
  for (Block* b : cdnBlocks) {
    auto* h = dynamic_cast<InsureBlock*>(b);
    http::Response* origin = h && h->request_ ? h->request_->response : nullptr;
    // Only CDN blocks with an origin response are paced, and only when their paused state differs
    // from what writable asks for.
    if (!origin || origin->readingPaused() == !writable) continue;
    RADO_DEBUG("[RADO]%p, blkid:%u origin reading %s", static_cast<void*>(this), b->blkid_,
               writable ? "resumed" : "paused");
    h->pauseOrigin(!writable);
  }
}

// With a timeout of 3000 ms, 3500 ms elapsed gives true and 2000 ms false; a timeout of 0 always
// gives true.
bool Concurrent::cdnWithoutLimit(double elapsedMs, uint32_t p2pTimeoutMs) {
  return p2pTimeoutMs == 0 || elapsedMs > p2pTimeoutMs;
}

bool Concurrent::needCdn() {
  nan::Master* mesh = resource ? resource->master : nullptr;
  const double p2p = static_cast<double>(partnerSpeed(mesh));
  const double pcdn =
      mesh && mesh->pcdnSpeed ? static_cast<double>(mesh->pcdnSpeed->speed(nowSeconds())) : 0;
  const double all = mesh ? static_cast<double>(mesh->downloadBandwidth) : 0;
  const double cdnSpeed =
      mesh && mesh->cdnSpeed ? static_cast<double>(mesh->cdnSpeed->speed(nowSeconds())) : 0;
  // The threshold depends on whether CDN data flows now: with CDN idle it starts at 0.8 of all
  // bandwidth, while it runs it stops above 0.7. With all 1000 and peers plus PCDN at 750, an idle
  // CDN starts and a running one is not added to.
  const double threshold = cdnSpeed == 0 ? configOr<double>("fs/enable_cdn_threshold", 0.8)
                                         : configOr<double>("fs/disable_cdn_threshold", 0.7);
  RADO_DEBUG(
      "[RADO]p2p bandwidth:%s kb/s, pcdn bandwidth:%s kb/s, all download bandwidth:%s kb/s, "
      "ratio:%s%% - %.1lf%%",
      std::to_string(p2p / 1024).c_str(), std::to_string(pcdn / 1024).c_str(),
      std::to_string(all / 1024).c_str(),
      std::to_string(static_cast<int64_t>((p2p + pcdn) * 100) / static_cast<int64_t>(all + 1))
          .c_str(),
      threshold * 100);
  return needCdnRule(p2p, pcdn, all, threshold);
}

bool Concurrent::forceCdn() {
  const double now = nowSeconds();
  // True at most once per cdn_interval seconds (default 60), since a true result moves
  // lastCdnTime_ to now.
  if (now - lastCdnTime_ > configOr<uint32_t>("fs/cdn_interval", 60)) {
    RADO_DEBUG("[RADO]enable cdn because of time, now:%f, last:%f", now, lastCdnTime_);
    lastCdnTime_ = now;
    return true;
  }
  return false;
}

// type 0 makes CDN blocks, 1 P2P blocks on the picked node, any other value PCDN blocks. Each
// source heads a chain ending in a new LocalBlock, and the running sets hold the heads; onError
// maps any chain member back through head().
int Concurrent::_retrieve(const std::vector<ChunkPicker::PickBlockResult>& picks, int type) {
  RADO_DEBUG("[RADO]%p, _retrieve type:%d", static_cast<void*>(this), type);
  std::vector<Block*> tails;
  for (const auto& pick : picks) {
    Block* source = nullptr;
    if (type == 0) {
      InsureBlock* h = InsureBlock::create();
      h->url_ = url;
      h->rcvBufSize_ = rcvBufSize;
      h->trafficKind_ = 2;
      cdnBlocks.insert(h);
      source = h;
    } else if (type == 1) {
      auto* q = Object::create<Block>("Block");
      q->node_ = pick.node;
      q->trafficKind_ = 2;
      p2pBlocks.insert(q);
      source = q;
    } else {
      PCDNBlock* p = PCDNBlock::create();
      p->url_ = url;
      p->rcvBufSize_ = rcvBufSize;
      if (pcdnTaskId > 0) p->nxTaskId_ = pcdnTaskId;
      p->pcdnType_ = static_cast<uint8_t>(pcdnTaskType);
      p->trafficKind_ = 2;
      p->prepare();
      pcdnBlocks.insert(p);
      source = p;
    }
    // The source carries the chunk: block id and a range relative to that block.
    source->traffic_ = this;
    source->resource_ = resource;
    source->blkid_ = pick.chunk.blkid;
    source->range_ = pick.chunk.range;
    LocalBlock* l = LocalBlock::create();
    l->trafficKind_ = 2;
    source->nextTo(l);
    RADO_DEBUG(
        "[RADO]%p concurrent retrieve insert new block blkid:%u, chunk range from:%lld, chunk "
        "range to:%lld",
        static_cast<void*>(this), pick.chunk.blkid, static_cast<long long>(pick.chunk.range.first),
        static_cast<long long>(pick.chunk.range.last));
    tails.push_back(l);
  }
  // Every chain is built and registered before any starts; the result is the last nonzero start
  // result, and starting stops once a callback destroyed the traffic.
  int result = 0;
  for (Block* l : tails) {
    RADO_DEBUG("[RADO]%p concurrent retrieve new block2 blkid:%u", static_cast<void*>(this),
               l->blkid_);
    // A chain that fails at once is deleted inside: nothing of it after.
    const int r = l->_retrieve();
    if (r != 0) result = r;
    if (destroyed_) break;
  }
  return result;
}

// Every delivered byte counts in the total; only peer, IPv6 peer, local and relay data have a
// counter of their own.
void Concurrent::countDelivered(const Block* b, size_t n) {
  auto* st = mstat(resource);
  if (!st) return;
  st->deliveredBytes += n;
  switch (b->dataType_) {
    case kP2pData:
      st->p2pBytes += n;
      break;
    case kP2pV6Data:
      st->p2pV6Bytes += n;
      break;
    case kLocalData:
      st->localBytes += n;
      break;
    case kRelayData:
      st->relayBytes += n;
      break;
    default:
      break;
  }
}

int Concurrent::onChunk(Block* b) {
  if (!b || destroyed_) return 0;
  if (!resource) {
    RADO_ERROR("[RADO]resource null.");
    return 0;
  }
  // The first peer data marks the PCDN task once, if that task is still known to the module.
  if (!pcdnDataSeen_ && (b->dataType_ == kP2pData || b->dataType_ == kP2pV6Data)) {
    pcdnDataSeen_ = true;
    if (pcdnTaskId != -1)
      if (pcdn::PcdnModule* module = pcdn::kPcdn.load())
        if (auto t = module->tasks.find(pcdnTaskId); t != module->tasks.end())
          t->second.engineMark = 1;
  }
  // Without a file or feedback the data stays in output_ until onDone writes it into the response.
  if (filePath.empty() && !feedback_) return 0;
  if (b->dataType_ == kCdnData) {
    http::Response* r = nullptr;
    if (onlyCdnMode())
      r = cdnRequest_ ? cdnRequest_->response : nullptr;
    else if (auto* h = dynamic_cast<InsureBlock*>(b))
      r = h->response_;
    resource->cdnIpText = r ? r->address : std::string();
  }
  // Offset in the file: bytes already passed plus the chunk start within the block plus the block
  // start; block start 1048576, chunk start 4096 and 8192 passed give 1060864. Only-CDN pieces
  // already carry file offsets.
  int64_t offset = b->passed_ + b->range_.first;
  if (!onlyCdnMode()) {
    if (const cache::Block* cb = b->cacheBlock()) {
      offset += cb->start;
      if (offset > cb->last()) RADO_WARN("error start bytes");
    }
  }
  const size_t len = b->output_.length();
  if (!filePath.empty()) {
    // On failure the data is not drained and 1 is returned.
    if (!writeAt(file_, offset, b->output_)) {
      const int e = errno;
      RADO_WARN("[RADO]%p, fail to write file:%s, %d:%s", static_cast<void*>(this),
                filePath.c_str(), e, std::strerror(e));
      return 1;
    }
  }
  // Drained after the file write, and in feedback mode without a file the data is only counted.
  b->output_.drain(len);
  countDelivered(b, len);
  nwrote += static_cast<int64_t>(len);
  RADO_DEBUG("[RADO]%p, concurrent onChunk, len:%lld, nwrote:%lld", static_cast<void*>(this),
             static_cast<long long>(len), static_cast<long long>(nwrote));
  // Progress lines go out at most every 0.2 s from here.
  if (nowSeconds() - lastFeedbackTime_ > 0.2) feedback(false);
  return 0;
}

int Concurrent::onDone(Block* b) {
  if (!b || destroyed_) return 0;
  // Feeds latestCost in retrieve.
  latestDoneMs_ = static_cast<uint64_t>(nowMs());
  if (!resource) {
    RADO_ERROR("[RADO]resource null.");
    return 0;
  }
  // After an interruption the chunks of the blocks still running are back
  // in the picker for the next traffic: a block that finishes now fills the
  // cache, but writes nothing, or its part would reach the response twice.
  const bool deliver = !ended_;
  const cache::Block* cb = b->cacheBlock();
  const bool inMap = b->blkid_ < resource->blocks.size() && cb;
  // Outside feedback mode the data goes to the response: raw in only-CDN mode, else as one
  // multipart part, exactly as contentLength counted it.
  if (deliver && !feedback_) {
    const size_t len = b->output_.length();
    countDelivered(b, len);
    nwrote += static_cast<int64_t>(len);
    if (response) {
      if (onlyCdnMode()) {
        response->write(b->output_);
      } else {
        const int64_t first = inMap ? cb->start : 0;
        response->write(partPrefix(http::ContentRange{first + b->range_.first,
                                                      first + b->range_.last, resource->fileSize}));
        response->write(b->output_);
        response->write("\r\n");
      }
    }
  }
  if (deliver && !filePath.empty()) {
    const int64_t whole = inMap ? cb->last() - cb->start + 1 : resource->fileSize;
    // A block is recorded as done only when the chunk covered all of it: a 1048576-byte block
    // needs range 0..1048575.
    if (b->range_.first == 0 && b->range_.last + 1 == whole && metadata_)
      metadata_->append(b->blkid_);
    const uint64_t now = static_cast<uint64_t>(nowMs());
    // Flushes and syncs at most every concurrent_flush_time ms (default 5000); a failure returns 1
    // before the block is removed.
    if (now - lastFlushMs_ > configOr<uint32_t>("fs/concurrent_flush_time", 5000)) {
      if (!file_ || fflush(file_) != 0 || fsync(fileno(file_)) != 0) {
        RADO_WARN("[RADO]fsync fail, blkid:%u", b->blkid_);
        return 1;
      }
      lastFlushMs_ = now;
    }
  }
  // A finished CDN block updates the mesh bandwidth to the sum of the CDN, PCDN and partner speeds
  // now.
  if (cdnBlocks.erase(b)) {
    if (nan::Master* mesh = resource ? resource->master : nullptr) {
      const double now = nowSeconds();
      mesh->downloadBandwidth = (mesh->cdnSpeed ? mesh->cdnSpeed->speed(now) : 0) +
                                (mesh->pcdnSpeed ? mesh->pcdnSpeed->speed(now) : 0) +
                                partnerSpeed(mesh);
    }
  } else if (!p2pBlocks.erase(b)) {
    pcdnBlocks.erase(b);
  }
  delete b;
  // A traffic that already ended starts nothing new.
  if (deliver) retrieve();
  return 0;
}

int Concurrent::onError(Block* b) {
  if (!b || destroyed_) return 0;
  Block* h = b->head();
  // The chunk is rebuilt from the chain's head, since the head holds the block id and range that
  // was picked.
  const Chunk chunk{h->blkid_, false, h->range_};
  if (cdnBlocks.count(h)) {
    cdnBlocks.erase(h);
    // An only-CDN piece is no chunk of the block map: requestOffset keeps
    // its place for the next traffic.
    if (!onlyCdnMode()) picker_->add(chunk);
    const cache::Block* cb = h->cacheBlock();
    const bool cdning = cb && cb->cdnDownloading;
    delete h;
    // While the cache block is being fetched from CDN, the chunk waits in the picker and the
    // traffic goes on.
    if (cdning) {
      RADO_INFO("[RADO]%p concurrent error, cdning:%d", static_cast<void*>(this), 1);
      return 0;
    }
    // Otherwise a CDN error ends the traffic: every running CDN and P2P chunk goes back to the
    // picker, and ended_ makes those blocks deliver nothing when they finish.
    if (!onlyCdnMode()) {
      for (Block* x : cdnBlocks) picker_->add(Chunk{x->blkid_, false, x->range_});
      for (Block* x : p2pBlocks) picker_->add(Chunk{x->blkid_, false, x->range_});
    }
    const double cost = nowSeconds() - startTime;
    RADO_ERROR(
        "[RADO]%p, concurrent interrupt, cdn blocks:%zu, p2p blocks:%zu, remain:%zu, cost:%.3f",
        static_cast<void*>(this), cdnBlocks.size(), p2pBlocks.size(), picker_->size(), cost);
    if (auto* st = mstat(resource)) ++st->interrupted;
    if (resource && resource->stat) resource->stat->durations.concurrent.second.push_back(cost);
    ended_ = true;
    // Inside retrieve the error is only flagged; retrieve raises it after its current call
    // returns.
    if (retrieving_) {
      RADO_ERROR("[RADO]%p, concurrent running later end", static_cast<void*>(this));
      laterEnd_ = true;
    } else {
      triggerError(false);
    }
    return 0;
  }
  if (p2pBlocks.count(h)) {
    p2pBlocks.erase(h);
    RADO_DEBUG("[RADO]%p, p2p error, cdn retry. blkid:%u, cdnBlocks:%zu, p2pBlocks:%zu",
               static_cast<void*>(this), h->blkid_, cdnBlocks.size(), p2pBlocks.size());
    // The failed node is blocklisted for down_error_blocklist_time seconds, given in ms.
    if (!h->nodeName_.empty() && configOr<uint32_t>("fs/down_error_blocklist", 1) == 1 &&
        resource && resource->blocklist) {
      resource->blocklist->add(
          h->nodeName_,
          static_cast<int64_t>(configOr<uint32_t>("fs/down_error_blocklist_time", 1)) * 1000);
    }
    // When the failed chunk was the last one and not P2P only, P2P gets no more blocks, so the
    // chunk goes to CDN or PCDN instead.
    if (!onlyP2P_ && picker_->empty() &&
        configOr<uint32_t>("fs/down_error_check_p2p_chunk", 1) == 1) {
      p2pLimit_ = 0;
      RADO_ERROR("[RADO]%p, concurrent last block p2p error. blkid:%u", static_cast<void*>(this),
                 h->blkid_);
    }
    picker_->add(chunk);
    delete h;
    // Retrieving again at once is optional; otherwise the timer and the events restart it.
    if (cdnBlocks.empty() && p2pBlocks.empty() &&
        configOr<uint32_t>("fs/traffic_error_retrieve", 0) == 1)
      retrieve();
    return 0;
  }
  if (pcdnBlocks.count(h)) {
    pcdnBlocks.erase(h);
    RADO_DEBUG("[RADO]%p, pcdn error, cdn retry. blkid:%u, cdnBlocks:%zu, pcdnBlocks:%zu",
               static_cast<void*>(this), h->blkid_, cdnBlocks.size(), pcdnBlocks.size());
    // A PCDN error on the last chunk sets the task type to 0, which keeps retrieve from picking
    // PCDN again.
    if (picker_->empty()) pcdnTaskType = 0;
    picker_->add(chunk);
    delete h;
    if (cdnBlocks.empty() && p2pBlocks.empty() && pcdnBlocks.empty() &&
        configOr<uint32_t>("fs/traffic_error_retrieve", 0) == 1)
      retrieve();
  }
  return 0;
}

int Concurrent::complete() {
  const double cost = nowSeconds() - startTime;
  // The delivery is finished only once; an ended traffic goes straight to the checks below.
  if (!ended_) {
    if (auto* st = mstat(resource)) ++st->completed;
    if (resource->stat) resource->stat->durations.concurrent.first.push_back(cost);
    if (filePath.empty()) {
      // Only the multipart answer has a closing delimiter.
      if (!onlyCdnMode() && !feedback_ && response) response->write(tailer());
      ended_ = true;
    } else {
      bool synced = true;
      if (file_) {
        // The whole file reaches the disk before it takes its name: a crash
        // never leaves a destination with missing bytes.
        synced = fflush(file_) == 0 && ::fsync(fileno(file_)) == 0;
        if (fclose(file_) != 0) synced = false;
        file_ = nullptr;
      }
      // On a failed sync the .hpt keeps its name, ended_ is cleared and the error is raised at
      // once.
      if (!synced) {
        RADO_ERROR("[RADO]%p concurrent file %s.hpt not written to the disk: %s",
                   static_cast<void*>(this), filePath.c_str(), std::strerror(errno));
        ended_ = false;
        triggerError(true);
        return 1;
      }
      std::error_code ec;
      std::filesystem::rename(filePath + ".hpt", filePath, ec);
      if (ec) {
        RADO_WARN(
            "[RADO]%p concurrent cache rename error. filePath:%s, ec value:%d, ec message:%s, ec "
            "category:%s.",
            static_cast<void*>(this), filePath.c_str(), ec.value(), ec.message().c_str(),
            ec.category().name());
        ended_ = false;
        triggerError(true);
        return 1;
      }
      ended_ = true;
    }
  }
  // With the check on, complete waits and returns 1 until the cache holds every byte; the retry
  // timer calls retrieve and so complete again.
  if (configOr<uint32_t>("fs/concurrent_check_wrote", 0) == 1 && !resource->isAllDataWroteFile()) {
    RADO_WARN("[RADO]%p, resid:%s, all chunks complete but not all data wrote. wait!!!",
              static_cast<void*>(this), resource->resid.c_str());
    return 1;
  }
  const int64_t size = resource->fileSize;
  int64_t length = size;
  // Length of the requested range: size 1000 with range 100..0 gives last 999 and length 900,
  // 100..199 gives 100.
  if (request && (request->rangeValue.first != 0 || request->rangeValue.last != 0)) {
    const int64_t l = request->rangeValue.last;
    const int64_t last = (l >= 1 && l < size - 1) ? l : size - 1;
    length = last - request->rangeValue.first + 1;
  }
  RADO_INFO(
      "[RADO]%p, resid:%s, all chunks complete, cost:%.3f cacheByte:%lld, range length:%lld, "
      "writed:%lld, respLength:%lld",
      static_cast<void*>(this), resource->resid.c_str(), cost,
      static_cast<long long>(resource->cacheBytes()), static_cast<long long>(length),
      static_cast<long long>(nwrote), static_cast<long long>(response ? response->length : 0));
  taskstat::completed(resource->resid);
  bool success = false;
  if (response) {
    // A chunked answer succeeds when the cache holds the whole range; a Content-Length answer
    // succeeds when all its bytes went out.
    if (response->transfer != http::kContentLength)
      success = resource->cacheBytes() >= length;
    else
      // A head that never went out is no answer, whatever the counts say.
      success = response->headSent && response->nwrote >= response->length;
  }
  if (success) {
    if (feedback_) feedback(true);
    closeResponse();
    if (!destroyed_) trigger("end");
    return 0;
  }
  RADO_WARN("[RADO]%p, resid:%s, concurrent delivered short: written %lld of %lld",
            static_cast<void*>(this), resource->resid.c_str(),
            static_cast<long long>(response ? response->nwrote : 0),
            static_cast<long long>(response ? response->length : 0));
  // A short delivery sends a last progress line and raises a delayed error.
  if (feedback_) feedback(false);
  triggerError(false);
  return 0;
}

void Concurrent::triggerError(bool now) {
  if (destroyed_) return;
  // A delayed error fires no sooner than traffic_error_interval seconds after start: with 2.0 and
  // 0.5 s elapsed it waits 1.5 s, after 3 s it waits 0.01 s.
  if (!now && configOr<uint32_t>("fs/traffic_error_not_end", 1) == 1) {
    const double interval = configOr<double>("fs/traffic_error_interval", 2.0);
    const double elapsed = nowSeconds() - startTime;
    const double delay = elapsed < interval ? interval - elapsed : 0.01;
    auto fire = [this, delay] {
      RADO_INFO("[RADO]%p, later error timer. interval : %f", static_cast<void*>(this), delay);
      // All response handlers are removed before error is triggered.
      if (response) response->offAll();
      subscribed_ = false;
      trigger("error");
    };
    if (configOr<uint32_t>("fs/traffic_later_error", 1) == 1) {
      // While the delayed error is pending, hasDelayedError makes retrieve start nothing.
      startDelayedError(delay, fire);
      return;
    }
    fire();
    return;
  }
  // An immediate error detaches the response and request and answers the failure on the detached
  // response.
  offResponse();
  http::Response* r = response;
  response = nullptr;
  request = nullptr;
  failAnswer(r, this, "concurrent ends in error", resource ? resource->resid : std::string());
  if (!destroyed_) trigger("end");
}

// One JSON line per call, keys in insertion order, for example
// {"filesize":1000,"resume":0,"download":400,"complete":0}; download is the cache byte count
// without a file, else the bytes written.
void Concurrent::feedback(bool complete) {
  if (!response || !resource) return;
  nlohmann::ordered_json line;
  line["filesize"] = resource->fileSize;
  line["resume"] = nresume;
  line["download"] = filePath.empty() ? resource->cacheBytes() : nwrote;
  line["complete"] = complete ? 1 : 0;
  response->write(line.dump() + "\r\n");
  lastFeedbackTime_ = nowSeconds();
}

int Concurrent::pause() {
  RADO_DEBUG("[RADO]%p, Concurrent pause taskID:%lld", static_cast<void*>(this),
             static_cast<long long>(taskID));
  // Running blocks go on; only retrieve refuses to start new ones.
  pausing_ = 1;
  return 0;
}

int Concurrent::resume() {
  RADO_DEBUG("[RADO]%p, Concurrent resume taskID:%lld, pausing_:%d", static_cast<void*>(this),
             static_cast<long long>(taskID), pausing_);
  // Retrieval restarts only when a pause was in effect.
  if (pausing_) {
    pausing_ = 0;
    retrieve();
  }
  return 0;
}

int Concurrent::destroy() {
  // Runs once; later calls, as from the destructor, return 0 at once.
  if (destroyed_) return 0;
  destroyed_ = true;
  RADO_INFO("[RADO]%p, concurrent destroy", static_cast<void*>(this));
  if (!ended_) {
    if (auto* st = mstat(resource)) ++st->unfinished;
  }
  delete retryTimer_;
  retryTimer_ = nullptr;
  if (resource) resource->off("nodevalid", this);
  // Each set is swapped out before its blocks are deleted, so the member sets are already empty
  // while the blocks are destroyed.
  for (std::set<Block*>* set : {&cdnBlocks, &p2pBlocks, &pcdnBlocks}) {
    std::set<Block*> blocks;
    blocks.swap(*set);
    for (Block* b : blocks) delete b;
  }
  // The .hpt is flushed and closed but not renamed; only complete gives it the final name.
  if (file_) {
    fflush(file_);
    fsync(fileno(file_));
    fclose(file_);
    file_ = nullptr;
  }
  // The request is detached from its handlers and cancelled before its deletion is deferred.
  if (cdnRequest_) {
    http::Request* r = cdnRequest_;
    cdnRequest_ = nullptr;
    r->offAll();
    if (r->response) r->response->offAll();
    r->cancel();
    p2p::defer::del(r);
  }
  if (readOpId_ != 0 && resource) resource->cancelOperation(readOpId_);
  readOpId_ = 0;
  delete metadata_;
  metadata_ = nullptr;
  delete picker_;
  picker_ = nullptr;
  if (pcdnTaskId != -1) {
    if (pcdn::PcdnModule* module = pcdn::kPcdn.load()) module->closeNXTask(pcdnTaskId);
    pcdnTaskId = -1;
  }
  offResponse();
  return Traffic::destroy();
}

}  // namespace p2p::rado::delivery

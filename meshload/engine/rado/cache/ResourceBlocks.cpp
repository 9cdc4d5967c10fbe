// Reads, writes and blocks of a resource.

#include <algorithm>

#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "rado/cache/Resource.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

using heavy::range;
using heavy::RangeQueue;

int configInt(const char* path, int def) {
  return kConfig ? kConfig->as<int>(path, def) : def;
}

// The log text is "[offset, length, end) ": the middle value is the length.
std::string rangeText(uint64_t offset, uint64_t length) {
  char text[96];
  std::snprintf(text, sizeof text, "[%llu, %llu, %llu) ", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(offset + length));
  return text;
}

}  // namespace

// Starts from a copy of the requested-write ranges and adds each memory-cache range. Without a
// download file, only memory counts.
RangeQueue Resource::availableRanges() const {
  RangeQueue out;
  if (downloadFile) out = downloadFile->m_rqReqWrite;
  for (const BlockMemCache* blk : memCache) {
    for (const auto& entry : blk->buffers) out += entry.first;
  }
  return out;
}

// Uses each block's end field. Example: offset 100 and length 50 select blocks whose end is in
// 100..149; a length of 0 selects none.
std::vector<uint16_t> Resource::blocksEndingIn(int64_t offset, int64_t length) const {
  std::vector<uint16_t> out;
  for (const auto& [id, blk] : blocks) {
    if (blk && blk->end >= offset && blk->end <= offset + length - 1) out.push_back(id);
  }
  return out;
}

std::vector<uint16_t> Resource::blocksTouching(int64_t offset, int64_t length) const {
  std::vector<uint16_t> out;
  for (const auto& [id, blk] : blocks) {
    if (blk && blk->start <= offset + length - 1 && blk->end >= offset) out.push_back(id);
  }
  return out;
}

// Returns 1 for an unlisted block, else reqRead's code; the callback follows only on 0.
int Resource::load(uint16_t blkid, ReadCallback callback, void* user, uint64_t* opid) {
  RADO_DEBUG("[RADO]Resource::load start, resid=[%s], blkid=[%hu], data=[%p]", resid.c_str(), blkid,
             user);
  auto it = blocks.find(blkid);
  if (it == blocks.end() || !it->second) {
    RADO_ERROR("[RADO]Resource::load resid=[%s] has no block %hu.", resid.c_str(), blkid);
    return 1;
  }
  const Block* blk = it->second;
  RADO_DEBUG("[RADO]Resource::loadFromDisk start, resid=[%s], blkid=[%hu]", resid.c_str(), blkid);
  const int rc =
      reqRead(blk->start, static_cast<size_t>(blk->size), std::move(callback), user, opid);
  if (rc != 0) {
    RADO_ERROR("[RADO]Resource reqRead failed, resID=[%s], offset=[%ld], readSize=[%zu]",
               resid.c_str(), static_cast<long>(blk->start), static_cast<size_t>(blk->size));
    RADO_WARN("[RADO]Resource::load loadFromDisk failed, resid=[%s], blkid=[%hu]", resid.c_str(),
              blkid);
  }
  return rc;
}

// With fs/enable_res_cache set, a memory cache block holding the whole range answers through a
// posted command. Otherwise the disk read may be widened within the cache block around offset, so
// that respRead can fill the memory cache. Returns 1 without a download file or when posting
// fails.
int Resource::reqRead(int64_t offset, size_t size, ReadCallback callback, void* user,
                      uint64_t* opid) {
  RADO_DEBUG("[RADO]resource reqRead, path=[%s], resId=[%s], offset=[%lld], readSize=[%zu]",
             dataPath.c_str(), resid.c_str(), static_cast<long long>(offset), size);
  if (!downloadFile) {
    RADO_ERROR("[RADO]reqRead, downloadFile is null.");
    return 1;
  }
  // Every read, hit or miss, counts as memory-cache use for checkIO.
  lastMemCacheUse = nowMs();
  int64_t readPos = offset;
  size_t readLength = size;
  if (configInt("fs/enable_res_cache", 0) != 0 && offset >= 0 && size > 0) {
    const auto off = static_cast<uint64_t>(offset);
    for (BlockMemCache* blk : memCache) {
      auto* held = new p2p::Buffer;
      if (blk->getBuffer(off, size, *held) != 0) {
        delete held;
        continue;
      }
      // The flag lives outside the record: cancelOperation deletes the record and sets the flag,
      // and the command frees the flag and bytes itself.
      auto* cancel = new bool(false);
      auto* info = new LoadCallbackInfo{user, callback, offset, size, cancel};
      // Memory-cache reads take ids from their own counter, with the top bit set.
      const uint64_t id = ++nextMemOpid_ | (uint64_t(1) << 63);
      if (opid) *opid = id;
      pendingReads[id] = info;
      RADO_DEBUG(
          "[RADO]resource reqRead loadMemCache, resId=[%s] readRange=%s, pCancel=%p, opId=%llu",
          resid.c_str(), rangeText(off, size).c_str(), static_cast<void*>(cancel),
          static_cast<unsigned long long>(id));
      const std::string text = rangeText(off, size);
      // A cancelled read may outlive its resource: that branch touches only
      // what the command owns.
      const std::string rid = resid;
      RCPtr<Command> cmd(new CommonCommand([this, id, held, cancel, text, rid] {
        if (*cancel) {
          RADO_DEBUG(
              "[RADO]resource reqRead loadMemCache callback cancel, resId=[%s] readRange=%s, "
              "pCancel=%p",
              rid.c_str(), text.c_str(), static_cast<void*>(cancel));
          delete held;
          delete cancel;
          return;
        }
        RADO_DEBUG("[RADO]resource reqRead loadMemCache callback, resId=[%s] readRange=%s",
                   resid.c_str(), text.c_str());
        // The record is looked up again, since it may have been removed before the command runs.
        auto it = pendingReads.find(id);
        LoadCallbackInfo* rec = it != pendingReads.end() ? it->second : nullptr;
        if (it != pendingReads.end()) pendingReads.erase(it);
        if (rec && rec->callback) rec->callback(0, *held, rec->user);
        delete rec;
        delete held;
        delete cancel;
      }));
      // When posting fails, everything set up for this read is undone and no callback will come.
      if (!kApp || !kApp->postCommand(cmd)) {
        RADO_ERROR("[RADO]resource reqRead loadMemCache post failed, resId=[%s]", resid.c_str());
        pendingReads.erase(id);
        delete info;
        delete held;
        delete cancel;
        return 1;
      }
      return 0;
    }
    // A length of 0 turns off widening. Example: offset 600000 with the default 524288 gives a =
    // 524288 and the try range [524288, 1048576), clipped to the file size.
    const uint64_t l =
        kConfig ? kConfig->as<unsigned long long>("fs/block_cache_length", 524288) : 524288;
    if (l != 0) {
      const uint64_t a = off - off % l;
      // A span starting at or past the file size is not widened; this includes every read while
      // fileSize is 0.
      if (fileSize <= static_cast<int64_t>(a)) {
        RADO_DEBUG(
            "[RADO]resource reqRead loadMemCache find range failed, resId=[%s] offset=[%lld]",
            resid.c_str(), static_cast<long long>(offset));
      } else {
        range t(a, l);
        if (fileSize >= 1 && a + l > static_cast<uint64_t>(fileSize)) {
          t.setEnd(static_cast<uint64_t>(fileSize));
        }
        const range want(off, size);
        range overlap;
        // A read running past the try range, across a cache block boundary, is not widened.
        if (want.end() > t.end()) {
          RADO_DEBUG(
              "[RADO]resource reqRead loadMemCache try range invalid, resId=[%s] readRange=%s "
              "tryRange=%s",
              resid.c_str(), rangeText(off, size).c_str(), rangeText(t.offset, t.length).c_str());
        } else if (!downloadFile->m_rqReqWrite.FirstSameTo(t, overlap)) {
          RADO_DEBUG(
              "[RADO]resource reqRead loadMemCache no writed range, resId=[%s] readRange=%s "
              "tryRange=%s",
              resid.c_str(), rangeText(off, size).c_str(), rangeText(t.offset, t.length).c_str());
        } else {
          // The span is widened to cover both the wanted range and the match. It is used only when
          // insideOne accepts it against the requested writes; otherwise the read stays at
          // [offset, offset + size).
          const uint64_t from = std::min(overlap.offset, off);
          const uint64_t to = std::max(want.end(), overlap.end());
          RADO_DEBUG(
              "[RADO]resource reqRead loadMemCache try read range, resId=[%s] offset=[%lld] "
              "readPos=%lld, readLength=%zu",
              resid.c_str(), static_cast<long long>(offset), static_cast<long long>(from),
              static_cast<size_t>(to - from));
          if (heavy::DownloadFile::insideOne(downloadFile->m_rqReqWrite, from, to - from)) {
            readPos = static_cast<int64_t>(from);
            readLength = static_cast<size_t>(to - from);
          }
        }
      }
    }
  }
  // The record keeps the wanted offset and size even when widened; respRead cuts them out.
  auto* info = new LoadCallbackInfo{user, std::move(callback), offset, size, nullptr};
  uint64_t id = 0;
  const int rc = downloadFile->AsyncReadImpl(
      id, this, readPos, readLength, info,
      &heavy::DownloadFile::AsyncReadCallback<Resource, &Resource::respRead>);
  if (rc != 0) {
    delete info;
    return rc;
  }
  pendingReads[id] = info;
  if (opid) *opid = id;
  return 0;
}

// The record is found by value, since it is keyed by the download file's id. On success, the whole
// read goes to the memory cache and the callback gets exactly the wanted bytes, or code 1 when
// they are not covered. Example: read [524288, 1048576), wanted [600000, 601000): 75712 bytes are
// drained and the next 1000 passed on.
void Resource::respRead(int err, int64_t offset, p2p::Buffer& buffer, void* record) {
  auto* info = static_cast<LoadCallbackInfo*>(record);
  RADO_DEBUG(
      "[RADO]resource respRead, errcode=[%d], buffer=[%p], readRange=[%lld-%lld), readSize=[%zu]",
      err, static_cast<void*>(&buffer), static_cast<long long>(offset),
      static_cast<long long>(offset + static_cast<int64_t>(buffer.length())), buffer.length());
  if (!info) return;
  // The record leaves the pending reads before its callback runs: the
  // callback may cancel other reads or let go of the resource.
  for (auto it = pendingReads.begin(); it != pendingReads.end(); ++it) {
    if (it->second == info) {
      pendingReads.erase(it);
      break;
    }
  }
  if (err != 0) {
    RADO_ERROR("[RADO]resource respRead error, errcode=[%d], errinfo=[%s]", err,
               downloadFile ? downloadFile->m_lastError.c_str() : "");
    if (info->callback) info->callback(err, buffer, info->user);
  } else {
    addMemCache(offset, buffer);
    const range r(static_cast<uint64_t>(offset), buffer.length());
    const range n(static_cast<uint64_t>(info->offset), info->size);
    if (r.length == 0 || n.length == 0 || n.offset < r.offset || n.end() > r.end()) {
      RADO_ERROR("[RADO]resource respRead loadMemCache invalid, readRange=[%s), needRange=[%s)",
                 rangeText(r.offset, r.length).c_str(), rangeText(n.offset, n.length).c_str());
      if (info->callback) info->callback(1, buffer, info->user);
    } else if (n == r) {
      if (info->callback) info->callback(0, buffer, info->user);
    } else {
      buffer.drain(n.offset - r.offset);
      p2p::Buffer cut;
      buffer.removeBuffer(cut, n.length);
      RADO_DEBUG("[RADO]resource respRead loadMemCache, readRange=[%s), needRange=[%s)",
                 rangeText(r.offset, r.length).c_str(), rangeText(n.offset, n.length).c_str());
      if (info->callback) info->callback(0, cut, info->user);
    }
  }
  delete info;
}

// Unforced writes go to the memory cache first and reach the disk only when it refuses them (1).
// Forced writes go straight to disk. Returns 1 without a download file, the disk's code when a
// disk write is refused, else 0.
int Resource::reqWrite(p2p::Buffer& buffer, int64_t offset, uint64_t* opid, bool force) {
  RADO_DEBUG(
      "[RADO]resource reqWrite, path=[%s], resId=[%s], offset=[%lld], bufLen=[%zu], "
      "forceWrite=%d, buffer=%p",
      dataPath.c_str(), resid.c_str(), static_cast<long long>(offset), buffer.length(),
      force ? 1 : 0, static_cast<void*>(&buffer));
  if (!downloadFile) {
    RADO_ERROR("[RADO]reqWrite, downloadFile is null.");
    return 1;
  }
  // While fs/check_ext_discache is 1, an external file is never written, yet the call reports 0.
  if (configInt("fs/check_ext_discache", 1) == 1 && external == 1) {
    RADO_WARN(
        "[RADO]Resource::reqWrite not self cache, resid=[%s], offset=[%lld], bufLen=[%zu], "
        "buffer=%p",
        resid.c_str(), static_cast<long long>(offset), buffer.length(),
        static_cast<void*>(&buffer));
    return 0;
  }
  exited = false;
  if (fileSize > 0) downloadFile->SetFileSize(fileSize);
  const auto length = static_cast<int64_t>(buffer.length());
  auto write = [&]() -> int {
    uint64_t id = 0;
    const int rc = downloadFile->AsyncWriteImpl(
        id, this, buffer, offset,
        &heavy::DownloadFile::AsyncWriteCallback<Resource, &Resource::respWrite>);
    // opid is set only for a disk write with a non-zero id; a write kept in memory leaves it
    // untouched.
    if (rc == 0 && id != 0 && opid) *opid = id;
    return rc;
  };
  if (force) {
    if (const int rc = write()) return rc;
  } else {
    if (addMemCache(offset, buffer) != 0) {
      if (const int rc = write()) return rc;
    }
    lastMemCacheUse = nowMs();
  }
  // With fs/write_sync_cached at 1 (the default), blocks ending in the range count as cached
  // before the disk write ends; otherwise respWrite marks them on success.
  if (configInt("fs/write_sync_cached", 1) == 1 && length > 0) {
    for (uint16_t id : blocksEndingIn(offset, length)) cached(id);
  }
  return 0;
}

void Resource::respWrite(int err, int64_t offset, int64_t length) {
  if (err == 0) {
    if (configInt("fs/write_sync_cached", 1) != 1) {
      for (uint16_t id : blocksEndingIn(offset, length)) cached(id);
    }
    return;
  }
  RADO_ERROR("[RADO]resource respWrite error, errcode=[%d], errinfo=[%s], writeRange=[%lld-%lld)",
             err, downloadFile ? downloadFile->m_lastError.c_str() : "",
             static_cast<long long>(offset), static_cast<long long>(offset + length));
  // Every block that the failed write touched lost bytes, not only the one
  // holding its start.
  for (uint16_t id : blocksTouching(offset, std::max<int64_t>(length, 1))) disCached(id);
}

// The id must be listed and below the block count; with no mesh, nothing happens. When add returns
// 0 and the mesh holds more than blocksPerCharge blocks, the worst block is counted in the
// statistics if its index is within range.
void Resource::cached(uint16_t blkid) {
  if (blkid >= blocks.size() || blocks.count(blkid) == 0) {
    RADO_ERROR("invalid block id!");
    return;
  }
  if (!master) return;
  if (master->add(blkid) == 0 && master->ownCount() > blocksPerCharge) {
    const int worst = master->worst();
    if (worst >= 0 && static_cast<size_t>(worst) < blocks.size() && stat) ++stat->worstBlocks;
  }
}

// For an own file, the block leaves the mesh and [start, end] is dropped from the download file.
// For an external file with the check on, the block leaves the mesh and is only flagged. With the
// check off, nothing changes and 1 is returned.
int Resource::disCached(uint16_t blkid) {
  auto it = blocks.find(blkid);
  Block* blk = it != blocks.end() ? it->second : nullptr;
  if (external == 0) {
    if (master) master->del(blkid);
    if (blk && downloadFile) downloadFile->DisCached(blk->start, blk->end - blk->start + 1);
    return 0;
  }
  if (configInt("fs/check_ext_discache", 1) != 1) {
    RADO_WARN("[RADO]Resource::disCached not self cache, resid=[%s], blkid=[%hu]", resid.c_str(),
              blkid);
    return 1;
  }
  if (master) master->del(blkid);
  if (blk) blk->discached = true;
  RADO_WARN("[RADO]Resource::disCached ext cache, resid=[%s], blkid=[%hu]", resid.c_str(), blkid);
  return 0;
}

// Zero length is always held, even at a negative offset; a negative offset or length never is.
// Bytes still in memory count.
bool Resource::hasCached(int64_t offset, int64_t length) const {
  if (length == 0) return true;
  if (offset < 0 || length < 0) return false;
  return heavy::DownloadFile::insideOne(availableRanges(), static_cast<uint64_t>(offset),
                                        static_cast<uint64_t>(length));
}

bool Resource::hasCachedBlock(uint16_t blkid) const {
  auto it = blocks.find(blkid);
  if (it == blocks.end() || !it->second) return false;
  const Block* blk = it->second;
  // A flagged external block counts as missing while the check is on, whatever the ranges say.
  if (external == 1 && configInt("fs/check_ext_discache", 1) == 1 && blk->discached) {
    RADO_ERROR("[RADO]hasCachedBlock, not cached. blkid:%u, block:%p", static_cast<unsigned>(blkid),
               static_cast<const void*>(blk));
    return false;
  }
  return hasCached(blk->start, blk->end - blk->start + 1);
}

// A partner with no running requests is returned at once; otherwise the one with the fewest wins,
// the earlier partner on a tie. An empty name is logged but not skipped.
kad::Node* Resource::fetch(uint16_t blkid, const std::vector<std::string>& excluded, bool ipv6) {
  if (!master) return nullptr;
  nan::Partner* best = nullptr;
  for (nan::Partner* p : master->partners) {
    if (!p) continue;
    const std::string& name = p->node.name;
    if (name.empty()) RADO_WARN("nodename is empty");
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    if (blocklist && blocklist->contains(name)) continue;
    if (p->node.isUseIPv6() != ipv6) continue;
    if (!p->has(blkid)) continue;
    if (p->requests.empty()) return &p->node;
    if (!best || p->requests.size() < best->requests.size()) best = p;
  }
  return best ? &best->node : nullptr;
}

int64_t Resource::cacheBytes() const {
  int64_t sum = 0;
  const RangeQueue available = availableRanges();
  for (const range& r : available.ranges()) sum += static_cast<int64_t>(r.length);
  return sum;
}

uint64_t Resource::diskCacheBytes() const {
  // The end of the last range of availableRanges(), without building the
  // union: the cache check asks this of every resource at each session's
  // start.
  uint64_t end = 0;
  if (downloadFile && !downloadFile->m_rqReqWrite.empty())
    end = downloadFile->m_rqReqWrite.ranges().back().end();
  for (const BlockMemCache* blk : memCache) {
    for (const auto& entry : blk->buffers) {
      if (entry.first.length != 0) end = std::max(end, entry.first.end());
    }
  }
  return end;
}

// Bytes held only in memory, or requested but not yet written, make this false.
bool Resource::isAllDataWroteFile() const {
  if (!downloadFile) return false;
  return downloadFile->m_rqWrited.ranges() == availableRanges().ranges();
}

// Returns 1 for id 0 or without a download file; otherwise returns Cancel's code, turned into 0
// for a memory-cache read. A pending record is deleted either way; the flag makes the posted
// command drop its bytes without a callback.
int Resource::cancelOperation(uint64_t opid) {
  RADO_DEBUG("[RADO]cancelOperation, opId:%llu", static_cast<unsigned long long>(opid));
  if (!downloadFile) {
    RADO_ERROR("[RADO]cancelOperation, downloadFile is null.");
    return 1;
  }
  if (opid == 0) return 1;
  int rc = downloadFile->Cancel(opid);
  auto it = pendingReads.find(opid);
  if (it != pendingReads.end()) {
    LoadCallbackInfo* info = it->second;
    if (info->cancel) {
      *info->cancel = true;
      RADO_DEBUG("[RADO]resource cancelOperation callback cancel, resId=[%s] pCancel=%p",
                 resid.c_str(), static_cast<void*>(info->cancel));
      rc = 0;
    }
    delete info;
    pendingReads.erase(it);
  }
  return rc;
}

// Clears the memory cache after fs/res_cache_expire ms (default 20000) without use. A use time of
// 0 never expires. The download file then checks its operations against expireMs.
void Resource::checkIO(uint32_t expireMs) {
  if (!memCache.empty() && lastMemCacheUse != 0) {
    const auto expire = kConfig ? kConfig->as<long long>("fs/res_cache_expire", 20000) : 20000LL;
    if (nowMs() - lastMemCacheUse >= expire) clearMemCache();
  }
  if (downloadFile) downloadFile->CheckIO(expireMs);
}

}  // namespace p2p::rado::cache

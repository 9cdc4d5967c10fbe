// The memory cache of a resource: a few cache blocks of fixed size aligned
// to the file, which answer reads without the disk and gather small
// downloaded writes until a whole cache block can go to the disk thread.

#include <cstring>

#include "Config.h"
#include "rado/cache/Resource.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

using heavy::range;
using heavy::RangeQueue;

std::string memRangeText(uint64_t offset, uint64_t length) {
  char text[96];
  std::snprintf(text, sizeof text, "[%llu, %llu, %llu) ", static_cast<unsigned long long>(offset),
                static_cast<unsigned long long>(length),
                static_cast<unsigned long long>(offset + length));
  return text;
}

bool enabled() {
  return kConfig && kConfig->as<int>("fs/enable_res_cache", 0) != 0;
}

}  // namespace

uint64_t BlockMemCache::heldBytes() const {
  uint64_t sum = 0;
  for (const auto& entry : buffers) sum += entry.first.length;
  return sum;
}

int BlockMemCache::addBuffer(uint64_t offset, p2p::Buffer& buffer) {
  const uint64_t len = buffer.length();
  if (len == 0 || offset < start || offset + len > start + length) return 1;
  const range add(offset, len);
  for (const auto& entry : buffers) {
    if (entry.first.offset <= add.offset && add.end() <= entry.first.end()) return 0;
  }
  RangeQueue merged;
  for (const auto& entry : buffers) merged += entry.first;
  merged += add;
  const unsigned char* bytes = buffer.pullup(-1);
  std::map<range, std::string> next;
  for (const range& m : merged.ranges()) {
    auto same = buffers.find(m);
    if (same != buffers.end()) {
      next.emplace(m, std::move(same->second));
      continue;
    }
    std::string array(m.length, '\0');
    for (const auto& [r, held] : buffers) {
      if (r.offset >= m.offset && r.end() <= m.end()) {
        std::memcpy(array.data() + (r.offset - m.offset), held.data(), held.size());
      }
    }
    if (add.offset >= m.offset && add.end() <= m.end()) {
      std::memcpy(array.data() + (add.offset - m.offset), bytes, len);
    }
    next.emplace(m, std::move(array));
  }
  buffers = std::move(next);
  return 0;
}

int BlockMemCache::getBuffer(uint64_t offset, uint64_t len, p2p::Buffer& out) const {
  if (len == 0 || offset < start || offset + len > start + length) return 1;
  for (const auto& [r, held] : buffers) {
    if (r.length == 0 || held.empty()) continue;
    if (r.offset <= offset && offset + len <= r.end()) {
      out.drain(out.length());
      out.add(held.data() + (offset - r.offset), len);
      return 0;
    }
  }
  return 1;
}

void Resource::flushMemBlock(BlockMemCache* blk) {
  for (const auto& [r, held] : blk->buffers) {
    p2p::Buffer bytes;
    bytes.add(held.data(), held.size());
    uint64_t id = 0;
    reqWrite(bytes, static_cast<int64_t>(r.offset), &id, true);
  }
}

int Resource::addMemCache(int64_t offset, p2p::Buffer& buffer) {
  if (!enabled() || offset < 0) return 1;
  const uint64_t l = configOr<unsigned long long>("fs/block_cache_length", 524288);
  const auto off = static_cast<uint64_t>(offset);
  const uint64_t len = buffer.length();
  if (len == 0 || len > l || l == 0) {
    RADO_DEBUG("[RADO]resource addMemCache too large, resId=[%s] maxLength=[%llu] range=%s",
               resid.c_str(), static_cast<unsigned long long>(l), memRangeText(off, len).c_str());
    return 1;
  }
  RADO_DEBUG("[RADO]resource addMemCache, resId=[%s] range=%s cacheBlkSize=%zu", resid.c_str(),
             memRangeText(off, len).c_str(), memCache.size());
  bool taken = false;
  for (BlockMemCache* blk : memCache) {
    if (off >= blk->start && off + len <= blk->start + blk->length) {
      blk->addBuffer(off, buffer);
      RADO_DEBUG(
          "[RADO]resource addMemCache success, resId=[%s] range=%s, blkRange=%s, "
          "cacheLength=%llu",
          resid.c_str(), memRangeText(off, len).c_str(),
          memRangeText(blk->start, blk->length).c_str(),
          static_cast<unsigned long long>(blk->heldBytes()));
      taken = true;
      break;
    }
  }
  if (!taken) {
    const uint64_t most = configOr<unsigned long long>("fs/res_cache_blocks", 10);
    while (!memCache.empty() && memCache.size() >= most) {
      BlockMemCache* victim = nullptr;
      uint64_t best = 0;
      for (auto it = std::next(memCache.begin()); it != memCache.end(); ++it) {
        BlockMemCache* c = *it;
        if (c->buffers.size() != 1) continue;
        const uint64_t n = c->heldBytes();
        if (!victim || n > best) {
          victim = c;
          best = n;
        }
      }
      if (!victim) victim = memCache.front();
      memCache.remove(victim);
      for (const auto& entry : victim->buffers) {
        RADO_DEBUG("[RADO]resource addMemCache clean range, resId=[%s] range=%s, blkRange=%s",
                   resid.c_str(), memRangeText(entry.first.offset, entry.first.length).c_str(),
                   memRangeText(victim->start, victim->length).c_str());
      }
      flushMemBlock(victim);
      delete victim;
    }
    const uint64_t a = off - off % l;
    if (fileSize <= static_cast<int64_t>(a)) {
      RADO_WARN("[RADO]resource addMemCache find range failed, resId=[%s] range=%s", resid.c_str(),
                memRangeText(off, len).c_str());
      return 1;
    }
    auto* blk = new BlockMemCache;
    blk->start = a;
    blk->length = (fileSize >= 1 && a + l > static_cast<uint64_t>(fileSize))
                      ? static_cast<uint64_t>(fileSize) - a
                      : l;
    if (blk->addBuffer(off, buffer) != 0) {
      delete blk;
      RADO_WARN("[RADO]resource addMemCache addBuffer failed, resId=[%s] range=%s", resid.c_str(),
                memRangeText(off, len).c_str());
      return 1;
    }
    RADO_DEBUG("[RADO]resource addMemCache success2, resId=[%s] range=%s, blkRange=%s",
               resid.c_str(), memRangeText(off, len).c_str(),
               memRangeText(blk->start, blk->length).c_str());
    memCache.push_back(blk);
  }
  // Complete cache blocks go to the file at once; their bytes stay held.
  for (BlockMemCache* blk : std::list<BlockMemCache*>(memCache)) {
    RangeQueue written;
    if (downloadFile) written = downloadFile->m_rqReqWrite;
    bool allWritten = true;
    for (const auto& entry : blk->buffers) {
      if (!heavy::DownloadFile::insideOne(written, entry.first.offset, entry.first.length)) {
        allWritten = false;
      }
    }
    if (allWritten) continue;
    RangeQueue with = written;
    for (const auto& entry : blk->buffers) with += entry.first;
    if (blk->heldBytes() == blk->length ||
        heavy::DownloadFile::insideOne(with, blk->start, blk->length)) {
      flushMemBlock(blk);
    }
  }
  return 0;
}

int Resource::clearMemCache() {
  for (BlockMemCache* blk : memCache) {
    for (const auto& [r, held] : blk->buffers) {
      if (r.offset < blk->start || r.end() > blk->start + blk->length || held.size() != r.length) {
        continue;
      }
      p2p::Buffer bytes;
      bytes.add(held.data(), held.size());
      uint64_t id = 0;
      reqWrite(bytes, static_cast<int64_t>(r.offset), &id, true);
    }
    RADO_DEBUG("[RADO]resource clearMemCache, resId=[%s] blkRange=%s cacheLength=%llu",
               resid.c_str(), memRangeText(blk->start, blk->length).c_str(),
               static_cast<unsigned long long>(blk->heldBytes()));
    delete blk;
  }
  memCache.clear();
  return 0;
}

}  // namespace p2p::rado::cache

#include "rado/delivery/LocalBlock.h"

#include "Config.h"
#include "framework/LocalPropertyManager.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Traffic.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

LocalBlock* LocalBlock::create() {
  return Object::create<LocalBlock>("LocalBlock");
}

LocalBlock::~LocalBlock() {
  LocalBlock::destroy();
}

int LocalBlock::init() {
  loadId_ = 0;
  return 0;
}

int LocalBlock::destroy() {
  if (loadId_ != 0 && resource_) resource_->cancelOperation(loadId_);
  loadId_ = 0;
  return Block::destroy();
}

int LocalBlock::_retrieve() {
  if (resource_ && resource_->hasCachedBlock(blkid_) &&
      resource_->load(blkid_, &LocalBlock::OnLoadCallback, this, &loadId_) == 0) {
    return 0;
  }
  loadId_ = 0;
  return onError(true, 0);
}

void LocalBlock::OnLoadCallback(int result, p2p::Buffer& data, void* user) {
  if (!user) {
    RADO_ERROR("[RADO]OnLoadCallback data is nullptr!");
    return;
  }
  static_cast<LocalBlock*>(user)->onLoaded(result, data);
}

void LocalBlock::onLoaded(int result, p2p::Buffer& data) {
  loadId_ = 0;
  const bool checkLocal = (kConfig ? kConfig->as<int>("fs/local_need_check", 1) : 1) == 1;
  if (result == 0 && data.length() > 0) {
    http::Request* player = traffic_ ? traffic_->request : nullptr;
    const bool local = !player || !player->hasHeader("X-Forwarded-For");
    setDataType(local ? kLocalData : kLocalRelayData);
    RADO_DEBUG("[RADO]%p, blkid:%u load from disk, size:%zu, data:%zu, isfirst:%d, path:%s, %s",
               static_cast<void*>(this), blkid_, data.length(), data.length(), local ? 1 : 0,
               resource_ ? resource_->dir.c_str() : "",
               resource_ ? resource_->dataPath.c_str() : "");
    Stat::Resource* st = resource_ ? resource_->stat : nullptr;
    // What goes on is the range of the block, not all of its bytes.
    const auto len = static_cast<uint64_t>(range_.last - range_.first + 1);
    if (local) {
      if (st) {
        st->counters.fromCacheBytes += len;
        if (trafficKind_ < 3) st->delivery.fromCacheBytesByKind[trafficKind_] += len;
      }
      needCheck_ = checkLocal ? 1 : 0;
    } else {
      http::Response* resp = traffic_ ? traffic_->response : nullptr;
      const std::string remote = resp && resp->stream ? resp->stream->getRemote() : std::string();
      if (st) {
        if (remote.size() >= 31)
          st->counters.p2pUpBytes2 += len;
        else
          st->counters.p2pUpBytes1 += len;
      }
      if (LocalPropertyManager* lpm = kLocalProManager) lpm->AddUploadBytes(len);
      needCheck_ = 0;
    }
    // A delivered block may be deleted with its chain inside onDone.
    const uint16_t id = blkid_;
    if (onChunk(data) == 0 && onDone() == 0) {
      RADO_DEBUG("[RADO]HandleLoadResult success, blkid=[%u], result=[%d].", id, 0);
      return;
    }
    result = 0;
  }
  RADO_WARN("[RADO]HandleLoadResult error, blkid=[%u], result=[%d]", blkid_, result);
  if (checkLocal && result != 2 && result != 3 && resource_) resource_->disCached(blkid_);
  onError(true, 0);
}

}  // namespace p2p::rado::delivery

#include "rado/delivery/Block.h"

#include <atomic>

#include "Config.h"
#include "defer.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/stream.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Traffic.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

namespace {
std::atomic<int64_t> gBlockHeldBytes{0};
}  // namespace

int64_t Block::heldBytes() {
  return gBlockHeldBytes.load();
}

void Block::countOutputCb(evbuffer*, const evbuffer_cb_info* info, void* arg) {
  auto* b = static_cast<Block*>(arg);
  const int64_t delta = static_cast<int64_t>(info->n_added) - static_cast<int64_t>(info->n_deleted);
  b->counted_ += delta;
  gBlockHeldBytes += delta;
}

Block::Block() {
  external = 1;
  countCb_ = evbuffer_add_cb(output_.raw(), &countOutputCb, this);
  RADO_DEBUG("[RADO]%p Block init", static_cast<void*>(this));
}

Block::~Block() {
  Block::destroy();
}

int Block::init() {
  RADO_DEBUG("[RADO]%p Block init", static_cast<void*>(this));
  return 0;
}

Block* Block::head() {
  Block* b = this;
  while (b->prev_) b = b->prev_;
  return b;
}

void Block::setDataType(BlockDataType t) {
  for (Block* b = this; b; b = b->prev_) b->dataType_ = t;
}

cache::Block* Block::cacheBlock() const {
  if (!resource_) return nullptr;
  auto it = resource_->blocks.find(blkid_);
  return it != resource_->blocks.end() ? it->second : nullptr;
}

void Block::nextTo(Block* next) {
  if (next) {
    if (next_) RADO_WARN("next_ must be null");
    next->prev_ = this;
    next->resource_ = resource_;
    next->traffic_ = traffic_;
    next->blkid_ = blkid_;
    next->range_ = range_;
    next->ownNode();
    next_ = next;
    return;
  }
  if (next_) {
    Block* n = next_;
    next_ = nullptr;
    n->prev_ = nullptr;
    delete n;
  }
}

kad::Node* Block::ownNode() {
  if (!node_ || node_ == nodeCopy_) return node_;
  if (!nodeCopy_)
    nodeCopy_ = new kad::Node(*node_);
  else
    *nodeCopy_ = *node_;
  node_ = nodeCopy_;
  return node_;
}

bool Block::isCdnType() {
  return request_ && requestKind_ == "tcp" && dataType_ == kCdnData;
}

int64_t Block::_setReqRange(cache::Block*) {
  return getResumeOffset();
}

int Block::onChunk(p2p::Buffer& data) {
  if (data.length() == 0) return 0;
  Block* h = head();
  if (!h->dataFlow_) {
    bool check = true;
    for (Block* b = h; b; b = b->next_)
      if (!b->needCheck_) check = false;
    const bool cdn = h->isCdnType();
    RADO_DEBUG("[RADO]%p, isCdnType:%d", static_cast<void*>(h), cdn ? 1 : 0);
    // A source that takes over after another one failed part-way starts
    // the block again; the bytes the chain already handed to the traffic
    // are not handed over twice.
    http::Range wanted = h->range_;
    wanted.first += h->emitted_;
    h->dataFlow_ = new DataFlow(h, cdn, check, h->traffic_ ? h->traffic_->fastResponse : 0, wanted);
    h->dataFlow_->prepare();
  }
  h->received_ += static_cast<int64_t>(data.length());
  if (h->dataFlow_->onRecv(&data) == 1) return 1;
  data.drain(data.length());
  return 0;
}

int32_t Block::onRecv(p2p::Buffer* data) {
  if (!data) return 0;
  emitted_ += static_cast<int64_t>(data->length());
  http::buf::moveAll(output_, *data);
  inCallback_ = true;
  const size_t before = output_.length();
  const int r = traffic_ ? traffic_->onChunk(this) : 0;
  if (r == 0) {
    inCallback_ = false;
    passed_ += static_cast<int64_t>(before - std::min(before, output_.length()));
    return 0;
  }
  inCallback_ = false;
  RADO_WARN("onChunk error");
  return 1;
}

int Block::onDone() {
  if (prev_) return prev_->onDone();
  inCallback_ = true;
  if (!dataFlow_) {
    inCallback_ = false;
    return 1;
  }
  if (dataFlow_->onEnd() == 1) {
    inCallback_ = false;
    return 1;
  }
  inCallback_ = false;
  RADO_DEBUG("[RADO]block:%p onDone, output length:%zu", static_cast<void*>(this),
             output_.length());
  return traffic_ ? traffic_->onDone(this) : 0;
}

int Block::onError(bool isDefaultBlockTime, uint32_t blockSeconds) {
  RADO_DEBUG("[RADO]block:%p on error, isDefaultBlockTime:%d", static_cast<void*>(this),
             isDefaultBlockTime ? 1 : 0);
  if (resource_ && resource_->blocklist && !nodeName_.empty()) {
    if (isDefaultBlockTime) {
      const uint32_t s = kConfig ? kConfig->as<uint32_t>("fs/error_blocklist_time", 3) : 3;
      resource_->blocklist->add(nodeName_, static_cast<int64_t>(s) * 1000);
    } else if (blockSeconds > 0) {
      resource_->blocklist->add(nodeName_, static_cast<int64_t>(blockSeconds) * 1000);
    }
  }
  cancel();
  const bool exit = exitOnError_ ? exitOnError_() : false;
  const bool fastHeld = traffic_ && traffic_->fastResponse && dataFlow_;
  if (!exit && prev_ && !fastHeld) return prev_->_retrieve();
  if (traffic_) traffic_->onError(this);
  return 1;
}

void Block::cancel() {
  stopSlowTimer();
  if (request_) {
    if (!nodeName_.empty() && resource_ && resource_->master) {
      for (nan::Partner* p : resource_->master->partners)
        if (p && p->node.name == nodeName_) p->requests.remove(request_);
    }
    http::Request* r = request_;
    request_ = nullptr;
    r->cancel();
    p2p::defer::del(r);
  }
}

int64_t Block::getResumeOffset() {
  if (prev_) {
    prev_->getResumeOffset();
    received_ = 0;
    return 0;
  }
  received_ = 0;
  if (dataFlow_ && !dataFlow_->needCheck_) RADO_WARN("can not resume");
  return 0;
}

int Block::destroy() {
  if (destroying_) return 0;
  destroying_ = true;
  RADO_DEBUG("[RADO]%p Block destroy", static_cast<void*>(this));
  if (prev_) {
    Block* p = prev_;
    prev_ = nullptr;
    p->next_ = nullptr;
    delete p;
  }
  if (next_) {
    Block* n = next_;
    next_ = nullptr;
    n->prev_ = nullptr;
    delete n;
  }
  if (resource_ && resource_->stat) resource_->stat->delivery.notTakenBytes += output_.length();
  if (countCb_) evbuffer_remove_cb_entry(output_.raw(), countCb_);
  countCb_ = nullptr;
  gBlockHeldBytes -= counted_;
  counted_ = 0;
  cancel();
  delete dataFlow_;
  dataFlow_ = nullptr;
  node_ = nullptr;
  delete nodeCopy_;
  nodeCopy_ = nullptr;
  IFilter::destroy();
  return 0;
}

}  // namespace p2p::rado::delivery

/*
 * Carries a block's bytes through a small graph of filters. IFilter keeps paired downstream and
 * upstream link tables so that either end of a link can undo it. RangeFilter trims a stream to a
 * byte range. DiskWriter queues writes at consecutive offsets of the resource. DataFlow::prepare
 * builds the graph for one block, and it must run before onRecv, because until then no filter
 * exists and every buffer falls through. Each later buffer enters through DataFlow::onRecv and
 * reaches the range filter, the disk writer and the digest filter, and onEnd closes them in that
 * order. A return of 1 anywhere stops the bytes from going further.
 */
#include "rado/delivery/Filter.h"

#include <event2/buffer.h>

#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/stream.h"
#include "rado/api/digest/DigestFilter.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Block.h"
#include "rado/delivery/Traffic.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::delivery {

// Every link made in DataFlow::prepare carries this predicate.
const Predicate kAll = [](unsigned) { return true; };

// Each filter owns its output buffer; destroy frees it and sets it to null, and
// RangeFilter::onRecv then ignores any input.
IFilter::IFilter() : output(new p2p::Buffer()) {}

IFilter::~IFilter() {
  // From a base destructor only IFilter::destroy runs, because virtual calls inside a destructor
  // resolve to the class being destroyed.
  destroy();
}

int IFilter::destroy() {
  std::map<IFilter*, Predicate> down;
  // Swapping empties the table before any filter is deleted, so teardown of the filters behind
  // cannot change the map being walked.
  down.swap(downstream);
  for (auto& [f, pred] : down) {
    f->upstream.erase(this);
    // Filters marked external, such as blocks, are only unlinked here and never deleted.
    if (!f->external) delete f;
  }
  // Feeding filters lose their link to this one, so they cannot hand output to it once it is
  // freed.
  for (auto& [f, pred] : upstream) f->downstream.erase(this);
  upstream.clear();
  delete output;
  output = nullptr;
  return 0;
}

IFilter* IFilter::flowTo(IFilter* next, const Predicate& pred) {
  if (!next) return nullptr;
  downstream[next] = pred;
  // Both sides record the link, which lets destroy on either end remove it.
  next->upstream[this] = pred;
  return next;
}

int32_t IFilter::handOn() {
  // This only logs; every downstream filter is still fed.
  if (downstream.size() >= 2) RADO_WARN("too much down router: %zu", downstream.size());
  // A downstream filter may unlink itself while it runs.
  std::map<IFilter*, Predicate> down = downstream;
  for (auto& [f, pred] : down)
    if (f->onRecv(output) == 1) return 1;
  return 0;
}

void RangeFilter::setRange(const http::Range& r) {
  // Example: a range of 100-199 gives skip 100 and remaining 100. With an end of 0, remaining
  // stays -1, and every byte after the first 100 passes.
  skip = r.first;
  if (r.last >= 1) {
    if (r.last < r.first) RADO_ERROR("error range:%s", r.toString().c_str());
    remaining = r.last - r.first + 1;
  }
}

int32_t RangeFilter::onRecv(p2p::Buffer* buf) {
  if (!buf || !output) return 0;
  evbuffer* in = buf->raw();
  // Skipping spans calls. With skip 100 and two 60-byte buffers, the first is drained whole and
  // skip drops to 40; the second loses 40 bytes and passes 20.
  if (skip > 0) {
    const size_t len = evbuffer_get_length(in);
    const size_t drop = static_cast<uint64_t>(skip) < len ? static_cast<size_t>(skip) : len;
    evbuffer_drain(in, drop);
    skip -= static_cast<int64_t>(drop);
    // Nothing is handed on until the whole skip has been consumed.
    if (skip > 0) return 0;
  }
  const size_t len = evbuffer_get_length(in);
  if (remaining < 0) {
    // A negative remaining means no limit, so the whole input moves to output.
    evbuffer_add_buffer(output->raw(), in);
  } else if (remaining > 0 && len > 0) {
    const size_t take =
        static_cast<uint64_t>(remaining) < len ? static_cast<size_t>(remaining) : len;
    // At most remaining bytes move; for example, remaining 30 and a 50-byte buffer passes 30 and
    // leaves remaining at 0.
    evbuffer_remove_buffer(in, output->raw(), take);
    remaining -= static_cast<int64_t>(take);
  }
  // Bytes past the range are discarded, so the input is always empty afterwards; this is why
  // DataFlow gives this filter a copy.
  evbuffer_drain(in, evbuffer_get_length(in));
  if (evbuffer_get_length(output->raw()) == 0) return 0;
  return handOn();
}

// ---- data flow ---------------------------------------------------------------

DataFlow::DataFlow(Block* ownerBlock, bool fw, bool check, uint8_t fr, const http::Range& wanted)
    : fastResp(fr), fastWrite(fw ? 1 : 0), needCheck_(check ? 1 : 0), range(wanted) {
  // owner is a member of the base class, so it cannot appear in this constructor's initializer
  // list.
  owner = ownerBlock;
}

DataFlow::~DataFlow() {
  // The qualified call avoids virtual dispatch in a destructor. destroyed_ makes the later
  // base-class call harmless, because the tables are empty by then and output is null.
  DataFlow::destroy();
}

int DataFlow::destroy() {
  if (destroyed_) return 0;
  destroyed_ = true;
  // The digest filter takes the filters linked behind it; a filter both fed
  // directly and linked behind it is never both.
  delete rangeFilter;
  rangeFilter = nullptr;
  delete diskWriter;
  diskWriter = nullptr;
  delete digestFilter;
  digestFilter = nullptr;
  // Unlinks the graph's own tables last, after the filters it feeds directly have been deleted.
  return IFilter::destroy();
}

int DataFlow::prepare() {
  cache::Resource* res = owner ? owner->resource_ : nullptr;
  const uint16_t id = owner ? owner->blkid_ : 0;
  // isContained is set when the resource's master already holds this block id; in that case
  // nothing is written to disk.
  const bool isContained = res && res->master && res->master->holds(id);
  if (!res || id >= res->blocks.size()) RADO_WARN("invalid block id!");
  // The disk is written only for a block not yet held, and only when the resource is not backed by
  // an external file.
  const bool needWriteDisk = !isContained && res && res->externalFilePath.empty();
  const uint8_t trafficFast = owner && owner->traffic_ ? owner->traffic_->fastResponse : 0;
  // The constructor's fastResp is overwritten here: either the traffic's fast-response flag or
  // fastWrite turns it on.
  fastResp = (trafficFast || fastWrite) ? 1 : 0;
  RADO_DEBUG("[RADO]dataflow, blkid:%u, range:%s, fastResp:%d, fastWrite:%d", id,
             range.toString().c_str(), fastResp, fastWrite);
  if (needCheck_) {
    digestFilter = new DigestFilter(owner);
    digestFilter->prepare();
  }
  auto* rf = new RangeFilter;
  rf->setRange(range);
  rf->owner = owner;
  rf->prepare();
  // The range filter always feeds the owner block directly.
  rf->flowTo(owner, kAll);
  if (!fastResp && digestFilter) {
    if (!needCheck_) RADO_WARN("needCheck_ is false");
    // The range filter now sits behind the digest filter and is owned by it, so rangeFilter stays
    // null and DataFlow does not feed it.
    digestFilter->flowTo(rf, kAll);
  } else {
    rangeFilter = rf;
  }
  RADO_DEBUG("[RADO]needWriteDisk=%d, isContained=%d, accessible=%d", needWriteDisk ? 1 : 0,
             isContained ? 1 : 0, 1);
  if (needWriteDisk) {
    auto* dw = new DiskWriter;
    dw->owner = owner;
    dw->prepare();
    // Likewise, the disk writer hangs behind the digest unless fastWrite is set, in which case
    // DataFlow feeds it directly.
    if (!fastWrite && digestFilter)
      digestFilter->flowTo(dw, kAll);
    else
      diskWriter = dw;
  }
  if (!rangeFilter && !digestFilter) RADO_WARN("data flow error");
  Traffic* t = owner ? owner->traffic_ : nullptr;
  // Delivery statistics are counted only for requests served over a stream of kind "tcp".
  if (res && res->stat && t && t->request && t->request->stream &&
      std::string(t->request->stream->kind) == "tcp") {
    auto& d = res->stat->delivery;
    if (fastResp || isContained)
      ++d.directBlocks;
    else if (digestFilter && digestFilter->needSubCheck)
      ++d.piecewiseCheckedBlocks;
    else
      ++d.wholeCheckedBlocks;
  }
  return 0;
}

int32_t DataFlow::onRecv(p2p::Buffer* buf) {
  // An empty buffer is only logged; it still passes through the filters below.
  if (!buf || buf->length() == 0) RADO_WARN("buffer empty");
  if (!buf) return 0;
  if (rangeFilter) {
    p2p::Buffer ref;
    // The range filter drains what it gets, so it receives a copy and the original still reaches
    // the disk writer and the digest filter.
    http::buf::appendCopy(ref, *buf);
    if (rangeFilter->onRecv(&ref) == 1) {
      RADO_DEBUG("[RADO]dataflow onRecv range filter error.");
      return 1;
    }
  }
  // A failed disk write is ignored and never stops delivery.
  if (diskWriter) diskWriter->onRecv(buf);
  if (digestFilter) {
    // With fastWrite, the bytes have already gone out, so a digest refusal does not stop this
    // call.
    if (digestFilter->onRecv(buf) == 1 && !fastWrite) return 1;
  }
  return 0;
}

int32_t DataFlow::onEnd() {
  if (digestFilter && digestFilter->onEnd() == 1) {
    if (!fastWrite) return 1;
    // CDN bytes went to the player and the disk as they came; the block
    // failed its digest, so it must neither be offered to peers nor reused.
    cache::Resource* res = owner ? owner->resource_ : nullptr;
    if (res) {
      RADO_WARN("[RADO]dataflow, cdn data of blkid:%u failed its digest, un-cached", owner->blkid_);
      res->disCached(owner->blkid_);
    }
  }
  // Only a failed digest without fastWrite returns before the range filter and disk writer are
  // ended.
  if (rangeFilter && rangeFilter->onEnd() == 1) return 1;
  if (diskWriter) diskWriter->onEnd();
  return 0;
}

int DiskWriter::prepare() {
  RADO_DEBUG("[RADO]DiskWritter begin");
  return 0;
}

int32_t DiskWriter::onRecv(p2p::Buffer* buf) {
  if (!buf) return 0;
  RADO_DEBUG("[RADO]DiskWriter onRecv length=%zu", buf->length());
  cache::Resource* res = owner ? owner->resource_ : nullptr;
  if (!res) {
    RADO_ERROR("[RADO]DiskWritter without a resource");
    return 1;
  }
  // The block's record in the resource is created on first use; the reference writes the new
  // pointer into the vector.
  cache::Block*& rec = res->blocks[owner->blkid_];
  if (!rec) {
    rec = new cache::Block;
    rec->id = owner->blkid_;
  }
  // Offsets run on from the block's start. With start 4096 and two 1000-byte buffers, the writes
  // go to 4096 and 5096.
  const int64_t offset = rec->start + static_cast<int64_t>(written);
  // written grows before the write is queued, so a failed write still moves the offset for the
  // next buffer.
  written += buf->length();
  const int rc = res->reqWrite(*buf, offset, &lastWriteId, false);
  if (rc != 0) {
    RADO_ERROR("[RADO]DiskWritter reqWrite failed, resID=[%s], offset=[%zu], bufLen=[%zu]",
               res->resid.c_str(), static_cast<size_t>(offset), buf->length());
    return 1;
  }
  return 0;
}

int32_t DiskWriter::onEnd() {
  // Only sets the flag; nothing is flushed here.
  ended = 1;
  return 0;
}

}  // namespace p2p::rado::delivery

#include "rado/delivery/Filter.h"

#include <event2/buffer.h>

#include "rado/rado_log.h"

namespace p2p::rado::delivery {

const Predicate kAll = [](unsigned) { return true; };

IFilter::IFilter() : output(new p2p::Buffer()) {}

IFilter::~IFilter() {
  destroy();
}

int IFilter::destroy() {
  std::map<IFilter*, Predicate> down;
  down.swap(downstream);
  for (auto& [f, pred] : down) {
    f->upstream.erase(this);
    if (!f->external) delete f;
  }
  for (auto& [f, pred] : upstream) f->downstream.erase(this);
  upstream.clear();
  delete output;
  output = nullptr;
  return 0;
}

IFilter* IFilter::flowTo(IFilter* next, const Predicate& pred) {
  if (!next) return nullptr;
  downstream[next] = pred;
  next->upstream[this] = pred;
  return next;
}

int32_t IFilter::handOn() {
  if (downstream.size() >= 2) RADO_WARN("too much down router: %zu", downstream.size());
  // A downstream filter may unlink itself while it runs.
  std::map<IFilter*, Predicate> down = downstream;
  for (auto& [f, pred] : down)
    if (f->onRecv(output) == 1) return 1;
  return 0;
}

void RangeFilter::setRange(const http::Range& r) {
  skip = r.first;
  if (r.last >= 1) {
    if (r.last < r.first) RADO_ERROR("error range:%s", r.toString().c_str());
    remaining = r.last - r.first + 1;
  }
}

int32_t RangeFilter::onRecv(p2p::Buffer* buf) {
  if (!buf || !output) return 0;
  evbuffer* in = buf->raw();
  if (skip > 0) {
    const size_t len = evbuffer_get_length(in);
    const size_t drop = static_cast<uint64_t>(skip) < len ? static_cast<size_t>(skip) : len;
    evbuffer_drain(in, drop);
    skip -= static_cast<int64_t>(drop);
    if (skip > 0) return 0;
  }
  const size_t len = evbuffer_get_length(in);
  if (remaining < 0) {
    evbuffer_add_buffer(output->raw(), in);
  } else if (remaining > 0 && len > 0) {
    const size_t take =
        static_cast<uint64_t>(remaining) < len ? static_cast<size_t>(remaining) : len;
    evbuffer_remove_buffer(in, output->raw(), take);
    remaining -= static_cast<int64_t>(take);
  }
  evbuffer_drain(in, evbuffer_get_length(in));
  if (evbuffer_get_length(output->raw()) == 0) return 0;
  return handOn();
}

}  // namespace p2p::rado::delivery

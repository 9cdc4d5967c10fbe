// Feeds arbitrary bytes to what a partner reads from its sync stream (the
// line reader, the frame check, the messages) and, as a second input, to
// the peer resource body: nothing may crash, a partner never holds an id
// the resource lacks, the holder counts stay those of the ids held, and a
// connection never keeps a short id longer than a digest.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

#include "framework/Object.h"
#include "http/request.h"
#include "rado/cache/PeerResourceManager.h"
#include "rado/cache/Resource.h"
#include "rado/nan/Master.h"
#include "rado/nan/Partner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using p2p::rado::nan::Partner;
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The sync stream: a mesh of a resource of 8 blocks, one partner.
  auto res = std::make_unique<p2p::rado::cache::Resource>();
  res->master = new p2p::rado::nan::Master(res.get());
  for (uint16_t i = 0; i < 8; ++i) {
    auto* b = new p2p::rado::cache::Block;
    b->id = i;
    res->blocks[i] = b;
  }
  auto* p = new Partner(p2p::rado::kad::Node("F-x", false));
  p->master = res->master;
  res->master->partners.push_back(p);
  p2p::http::Request puller;
  puller.body.add(bytes);
  p->puller = &puller;
  p->onPullerChunk();
  p->puller = nullptr;
  for (uint16_t id : p->blkids)
    if (id >= 8) std::abort();
  for (const auto& [id, count] : res->master->holders)
    if (count != 1 || !p->has(id)) std::abort();

  // The same bytes as a peer resource body.
  p2p::rado::cache::PeerResources r;
  if (p2p::rado::cache::decodePeerResources(bytes, r) && r.idLen > 0 && r.idLen <= 16) {
    std::set<std::string> ids;
    if (p2p::rado::cache::PeerResourceManager::_parseRessData(r.full, r.idLen, ids))
      for (const std::string& id : ids)
        if (static_cast<int64_t>(id.size()) != r.idLen) std::abort();
  }
  return 0;
}

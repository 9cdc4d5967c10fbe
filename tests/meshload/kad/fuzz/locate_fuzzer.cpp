// Feeds arbitrary bytes to the tracker's answer parser and the node-name
// decoder: nothing may crash, the table never holds more nodes than its
// buckets allow, and every node it holds has a decoded name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework/Object.h"
#include "rado/kad/Node.h"
#include "rado/kad/Table.h"
#include "rado/nan/Locate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static p2p::rado::kad::Node self =
      p2p::rado::kad::Node::parse("A-AWkL20rTh47pJnTIKc", p2p::rado::kad::kSourceInbound);
  p2p::rado::kad::kMyself = &self;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<p2p::rado::kad::Table> table(p2p::Object::create<p2p::rado::kad::Table>("Table"));
  p2p::rado::nan::LocateResult r = p2p::rado::nan::applyLocateAnswer(bytes, *table, "R1", "");
  if (table->size() > p2p::rado::kad::kBucketSize * p2p::rado::kad::kBucketCount) std::abort();
  if (r.peers.size() > p2p::rado::nan::kMaxLocateNodes) std::abort();
  for (const std::string& name : table->alive)
    if (p2p::rado::kad::Node::parse(name, 2).name != name) std::abort();
  // The same bytes as one node name.
  p2p::rado::kad::Node n = p2p::rado::kad::Node::parse(bytes, 2);
  if (!n.name.empty() && n.name != bytes) std::abort();
  p2p::rado::kad::kMyself = nullptr;
  return 0;
}

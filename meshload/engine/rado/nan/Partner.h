#pragma once

// p2p::rado::nan::Partner: a neighbour in the mesh of one resource: its
// node, the blocks it announced and the requests running to it. The peer
// exchange fills a mesh's partners; the block sources add and remove the
// running requests.

#include <cstdint>
#include <list>
#include <set>

#include "rado/kad/Node.h"

namespace p2p::rado::nan {

class Partner {
 public:
  Partner() = default;
  explicit Partner(kad::Node n) : node(std::move(n)) {}

  bool has(uint16_t blkid) const { return blocks_.count(blkid) != 0; }
  // Records a held block without announcing it.
  void add(uint16_t blkid) { blocks_.insert(blkid); }
  size_t size() const { return blocks_.size(); }

  kad::Node node;
  // The requests running to this partner (owned by their block sources).
  std::list<const void*> requests;
  // As the mesh's: 0 shares blocks with peers, 1 does not, 2 exited.
  int role = 1;
  // When a chunk picker last gave this partner a block (seconds).
  double pickTime = 0;

 private:
  std::set<uint16_t> blocks_;
};

}  // namespace p2p::rado::nan

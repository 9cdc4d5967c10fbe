#pragma once

// p2p::rado::delivery::DigestFilter: checks the bytes of one block against
// the digest of the resource's block record before they go on.
//
// Types 1 to 4 (MD5, SHA-1, CRC16, CRC16 over every 128th byte) are
// whole-block digests: the bytes are held until onEnd and handed on only
// when the digest matches (an empty record digest passes). Every other type
// is BLAKE3 over pieces of 131072 bytes counted from the block's first
// byte: sub-digest = Base64(BLAKE3(piece)), block digest =
// Base64(BLAKE3(sub-digests joined)). Without sub-digest checking the bytes
// are held until onEnd (an empty record digest fails); with it
// (fs/check_sub_digest = 1 and the record has sub-digests) each piece is
// handed on once it matched its sub-digest.
//
// Handing on: the filters behind get the bytes one after the other, the
// player's side first. A disk writer that refuses is logged and never
// stops the bytes; a refusal of any other filter stops the hand-on (1).
//
// The store flag (the file service's digest route) writes the computed
// digest into the record before comparing. Engine thread only.

#include <blake3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rado/HashCalculator.h"
#include "rado/delivery/Filter.h"

namespace p2p::rado::cache {
struct Block;
}

namespace p2p::rado::delivery {

class DigestFilter : public IFilter {
 public:
  static constexpr size_t kPieceSize = 131072;

  explicit DigestFilter(Block* ownerBlock);
  ~DigestFilter() override;
  int init() override { return 0; }
  int destroy() override;
  int prepare() override;
  int32_t onRecv(p2p::Buffer* buf) override;
  int32_t onEnd() override;

  uint8_t needSubCheck = 0;
  uint8_t store = 0;
  // Set once a check failed (a digest or sub-digest mismatch).
  uint8_t failed = 0;
  std::unique_ptr<HashCalculator> calculator;
  p2p::Buffer staging;
  uint64_t verified = 0;
  blake3_hasher hasher;
  std::vector<std::string> subDigests;

 private:
  int32_t check(p2p::Buffer* buf, bool atEnd);
  int32_t wholeBlock(p2p::Buffer* buf, bool atEnd);
  int32_t pieces(p2p::Buffer* buf, bool atEnd);
  // Hands the output on; 1 when a filter other than a disk writer refused.
  int32_t write();
  cache::Block* record() const;
  void countPass();
  void countFailure();
};

}  // namespace p2p::rado::delivery

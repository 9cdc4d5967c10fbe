// Shared by the reader fuzzers: feeds one input to an entity's reader chain
// whole and again in pieces, and requires both readings to agree whenever
// neither refused the message.
//
// The first input byte sets the reading: its low 4 bits the chunking of the
// second reading (0-7: pieces of 1-8 bytes, for inputs of at most 8 KiB;
// 8-15, and for longer inputs every value: a sequence of pieces of every
// size from one byte to past the header block and the body limits, drawn
// from those bits), bits 4-5 the entity's buffered body limit (the
// product's own: the entity's default, 64 KiB of the gateway answers and the
// media probe, 1 MiB of the sync streams, or 256 bytes that any body passes).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/buffer_ops.h"
#include "http/entity.h"

namespace p2p::http::fuzz {

struct Outcome {
  long result = 1;
  int error = 0;
  std::string headers;
  std::string body;
  std::string rest;
};

// The piece sizes of the second reading of `length` bytes, used in turn.
inline std::vector<size_t> chunking(uint8_t mode, size_t length) {
  unsigned kind = mode & 0x0f;
  if (kind < 8 && length <= 8192) return {kind + 1};
  kind |= 8;
  std::vector<size_t> sizes;
  uint32_t x = 0x9e3779b9u * (kind + 1);
  for (int i = 0; i < 64; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    switch (x % 4) {
      case 0:
        sizes.push_back(1 + (x >> 8) % 16);
        break;
      case 1:
        sizes.push_back(1 + (x >> 8) % 600);
        break;
      case 2:
        sizes.push_back(1 + (x >> 8) % 9000);  // past a header line
        break;
      default:
        sizes.push_back(60000 + (x >> 8) % 20000);  // past the header block
        break;
    }
  }
  return sizes;
}

// The buffered body limit bits 4-5 name; `fallback` is the entity's own.
inline int64_t bodyLimit(uint8_t mode, int64_t fallback) {
  switch ((mode >> 4) & 3) {
    case 1:
      return 64 * 1024;
    case 2:
      return 1 << 20;
    case 3:
      return 256;
    default:
      return fallback;
  }
}

inline Outcome readWith(IEntity* e, const std::string& bytes, const std::vector<size_t>& pieces) {
  Outcome o;
  p2p::Buffer in;
  size_t i = 0;
  size_t n = 0;
  while (i < bytes.size() && o.result == 1 && e->currentReader()) {
    const size_t step = pieces[n++ % pieces.size()];
    buf::append(in, bytes.substr(i, step));
    i += step;
    o.result = e->currentReader()->parse(in);
  }
  o.error = e->errorCode();
  for (const auto& [k, v] : e->headers) o.headers += k + "\n" + v + "\n";
  o.body = buf::toString(e->body);
  o.rest = buf::toString(in) + (i < bytes.size() ? bytes.substr(i) : std::string());
  return o;
}

inline Outcome readWith(IEntity* e, const std::string& bytes, size_t step) {
  return readWith(e, bytes, std::vector<size_t>{step});
}

inline void agree(const Outcome& a, const Outcome& b) {
  if (a.result == -1 || b.result == -1) {
    if (a.result != b.result) std::abort();  // one chunking refused, the other not
    return;
  }
  if (a.result != b.result || a.error != b.error || a.headers != b.headers || a.body != b.body ||
      a.rest != b.rest)
    std::abort();
}

}  // namespace p2p::http::fuzz

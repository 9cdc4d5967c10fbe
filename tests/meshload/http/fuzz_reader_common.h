// Shared by the reader fuzzers: feeds one input to an entity's reader chain
// whole and again in pieces, and requires both readings to agree whenever
// neither refused the message.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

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

inline Outcome readWith(IEntity* e, const std::string& bytes, size_t step) {
  Outcome o;
  p2p::Buffer in;
  size_t i = 0;
  while (i < bytes.size() && o.result == 1 && e->currentReader()) {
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

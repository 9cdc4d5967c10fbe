// libFuzzer target: the request reader chain (request line, headers, bodies)
// on hostile bytes. The first input byte picks the piece size of the second
// reading.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_reader_common.h"
#include "http/request.h"
#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 16;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace p2p::http;
  Request whole;
  whole.direction = 0;
  Request pieces;
  pieces.direction = 0;
  fuzz::agree(fuzz::readWith(&whole, bytes, bytes.size() ? bytes.size() : 1),
              fuzz::readWith(&pieces, bytes, step));
  return 0;
}

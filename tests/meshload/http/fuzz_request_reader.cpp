// libFuzzer target: the request reader chain (request line, headers, bodies)
// on hostile bytes, read whole and in the chunking and under the body limit
// that the first input byte picks (fuzz_reader_common.h), up to and past
// the header block and body limits.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_reader_common.h"
#include "http/request.h"
#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace p2p::http;
  Request whole;
  whole.direction = 0;
  whole.maxBufferedBody = fuzz::bodyLimit(data[0], whole.maxBufferedBody);
  Request pieces;
  pieces.direction = 0;
  pieces.maxBufferedBody = whole.maxBufferedBody;
  fuzz::agree(fuzz::readWith(&whole, bytes, bytes.size() ? bytes.size() : 1),
              fuzz::readWith(&pieces, bytes, fuzz::chunking(data[0], bytes.size())));
  return 0;
}

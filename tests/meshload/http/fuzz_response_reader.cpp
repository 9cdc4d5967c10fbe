// libFuzzer target: the response reader chain (status line, headers, length,
// chunked and until-close bodies, content decoding at completion) on hostile
// bytes, read whole and in the chunking and under the body limit that the
// first input byte picks (fuzz_reader_common.h), up to and past the header
// block and body limits; its top bit makes the request a HEAD.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_reader_common.h"
#include "http/request.h"
#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool head = data[0] & 0x80;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace p2p::http;
  Request a, b;
  if (head) a.method = b.method = kHead;
  a.response->maxBufferedBody = fuzz::bodyLimit(data[0], a.response->maxBufferedBody);
  b.response->maxBufferedBody = a.response->maxBufferedBody;
  fuzz::agree(fuzz::readWith(a.response, bytes, bytes.size() ? bytes.size() : 1),
              fuzz::readWith(b.response, bytes, fuzz::chunking(data[0], bytes.size())));
  return 0;
}

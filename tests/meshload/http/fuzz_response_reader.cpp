// libFuzzer target: the response reader chain (status line, headers, length,
// chunked and until-close bodies, content decoding at completion) on hostile
// bytes. The first input byte picks the piece size of the second reading and
// whether the request was a HEAD.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_reader_common.h"
#include "http/request.h"
#include "http/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 16;
  const bool head = data[0] & 0x80;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace p2p::http;
  Request a, b;
  if (head) a.method = b.method = kHead;
  fuzz::agree(fuzz::readWith(a.response, bytes, bytes.size() ? bytes.size() : 1),
              fuzz::readWith(b.response, bytes, step));
  return 0;
}

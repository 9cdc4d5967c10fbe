// The stream kind "plx": one HTTP exchange carried by the host relay.
//
// Each `_write` hands its bytes to the host as one relay request (a request
// whose body is set before it is executed is written in one piece); the
// host's answer, one complete HTTP/1.1 response message, is delivered to the
// response reader as if it had come over a socket. The relay has no time
// limit of its own: an unanswered request ends by its Request's time-outs,
// which cancel the stream and forget its pending ids.
#pragma once

#include <set>

#include "framework/Buffer.h"
#include "http/stream.h"

namespace p2p::http::plx {

class Stream : public IStream {
 public:
  ~Stream() override;
  int init() override;
  int destroy() override;
  int prepare() override;
  int getNetFamily() override { return 0; }
  // 0 when the bytes went to the host (or the host refused them: the
  // exchange then ends by its time-out); 1 when no send function is
  // registered.
  int _write(const p2p::Buffer& buf) override;
  int _shut() override { return 0; }
  int _cancel() override;

  static void sPLXRequestCallback(uint32_t id, void* user, const char* data, int length);

  p2p::Buffer recvBuffer;
  std::set<uint32_t> pending;

 private:
  void forgetPending();
};

// A relay packet as lower-case hexadecimal for the debug log, with the
// values of credential headers (Authorization, Cookie, ...) replaced.
std::string redactedHex(const std::string& packet);

}  // namespace p2p::http::plx

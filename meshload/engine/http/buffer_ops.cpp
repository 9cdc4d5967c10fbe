#include "http/buffer_ops.h"

#include <event2/buffer.h>

#include <cstdlib>

namespace p2p::http::buf {

size_t length(const p2p::Buffer& b) {
  return b.length();
}

void moveAll(p2p::Buffer& dst, p2p::Buffer& src) {
  if (&dst != &src) evbuffer_add_buffer(dst.raw(), src.raw());
}

size_t moveN(p2p::Buffer& dst, p2p::Buffer& src, size_t n) {
  if (n == 0) return 0;
  int moved = evbuffer_remove_buffer(src.raw(), dst.raw(), n);
  return moved > 0 ? static_cast<size_t>(moved) : 0;
}

void drain(p2p::Buffer& b, size_t n) {
  evbuffer_drain(b.raw(), n);
}

void append(p2p::Buffer& b, const void* data, size_t n) {
  if (n) evbuffer_add(b.raw(), data, n);
}

void append(p2p::Buffer& b, const std::string& s) {
  append(b, s.data(), s.size());
}

void appendCopy(p2p::Buffer& dst, const p2p::Buffer& src) {
  const size_t n = src.length();
  if (n == 0) return;
  int count = evbuffer_peek(src.raw(), -1, nullptr, nullptr, 0);
  if (count <= 0) return;
  evbuffer_iovec* vec = static_cast<evbuffer_iovec*>(std::malloc(sizeof(evbuffer_iovec) * count));
  if (!vec) return;
  count = evbuffer_peek(src.raw(), -1, nullptr, vec, count);
  for (int i = 0; i < count; ++i) evbuffer_add(dst.raw(), vec[i].iov_base, vec[i].iov_len);
  std::free(vec);
}

bool readLine(p2p::Buffer& b, std::string& line) {
  size_t n = 0;
  char* text = evbuffer_readln(b.raw(), &n, EVBUFFER_EOL_CRLF);
  if (!text) return false;
  line.assign(text, n);
  std::free(text);
  return true;
}

std::string toString(const p2p::Buffer& b) {
  std::string out;
  out.resize(b.length());
  if (!out.empty()) evbuffer_copyout(b.raw(), out.data(), out.size());
  return out;
}

void clear(p2p::Buffer& b) {
  evbuffer_drain(b.raw(), b.length());
}

}  // namespace p2p::http::buf

/*
 * Wraps one libevent evbuffer per Buffer. Nearly every method forwards to the matching evbuffer
 * call and passes its result back unchanged. The methods that move bytes between two Buffers
 * refuse a Buffer paired with itself. The object owns the evbuffer from construction to
 * destruction.
 */
#include "framework/Buffer.h"

#include <cstdarg>
#include <cstdlib>
#include <new>

namespace p2p {

Buffer::Buffer() : buf_(evbuffer_new()) {
  // Construction fails by exception rather than leaving a null evbuffer behind.
  if (!buf_) throw std::bad_alloc();
}

// evbuffer_free drops the reference under the evbuffer's own lock.
Buffer::~Buffer() {
  evbuffer_free(buf_);
}

int Buffer::add(const void* data, size_t len) {
  return evbuffer_add(buf_, data, len);
}

int Buffer::prepend(const void* data, size_t len) {
  return evbuffer_prepend(buf_, data, len);
}

int Buffer::addBuffer(Buffer& other) {
  // Moving a buffer into itself is refused with -1 before libevent is called.
  if (&other == this) return -1;
  return evbuffer_add_buffer(buf_, other.buf_);
}

int Buffer::addBufferReference(Buffer& other) {
  if (&other == this) return -1;
  return evbuffer_add_buffer_reference(buf_, other.buf_);
}

int Buffer::prependBuffer(Buffer& other) {
  if (&other == this) return -1;
  return evbuffer_prepend_buffer(buf_, other.buf_);
}

int Buffer::drain(size_t n) {
  return evbuffer_drain(buf_, n);
}

int Buffer::remove(void* out, size_t n) {
  return evbuffer_remove(buf_, out, n);
}

int Buffer::removeBuffer(Buffer& dst, size_t n) {
  if (&dst == this) return -1;
  return evbuffer_remove_buffer(buf_, dst.buf_, n);
}

unsigned char* Buffer::pullup(ssize_t n) {
  return evbuffer_pullup(buf_, n);
}

bool Buffer::readln(std::string& line, evbuffer_eol_style style) {
  size_t n = 0;
  // On success the line comes back in malloc'd memory, so it must be released with std::free; n is
  // its length without the end-of-line bytes.
  char* text = evbuffer_readln(buf_, &n, style);
  if (!text) {
    line.clear();
    return false;
  }
  line.assign(text, n);
  std::free(text);
  return true;
}

int Buffer::peek(ssize_t n, evbuffer_iovec* vec, int nvec) const {
  return evbuffer_peek(buf_, n, nullptr, vec, nvec);
}

size_t Buffer::length() const {
  return evbuffer_get_length(buf_);
}

int Buffer::reserveSpace(ssize_t n, evbuffer_iovec* vec, int nvec) {
  return evbuffer_reserve_space(buf_, n, vec, nvec);
}

int Buffer::commitSpace(evbuffer_iovec* vec, int nvec) {
  return evbuffer_commit_space(buf_, vec, nvec);
}

evbuffer_cb_entry* Buffer::addCallback(evbuffer_cb_func cb, void* arg) {
  return evbuffer_add_cb(buf_, cb, arg);
}

int Buffer::removeCallback(evbuffer_cb_entry* entry) {
  return evbuffer_remove_cb_entry(buf_, entry);
}

int Buffer::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The argument list is passed as a va_list, so the format is expanded only once, by libevent.
  int n = evbuffer_add_vprintf(buf_, fmt, ap);
  va_end(ap);
  return n;
}

std::string Buffer::toString() const {
  std::string out(length(), '\0');
  // evbuffer_copyout copies without draining, so the Buffer keeps its content; an empty buffer
  // skips the call.
  if (!out.empty()) evbuffer_copyout(buf_, out.data(), out.size());
  return out;
}

}  // namespace p2p

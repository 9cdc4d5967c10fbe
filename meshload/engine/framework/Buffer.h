#pragma once

// p2p::Buffer: the byte queue in which network and file data travels, one
// libevent evbuffer (a chain of chunks) per Buffer.
//
// A Buffer cannot be copied: the engine passes Buffers by reference or
// pointer. It belongs to the engine thread that made it.

#include <event2/buffer.h>

#include <sys/types.h>
#include <cstddef>
#include <string>

namespace p2p {

class Buffer {
 public:
  Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  virtual ~Buffer();

  // Appends bytes at the end; 0 on success, -1 on failure.
  int add(const void* data, size_t len);
  int add(const std::string& text) { return add(text.data(), text.size()); }
  // Puts bytes in front.
  int prepend(const void* data, size_t len);
  // Moves the whole content of other to the end (other is left empty).
  int addBuffer(Buffer& other);
  // Appends other's content by reference, without copying; other keeps it.
  int addBufferReference(Buffer& other);
  // Moves the whole content of other to the front.
  int prependBuffer(Buffer& other);
  // Discards n bytes from the front.
  int drain(size_t n);
  // Copies out and consumes up to n bytes; returns the count or -1.
  int remove(void* out, size_t n);
  // Moves up to n bytes from the front into dst; returns the count or -1.
  int removeBuffer(Buffer& dst, size_t n);
  // Makes the first n bytes (all with -1) contiguous; null when fewer exist.
  unsigned char* pullup(ssize_t n = -1);
  // Takes one line from the front (without its end); empty result on none.
  // Returns false when no complete line is buffered.
  bool readln(std::string& line, evbuffer_eol_style style = EVBUFFER_EOL_CRLF);
  // Looks at up to n bytes (all with -1) as chunks, without copying.
  int peek(ssize_t n, evbuffer_iovec* vec, int nvec) const;
  size_t length() const;
  // Reserves at least n writable bytes; commit what was written with commitSpace.
  int reserveSpace(ssize_t n, evbuffer_iovec* vec, int nvec);
  int commitSpace(evbuffer_iovec* vec, int nvec);
  // Watches changes of the length.
  evbuffer_cb_entry* addCallback(evbuffer_cb_func cb, void* arg);
  int removeCallback(evbuffer_cb_entry* entry);
  // Appends printf-formatted text; the number of bytes appended or -1.
  int printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // The content as a string (copied, not consumed).
  std::string toString() const;

  evbuffer* raw() const { return buf_; }

 private:
  evbuffer* buf_;
};

}  // namespace p2p

#pragma once

// Byte sinks and sources of the Vek streams.
//
// Sinks: BufferWriter grows as needed; BufferWriterBuff writes into a
// caller-supplied array and throws VekNotEnoughBuff when it is full.
// Sources: BufferReader (local files) and MapBufferReader (network answers)
// borrow a byte array and keep a cursor; the array must outlive the reader.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "framework/VekException.h"

namespace kor {

class BufferWriter {
 public:
  BufferWriter() = default;
  BufferWriter(const BufferWriter&) = delete;
  BufferWriter& operator=(const BufferWriter&) = delete;

  // Appends; when the capacity would be passed, a new array of twice the
  // needed length replaces the old one.
  void writeBuf(const void* bytes, size_t len) {
    if (len == 0) return;
    if (len > capacity_ - used_) {
      size_t cap = (used_ + len) * 2;
      std::unique_ptr<char[]> grown(new char[cap]);
      if (used_) std::memcpy(grown.get(), data_.get(), used_);
      data_ = std::move(grown);
      capacity_ = cap;
    }
    std::memcpy(data_.get() + used_, bytes, len);
    used_ += len;
  }

  const char* data() const { return data_.get(); }
  size_t length() const { return used_; }
  size_t capacity() const { return capacity_; }
  std::string str() const { return used_ ? std::string(data_.get(), used_) : std::string(); }

  // Hands the array and its used length to the caller; the writer starts
  // over empty.
  std::unique_ptr<char[]> release(size_t& length) {
    length = used_;
    used_ = capacity_ = 0;
    return std::move(data_);
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

class BufferWriterBuff {
 public:
  BufferWriterBuff(char* data, size_t capacity) : data_(data), capacity_(capacity) {}

  // Appends when the bytes fit, else throws VekNotEnoughBuff; what was
  // written before stays.
  void writeBuf(const void* bytes, size_t len) {
    if (len > capacity_ - used_) throw VekNotEnoughBuff("not enough buffer");
    if (len) std::memcpy(data_ + used_, bytes, len);
    used_ += len;
  }

  const char* data() const { return data_; }
  size_t length() const { return used_; }
  size_t capacity() const { return capacity_; }

 private:
  char* data_;
  size_t used_ = 0;
  size_t capacity_;
};

class BufferReader {
 public:
  BufferReader() = default;
  BufferReader(const void* data, size_t length)
      : data_(static_cast<const unsigned char*>(data)), length_(length) {}

  void reset(const void* data, size_t length) {
    data_ = static_cast<const unsigned char*>(data);
    length_ = length;
    cursor_ = 0;
  }

  // Copies count bytes from cursor + offset without moving the cursor;
  // throws VekDecodeException when they pass the end.
  void peekBuf(void* dest, size_t count, size_t offset = 0) const {
    require(count, offset);
    if (count) std::memcpy(dest, data_ + cursor_ + offset, count);
  }

  // Throws the peek overflow error unless count bytes from cursor + offset
  // are there.
  void require(size_t count, size_t offset = 0) const {
    size_t left = length_ - cursor_;
    if (offset > left || count > left - offset)
      throw VekDecodeException(
          vekFormat("buffer overflow when peekBuf, over %u.", static_cast<unsigned>(length_)));
  }

  // Moves the cursor forward; never past the end (the same error as a peek).
  void skip(size_t count) {
    require(count);
    cursor_ += count;
  }

  const unsigned char* at() const { return data_ + cursor_; }
  size_t cursor() const { return cursor_; }
  size_t length() const { return length_; }
  size_t remaining() const { return length_ - cursor_; }

 private:
  const unsigned char* data_ = nullptr;
  size_t length_ = 0;
  size_t cursor_ = 0;
};

// The same source, for data that arrived from the network.
class MapBufferReader : public BufferReader {
 public:
  using BufferReader::BufferReader;
};

}  // namespace kor

#pragma once

// kor::VekOutputStream<Sink>: writes Vek fields into a BufferWriter or a
// BufferWriterBuff (see VekType.h for the wire format).
//
// Integers take the narrowest form from their declared width down; unsigned
// values go through the next wider signed writer (uint8 as int16, uint16 as
// int32, uint32 as int64). A record is any type with
//   template <class S> void writeTo(kor::VekOutputStream<S>&) const;
// and is written as a type 10 head, its fields and the end head 0x0B.
// Errors are the sink's VekNotEnoughBuff and VekDecodeInvalidValue for a
// string over kVekMaxStringSize.

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/VekBuffer.h"
#include "framework/VekException.h"
#include "framework/VekType.h"

namespace kor {

template <class Sink>
class VekOutputStream : public Sink {
 public:
  using Sink::Sink;

  void writeHead(uint8_t type, uint8_t tag) {
    if (tag < 15) {
      unsigned char b = static_cast<unsigned char>((tag << 4) | type);
      this->writeBuf(&b, 1);
    } else {
      unsigned char b[2] = {static_cast<unsigned char>(0xF0 | type), tag};
      this->writeBuf(b, 2);
    }
  }

  void write(int8_t v, uint8_t tag) {
    if (v == 0) {
      writeHead(kVekZero, tag);
      return;
    }
    writeHead(kVekInt8, tag);
    this->writeBuf(&v, 1);
  }
  void write(char v, uint8_t tag) { write(static_cast<int8_t>(v), tag); }
  void write(uint8_t v, uint8_t tag) { write(static_cast<int16_t>(v), tag); }

  void write(int16_t v, uint8_t tag) {
    if (v < std::numeric_limits<int8_t>::min() || v > std::numeric_limits<int8_t>::max()) {
      writeNumber(kVekInt16, static_cast<uint16_t>(v), 2, tag);
      return;
    }
    write(static_cast<int8_t>(v), tag);
  }
  void write(uint16_t v, uint8_t tag) { write(static_cast<int32_t>(v), tag); }

  void write(int32_t v, uint8_t tag) {
    if (v < std::numeric_limits<int16_t>::min() || v > std::numeric_limits<int16_t>::max()) {
      writeNumber(kVekInt32, static_cast<uint32_t>(v), 4, tag);
      return;
    }
    write(static_cast<int16_t>(v), tag);
  }
  void write(uint32_t v, uint8_t tag) { write(static_cast<int64_t>(v), tag); }

  void write(int64_t v, uint8_t tag) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      writeNumber(kVekInt64, static_cast<uint64_t>(v), 8, tag);
      return;
    }
    write(static_cast<int32_t>(v), tag);
  }
  void write(long long v, uint8_t tag) requires(!std::is_same_v<long long, int64_t>) {
    write(static_cast<int64_t>(v), tag);
  }

  void write(float v, uint8_t tag) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    writeNumber(kVekFloat, bits, 4, tag);
  }
  void write(double v, uint8_t tag) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    writeNumber(kVekDouble, bits, 8, tag);
  }

  // Shorter than 256 bytes: type 6; up to kVekMaxStringSize: type 7.
  void write(const std::string& v, uint8_t tag) {
    if (v.size() < 256) {
      writeHead(kVekString1, tag);
      unsigned char n = static_cast<unsigned char>(v.size());
      this->writeBuf(&n, 1);
    } else if (v.size() <= kVekMaxStringSize) {
      writeHead(kVekString4, tag);
      unsigned char n[4];
      vek_detail::putBE(v.size(), 4, n);
      this->writeBuf(n, 4);
    } else {
      throw VekDecodeInvalidValue(vekFormat("invalid string size, tag: %d, size: %u", tag,
                                            static_cast<unsigned>(v.size())));
    }
    this->writeBuf(v.data(), v.size());
  }

  // A character array with its length, as a byte list (type 13).
  void write(const char* bytes, size_t len, uint8_t tag) {
    if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
      throw VekDecodeInvalidValue(vekFormat("invalid size, tag: %d, type: %d, size: %zu", tag,
                                            static_cast<int>(kVekBytes), len));
    writeHead(kVekBytes, tag);
    writeHead(kVekInt8, 0);
    write(static_cast<int32_t>(len), 0);
    this->writeBuf(bytes, len);
  }
  void write(const std::vector<char>& v, uint8_t tag) { write(v.data(), v.size(), tag); }
  void write(const std::vector<signed char>& v, uint8_t tag) {
    write(reinterpret_cast<const char*>(v.data()), v.size(), tag);
  }

  template <class T, class A>
  void write(const std::vector<T, A>& v, uint8_t tag) {
    writeHead(kVekList, tag);
    write(static_cast<int32_t>(v.size()), 0);
    for (const auto& e : v) write(e, 0);
  }

  template <class K, class V, class C, class A>
  void write(const std::map<K, V, C, A>& m, uint8_t tag) {
    writeHead(kVekMap, tag);
    write(static_cast<int32_t>(m.size()), 0);
    for (const auto& [k, v] : m) {
      write(k, 0);
      write(v, 1);
    }
  }

  template <class T>
  requires requires(const T& r, VekOutputStream& os) { r.writeTo(os); }
  void write(const T& record, uint8_t tag) {
    writeHead(kVekStructBegin, tag);
    record.writeTo(*this);
    writeHead(kVekStructEnd, 0);
  }

 private:
  void writeNumber(uint8_t type, uint64_t bits, unsigned n, uint8_t tag) {
    writeHead(type, tag);
    unsigned char b[8];
    vek_detail::putBE(bits, n, b);
    this->writeBuf(b, n);
  }
};

// Encodes a record into a buffer of 4096 bytes, then 8192, then 16384 while
// it does not fit. False (out empty) when even that is too small or the
// writer fails otherwise.
template <class R>
bool encodeBounded(const R& record, std::string& out) {
  out.clear();
  for (size_t size = 4096; size <= 16384; size *= 2) {
    std::vector<char> buffer(size);
    VekOutputStream<BufferWriterBuff> os(buffer.data(), buffer.size());
    try {
      record.writeTo(os);
    } catch (const VekNotEnoughBuff&) {
      continue;
    } catch (const VekException&) {
      return false;
    }
    out.assign(os.data(), os.length());
    return true;
  }
  return false;
}

}  // namespace kor

#pragma once

// kor::VekInputStream<Source>: reads Vek fields from a BufferReader or a
// MapBufferReader (see VekType.h for the wire format).
//
// read(target, tag, required) looks the field up with skipToTag. An absent
// field leaves the target as it was, or throws VekDecodeRequireNotExist when
// it is required. A record is any type with
//   template <class S> void readFrom(kor::VekInputStream<S>&);
// which resets its fields to their defaults and reads them in increasing tag
// order: skipToTag stops at the first greater tag, so an earlier tag asked
// for later is not found.
//
// Narrower integers widen into wider targets; a wider wire type is never
// narrowed. Every error is a VekDecodeException; the cursor stays where the
// failure happened and the target may be partly filled.
//
// Outside data is bounded: a count or length that exceeds the bytes left is
// refused before anything is sized by it, and records, lists and maps nest
// at most kVekMaxDepth deep, in reading and in skipping alike.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/VekBuffer.h"
#include "framework/VekException.h"
#include "framework/VekType.h"

namespace kor {

template <class Source>
class VekInputStream : public Source {
 public:
  using Source::Source;

  // The head at the cursor (one or two bytes), without moving the cursor.
  size_t peekHead(uint8_t& type, uint8_t& tag) const {
    unsigned char b;
    this->peekBuf(&b, 1);
    type = b & 0x0F;
    tag = b >> 4;
    if (tag != 15) return 1;
    this->peekBuf(&b, 1, 1);
    tag = b;
    return 2;
  }

  void readHead(uint8_t& type, uint8_t& tag) { this->skip(peekHead(type, tag)); }

  // Moves the cursor to the head of the field with this tag in the current
  // record; false when it is absent (the cursor then rests on the first
  // greater tag or on the record's end head). A decoding error met on the
  // way ends the search with false.
  bool skipToTag(uint8_t tag) {
    try {
      for (;;) {
        if (this->remaining() == 0) return false;
        uint8_t type, t;
        size_t headLen = peekHead(type, t);
        if (t >= tag) return t == tag && type != kVekStructEnd;
        if (type == kVekStructEnd) return false;
        this->skip(headLen);
        skipField(type);
      }
    } catch (const VekDecodeException&) {
      return false;
    }
  }

  // Moves the cursor past the body of a field whose head was consumed.
  void skipField(uint8_t type) {
    switch (type) {
      case kVekInt8:
        this->skip(1);
        break;
      case kVekInt16:
        this->skip(2);
        break;
      case kVekInt32:
      case kVekFloat:
        this->skip(4);
        break;
      case kVekInt64:
      case kVekDouble:
        this->skip(8);
        break;
      case kVekString1: {
        unsigned char n;
        this->peekBuf(&n, 1);
        this->skip(1);
        this->skip(n);
        break;
      }
      case kVekString4: {
        unsigned char n[4];
        this->peekBuf(n, 4);
        this->skip(4);
        this->skip(vek_detail::getBE(n, 4));
        break;
      }
      case kVekMap:
      case kVekList: {
        DepthGuard guard(*this);
        int32_t count = 0;
        read(count, 0, true);
        int64_t fields = type == kVekMap ? 2 * int64_t(count) : count;
        for (int64_t i = 0; i < fields; ++i) skipOneField();
        break;
      }
      case kVekStructBegin: {
        DepthGuard guard(*this);
        for (;;) {
          uint8_t t, tag;
          readHead(t, tag);
          if (t == kVekStructEnd) break;
          skipField(t);
        }
        break;
      }
      case kVekStructEnd:
      case kVekZero:
        break;
      case kVekBytes: {
        uint8_t elemType, elemTag;
        readHead(elemType, elemTag);
        if (elemType != kVekInt8)
          throw VekDecodeMismatch(vekFormat("skipField with invalid type, type value: %d, %d.",
                                            static_cast<int>(kVekBytes), elemType));
        int32_t count = 0;
        read(count, 0, true);
        if (count < 0)
          throw VekDecodeInvalidValue(
              vekFormat("skipField with invalid size, type value: %d, size: %d.",
                        static_cast<int>(kVekBytes), count));
        this->skip(static_cast<size_t>(count));
        break;
      }
      default:
        throw VekDecodeMismatch(vekFormat("skipField with invalid type, type value:%d.", type));
    }
  }

  // Integers.
  void read(int8_t& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    v = static_cast<int8_t>(readInteger(type, 1, "Char", tag));
  }
  void read(char& v, uint8_t tag, bool required) {
    int8_t x = static_cast<int8_t>(v);
    read(x, tag, required);
    v = static_cast<char>(x);
  }
  void read(int16_t& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    v = static_cast<int16_t>(readInteger(type, 2, "Short", tag));
  }
  void read(int32_t& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    v = static_cast<int32_t>(readInteger(type, 4, "Int32", tag));
  }
  void read(int64_t& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    v = readInteger(type, 8, "Int64", tag);
  }
  void read(long long& v, uint8_t tag,
            bool required) requires(!std::is_same_v<long long, int64_t>) {
    int64_t x = v;
    read(x, tag, required);
    v = x;
  }
  // Unsigned targets read what their writer wrote: the next wider signed form.
  void read(uint8_t& v, uint8_t tag, bool required) { readVia<int16_t>(v, tag, required); }
  void read(uint16_t& v, uint8_t tag, bool required) { readVia<int32_t>(v, tag, required); }
  void read(uint32_t& v, uint8_t tag, bool required) { readVia<int64_t>(v, tag, required); }

  void read(float& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    if (type == kVekZero) {
      v = 0;
    } else if (type == kVekFloat) {
      v = readFloat();
    } else {
      throw mismatch("float", tag, type);
    }
  }
  void read(double& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    if (type == kVekZero) {
      v = 0;
    } else if (type == kVekFloat) {
      v = readFloat();
    } else if (type == kVekDouble) {
      unsigned char b[8];
      this->peekBuf(b, 8);
      this->skip(8);
      uint64_t bits = vek_detail::getBE(b, 8);
      std::memcpy(&v, &bits, 8);
    } else {
      throw mismatch("double", tag, type);
    }
  }

  void read(std::string& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    size_t len;
    if (type == kVekString1) {
      unsigned char n;
      this->peekBuf(&n, 1);
      this->skip(1);
      len = n;
    } else if (type == kVekString4) {
      unsigned char n[4];
      this->peekBuf(n, 4);
      this->skip(4);
      uint32_t n32 = static_cast<uint32_t>(vek_detail::getBE(n, 4));
      if (n32 > kVekMaxStringSize)
        throw VekDecodeInvalidValue(
            vekFormat("invalid string size, tag: %d, size: %d", tag, static_cast<int32_t>(n32)));
      len = n32;
    } else {
      throw mismatch("string", tag, type);
    }
    this->require(len);
    v.assign(reinterpret_cast<const char*>(this->at()), len);
    this->skip(len);
  }

  // Byte vectors: a list of 8-bit fields (type 9) or a byte list (type 13).
  void read(std::vector<char>& v, uint8_t tag, bool required) { readByteVector(v, tag, required); }
  void read(std::vector<signed char>& v, uint8_t tag, bool required) {
    readByteVector(v, tag, required);
  }

  // A byte list into a caller's array of the given capacity; length receives
  // the number of bytes copied.
  void read(char* array, uint32_t capacity, uint32_t& length, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    if (type != kVekBytes)
      throw VekDecodeMismatch(vekFormat("type mismatch, tag: %d, type: %d", tag, type));
    uint8_t elemType = readByteListHead(tag);
    int32_t n = 0;
    read(n, 0, true);
    if (static_cast<uint32_t>(n) > capacity)
      throw VekDecodeInvalidValue(vekFormat("invalid size, tag: %d, type: %d, %d, size: %d", tag,
                                            static_cast<int>(kVekBytes), elemType, n));
    this->peekBuf(array, static_cast<size_t>(n));
    this->skip(static_cast<size_t>(n));
    length = static_cast<uint32_t>(n);
  }

  template <class T, class A>
  void read(std::vector<T, A>& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    if (type != kVekList) throw mismatch("vector", tag, type);
    DepthGuard guard(*this);
    int32_t count = readCount(tag, type);
    v.clear();
    // Grown element by element: the memory follows the data actually read.
    for (int32_t i = 0; i < count; ++i) {
      v.emplace_back();
      read(v.back(), 0, true);
    }
  }

  template <class K, class V, class C, class A>
  void read(std::map<K, V, C, A>& m, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    if (type != kVekMap) throw mismatch("map", tag, type);
    DepthGuard guard(*this);
    int32_t count = readCount(tag, type);
    m.clear();
    for (int32_t i = 0; i < count; ++i) {
      K k{};
      V val{};
      read(k, 0, true);
      read(val, 1, true);
      m.insert_or_assign(std::move(k), std::move(val));
    }
  }

  template <class T>
  requires requires(T& r, VekInputStream& is) { r.readFrom(is); }
  void read(T& record, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    if (type != kVekStructBegin) throw mismatch("struct", tag, type);
    DepthGuard guard(*this);
    record.readFrom(*this);
    // Fields the record does not know are skipped up to its end head.
    for (;;) {
      uint8_t t, ftag;
      readHead(t, ftag);
      if (t == kVekStructEnd) break;
      skipField(t);
    }
  }

  int depth() const { return depth_; }

 private:
  struct DepthGuard {
    explicit DepthGuard(VekInputStream& s) : s(s) {
      if (++s.depth_ > kVekMaxDepth) {
        --s.depth_;
        throw VekDecodeInvalidValue(vekFormat("nesting too deep, depth: %d", kVekMaxDepth));
      }
    }
    ~DepthGuard() { --s.depth_; }
    VekInputStream& s;
  };

  static VekDecodeMismatch mismatch(const char* kind, uint8_t tag, uint8_t type) {
    return VekDecodeMismatch(
        vekFormat("read '%s' type mismatch, tag: %d, get type: %d.", kind, tag, type));
  }

  // Locates the field and consumes its head; false when it is absent and not
  // required.
  bool findField(uint8_t tag, bool required, uint8_t& type) {
    if (!skipToTag(tag)) {
      if (required)
        throw VekDecodeRequireNotExist(vekFormat("require field not exist, tag: %d", tag));
      return false;
    }
    uint8_t t;
    readHead(type, t);
    return true;
  }

  // The body of an integer field of at most `width` bytes.
  int64_t readInteger(uint8_t type, unsigned width, const char* kind, uint8_t tag) {
    unsigned n;
    switch (type) {
      case kVekZero:
        return 0;
      case kVekInt8:
        n = 1;
        break;
      case kVekInt16:
        n = 2;
        break;
      case kVekInt32:
        n = 4;
        break;
      case kVekInt64:
        n = 8;
        break;
      default:
        throw mismatch(kind, tag, type);
    }
    if (n > width) throw mismatch(kind, tag, type);
    unsigned char b[8];
    this->peekBuf(b, n);
    this->skip(n);
    uint64_t raw = vek_detail::getBE(b, n);
    // Sign-extend from n bytes.
    if (n < 8 && (raw >> (8 * n - 1)) & 1) raw |= ~uint64_t(0) << (8 * n);
    return static_cast<int64_t>(raw);
  }

  float readFloat() {
    unsigned char b[4];
    this->peekBuf(b, 4);
    this->skip(4);
    uint32_t bits = static_cast<uint32_t>(vek_detail::getBE(b, 4));
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }

  template <class Wide, class T>
  void readVia(T& v, uint8_t tag, bool required) {
    Wide x = static_cast<Wide>(v);
    read(x, tag, required);
    v = static_cast<T>(x);
  }

  // The element count of a list or map: negative, or more than the bytes
  // left (every element takes at least one), is refused.
  int32_t readCount(uint8_t tag, uint8_t type) {
    int32_t count = 0;
    read(count, 0, true);
    if (count < 0 || static_cast<size_t>(count) > this->remaining())
      throw VekDecodeInvalidValue(
          vekFormat("invalid size, tag: %d, type: %d, size: %d", tag, type, count));
    return count;
  }

  // The element head of a byte list; its type must be 0.
  uint8_t readByteListHead(uint8_t tag) {
    uint8_t elemType, elemTag;
    readHead(elemType, elemTag);
    if (elemType != kVekInt8)
      throw VekDecodeMismatch(vekFormat("type mismatch, tag: %d, type: %d, %d", tag,
                                        static_cast<int>(kVekBytes), elemType));
    return elemType;
  }

  template <class Byte>
  void readByteVector(std::vector<Byte>& v, uint8_t tag, bool required) {
    uint8_t type;
    if (!findField(tag, required, type)) return;
    if (type == kVekList) {
      int32_t count = readCount(tag, type);
      v.clear();
      v.reserve(static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i) {
        if (!skipToTag(0))
          throw VekDecodeRequireNotExist(vekFormat("require field not exist, tag: %d.", 0));
        uint8_t t, etag;
        readHead(t, etag);
        if (t == kVekZero) {
          v.push_back(0);
        } else if (t == kVekInt8) {
          unsigned char b;
          this->peekBuf(&b, 1);
          this->skip(1);
          v.push_back(static_cast<Byte>(b));
        } else {
          throw mismatch("Char", etag, t);
        }
      }
    } else if (type == kVekBytes) {
      uint8_t elemType = readByteListHead(tag);
      int32_t n = 0;
      read(n, 0, true);
      if (n < 0 || static_cast<size_t>(n) > this->remaining())
        throw VekDecodeInvalidValue(vekFormat("invalid size, tag: %d, type: %d, %d, size: %d", tag,
                                              static_cast<int>(kVekBytes), elemType, n));
      const Byte* p = reinterpret_cast<const Byte*>(this->at());
      v.assign(p, p + n);
      this->skip(static_cast<size_t>(n));
    } else {
      throw VekDecodeMismatch(vekFormat("type mismatch, tag: %d, type: %d", tag, type));
    }
  }

  // One field (head and body) while skipping a list or map.
  void skipOneField() {
    uint8_t t, tag;
    readHead(t, tag);
    skipField(t);
  }

  int depth_ = 0;
};

}  // namespace kor

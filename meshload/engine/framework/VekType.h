#pragma once

// Vek wire format: the tagged binary encoding of the library's records.
//
// A message is a sequence of fields; every field is a head and a body.
//
//   head, tag 0..14:     [tag << 4 | type]
//   head, tag 15..255:   [0xF0 | type] [tag]
//
//   type  body (numbers big-endian)
//    0    int8                      7   u32 length, bytes
//    1    int16                     8   map: count (int field, tag 0), then
//    2    int32                         key (tag 0) and value (tag 1) fields
//    3    int64                     9   list: count (int field, tag 0), then
//    4    float32                       elements (tag 0)
//    5    float64                  10   nested record: fields up to a type 11
//    6    u8 length, bytes         11   end of nested record (always 0x0B)
//                                  12   zero: the integer 0, no body
//                                  13   byte list: 0x00, count (int field,
//                                       tag 0), raw bytes
//
// Integers take the narrowest type that holds their value; 0 of any width is
// a bare type 12 head.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kor {

enum VekType : uint8_t {
  kVekInt8 = 0,
  kVekInt16 = 1,
  kVekInt32 = 2,
  kVekInt64 = 3,
  kVekFloat = 4,
  kVekDouble = 5,
  kVekString1 = 6,
  kVekString4 = 7,
  kVekMap = 8,
  kVekList = 9,
  kVekStructBegin = 10,
  kVekStructEnd = 11,
  kVekZero = 12,
  kVekBytes = 13,
};

// Longest string a writer emits and a reader accepts (100 MiB).
constexpr uint32_t kVekMaxStringSize = 104857600;

// How deep records, lists and maps may nest in data that a reader decodes or
// skips; deeper input is refused instead of recursing without bound.
constexpr int kVekMaxDepth = 100;

namespace vek_detail {

inline void putBE(uint64_t v, unsigned n, unsigned char* out) {
  for (unsigned i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
}

inline uint64_t getBE(const unsigned char* in, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace vek_detail
}  // namespace kor

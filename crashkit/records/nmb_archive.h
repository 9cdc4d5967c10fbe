#pragma once

// The kit's self-describing archive, in place of the platform's keyed
// archives: what the data manager writes into its files (the key-value
// storage map, stored records) and reads back.
//
//   archive = "NMBA" 0x01 value
//   value   = 'N'                                    none
//           | 'I' int64                              integer (big-endian)
//           | 'B' byte                               bool
//           | 'F' float32 | 'D' float64              reals (IEEE, big-endian)
//           | 'S' u32 length, UTF-8 bytes            text
//           | 'X' u32 length, bytes                  bytes
//           | 'L' u32 count, value*                  list
//           | 'M' u32 count, (value value)*          map, in its order
//           | 'R' u16 length, class name, u32 length, Vek bytes
//                                                    record (its own toData)
//
// Reading is strict: the whole input must be one archive; every count and
// length is checked against the bytes that remain before anything is read or
// allocated; nesting is at most 64 deep; a record of an unknown class fails
// the archive. A record whose Vek bytes do not decode keeps the fields that
// were read (as keyed archiving does).

#include <optional>
#include <string>

#include "records/nmb_value.h"

namespace crashkit {

// The archive of the value; none when a record in it cannot be packed.
std::optional<std::string> nmbArchive(const NMBValue& value);
// The value of an archive; none when the bytes are no archive.
std::optional<NMBValue> nmbUnarchive(const std::string& bytes);

}  // namespace crashkit

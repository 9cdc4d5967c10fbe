#pragma once

// Base 62 text of a big-endian unsigned number, with the digits "A"-"Z",
// "a"-"z", "0"-"9" for 0..61, most significant digit first. The request
// signer writes its signatures with it, and peer names are the base 62
// text of a peer's packed addresses.

#include <cstddef>
#include <string>

namespace p2p::net::base62 {

extern const char kDigits[];

// Leading zero bytes add no digit; a non-empty all-zero input gives "A" and
// an empty one "". The input bytes are overwritten: the number is divided by
// 62 in place (all zero afterwards).
std::string encode(unsigned char* bytes, size_t length);

// The inverse into exactly `length` bytes (big-endian, zero-filled first):
// false for a character outside the alphabet or a number that does not fit.
// Leading "A" digits do not change the value; the empty text gives zeros.
bool decode(const std::string& text, unsigned char* out, size_t length);

}  // namespace p2p::net::base62

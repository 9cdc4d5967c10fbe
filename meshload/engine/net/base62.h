#pragma once

// Base 62 text of a big-endian unsigned number, with the digits "A"-"Z",
// "a"-"z", "0"-"9" for 0..61, most significant digit first. The request
// signer writes its signatures with it, and peers name resources with it.

#include <cstddef>
#include <string>

namespace p2p::net::base62 {

extern const char kDigits[];

// Leading zero bytes add no digit; a non-empty all-zero input gives "A" and
// an empty one "". The input bytes are overwritten: the number is divided by
// 62 in place.
std::string encode(unsigned char* bytes, size_t length);

}  // namespace p2p::net::base62

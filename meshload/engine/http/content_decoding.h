#pragma once

// Decoding of a received body by its "Content-Encoding" (exact,
// case-sensitive): "" and "identity" leave it; "gzip" and "x-gzip" inflate
// the gzip format, "deflate" the zlib format.

#include <string>

#include "framework/Buffer.h"

namespace p2p::http {

// Decodes body in place. 0 on success (the body replaced by the inflated
// bytes); 11 (kErrUnknownEncoding) for another encoding and 12 (kErrDecoding)
// when inflating fails, both leaving the body as received.
int decode(const std::string& encoding, p2p::Buffer& body);

}  // namespace p2p::http

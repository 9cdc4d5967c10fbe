/*
 * Maps a Content-Encoding name to zlib window bits and replaces the body with its inflated form.
 */
#include "http/content_decoding.h"

#include "http/compress.h"

namespace p2p::http {

namespace {

// Codes of the request error table.
constexpr int kUnknownEncoding = 11;
constexpr int kDecodingFailed = 12;

}  // namespace

int decode(const std::string& encoding, p2p::Buffer& body) {
  int windowBits;
  if (encoding.empty() || encoding == "identity") return 0;
  if (encoding == "gzip" || encoding == "x-gzip") {
    windowBits = compress::kGzipWindowBits;
  } else if (encoding == "deflate") {
    windowBits = compress::kZlibWindowBits;
  } else {
    return kUnknownEncoding;
  }
  p2p::Buffer inflated;
  if (compress::inflate(windowBits, body, inflated) < 0) return kDecodingFailed;
  // The body is drained and refilled only after inflating succeeded, so a failure leaves it
  // untouched.
  body.drain(body.length());
  body.addBuffer(inflated);
  return 0;
}

}  // namespace p2p::http

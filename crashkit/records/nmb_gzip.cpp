/*
 * Wraps zlib to deflate or inflate a whole buffer in one call. Compression sizes its output from
 * deflateBound and finishes the stream in a single deflate call. Decompression grows its buffer in
 * a loop up to a cap. Both return empty input unchanged, reject inputs larger than zlib's 32-bit
 * input counter, and on failure fill the optional NMBError and return none.
 */
#include "records/nmb_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace crashkit {

namespace {

void nmbZError(NMBError* error, int code, const char* text) {
  if (error) *error = NMBError{"com.zentra.nimbra.error", code, text};
}

}  // namespace

std::optional<std::string> nmbGzipCompress(const std::string& in, NMBError* error, int level,
                                           int windowBits, int memLevel) {
  if (in.empty()) return in;
  // avail_in is a 32-bit unsigned count, so a larger input cannot be handed to zlib in one piece.
  if (in.size() > UINT_MAX) {
    nmbZError(error, Z_BUF_ERROR, "Error deflating payload");
    return std::nullopt;
  }
  z_stream zs{};
  int rc = deflateInit2(&zs, level, Z_DEFLATED, windowBits, memLevel, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    nmbZError(error, rc, "Failed deflateInit");
    return std::nullopt;
  }
  // deflateBound is the most that one Z_FINISH call can produce for this input, so a single
  // deflate call is expected to reach Z_STREAM_END.
  std::string out(deflateBound(&zs, uLong(in.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd releases the stream.
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    nmbZError(error, rc, "Error deflating payload");
    return std::nullopt;
  }
  out.resize(produced);
  return out;
}

std::optional<std::string> nmbGzipDecompress(const std::string& in, NMBError* error, int windowBits,
                                             size_t maxOutput) {
  if (in.empty()) return in;
  if (in.size() > UINT_MAX) {
    nmbZError(error, Z_BUF_ERROR, "Error inflating payload");
    return std::nullopt;
  }
  z_stream zs{};
  int rc = inflateInit2(&zs, windowBits);
  if (rc != Z_OK) {
    nmbZError(error, rc, "Failed inflateInit");
    return std::nullopt;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  // The buffer doubles (a growth by a fixed half of the input would cost
  // quadratic time on a highly compressed answer), up to the cap.
  std::string out;
  // The first guess is 1.5 times the input plus 64 bytes, never above the cap; for example, 1000
  // input bytes start at 1564, then 3128, then 6256, and so on.
  size_t size = std::min(maxOutput, in.size() + in.size() / 2 + 64);
  while (true) {
    out.resize(size);
    // resize keeps the bytes already produced, so output resumes at total_out; the pointer is
    // taken again because resize may move the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = uInt(size - zs.total_out);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK && zs.avail_out == 0) {
      // The buffer is full at the cap and inflate has more to write, so the answer counts as too
      // large.
      if (size >= maxOutput) {
        inflateEnd(&zs);
        nmbZError(error, Z_MEM_ERROR, "Inflated payload too large");
        return std::nullopt;
      }
      size = std::min(maxOutput, size * 2);
      continue;
    }
    if (rc == Z_OK && zs.avail_in > 0) continue;
    // Input ended before the stream did, or a broken stream.
    inflateEnd(&zs);
    nmbZError(error, rc == Z_OK ? Z_BUF_ERROR : rc, "Error inflating payload");
    return std::nullopt;
  }
  const size_t produced = zs.total_out;
  // Input left after the end of the gzip stream fails the call, even when the stream itself is
  // whole.
  const bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) {
    nmbZError(error, Z_DATA_ERROR, "Error inflating payload");
    return std::nullopt;
  }
  out.resize(produced);
  return out;
}

}  // namespace crashkit

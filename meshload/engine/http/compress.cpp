/*
 * Compresses and inflates HTTP bodies with zlib. deflateBlocks and inflateBlocks run the block
 * loops over one contiguous input and hand each output block to a BlockSink. The Buffer wrappers
 * pass a sink that appends to the output Buffer. gzip opens and ends its own deflater around
 * deflate_stream, and setGzipBody chooses the packed or the plain body for an entity.
 */
#include "http/compress.h"

#include "framework/logger.h"
#include "http/entity.h"

namespace p2p::http::compress {

int64_t deflateBlocks(z_stream* stream, const unsigned char* in, size_t len,
                      const BlockSink& sink) {
  unsigned char block[kBlockSize];
  int64_t produced = 0;
  stream->next_in = const_cast<unsigned char*>(in);
  stream->avail_in = static_cast<uInt>(len);
  do {
    stream->next_out = block;
    stream->avail_out = kBlockSize;
    // Each pass uses Z_FINISH; the warning is written only when logger::canLog allows it for
    // "http".
    if (::deflate(stream, Z_FINISH) == Z_STREAM_ERROR && p2p::logger::canLog("http", 0))
      p2p::logger::warn("deflate stream error");
    size_t n = kBlockSize - stream->avail_out;
    if (n) sink(block, n);
    produced += static_cast<int64_t>(n);
  } while (stream->avail_out == 0);
  return produced;
}

int64_t inflateBlocks(int windowBits, const unsigned char* in, size_t len, const BlockSink& sink,
                      size_t limit, alloc_func alloc, free_func release) {
  z_stream zs{};
  zs.zalloc = alloc;
  zs.zfree = release;
  int rc = inflateInit2(&zs, windowBits);
  // Positive set-up codes become Z_STREAM_ERROR, so callers can treat any negative answer as
  // failure.
  if (rc != Z_OK) return rc < 0 ? rc : Z_STREAM_ERROR;

  unsigned char block[kBlockSize];
  size_t produced = 0;
  zs.next_in = const_cast<unsigned char*>(in);
  zs.avail_in = static_cast<uInt>(len);
  do {
    zs.next_out = block;
    zs.avail_out = kBlockSize;
    rc = ::inflate(&zs, Z_FINISH);
    if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
      inflateEnd(&zs);
      return rc;
    }
    size_t n = kBlockSize - zs.avail_out;
    // produced never exceeds limit, so the subtraction cannot wrap; with produced at 104849000,
    // only 8600 bytes remain, and a full 16384-byte block ends the inflate with Z_BUF_ERROR.
    if (n > limit - produced) {
      inflateEnd(&zs);
      return Z_BUF_ERROR;
    }
    if (n) sink(block, n);
    produced += n;
  } while (zs.avail_out == 0);
  inflateEnd(&zs);
  return static_cast<int64_t>(produced);
}

namespace {

BlockSink into(p2p::Buffer& out) {
  // The lambda holds a reference, so the sink must not outlive out.
  return [&out](const unsigned char* data, size_t len) { out.add(data, len); };
}

}  // namespace

int32_t deflate_stream(z_stream* stream, p2p::Buffer& input, p2p::Buffer& output) {
  size_t len = input.length();
  // An empty buffer passes a null pointer with length 0 instead of being pulled up.
  const unsigned char* in = len ? input.pullup(-1) : nullptr;
  deflateBlocks(stream, in, len, into(output));
  // This is output's whole length, including any bytes it held before this call.
  return static_cast<int32_t>(output.length());
}

int32_t gzip(p2p::Buffer& input, p2p::Buffer& output) {
  z_stream zs{};
  int rc =
      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 9, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return rc < 0 ? rc : Z_STREAM_ERROR;
  int32_t n = deflate_stream(&zs, input, output);
  deflateEnd(&zs);
  return n;
}

int32_t inflate(int windowBits, p2p::Buffer& input, p2p::Buffer& output) {
  size_t len = input.length();
  const unsigned char* in = len ? input.pullup(-1) : nullptr;
  return static_cast<int32_t>(inflateBlocks(windowBits, in, len, into(output)));
}

int32_t gunzip(p2p::Buffer& input, p2p::Buffer& output) {
  return inflate(kGzipWindowBits, input, output);
}

int32_t setGzipBody(IEntity& entity, const std::string& body) {
  p2p::Buffer plain, packed;
  plain.add(body);
  const int32_t zipped = gzip(plain, packed);
  if (zipped > 0) {
    entity.setHeader("Content-Encoding", "gzip");
    entity.setBody(packed);
  } else {
    // zError names only negative codes; zero bytes of output print as "no output".
    logger::warn("zip error, ret:%d, str:%s", zipped, zipped < 0 ? zError(zipped) : "no output");
    entity.setBody(body);
  }
  return zipped;
}

}  // namespace p2p::http::compress

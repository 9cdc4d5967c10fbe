#pragma once

// Body compression over zlib: the deflate loop that every gzip producer runs
// (reports, the eviction judge request, the XCDN address request) and the
// inflate loop of received bodies.
//
// Both loops hand zlib the whole input as one block and take the output in
// 16384-byte blocks, going on while a block comes back full. A body that
// ends before its gzip trailer is not an error: the bytes inflated so far
// are the result. Inflating stops with an error past kMaxInflated bytes, so
// a small hostile body cannot make us hold gigabytes.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "framework/Buffer.h"

namespace p2p::http {
class IEntity;
}

namespace p2p::http::compress {

constexpr size_t kBlockSize = 16384;
// Most bytes one body may inflate to (100 MiB).
constexpr size_t kMaxInflated = 104857600;
// Window bits of the two wrappers.
constexpr int kGzipWindowBits = 31;
constexpr int kZlibWindowBits = 15;

// Receives each produced block.
using BlockSink = std::function<void(const unsigned char* data, size_t len)>;

// Runs deflate with Z_FINISH over the whole input on a stream the caller set
// up and will end. A stream error (Z_STREAM_ERROR) is logged ("deflate
// stream error") and the loop goes on with what zlib produced. Answers the
// number of bytes produced.
int64_t deflateBlocks(z_stream* stream, const unsigned char* in, size_t len, const BlockSink& sink);

// Inflates the whole input with the given window bits. Answers the number of
// bytes produced, or a negative zlib code: the set-up's failure code,
// Z_DATA_ERROR (also for a stream that asks for a preset dictionary),
// Z_MEM_ERROR, or Z_BUF_ERROR once the output would pass `limit`.
// `alloc`/`release` replace zlib's allocator when given.
int64_t inflateBlocks(int windowBits, const unsigned char* in, size_t len, const BlockSink& sink,
                      size_t limit = kMaxInflated, alloc_func alloc = nullptr,
                      free_func release = nullptr);

// The deflate loop over a Buffer: appends to output and answers output's
// length afterwards.
int32_t deflate_stream(z_stream* stream, p2p::Buffer& input, p2p::Buffer& output);

// Gzip body producer: level -1, method 8, window bits 31, memory level 9,
// default strategy. Answers output's length, or a negative zlib code when
// the deflater cannot be set up.
int32_t gzip(p2p::Buffer& input, p2p::Buffer& output);

// Inflates a gzip body (window bits 31) into output: the number of bytes
// produced or a negative zlib code (see inflateBlocks). Failing to set up the
// inflater is an error too, never an empty success.
int32_t gunzip(p2p::Buffer& input, p2p::Buffer& output);

// The same for any window bits (15: zlib format).
int32_t inflate(int windowBits, p2p::Buffer& input, p2p::Buffer& output);

// A request body sent compressed: sets the gzip of body with the header
// "Content-Encoding: gzip"; when the deflater yields nothing, logs "zip
// error, ret:%d, str:%s" and sets body as it is, without that header.
// Answers gzip's result.
int32_t setGzipBody(IEntity& entity, const std::string& body);

}  // namespace p2p::http::compress

// Common HTTP helpers: version and range texts, status phrases, and body
// compression and content decoding.

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/logger.h"
#include "http/compress.h"
#include "http/content_decoding.h"
#include "http/http_types.h"

namespace {

using namespace p2p::http;

std::vector<std::string>& warnings() {
  static std::vector<std::string> lines;
  return lines;
}

// Captures warn lines of the "http" module for the test's duration.
struct WarnCapture {
  WarnCapture() {
    warnings().clear();
    p2p::logger::enable("http", 0);
    p2p::logger::set({}, {}, {}, p2p::logger::Sink([](const char* s) { warnings().push_back(s); }),
                     {});
  }
  ~WarnCapture() {
    p2p::logger::set({}, {}, {}, {}, {});
    p2p::logger::resetModules();
  }
};

std::string text(const p2p::Buffer& b) {
  return b.toString();
}

// Incompressible-ish but reproducible bytes.
std::string noise(size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string zlibCompress(const std::string& in, int windowBits,
                         const std::string& dictionary = {}) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY),
            Z_OK);
  if (!dictionary.empty())
    deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                         static_cast<uInt>(dictionary.size()));
  std::string out;
  compress::deflateBlocks(
      &zs, reinterpret_cast<const unsigned char*>(in.data()), in.size(),
      [&](const unsigned char* d, size_t n) { out.append(reinterpret_cast<const char*>(d), n); });
  deflateEnd(&zs);
  return out;
}

TEST(HttpTypes, Texts) {
  EXPECT_EQ(kVersion.toString(), "HTTP/1.1");
  EXPECT_EQ((Version{1, 0}).toString(), "HTTP/1.0");
  EXPECT_EQ(kEmptyRange.toString(), "bytes=0-");
  EXPECT_EQ((Range{5, 0}).toString(), "bytes=5-");
  EXPECT_EQ((Range{100, 199}).toString(), "bytes=100-199");
  EXPECT_EQ((Range{0, 1}).toString(), "bytes=0-1");
  EXPECT_EQ((Range{4294967296LL, 8589934591LL}).toString(), "bytes=4294967296-8589934591");
  EXPECT_EQ((ContentRange{0, 99, 1000}).toString(), "bytes 0-99/1000");
  EXPECT_EQ((ContentRange{0, 0, 1}).toString(), "bytes 0-0/1");
}

TEST(HttpTypes, StatusPhrases) {
  WarnCapture capture;
  const std::pair<int, const char*> known[] = {
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {409, "Conflict"},
      {410, "Gone"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (auto [code, phrase] : known) EXPECT_STREQ(strHttpStatus(code), phrase) << code;
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(strHttpStatus(100), nullptr);
  EXPECT_EQ(strHttpStatus(418), nullptr);
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{"unknow http status:100", "unknow http status:418"}));
}

TEST(Compress, GzipRoundTripOverSeveralBlocks) {
  // 40000 bytes inflate in three output blocks: 16384, 16384 and 7232.
  std::string body = noise(40000);
  p2p::Buffer in, gz;
  in.add(body);
  int32_t n = compress::gzip(in, gz);
  ASSERT_GT(n, 40000);  // noise does not compress: several deflate blocks too
  EXPECT_EQ(static_cast<size_t>(n), gz.length());
  std::string wire = text(gz);
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x1F);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(wire[1]), 0x8B);

  std::vector<size_t> blocks;
  std::string inflated;
  int64_t produced = compress::inflateBlocks(
      compress::kGzipWindowBits, reinterpret_cast<const unsigned char*>(wire.data()), wire.size(),
      [&](const unsigned char* d, size_t len) {
        blocks.push_back(len);
        inflated.append(reinterpret_cast<const char*>(d), len);
      });
  EXPECT_EQ(produced, 40000);
  EXPECT_EQ(blocks, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(inflated, body);

  p2p::Buffer out;
  EXPECT_EQ(compress::gunzip(gz, out), 40000);
  EXPECT_EQ(text(out), body);
}

TEST(Compress, DeflateLoopBlocks) {
  std::string body = noise(40000, 3);
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, compress::kGzipWindowBits, 9,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  p2p::Buffer in, out;
  in.add(body);
  out.add("head:", 5);  // appended after what is there
  int32_t len = compress::deflate_stream(&zs, in, out);
  deflateEnd(&zs);
  EXPECT_EQ(static_cast<size_t>(len), out.length());
  std::string all = text(out);
  ASSERT_EQ(all.substr(0, 5), "head:");
  p2p::Buffer gz, back;
  gz.add(all.substr(5));
  EXPECT_EQ(compress::gunzip(gz, back), 40000);
  EXPECT_EQ(text(back), body);

  // An empty input still gives a complete (empty) gzip member.
  p2p::Buffer none, emptyGz, emptyBack;
  EXPECT_GT(compress::gzip(none, emptyGz), 0);
  EXPECT_EQ(compress::gunzip(emptyGz, emptyBack), 0);
}

TEST(Compress, InflaterFailuresAreErrors) {
  std::string gz = zlibCompress(noise(40000), compress::kGzipWindowBits);
  auto in = reinterpret_cast<const unsigned char*>(gz.data());
  int sinkCalls = 0;
  auto sink = [&](const unsigned char*, size_t) { ++sinkCalls; };

  // The inflater cannot be set up (no memory): an error, nothing produced.
  alloc_func noMemory = [](voidpf, uInt, uInt) -> voidpf { return nullptr; };
  EXPECT_EQ(compress::inflateBlocks(compress::kGzipWindowBits, in, gz.size(), sink,
                                    compress::kMaxInflated, noMemory, nullptr),
            Z_MEM_ERROR);
  EXPECT_EQ(sinkCalls, 0);

  // Past the output limit: an error before the block that would pass it.
  EXPECT_EQ(compress::inflateBlocks(compress::kGzipWindowBits, in, gz.size(), sink, 20000),
            Z_BUF_ERROR);
  EXPECT_EQ(sinkCalls, 1);

  // A zlib stream that needs a preset dictionary counts as a data error.
  std::string dict = zlibCompress("hello hello hello", compress::kZlibWindowBits, "hello");
  EXPECT_EQ(compress::inflateBlocks(compress::kZlibWindowBits,
                                    reinterpret_cast<const unsigned char*>(dict.data()),
                                    dict.size(), sink),
            Z_DATA_ERROR);
}

TEST(ContentDecoding, EncodingsTable) {
  const std::string body = "a body that is compressed, a body that is compressed";
  const std::string gz = zlibCompress(body, compress::kGzipWindowBits);
  const std::string zl = zlibCompress(body, compress::kZlibWindowBits);
  std::string corrupt = gz;
  corrupt[12] ^= 0x55;
  corrupt[13] ^= 0x55;
  std::string badHeader = gz;
  badHeader[0] = 'x';

  struct Row {
    const char* encoding;
    std::string received;
    int result;
    std::string after;
  };
  const Row rows[] = {
      {"", body, 0, body},
      {"identity", body, 0, body},
      {"gzip", gz, 0, body},
      {"x-gzip", gz, 0, body},
      {"deflate", zl, 0, body},
      {"GZIP", gz, 11, gz},  // compared exactly
      {"br", gz, 11, gz},
      {"gzip", corrupt, 12, corrupt},  // the received bytes stay
      {"gzip", badHeader, 12, badHeader},
      {"deflate", gz, 12, gz},  // gzip bytes are not the zlib format
      {"gzip", zl, 12, zl},
      {"gzip", gz.substr(0, gz.size() - 8), 0, body},  // no trailer: accepted
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.encoding) + " " + std::to_string(r.result));
    p2p::Buffer b;
    b.add(r.received);
    EXPECT_EQ(decode(r.encoding, b), r.result);
    EXPECT_EQ(text(b), r.after);
  }
}

TEST(ContentDecoding, TruncatedBodyGivesWhatInflated) {
  std::string body = noise(40000, 11);
  std::string gz = zlibCompress(body, compress::kGzipWindowBits);
  p2p::Buffer b;
  b.add(gz.substr(0, gz.size() / 2));
  EXPECT_EQ(decode("gzip", b), 0);
  std::string got = text(b);
  EXPECT_LT(got.size(), body.size());
  EXPECT_GT(got.size(), 0u);
  EXPECT_EQ(got, body.substr(0, got.size()));
}

}  // namespace

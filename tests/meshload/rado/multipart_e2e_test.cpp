// The multipart engine through the media file service on the real engine
// (ZO2D_init, its loopback listener) against the CDN and metadata fakes:
// multipart bodies, the CDN-only path when the metadata service fails,
// downloads to a path with feedback lines, the CDN's failures and bad
// ranges, as a player or the host sees them on http://127.0.0.1:<port>/.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../lifecycle/capi_test_util.h"
#include "../support/maker_fake.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/tcp/ca_certs.h"
#include "http_client.h"
#include "meshload/zo2d.h"
#include "rado/params.h"
#include "test_ca.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;
using lirra::testing::HttpConnection;
using lirra::testing::HttpResponse;
using lirra::testing::TestCa;

// The generated file's path; content() and target() default to it.
const std::string kPath = "/song.bin";
// Blocks of 140000 (two digest pieces), 100000 and 60000 bytes.
const int64_t kSize = 300000;
// Block boundaries with kSize as the end marker: block i covers kBlockStarts[i] to kBlockStarts[i
// + 1] - 1, e.g. 140000 to 239999 for block 1.
const int64_t kBlockStarts[] = {0, 140000, 240000, kSize};

using meshloadtest::maker;

// The bytes the CDN fake generates for a path at an offset, so expected data can be rebuilt for
// any range.
std::string content(int64_t offset, int64_t length, const std::string& path = kPath) {
  return generatedContent(path, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

// Digests each 131072-byte piece of the block, then digests the list of digests; block 0's 140000
// bytes give pieces of 131072 and 8928 bytes, the other blocks one piece each.
std::string blockDigest(int64_t start, int64_t end) {
  std::vector<std::string> pieces;
  for (int64_t at = start; at <= end; at += 131072) {
    const int64_t len = std::min<int64_t>(131072, end - at + 1);
    pieces.push_back(p2p::rado::digest({content(at, len)}));
  }
  return p2p::rado::digest(pieces);
}

// The service answer for the generated file: three blocks with digests built as above and
// inclusive ranges.
json metadata() {
  json blocks = json::array();
  for (int i = 0; i < 3; ++i) {
    const int64_t s = kBlockStarts[i], e = kBlockStarts[i + 1] - 1;
    blocks.push_back({{"digest", blockDigest(s, e)}, {"range", {s, e}}});
  }
  return {{"mime", "audio/mpeg"}, {"file_size", kSize}, {"blocks", blocks}};
}

// One part of a multipart/byteranges body.
struct Part {
  int64_t first = -1, last = -1, total = -1;
  std::string bytes;
};

// Splits a body framed with boundary "vp2pmultipart"; false when the
// framing is broken anywhere (every byte must belong to a part or a line).
bool parseMultipart(const std::string& body, std::vector<Part>& parts) {
  // Boundary lines end in CRLF; the closing one has two more dashes.
  const std::string open = "--vp2pmultipart\r\n";
  const std::string close = "--vp2pmultipart--\r\n";
  size_t at = 0;
  // Each part starts exactly at an opening boundary; the loop stops at anything else, which must
  // then be the close.
  while (body.compare(at, open.size(), open) == 0) {
    at += open.size();
    // The part headers end at the first blank line.
    const size_t end = body.find("\r\n\r\n", at);
    if (end == std::string::npos) return false;
    std::istringstream head(body.substr(at, end - at));
    Part p;
    std::string line;
    bool typed = false;
    while (std::getline(head, line)) {
      // getline splits on LF only, so the CR of each header line is dropped here.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "Content-Type: application/octet-stream") typed = true;
      long long a = 0, b = 0, t = 0;
      // sscanf must fill all three numbers: first, last and total.
      if (std::sscanf(line.c_str(), "Content-Range: bytes %lld-%lld/%lld", &a, &b, &t) == 3) {
        p.first = a;
        p.last = b;
        p.total = t;
      }
    }
    // A part without the octet-stream type, without a range, or with last before first breaks the
    // framing.
    if (!typed || p.first < 0 || p.last < p.first) return false;
    at = end + 4;
    // The range is inclusive: 140000-239999 is 100000 bytes.
    const auto len = static_cast<size_t>(p.last - p.first + 1);
    // The part's bytes must be followed by CRLF before the next boundary.
    if (body.size() < at + len + 2 || body.compare(at + len, 2, "\r\n") != 0) return false;
    p.bytes = body.substr(at, len);
    at += len + 2;
    parts.push_back(std::move(p));
  }
  // The close boundary must be all that remains; any trailing bytes fail.
  return body.compare(at, std::string::npos, close) == 0;
}

// Each test starts the real engine through the C API on its own directory, with hp_server set to
// the maker fake.
class Multipart : public capitest::EngineTest {
 protected:
  // The shared maker fake is reset before each test.
  void SetUp() override { maker().reset(); }
  void start(const json& fsExtra = json::object()) {
    fs::create_directories(dir());
    // Every start writes these four settings; the CDN fakes listen on 127.0.0.1.
    json conf = {{"fs",
                  {{"hp_server", "127.0.0.1:" + std::to_string(maker().port())},
                   {"traffic_error_interval", 0},
                   {"allow_private_xhost", 1},
                   {"cdn_request_retry", 0}}}};
    // Extra keys overwrite or add to the fs section before hp.conf is written.
    for (auto& [k, v] : fsExtra.items()) conf["fs"][k] = v;
    std::ofstream(dir() + "/hp.conf") << conf.dump();
    // startOn reads hp.conf from the directory; 1 means the engine started.
    ASSERT_EQ(capitest::startOn(dir()), 1);
    port_ = capitest::port();
    ASSERT_GT(port_, 0);
  }
  void setMeta(const std::string& resid) {
    ASSERT_EQ(maker()
                  .control("POST", "/__control/meta",
                           json({{"resid", resid}, {"answer", metadata()}}).dump())
                  .status,
              200);
  }
  // The metadata service answers 500 to everything.
  void failMeta() { maker().setFault(json({{"path", "*"}, {"status", 500}})); }
  // The player's URL: the CDN host and path after /rado.vhost/, then xmode, xresid and any extra
  // query text, which must begin with &.
  static std::string target(const FakeProcess& cdn, const std::string& resid,
                            const std::string& mode, const std::string& extra = std::string(),
                            const std::string& path = kPath) {
    return "/rado.vhost/127.0.0.1:" + std::to_string(cdn.port()) + path + "?xmode=" + mode +
           "&xresid=" + resid + extra;
  }
  // A new connection for each request, with a 30 s timeout.
  HttpResponse get(const std::string& t, const lirra::testing::Headers& headers = {}) {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
    return c.request("GET", t, headers);
  }
  // The Range headers the CDN saw for a path, in order.
  static std::vector<std::string> ranges(const FakeProcess& cdn, const std::string& path = kPath) {
    std::vector<std::string> out;
    // Requests without a Range header give an empty entry.
    for (const auto& r : cdn.requests(path)) out.push_back(r.value("range", ""));
    return out;
  }
  int64_t downloaded(const std::string& resid) {
    std::string buf(1 << 16, '\0');
    // The list is read into 64 KiB; a nonzero return, text that is not a JSON array, or a missing
    // resource all give -1.
    if (ZO2D_getAllResInfo(buf.data(), buf.size()) != 0) return -1;
    // Parsing with exceptions off yields a discarded value on bad text, which then fails is_array.
    const json list = json::parse(buf.c_str(), nullptr, false);
    if (!list.is_array()) return -1;
    for (const auto& r : list)
      if (r.value("resID", "") == resid) return r.value("downloadSize", int64_t{0});
    return -1;
  }
  // Polls every 20 ms, for up to 10 s, until the engine reports size bytes downloaded for the
  // resource.
  bool waitCached(const std::string& resid, int64_t size = kSize) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (downloaded(resid) < size) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  uint16_t port_ = 0;
};

TEST_F(Multipart, AMultipartBodyIsTheFileAndARepeatAsksTheCdnNothing) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "a1b2c3d4e5f60718293a4b5c6d7e8f91";
  // Metadata for this id is in place before the engine starts.
  setMeta(id);
  start();

  const HttpResponse first = get(target(cdn, id, "multipart"));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "multipart/byteranges; boundary=vp2pmultipart");
  EXPECT_EQ(first.header("Content-Length"), std::to_string(first.body.size()))
      << "the length computed before any block came";
  std::vector<Part> parts;
  ASSERT_TRUE(parseMultipart(first.body, parts));
  ASSERT_EQ(parts.size(), 3u) << "one part per block";
  std::string whole(kSize, '\0');
  for (const Part& p : parts) {
    EXPECT_EQ(p.total, kSize);
    // Each part's bytes equal the generated content at its range.
    EXPECT_TRUE(p.bytes == content(p.first, p.last - p.first + 1)) << p.first;
    whole.replace(static_cast<size_t>(p.first), p.bytes.size(), p.bytes);
  }
  EXPECT_TRUE(whole == generatedContent(kPath, kSize)) << "the parts cover the file";
  // The ranges follow the blocks of metadata(): 0-139999, 140000-239999 and 240000-299999.
  EXPECT_EQ(ranges(cdn), (std::vector<std::string>{"bytes=0-139999", "bytes=140000-239999",
                                                   "bytes=240000-299999"}))
      << "one CDN request per block, in block order";
  ASSERT_TRUE(waitCached(id)) << "the blocks went into the cache";

  // A range inside block 1 and one across blocks 1 and 2, from the cache.
  struct Case {
    const char* range;
    std::vector<std::pair<int64_t, int64_t>> parts;
  };
  // 150000-209999 lies inside block 1 (140000-239999); 200000- runs to the end of the file, so it
  // splits at 240000 into a part from block 1 and a part from block 2.
  const Case cases[] = {
      {"bytes=150000-209999", {{150000, 209999}}},
      {"bytes=200000-", {{200000, 239999}, {240000, 299999}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const HttpResponse r = get(target(cdn, id, "multipart"), {{"Range", c.range}});
    ASSERT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    std::vector<Part> got;
    ASSERT_TRUE(parseMultipart(r.body, got));
    ASSERT_EQ(got.size(), c.parts.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.parts[i].first);
      EXPECT_EQ(got[i].last, c.parts[i].second);
      EXPECT_TRUE(got[i].bytes == content(got[i].first, got[i].last - got[i].first + 1));
    }
  }
  // A full repeat again yields three parts from the cache.
  const HttpResponse again = get(target(cdn, id, "multipart"));
  std::vector<Part> again3;
  ASSERT_TRUE(parseMultipart(again.body, again3));
  EXPECT_EQ(again3.size(), 3u);
  EXPECT_EQ(cdn.requests(kPath).size(), 3u) << "repeats come from the cache";
}

// The metadata service fails: the file still comes, in file order, from
// the CDN (then from the cache), for the multipart and the ordered mode.
TEST_F(Multipart, WithoutMetadataTheCdnOnlyPathDeliversTheFileAndItsRanges) {
  // A 100000-byte file, shorter than the 262144 bytes the first piece asks for.
  const std::string smallPath = "/small.bin";
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize), "--generate",
                               smallPath + "=100000"});
  // Every metadata request gets 500 from here on.
  failMeta();
  start();

  const std::string id = "c1b2c3d4e5f60718293a4b5c6d7e8f91";
  const HttpResponse whole = get(target(cdn, id, "multipart"));
  ASSERT_EQ(whole.status, 200) << "no 416 without a size";
  // Content-Length still carries the full 300000 bytes.
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(whole.header("Content-Type"), "application/octet-stream") << "the CDN's type";
  EXPECT_TRUE(whole.body == generatedContent(kPath, kSize)) << "no multipart framing";
  // 256 KiB while the size is unknown, then the file's 32 KiB blocks.
  EXPECT_EQ(ranges(cdn), (std::vector<std::string>{"bytes=0-262143", "bytes=262144-294911",
                                                   "bytes=294912-299999"}));
  // Pieces: 0-262143 is 262144 bytes, then 262144-294911 is block 8 of 32768 bytes and
  // 294912-299999 is block 9, cut at the end to 5088 bytes; all must be cached before the cases
  // run.
  ASSERT_TRUE(waitCached(id));

  struct Case {
    const char* name;
    std::string mode;
    std::string range;  // empty: none
    int status;
    int64_t first, length;
  };
  // The ordered end 400000 is cut to 299999, leaving 10 bytes from 299990; an open end at 290000
  // gives the last 10000 bytes, unframed because there is no metadata.
  const Case cases[] = {
      {"ordered, whole", "ordered", "", 200, 0, kSize},
      {"ordered, inside", "ordered", "bytes=150000-209999", 206, 150000, 60000},
      {"multipart, open end", "multipart", "bytes=290000-", 206, 290000, 10000},
      {"ordered, end past the file", "ordered", "bytes=299990-400000", 206, 299990, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lirra::testing::Headers h;
    // An empty range sends no Range header.
    if (!c.range.empty()) h.push_back({"Range", c.range});
    const HttpResponse r = get(target(cdn, id, c.mode), h);
    ASSERT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
    if (c.status == 206) {
      EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                               std::to_string(c.first + c.length - 1) + "/" +
                                               std::to_string(kSize));
    }
    // Even the multipart case returns plain bytes here.
    EXPECT_TRUE(r.body == content(c.first, c.length));
  }
  EXPECT_EQ(cdn.requests(kPath).size(), 3u) << "every piece came from the cache";

  // A file shorter than the first piece: the CDN answers less than asked,
  // and chunked, which is its own connection's framing, not the player's.
  cdn.setFault(json({{"path", smallPath}, {"chunked", true}, {"chunk_size", 4096}}));
  const std::string small = "d1b2c3d4e5f60718293a4b5c6d7e8f91";
  const HttpResponse s = get(target(cdn, small, "ordered", "", smallPath));
  ASSERT_EQ(s.status, 200);
  // The player gets a fixed Content-Length of 100000 and no chunked encoding, though the CDN
  // answered in chunks and with less than was asked.
  EXPECT_EQ(s.header("Content-Length"), "100000");
  EXPECT_FALSE(s.header("Transfer-Encoding").has_value());
  EXPECT_TRUE(s.body == generatedContent(smallPath, 100000));
  // Only the first 256 KiB piece was asked for; its short answer held the whole file.
  EXPECT_EQ(ranges(cdn, smallPath), (std::vector<std::string>{"bytes=0-262143"}));
}

// A CDN answering 500: the multipart engine's block fails, the traffic
// ends with "error" and the file service's retry goes on where it stopped.
// (The move to a backup URL after the retries is the file service's,
// shown with the ordered engine.)
TEST_F(Multipart, ACdnFailureIsRetriedWhereItStopped) {
  // One CDN fake, the primary, serves both parts of this test.
  FakeProcess primary("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  start();

  // One failure, with metadata: the retry takes over the chunk left.
  const std::string a = "e1b2c3d4e5f60718293a4b5c6d7e8f91";
  setMeta(a);
  // The CDN fails the next request with 500, once.
  primary.setFault(json({{"path", kPath}, {"status", 500}, {"times", 1}}));
  const HttpResponse r1 = get(target(primary, a, "multipart"));
  ASSERT_EQ(r1.status, 200);
  std::vector<Part> parts;
  ASSERT_TRUE(parseMultipart(r1.body, parts));
  std::string whole(kSize, '\0');
  for (const Part& p : parts) whole.replace(static_cast<size_t>(p.first), p.bytes.size(), p.bytes);
  EXPECT_EQ(parts.size(), 3u);
  EXPECT_TRUE(whole == generatedContent(kPath, kSize));
  EXPECT_EQ(ranges(primary).front(), "bytes=0-139999");
  // Four requests: block 0 failed and was asked again, then blocks 1 and 2.
  EXPECT_EQ(ranges(primary).size(), 4u) << "block 0 twice, then blocks 1 and 2";

  // Without metadata: the piece that failed is asked again, nothing before.
  primary.reset();
  failMeta();
  const std::string b = "e2b2c3d4e5f60718293a4b5c6d7e8f91";
  primary.setFault(json({{"path", kPath}, {"status", 500}, {"times", 1}}));
  const HttpResponse r2 = get(target(primary, b, "ordered"), {{"Range", "bytes=100000-"}});
  ASSERT_EQ(r2.status, 206);
  EXPECT_EQ(r2.header("Content-Range"), "bytes 100000-299999/300000");
  EXPECT_TRUE(r2.body == content(100000, 200000));
  // Without metadata the first piece is 262144 bytes from 100000: 100000 + 262144 - 1 = 362143.
  EXPECT_EQ(ranges(primary).front(), "bytes=100000-362143");
  EXPECT_EQ(ranges(primary)[1], "bytes=100000-362143") << "the retry starts where it stopped";
}

// Ranges and paths that name nothing sensible get a clear answer and no
// CDN request.
TEST_F(Multipart, BadRangesAndPathsGetClearErrors) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "f1b2c3d4e5f60718293a4b5c6d7e8f91";
  setMeta(id);
  start();
  struct Case {
    const char* name;
    std::string extra;
    lirra::testing::Headers headers;
    int status;
    std::string body;  // checked when not empty
  };
  // A path under the engine's directory, so only its ending makes it illegal.
  const std::string inside = dir() + "/saved/";
  // bytes=5000-100 is reversed (400); 300000- starts at the size, past the last byte 299999 (416);
  // path errors echo the path after "file path illegal:"; paths outside the directory give 403.
  const Case cases[] = {
      {"reversed range", "", {{"Range", "bytes=5000-100"}}, 400, ""},
      {"range at the end", "", {{"Range", "bytes=300000-"}}, 416, ""},
      {"range far past the end", "", {{"Range", "bytes=999999999999-"}}, 416, ""},
      {"path ending in /", "&xfilepath=" + inside, {}, 400, "file path illegal:" + inside},
      {"header path ending in \\",
       "",
       {{"xzopath", inside + "x\\"}},
       400,
       "file path illegal:" + inside + "x\\"},
      {"query path outside", "&xfilepath=/etc/lirra-x", {}, 403, ""},
      {"header path outside", "", {{"xzopath", "/etc/lirra-x"}}, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResponse r = get(target(cdn, id, "multipart", c.extra), c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // The 403 cases wrote no file.
  EXPECT_FALSE(fs::exists("/etc/lirra-x"));
  // None of the cases reached the CDN.
  EXPECT_EQ(cdn.requests(kPath).size(), 0u);

  // Without metadata the CDN's own 416 reaches the player.
  failMeta();
  const std::string other = "f2b2c3d4e5f60718293a4b5c6d7e8f91";
  // 400000- is past the 300000-byte file; without metadata only the CDN can tell.
  const HttpResponse r = get(target(cdn, other, "multipart"), {{"Range", "bytes=400000-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(cdn.requests(kPath).size(), 1u) << "and is not retried";
}

// The host's download to a path: feedback lines while the data go into
// <path>.hpt, then the rename and the block map.
TEST_F(Multipart, ADownloadToAPathEndsInTheFileWithFeedbackLines) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "a9b2c3d4e5f60718293a4b5c6d7e8f91";
  setMeta(id);
  start();
  const std::string path = dir() + "/saved/song.bin";
  // The autosave mode with xfilepath asks the engine to save the file at the path.
  const HttpResponse r = get(target(cdn, id, "autosave", "&xfilepath=" + path));
  ASSERT_EQ(r.status, 200);
  // An xfeedback of 1 marks a body of feedback lines rather than file bytes.
  EXPECT_EQ(r.header("xfeedback"), "1");
  std::vector<std::string> lines;
  std::istringstream in(r.body);
  std::string line;
  // Each line ends with CR before the LF and holds one JSON object.
  while (std::getline(in, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    ASSERT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 2u);
  // The first line shows nothing downloaded, the last all 300000 bytes with complete set.
  EXPECT_EQ(lines.front(), R"({"filesize":300000,"resume":0,"download":0,"complete":0})");
  EXPECT_EQ(lines.back(), R"({"filesize":300000,"resume":0,"download":300000,"complete":1})");
  std::ifstream f(path, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == generatedContent(kPath, kSize));
  // The temporary .hpt file is gone after the rename.
  EXPECT_FALSE(fs::exists(path + ".hpt"));
  std::ifstream m(path + ".meta");
  const std::string map((std::istreambuf_iterator<char>(m)), std::istreambuf_iterator<char>());
  // The block map lists all three block indices and the size.
  EXPECT_EQ(map, R"({"blocks":[0,1,2],"size":300000})");
}

}  // namespace

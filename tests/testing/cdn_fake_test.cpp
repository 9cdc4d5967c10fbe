// cdn_fake.py over loopback, spoken to by hand over plain sockets, so that
// what the fake puts on the wire is checked byte for byte.

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "fake_process.h"
#include "fixtures.h"
#include "http_client.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;
using lirra::testing::HttpConnection;
using lirra::testing::HttpTimeout;
using lirra::testing::TempDir;

constexpr uint64_t kSize = 5'000'000;
const std::string kBig = "/big.bin";

std::string gunzip(const std::string& in) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "<inflateInit2 failed>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// One fake serves every test of the suite; a reset before each test makes it
// as fresh as a new one.
class CdnFakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared_ =
        new FakeProcess("cdn_fake", {"--generate", kBig + "=5000000", "--generate", "/small=1000"});
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override { cdn.reset(); }

  static inline FakeProcess* shared_ = nullptr;
  FakeProcess& cdn = *shared_;
};

TEST_F(CdnFakeTest, WholeBodyIsTheGeneratedContent) {
  HttpConnection c(cdn.host(), cdn.port());
  auto r = c.request("GET", kBig);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "5000000");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.header("Content-Range"));
  ASSERT_EQ(r.body.size(), kSize);
  EXPECT_TRUE(r.body == generatedContent(kBig, kSize)) << "body differs from generatedContent";
}

TEST_F(CdnFakeTest, GeneratedContentDependsOnThePath) {
  HttpConnection c(cdn.host(), cdn.port());
  auto r = c.request("GET", "/small");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, generatedContent("/small", 1000));
  EXPECT_NE(r.body, generatedContent(kBig, 1000));
}

TEST_F(CdnFakeTest, RangesOnOneConnection) {
  struct Case {
    const char* name;
    std::string range;
    int status;
    std::string contentRange;  // "" when absent
    uint64_t first, length;    // the expected part of the content
  };
  const Case cases[] = {
      {"closed range", "bytes=0-99", 206, "bytes 0-99/5000000", 0, 100},
      {"middle range", "bytes=1234567-2345678", 206, "bytes 1234567-2345678/5000000", 1234567,
       1111112},
      {"open-ended", "bytes=4999000-", 206, "bytes 4999000-4999999/5000000", 4999000, 1000},
      {"suffix", "bytes=-10", 206, "bytes 4999990-4999999/5000000", 4999990, 10},
      {"last byte beyond the end is cut", "bytes=4999995-9999999", 206,
       "bytes 4999995-4999999/5000000", 4999995, 5},
      {"one byte", "bytes=65521-65521", 206, "bytes 65521-65521/5000000", 65521, 1},
      {"first byte at the end", "bytes=5000000-", 416, "bytes */5000000", 0, 0},
      {"first byte beyond the end", "bytes=6000000-6000010", 416, "bytes */5000000", 0, 0},
      {"not a byte range is ignored", "items=0-1", 200, "", 0, kSize},
      {"reversed range is ignored", "bytes=9-3", 200, "", 0, kSize},
  };
  HttpConnection c(cdn.host(), cdn.port());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.request("GET", kBig, {{"Range", k.range}});
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header("Content-Range").value_or(""), k.contentRange);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(k.length));
    EXPECT_TRUE(r.body == generatedContent(kBig, k.first, k.length)) << "wrong bytes";
  }
  auto recorded = cdn.requests(kBig);
  ASSERT_EQ(recorded.size(), std::size(cases));
  EXPECT_EQ(recorded[0]["range"], "bytes=0-99");
  EXPECT_EQ(cdn.stats()["connections"], 1) << "all ranges should share one kept-alive connection";
}

TEST_F(CdnFakeTest, HeadAnnouncesTheLengthWithoutABody) {
  HttpConnection c(cdn.host(), cdn.port());
  auto r = c.request("HEAD", kBig);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "5000000");
  auto ranged = c.request("HEAD", kBig, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.header("Content-Length"), "100");
  EXPECT_EQ(ranged.header("Content-Range"), "bytes 100-199/5000000");
  // Had HEAD sent a body, it would now be read in place of this status line.
  auto next = c.request("GET", "/small");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, generatedContent("/small", 1000));
  EXPECT_FALSE(c.peerClosed(50ms));
}

TEST_F(CdnFakeTest, UnknownPathsAndMethods) {
  HttpConnection c(cdn.host(), cdn.port());
  EXPECT_EQ(c.request("GET", "/missing").status, 404);
  auto post = c.request("POST", kBig, {}, "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
}

TEST(CdnFakeFiles, ServesFilesOnlyFromItsFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("root/sub"));
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7) & 0xff);
  writeFile(dir.file("root/sub/song.mp3"), binary);
  writeFile(dir.file("secret.txt"), "secret");
  std::filesystem::create_symlink(dir.file("secret.txt"), dir.file("root/link.txt"));

  FakeProcess cdn("cdn_fake", {"--root", dir.file("root")});
  HttpConnection c(cdn.host(), cdn.port());
  auto r = c.request("GET", "/sub/song.mp3");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "audio/mpeg");
  EXPECT_TRUE(r.body == binary);
  auto part = c.request("GET", "/sub/song.mp3", {{"Range", "bytes=69990-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, binary.substr(69990));

  for (const char* target : {"/../secret.txt", "/sub/../../secret.txt", "/%2e%2e/secret.txt",
                             "/link.txt", "/sub", "/"}) {
    SCOPED_TRACE(target);
    auto denied = c.request("GET", target);
    EXPECT_EQ(denied.status, 404);
    EXPECT_EQ(denied.body.find("secret"), std::string::npos);
  }
}

TEST_F(CdnFakeTest, StatusFaultsPerPathGlobalAndCounted) {
  HttpConnection c(cdn.host(), cdn.port());
  cdn.setFault(R"({"path": "/big.bin", "status": 503, "times": 2})");
  EXPECT_EQ(c.request("GET", kBig).status, 503);
  EXPECT_EQ(c.request("GET", "/small").status, 200) << "a path fault touches only its path";
  EXPECT_EQ(c.request("GET", kBig).status, 503);
  EXPECT_EQ(c.request("GET", kBig).status, 200) << "times: 2 is used up";

  cdn.setFault({{"path", "*"}, {"status", 404}});
  EXPECT_EQ(c.request("GET", kBig).status, 404);
  EXPECT_EQ(c.request("GET", "/small").status, 404);
  cdn.setFault({{"path", "/small"}, {"status", 500}});
  EXPECT_EQ(c.request("GET", "/small").status, 500) << "a path fault wins over the global one";
  cdn.clearFaults();
  EXPECT_EQ(c.request("GET", "/small").status, 200);
  EXPECT_EQ(cdn.stats()["requests"], 8);
}

TEST_F(CdnFakeTest, RejectsMalformedFaults) {
  EXPECT_THROW(cdn.setFault(R"({"status": 503})"), std::runtime_error);  // no path
  EXPECT_THROW(cdn.setFault(R"({"path": "*", "stall": 5})"), std::runtime_error);
  EXPECT_THROW(cdn.setFault(R"({"path": "*", "status": "503"})"), std::runtime_error);
  EXPECT_EQ(cdn.control("POST", "/__control/faults", "not json").status, 400);
  EXPECT_EQ(cdn.control("GET", "/__control/nothing").status, 404);
}

TEST_F(CdnFakeTest, StallBeforeTheFirstByte) {
  cdn.setFault(R"({"path": "/small", "stall_ms": 1500, "times": 1})");
  HttpConnection c(cdn.host(), cdn.port());
  c.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THROW(c.readSome(300ms), HttpTimeout) << "bytes came during the stall";
  auto r = c.readResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, generatedContent("/small", 1000));
}

TEST_F(CdnFakeTest, StallMidBodyThenResumeByRange) {
  cdn.setFault(R"({"path": "/big.bin", "stall_ms": 20000, "stall_after": 100000, "times": 1})");
  HttpConnection stalled(cdn.host(), cdn.port());
  stalled.send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos ||
         got.size() - got.find("\r\n\r\n") - 4 < 100000) {
    got += stalled.readSome(10s);
  }
  std::string body = got.substr(got.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.size(), 100000u) << "the stall must come right after 100000 body bytes";
  EXPECT_THROW(stalled.readSome(300ms), HttpTimeout);

  // A client gives up on the stalled connection and asks for the rest.
  HttpConnection resumed(cdn.host(), cdn.port());
  auto r = resumed.request("GET", kBig, {{"Range", "bytes=100000-"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(body + r.body == generatedContent(kBig, kSize));
  EXPECT_EQ(cdn.stats()["connections"], 2);
}

TEST_F(CdnFakeTest, CloseMidBody) {
  cdn.setFault(R"({"path": "/big.bin", "close_after": 70000})");
  HttpConnection c(cdn.host(), cdn.port());
  auto r = c.request("GET", kBig);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "5000000");
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.body == generatedContent(kBig, 70000));
  EXPECT_TRUE(c.peerClosed(5s));

  // Also inside a range answer.
  HttpConnection again(cdn.host(), cdn.port());
  auto part = again.request("GET", kBig, {{"Range", "bytes=10-"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_FALSE(part.complete);
  EXPECT_TRUE(part.body == generatedContent(kBig, 10, 70000));
}

TEST_F(CdnFakeTest, GzipAndChunkedBodies) {
  struct Case {
    const char* name;
    std::string fault;
    bool gzip, chunked;
  };
  const Case cases[] = {
      {"gzip", R"({"path": "/big.bin", "gzip": true})", true, false},
      {"chunked", R"({"path": "/big.bin", "chunked": true, "chunk_size": 777})", false, true},
      {"gzip and chunked", R"({"path": "/big.bin", "gzip": true, "chunked": true})", true, true},
  };
  const std::string expected = generatedContent(kBig, kSize);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cdn.setFault(k.fault);
    HttpConnection c(cdn.host(), cdn.port());
    auto r = c.request("GET", kBig, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.chunked, k.chunked);
    EXPECT_EQ(r.header("Content-Encoding").has_value(), k.gzip);
    EXPECT_EQ(r.header("Content-Length").has_value(), !k.chunked);
    std::string body = k.gzip ? gunzip(r.body) : r.body;
    EXPECT_TRUE(body == expected) << "decoded body differs";
    // The connection stays usable after the last chunk.
    EXPECT_EQ(c.request("GET", "/small").status, 200);
  }
}

TEST_F(CdnFakeTest, ChunkedStallAndCloseCountPayloadBytes) {
  cdn.setFault(
      R"({"path": "/big.bin", "chunked": true, "chunk_size": 4096, "close_after": 10000})");
  HttpConnection c(cdn.host(), cdn.port());
  auto r = c.request("GET", kBig);
  EXPECT_TRUE(r.chunked);
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.body == generatedContent(kBig, 10000));
}

TEST_F(CdnFakeTest, RedirectsRelativeAndAbsolute) {
  const std::string absolute = cdn.url("/small");
  cdn.setFault({{"path", "/old"}, {"redirect", "/small"}});
  cdn.setFault({{"path", "/elsewhere"}, {"redirect", absolute}});
  cdn.setFault({{"path", "/moved"}, {"redirect", "/small"}, {"redirect_status", 301}});
  HttpConnection c(cdn.host(), cdn.port());
  auto relative = c.request("GET", "/old");
  EXPECT_EQ(relative.status, 302);
  EXPECT_EQ(relative.header("Location"), "/small");
  auto abs = c.request("GET", "/elsewhere");
  EXPECT_EQ(abs.status, 302);
  EXPECT_EQ(abs.header("Location"), absolute);
  EXPECT_EQ(absolute, "http://127.0.0.1:" + std::to_string(cdn.port()) + "/small");
  auto moved = c.request("GET", "/moved");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(c.request("GET", relative.header("Location").value()).status, 200);
}

TEST_F(CdnFakeTest, CountsConnectionsAndRecordsRequests) {
  {
    HttpConnection c(cdn.host(), cdn.port());
    for (int i = 0; i < 3; ++i) {
      auto r = c.request("GET", "/small", {{"X-Probe", std::to_string(i)}});
      ASSERT_EQ(r.status, 200);
      EXPECT_FALSE(r.header("Connection").has_value());
    }
  }
  EXPECT_EQ(cdn.stats()["connections"], 1);

  HttpConnection closing(cdn.host(), cdn.port());
  auto r = closing.request("GET", "/small", {{"Connection", "close"}});
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(closing.peerClosed(5s)) << "Connection: close must end the connection";
  HttpConnection old(cdn.host(), cdn.port());
  old.send("GET /small HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.readResponse().status, 200);
  EXPECT_TRUE(old.peerClosed(5s)) << "HTTP/1.0 without keep-alive ends the connection";

  auto stats = cdn.stats();
  EXPECT_EQ(stats["connections"], 3);
  EXPECT_EQ(stats["requests"], 5);
  auto recorded = cdn.requests();
  ASSERT_EQ(recorded.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(recorded[i]["connection"], 1);
    EXPECT_EQ(recorded[i]["method"], "GET");
    EXPECT_EQ(recorded[i]["path"], "/small");
    EXPECT_EQ(recorded[i]["version"], "HTTP/1.1");
    EXPECT_NE(std::find(recorded[i]["headers"].begin(), recorded[i]["headers"].end(),
                        nlohmann::json::array({"X-Probe", std::to_string(i)})),
              recorded[i]["headers"].end());
  }
  EXPECT_EQ(recorded[3]["connection"], 2);
  EXPECT_EQ(recorded[4]["connection"], 3);
  EXPECT_EQ(recorded[4]["version"], "HTTP/1.0");

  cdn.reset();
  EXPECT_EQ(cdn.stats()["connections"], 0);
  EXPECT_TRUE(cdn.requests().empty());
}

TEST(CdnFakeIpv6, ListensOnIpv6Loopback) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a=10"}, {.host = "::1"});
  EXPECT_EQ(cdn.url("/a"), "http://[::1]:" + std::to_string(cdn.port()) + "/a");
  HttpConnection c("::1", cdn.port());
  auto r = c.request("GET", "/a");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, generatedContent("/a", 10));
  // A server of another test may hold the same port number on 127.0.0.1, so
  // a connection there can succeed; the fake must not be the one that took
  // it. It accepts in arrival order: a later connection on ::1 finds an
  // IPv4 one counted before it.
  try {
    HttpConnection v4("127.0.0.1", cdn.port());
  } catch (const std::runtime_error&) {
  }
  HttpConnection again("::1", cdn.port());
  EXPECT_EQ(again.request("GET", "/a").status, 200);
  EXPECT_EQ(cdn.stats()["connections"], 2) << "the fake should listen on ::1 only";
  EXPECT_EQ(cdn.requests("/a")[0]["headers"][0][1], "[::1]:" + std::to_string(cdn.port()));
}

TEST(CdnFakeControl, GeneratesContentOnRequest) {
  FakeProcess cdn("cdn_fake");
  auto added = cdn.control("POST", "/__control/generate", R"({"path": "/late.bin", "size": 3})");
  EXPECT_EQ(added.status, 200);
  HttpConnection c(cdn.host(), cdn.port());
  EXPECT_EQ(c.request("GET", "/late.bin").body, generatedContent("/late.bin", 3));
  EXPECT_EQ(cdn.control("POST", "/__control/generate", R"({"path": "rel", "size": 3})").status,
            400);
}

}  // namespace

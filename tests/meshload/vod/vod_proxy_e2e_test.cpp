// The local media proxy on the real engine (ZO2D_init: its own thread and
// loopback listener, temporary folders) against the CDN and maker fakes:
// what curl and mpv get from http://127.0.0.1:<port>/vod.vhost/...

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../lifecycle/capi_test_util.h"
#include "../support/maker_fake.h"
#include "../support/stalled_clients.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/connection.h"
#include "http_client.h"
#include "meshload/zo2d.h"
#include "rado/params.h"
#include "run_command.h"
#include "test_ca.h"
#include "vod/Session.h"
#include "vod/zo2d_commands.h"
#include "vod/zo2d_token.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;
using lirra::testing::HttpConnection;
using lirra::testing::HttpResponse;
using lirra::testing::TestCa;

const std::string kPath = "/song.mp3";
const int64_t kSize = 600000;

using meshloadtest::maker;

FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  return fake;
}

// The CDN fake's answer to making `path` a generated file of `size` bytes.
int generateOnCdn(const std::string& path, int64_t size) {
  return cdn()
      .control("POST", "/__control/generate", json({{"path", path}, {"size", size}}).dump())
      .status;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A command's exit status and its output (stdout and stderr).
std::pair<int, std::string> capture(const std::string& command) {
  std::string out;
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  if (!f) return {-1, out};
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128, out};
}

// The maker's metadata of the generated song: three blocks of 200000 bytes
// with their BLAKE3 digests over 131072-byte pieces.
json metadata() {
  return meshloadtest::generatedMetadata(kPath, kSize, 200000);
}

// Watches the engine's log for the parsed metadata answer of a resource.
class MetaLogWatch {
 public:
  MetaLogWatch() {
    seen() = false;
    DI2V_araDidezi(&sink, &sink, &sink, &sink, &sink);
  }
  ~MetaLogWatch() { DI2V_araDidezi(nullptr, nullptr, nullptr, nullptr, nullptr); }
  bool waitForMetadata() {
    std::unique_lock lock(mutex());
    return cond().wait_for(lock, std::chrono::seconds(20), [] { return seen(); });
  }

 private:
  static void sink(const char* line) {
    if (!std::strstr(line, "[RADO]meta data:")) return;
    std::lock_guard lock(mutex());
    seen() = true;
    cond().notify_all();
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cond() {
    static std::condition_variable c;
    return c;
  }
  static bool& seen() {
    static bool s = false;
    return s;
  }
};

class VodProxy : public capitest::EngineTest {
 protected:
  void SetUp() override {
    maker().reset();
    cdn().reset();
    ASSERT_EQ(generateOnCdn(kPath, kSize), 200);
  }
  // Starts the engine on a fresh folder whose hp.conf points the metadata
  // and configuration requests at the maker fake.
  void start(const json& fsExtra = json::object()) {
    fs::create_directories(dir());
    json conf = {{"fs",
                  {{"hp_server", "127.0.0.1:" + std::to_string(maker().port())},
                   {"config_server", "127.0.0.1:" + std::to_string(maker().port())},
                   {"traffic_error_interval", 0},
                   {"allow_private_xhost", 1}}}};
    for (auto& [k, v] : fsExtra.items()) conf["fs"][k] = v;
    std::ofstream(dir() + "/hp.conf") << conf.dump();
    ASSERT_EQ(capitest::startOn(dir()), 1);
    port_ = capitest::port();
    ASSERT_GT(port_, 0);
  }
  std::string vodUrl(const std::string& resid, const std::string& path = kPath) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target(resid, path);
  }
  std::string target(const std::string& resid, const std::string& path = kPath) const {
    return "/vod.vhost/127.0.0.1:" + std::to_string(cdn().port()) + path +
           "?xmode=ordered&xresid=" + resid;
  }
  HttpResponse get(const std::string& t, const lirra::testing::Headers& headers = {}) {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
    return c.request("GET", t, headers);
  }
  // curl's copy of a URL; empty on failure.
  std::string curl(const std::string& url, const std::vector<std::string>& extra = {}) {
    const fs::path out = tmp_ / "curl.out";
    std::vector<std::string> argv{"curl", "-sS", "--fail", "--max-time", "30", "-o", out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    if (lirra::testing::runCommand(argv) != 0) return std::string();
    return readFile(out);
  }
  size_t cdnRequests(const std::string& path = kPath) { return cdn().requests(path).size(); }

  uint16_t port_ = 0;
};

// The first piece comes from the origin while the metadata is asked for
// (the maker fake has none: it fails), the rest streams in one more
// request; the second play comes from the cache alone, byte for byte.
TEST_F(VodProxy, CurlGetsTheSongAndTheRepeatComesFromTheCache) {
  start();
  const std::string expected = generatedContent(kPath, kSize);
  EXPECT_EQ(curl(vodUrl("vodsong1")), expected) << "first play, through the CDN";
  const json reqs = cdn().requests(kPath);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["range"], "bytes=0-262143") << "the first piece, awaiting the metadata";
  EXPECT_THAT(reqs.back()["range"].get<std::string>(), ::testing::EndsWith("-599999"))
      << "the last request runs to the end of the song";
  const size_t first = cdnRequests();
  EXPECT_EQ(curl(vodUrl("vodsong1")), expected) << "second play, from the cache";
  EXPECT_EQ(cdnRequests(), first) << "the repeat asks the CDN nothing";
  const std::string part = curl(vodUrl("vodsong1"), {"-r", "100000-199999"});
  EXPECT_EQ(part, generatedContent(kPath, 100000, 100000)) << "a range from the cache";
  EXPECT_EQ(cdnRequests(), first);
}

// A normal play (the session's first piece, the ordered traffic taking
// over, a repeat, a range from the cache, the final flow report at the
// stop) logs nothing at warning or error level: the new resource's unknown
// size, the requests the play itself supersedes, connections the other end
// closes and the reporter's rounds are no failures. The services answer, as
// the demo's do (the reports reach the maker fake; no IPv6 echo here).
TEST_F(VodProxy, ANormalPlayLogsNoWarningOrError) {
  capitest::HostLog log;
  start({{"report_server", "127.0.0.1:" + std::to_string(maker().port())}, {"check_ipv6", 0}});
  ASSERT_EQ(maker()
                .control("POST", "/__control/meta",
                         json({{"resid", "vodquiet"}, {"answer", metadata()}}).dump())
                .status,
            200);
  const std::string expected = generatedContent(kPath, kSize);
  EXPECT_TRUE(curl(vodUrl("vodquiet")) == expected) << "the first play";
  EXPECT_TRUE(curl(vodUrl("vodquiet")) == expected) << "the repeat";
  EXPECT_EQ(curl(vodUrl("vodquiet"), {"-r", "100000-199999"}),
            generatedContent(kPath, 100000, 100000));
  ZO2D_destroy();
  EXPECT_FALSE(maker().control("GET", "/__control/flow").body == "[]") << "the final report went";
  bool sawInfo = false;
  for (const std::string& line : log.lines()) {
    EXPECT_FALSE(line[0] == 'W' || line[0] == 'E') << line;
    sawInfo = sawInfo || line[0] == 'I';
  }
  EXPECT_TRUE(sawInfo) << "the capture saw the engine's log";
}

// Songs cached by an earlier engine elsewhere come in through the host's
// commands: loaded as an external cache they are served from where they
// lie; merged they move into the cache. Neither asks the CDN again.
TEST_F(VodProxy, ExternalCachesAreLoadedAndMergedThroughTheCApi) {
  start();
  ASSERT_TRUE(curl(vodUrl("vodext1")) == generatedContent(kPath, kSize));
  const size_t filled = cdnRequests();
  ASSERT_GE(filled, 1u);
  ZO2D_destroy();
  const fs::path outside = tmp_ / "old-cache";
  fs::create_directories(outside);
  fs::rename(fs::path(dir()) / ".hpfs/duty/vodext1", outside / "vodext1");

  start();
  ZO2DResInfo info;
  EXPECT_EQ(ZO2D_getResInfo("vodext1", &info), -2) << "not in the cache any more";
  ASSERT_TRUE(ZO2D_loadExternalCache(outside.c_str()));
  bool found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    found = ZO2D_getResInfo("vodext1", &info) == 0 && info.status == 1;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(found) << "the external resource is known and complete";
  EXPECT_TRUE(curl(vodUrl("vodext1")) == generatedContent(kPath, kSize));
  EXPECT_EQ(cdnRequests(), filled) << "served from the external cache";
  ZO2D_destroy();

  start();
  ASSERT_TRUE(ZO2D_mergeExternalCache("", outside.c_str()));
  found = false;
  for (int i = 0; i < 500 && !found; ++i) {
    found = fs::exists(fs::path(dir()) / ".hpfs/duty/vodext1/vodext1");
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(found) << "merged into the cache";
  EXPECT_FALSE(fs::exists(outside / "vodext1"));
  EXPECT_TRUE(curl(vodUrl("vodext1")) == generatedContent(kPath, kSize));
  EXPECT_EQ(cdnRequests(), filled) << "served from the merged resource";
  EXPECT_FALSE(ZO2D_mergeExternalCache("", nullptr));
}

// A song shorter than the first piece: the origin's answer ends at the
// song's last byte, not at the piece's end, and that completes the piece
// (it was taken for a short answer: the play stalled 2 s and asked again).
TEST_F(VodProxy, ASongShorterThanTheFirstPieceComesFromOneOriginRequest) {
  const std::string path = "/short.mp3";
  const int64_t size = 100000;
  ASSERT_EQ(generateOnCdn(path, size), 200);
  start();
  EXPECT_EQ(curl(vodUrl("vodshort1", path)), generatedContent(path, size));
  const json reqs = cdn().requests(path);
  ASSERT_EQ(reqs.size(), 1u) << reqs.dump();
  EXPECT_EQ(reqs[0]["range"], "bytes=0-262143");
  EXPECT_EQ(curl(vodUrl("vodshort1", path)), generatedContent(path, size)) << "from the cache";
  EXPECT_EQ(cdnRequests(path), 1u);
}

TEST_F(VodProxy, RangesOfAnUncachedSong) {
  start();
  const HttpResponse r = get(target("vodsong2"), {{"Range", "bytes=300000-"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "bytes 300000-599999/600000");
  EXPECT_EQ(r.header("Content-Length"), "300000");
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream") << "as the origin said";
  EXPECT_EQ(r.body, generatedContent(kPath, 300000, 300000));
  const HttpResponse head = get(target("vodsong2"), {{"Range", "bytes=0-999"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, generatedContent(kPath, 0, 1000));
}

// The size probe of one byte is relayed to the origin as it stands.
TEST_F(VodProxy, SizeProbeIsRelayed) {
  start();
  const HttpResponse r = get(target("vodsong3"), {{"Range", "bytes=0-0"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Range"), "bytes 0-0/600000");
  EXPECT_EQ(r.body, generatedContent(kPath, 0, 1));
  const json reqs = cdn().requests(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["range"], "bytes=0-0");

  // An origin that sends the whole file for it: the probe still answers
  // the one byte asked, and holds no more than its limit meanwhile.
  cdn().setFault(json({{"path", kPath}, {"ignore_range", true}}));
  const HttpResponse whole = get(target("vodsong3b"), {{"Range", "bytes=0-0"}});
  EXPECT_EQ(whole.status, 206);
  EXPECT_EQ(whole.header("Content-Range"), "bytes 0-0/600000");
  EXPECT_EQ(whole.body, generatedContent(kPath, 0, 1));
}

// With the metadata known after the first piece, the session hands the
// player over to an ordered traffic at a block boundary, paced by a play
// report or not (a first play, before any report: the session must not
// stream the whole song from the origin then); the song arrives whole, and
// the repeat is the ordered traffic's from the cache.
TEST_F(VodProxy, SessionHandsOverToTheOrderedTraffic) {
  struct Case {
    const char* resid;
    json fs;  // the engine's settings
    const char* query;
  };
  // A play report (xvodfile) and pacing for such requests, or neither.
  const Case cases[] = {{"vodsong7", {{"flow_ctrl_obb", 1}}, "&xvodfile=1"},
                        {"vodsong7u", json::object(), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resid);
    cdn().reset();
    ASSERT_EQ(generateOnCdn(kPath, kSize), 200);
    start(c.fs);
    ASSERT_EQ(maker()
                  .control("POST", "/__control/meta",
                           json({{"resid", c.resid}, {"answer", metadata()}}).dump())
                  .status,
              200);
    // The metadata must be known when the first piece ends: the origin
    // holds the first piece back until the engine has logged the
    // metadata's answer.
    cdn().setFault(
        json({{"path", kPath}, {"stall_ms", 30000}, {"stall_after", 200000}, {"times", 1}}));
    MetaLogWatch watch;
    const std::string url = vodUrl(c.resid) + c.query;
    auto first = std::async(std::launch::async, [&] { return curl(url); });
    ASSERT_TRUE(watch.waitForMetadata()) << "the metadata request was answered";
    // Released only once the stall has begun (a release before it ends
    // nothing).
    for (int i = 0; i < 1000 && cdn().stats()["stalling"] != 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(cdn().stats()["stalling"], 1) << "the origin holds the first piece";
    ASSERT_EQ(cdn().control("POST", "/__control/release").status, 200);
    const std::string got = first.get();
    EXPECT_TRUE(got == generatedContent(kPath, kSize)) << got.size() << " bytes";
    const json reqs = cdn().requests(kPath);
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["range"], "bytes=0-262143") << "the session's first piece";
    // The ordered traffic asks by metadata block: the rest of block 1, or
    // all of it when the session's part of the block is still on its way
    // to disk.
    EXPECT_THAT(reqs[1]["range"].get<std::string>(),
                ::testing::AnyOf("bytes=262144-399999", "bytes=200000-399999"))
        << "an ordered traffic took over";
    const size_t before = cdnRequests();
    EXPECT_TRUE(curl(url) == generatedContent(kPath, kSize)) << "the repeat";
    EXPECT_EQ(cdnRequests(), before) << "the repeat comes from the cache";
    ZO2D_destroy();
  }
}

// The metadata request of a play waits for the origin's first bytes to
// reach the player, but never for long: an origin that holds back even its
// status line does not hold the metadata back, and the play then goes on.
TEST_F(VodProxy, TheMetadataIsAskedForWhileTheOriginHoldsItsFirstByte) {
  // The origin request's own first-byte time-out, whose end would also
  // let the metadata request go, lies beyond the wait below.
  start({{"cdn_ttfbout", 25}});
  ASSERT_EQ(maker()
                .control("POST", "/__control/meta",
                         json({{"resid", "vodsong7s"}, {"answer", metadata()}}).dump())
                .status,
            200);
  cdn().setFault(json({{"path", kPath}, {"stall_ms", 30000}, {"times", 1}}));
  MetaLogWatch watch;
  const std::string url = vodUrl("vodsong7s");
  auto first = std::async(std::launch::async, [&] { return curl(url); });
  for (int i = 0; i < 1000 && cdn().stats()["stalling"] != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(cdn().stats()["stalling"], 1) << "the origin holds its answer";
  EXPECT_TRUE(watch.waitForMetadata()) << "the metadata came while the origin held its answer";
  EXPECT_EQ(cdnRequests(), 1u) << "the first origin request is still waiting";
  ASSERT_EQ(cdn().control("POST", "/__control/release").status, 200);
  const std::string got = first.get();
  EXPECT_TRUE(got == generatedContent(kPath, kSize)) << got.size() << " bytes";
  EXPECT_FALSE(maker().requests().empty());
}

// A primary URL that answers 500 is tried again, then the backup serves.
TEST_F(VodProxy, PrimaryFailingFallsBackToTheBackup) {
  start();
  cdn().setFault(json({{"path", "/bad.mp3"}, {"status", 500}}));
  const std::string backup = "http://127.0.0.1:" + std::to_string(cdn().port()) + kPath;
  const std::string got =
      curl(vodUrl("vodsong4", "/bad.mp3"), {"-H", "xbackupurl: [\"" + backup + "\"]"});
  EXPECT_EQ(got, generatedContent(kPath, kSize));
  EXPECT_EQ(cdnRequests("/bad.mp3"), 2u) << "the origin, then the origin once more";
  // In pieces of 256 KiB while the metadata is awaited, the rest in one
  // request once it failed.
  EXPECT_GE(cdnRequests(kPath), 1u);
  EXPECT_LE(cdnRequests(kPath), 3u);
}

TEST_F(VodProxy, NoFallbackLeftDropsTheReply) {
  start();
  cdn().setFault(json({{"path", "/bad.mp3"}, {"status", 500}}));
  EXPECT_EQ(curl(vodUrl("vodsong5", "/bad.mp3")), "");
  EXPECT_EQ(cdnRequests("/bad.mp3"), 2u);
}

// After a play report the player gets what playback needs, not the file.
TEST_F(VodProxy, WritesArePacedAfterUpdatePlay) {
  start();
  // The resource comes to the cache with its size.
  ASSERT_EQ(get(target("vodsong6"), {{"Range", "bytes=0-99"}}).status, 206);
  // 8000 bit/s: one byte per ms; 10 s of margin are 11 kB.
  const HttpResponse upd =
      get("/rado.vhost/update_play?xresid=vodsong6&playstate=8&playpos=0&bufferpos=0"
          "&duration=600000&bitrate=8000&headsize=0",
          {{"xzotoken", p2p::zo2d::ownTaskToken()}});
  ASSERT_EQ(upd.status, 200) << upd.body;
  HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
  c.send("GET " + target("vodsong6") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=100-\r\n\r\n");
  size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_GT(got, 10000u) << "the margin is sent at once";
  EXPECT_LT(got, 60000u) << "but not the rest of the 600 kB song";
}

TEST_F(VodProxy, LoopbackGuardsAndDiagnostics) {
  start();
  struct Row {
    const char* name;
    lirra::testing::Headers headers;
    int status;
  };
  const Row rows[] = {
      {"a foreign address as Host", {{"Host", "10.1.2.3:80"}}, 403},
      // A name as Host never reaches the proxy: the hub finds no host of
      // that name (DNS rebinding).
      {"a foreign name as Host", {{"Host", "evil.example"}}, 404},
      {"a web page's request", {{"Origin", "http://evil.example"}}, 403},
      {"[::1] as Host", {{"Host", "[::1]:80"}}, 200},
  };
  for (const Row& r : rows)
    EXPECT_EQ(get("/vod.vhost/ping_server", r.headers).status, r.status) << r.name;
  const HttpResponse ping = get("/vod.vhost/ping_server");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "Server OK.");
  EXPECT_EQ(get("/vod.vhost/debug").status, 400);
  EXPECT_EQ(get("/vod.vhost/debug").body, "");
  EXPECT_EQ(get("/vod.vhost/debug?xresid=nosuchresource").status, 404);
  EXPECT_EQ(get("/vod.vhost/127.0.0.1:1/x.mp3?xresid=bad/../id").status, 400)
      << "a resource id that is no safe name";
  EXPECT_EQ(cdnRequests(), 0u);
}

// Hostile requests get a clear answer (or a closed connection) and leave
// nothing running; a good request on a new connection is served after
// them.
TEST_F(VodProxy, HostileRequestsAndThenAGoodOne) {
  start();
  struct Row {
    const char* name;
    std::string range;
    int status;
  };
  // The size comes to the cache with a first request.
  ASSERT_EQ(get(target("vodsong8"), {{"Range", "bytes=0-9"}}).status, 206);
  const Row rows[] = {
      {"a range beyond the end", "bytes=700000-", 416},
      {"a range from the end", "bytes=600000-", 416},
      {"a reversed range", "bytes=500-100", 416},
  };
  for (const Row& r : rows) {
    const HttpResponse got = get(target("vodsong8"), {{"Range", r.range}});
    EXPECT_EQ(got.status, r.status) << r.name;
  }
  {
    // Two requests in one write: both are answered, in order.
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    const std::string one =
        "GET " + target("vodsong8") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n\r\n";
    const std::string two =
        "GET " + target("vodsong8") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=10-19\r\n\r\n";
    c.send(one + two);
    const HttpResponse a = c.readResponse();
    const HttpResponse b = c.readResponse();
    EXPECT_EQ(a.body, generatedContent(kPath, 0, 10)) << "pipelined, first";
    EXPECT_EQ(b.body, generatedContent(kPath, 10, 10)) << "pipelined, second";
  }
  {
    // A player that sends its request and closes its side at once.
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    c.send("GET " + target("vodsong9") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ::shutdown(c.fd(), SHUT_WR);
  }
  {
    // A header line far above the limit.
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    // The proxy may answer and close before it read the whole line: the
    // rest of the write then fails, and its answer is still there to read.
    try {
      c.send("GET " + target("vodsong8") +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n");
    } catch (const std::exception&) {
    }
    HttpResponse r;
    try {
      r = c.readResponse();
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(r.status == 0 || r.status == 400 || r.status == 431) << r.status;
  }
  EXPECT_EQ(curl(vodUrl("vodsong8")), generatedContent(kPath, kSize));
}

// The configuration service's answer lands in hp.conf.
TEST_F(VodProxy, ConfigurationSyncWritesTheServiceKeys) {
  start();
  const fs::path conf = fs::path(dir()) / "hp.conf";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readFile(conf).find("fake_config_key") == std::string::npos &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const json saved = json::parse(readFile(conf));
  EXPECT_EQ(saved["fs"]["fake_config_key"], 7);
  EXPECT_EQ(saved["fs"]["update_time"], 1700000000);
  const json decoded = json::parse(maker().control("GET", "/__control/decoded").body);
  ASSERT_FALSE(decoded.empty());
  const json body = decoded[0]["fields"];
  EXPECT_EQ(body["appid"], capitest::kAppId);
  EXPECT_EQ(body["sdk_version"], "1.2.1659");
  EXPECT_EQ(body["net_type"], 6);
  EXPECT_EQ(body["update_time"], 1) << "the age that hp.conf had at the start";
}

// A refused signature with a Date is sent once more; a Date that does not
// parse is no reason to touch the clock or to try again.
TEST_F(VodProxy, ConfigurationDateRetry) {
  struct Row {
    const char* name;
    const char* date;
    size_t requests;
  };
  const Row rows[] = {
      {"a valid Date: one corrected retry", "Tue, 15 Nov 1994 08:12:31 GMT", 2},
      {"a Date that does not parse: no retry", "not a date", 1},
  };
  for (const Row& r : rows) {
    maker().reset();
    ASSERT_EQ(maker()
                  .control("POST", "/__control/config",
                           json({{"status", 401}, {"times", 5}, {"date", r.date}}).dump())
                  .status,
              200);
    start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (maker().requests("/config/api/v1/query").size() < r.requests &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A moment for a wrong extra request to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(maker().requests("/config/api/v1/query").size(), r.requests) << r.name;
    ZO2D_destroy();
    fs::remove_all(dir());
  }
}

// Waits (bounded) until a log line contains the text.
bool waitForLine(capitest::HostLog& log, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!log.saw(text)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The index of the first log line that contains the text, or -1.
long lineOf(capitest::HostLog& log, const std::string& text) {
  const auto lines = log.lines();
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
  return -1;
}

size_t linesWith(capitest::HostLog& log, const std::string& text) {
  size_t n = 0;
  for (const auto& l : log.lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The host's pre-download of the next song: its metadata and one size
// request, no block data (no peers in this build), the end by its time-out
// on the engine's timer; the play that follows is served by an ordered
// traffic from its first request, since the size is known.
TEST_F(VodProxy, PreloadPlayAsksTheCdnOnlyForTheSizeAndEndsByItsTimeOut) {
  capitest::HostLog log;
  // Long enough for the metadata and the size's answer on a busy machine
  // under the sanitizers (0.5 s ended the pre-download before the size came).
  start({{"preplay_timeout", 3}});
  ASSERT_EQ(maker()
                .control("POST", "/__control/meta",
                         json({{"resid", "vodpre1"}, {"answer", metadata()}}).dump())
                .status,
            200);
  const std::string origin = "http://127.0.0.1:" + std::to_string(cdn().port()) + kPath;
  EXPECT_EQ(ZO2D_preloadPlay(origin.c_str(), "vodpre1"), 0);
  EXPECT_EQ(ZO2D_preloadPlay(origin.c_str(), "vodpre1"), 0) << "handed over all the same";
  ASSERT_TRUE(waitForLine(log, "predownload timeout. xresid:vodpre1"));
  ASSERT_TRUE(waitForLine(log, "preloadPlay end."));
  EXPECT_EQ(linesWith(log, "predownload init."), 1u) << "one pre-download for the resource";
  EXPECT_TRUE(log.saw("preloadPlay exist. url:http://127.0.0.1:")) << "the second was refused";
  EXPECT_TRUE(log.saw("predownload res:vodpre1, filesize:600000"));
  EXPECT_FALSE(log.saw("all chunks complete"));
  const json reqs = cdn().requests(kPath);
  ASSERT_EQ(reqs.size(), 1u) << "only the size request";
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_TRUE(reqs[0]["range"].is_null());

  EXPECT_EQ(curl(vodUrl("vodpre1")), generatedContent(kPath, kSize)) << "the play that follows";
  const json after = cdn().requests(kPath);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[1]["range"], "bytes=0-199999") << "block by block at once";
  log.clear();
  EXPECT_EQ(ZO2D_preloadPlay(origin.c_str(), "vodpre1"), 0);
  ASSERT_TRUE(waitForLine(log, "predownload timeout. xresid:vodpre1"))
      << "a new pre-download once the first has ended";
  EXPECT_EQ(linesWith(log, "predownload init."), 1u);
  EXPECT_FALSE(log.saw("predownload res:vodpre1")) << "the size is known: not asked again";
  EXPECT_EQ(cdn().requests(kPath).size(), after.size());
}

// Origins that speak valid HTTP unlike the CDN fake's default are served
// byte for byte, the first play and the repeat from the cache: a body
// framed by the end of the connection, a full 200 for a range request,
// header names in lower case.
TEST_F(VodProxy, OriginsFramingByCloseOrIgnoringRangeAreServed) {
  start();
  struct Case {
    const char* name;
    json fault;
    const char* id;
  } cases[] = {
      {"body framed by close", {{"unframed", true}}, "vodframe1"},
      {"Range ignored", {{"ignore_range", true}}, "vodframe2"},
      {"lower-case names", {{"lower_headers", true}}, "vodframe3"},
      // (A whole file with neither length nor range tells no size: the
      // proxy needs one of them before the metadata came.)
      {"framed by close, lower-case names",
       {{"unframed", true}, {"lower_headers", true}},
       "vodframe4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["path"] = kPath;
    cdn().setFault(fault);
    const HttpResponse part = get(target(c.id), {{"Range", "bytes=1000-1999"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == generatedContent(kPath, 1000, 1000));
    EXPECT_TRUE(curl(vodUrl(c.id)) == generatedContent(kPath, kSize));
    cdn().clearFaults();
  }
}

// An origin that answers every range with the whole file: each of the
// session's origin requests (one piece or block after another) is cut to
// its own range, not only the first, so the player gets the file's bytes
// where they lie.
TEST_F(VodProxy, EveryOriginAnswerOfAWholeFileIsCutToItsRange) {
  const std::string big = "/whole.bin";
  const int64_t bigSize = 3 << 20;
  ASSERT_EQ(generateOnCdn(big, bigSize), 200);
  start();
  cdn().setFault({{"path", big}, {"ignore_range", true}});
  const HttpResponse tail = get(target("vodwhole1", big), {{"Range", "bytes=300000-"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == generatedContent(big, 300000, bigSize - 300000))
      << "got " << tail.body.size() << " bytes";
  EXPECT_TRUE(curl(vodUrl("vodwhole2", big)) == generatedContent(big, bigSize));
  EXPECT_GE(cdn().requests(big).size(), 3u) << "the origin was asked piece by piece";
  cdn().clearFaults();
}

// An origin that answers another range than the one asked, honestly
// labelled, has its bytes neither served as the range asked nor cached at
// the wrong offset; once it answers right the bytes are right.
TEST_F(VodProxy, AnAnswerOfAnotherRangeIsNeverServedNorCached) {
  start();
  cdn().setFault(json({{"path", kPath}, {"range_shift", 5000}}));
  HttpResponse wrong;
  try {
    wrong = get(target("vodshift1"), {{"Range", "bytes=1000-1999"}});
  } catch (const std::exception&) {
    // The reply was dropped: nothing served.
  }
  EXPECT_FALSE(wrong.body == generatedContent(kPath, 6000, 1000)) << "the shifted bytes served";
  EXPECT_TRUE(wrong.body.empty() || wrong.body == generatedContent(kPath, 1000, 1000));
  cdn().clearFaults();
  EXPECT_TRUE(curl(vodUrl("vodshift1")) == generatedContent(kPath, kSize));
  const size_t asked = cdnRequests();
  EXPECT_TRUE(curl(vodUrl("vodshift1")) == generatedContent(kPath, kSize)) << "from the cache";
  EXPECT_EQ(cdnRequests(), asked);
}

// This process's open TCP connections to a port on loopback (its side
// established, or the peer's end seen but not yet closed here).
int openConnectionsTo(uint16_t port) {
  int n = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state;
      f >> slot >> local >> remote >> state;
      const unsigned remotePort = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
      const unsigned localPort = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
      if (remotePort == port && localPort != port && (state == "01" || state == "08")) ++n;
    }
  }
  return n;
}

// Players that go away in the middle of an answer leave no origin
// connection behind, whether the origin stalls (the requests behind the
// answers end with them) or finishes (its connections idle in the pool
// close after "fs/http_idle_timeout").
TEST_F(VodProxy, AbandonedAnswersCloseTheirOriginConnections) {
  start({{"http_idle_timeout", 300}});
  // The media proxy's session, the file service's ordered traffic (with
  // metadata) and its CDN-only road (without).
  for (const char* id : {"radogone1", "radogone3"}) {
    ASSERT_EQ(maker()
                  .control("POST", "/__control/meta",
                           json({{"resid", id}, {"answer", metadata()}}).dump())
                  .status,
              200);
  }
  const std::string cdnHost = "127.0.0.1:" + std::to_string(cdn().port());
  for (const bool stall : {true, false}) {
    SCOPED_TRACE(stall ? "origin stalls" : "origin finishes");
    if (stall) cdn().setFault(json({{"path", kPath}, {"stall_ms", 20000}, {"stall_after", 65536}}));
    const std::string n = stall ? "a" : "b";
    std::vector<std::string> targets;
    for (int i = 0; i < 4; ++i) targets.push_back(target("vodgone" + n + std::to_string(i)));
    targets.push_back("/rado.vhost/" + cdnHost + kPath + "?xmode=ordered&xresid=radogone" +
                      (stall ? "1" : "3"));
    targets.push_back("/rado.vhost/" + cdnHost + kPath + "?xmode=ordered&xresid=radogone2" + n);
    for (const std::string& t : targets) {
      SCOPED_TRACE(t);
      const size_t before = cdnRequests();
      HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
      c.send("GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-\r\n\r\n");
      // The player leaves once the origin's answer runs.
      const auto asked = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (cdnRequests() == before && std::chrono::steady_clock::now() < asked)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (openConnectionsTo(cdn().port()) > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(openConnectionsTo(cdn().port()), 0);
    cdn().reset();
    ASSERT_EQ(generateOnCdn(kPath, kSize), 200);
  }
}

// A player that asks to close gets its answer with "Connection: close",
// and the engine ends the connection after it.
TEST_F(VodProxy, ConnectionCloseEndsTheConnectionAfterTheAnswer) {
  start();
  for (const char* ask : {"Connection: close\r\n", "Connection: Keep-Alive, CLOSE\r\n"}) {
    SCOPED_TRACE(ask);
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    c.send("GET /vod.vhost/ping_server HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(ask) +
           "\r\n");
    const HttpResponse r = c.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "close");
    char byte;
    EXPECT_EQ(::recv(c.fd(), &byte, 1, 0), 0) << "the engine closed its side";
  }
  HttpConnection kept("127.0.0.1", port_, std::chrono::seconds(10));
  EXPECT_EQ(kept.request("GET", "/vod.vhost/ping_server").header("Connection"), "keep-alive");
  EXPECT_EQ(kept.request("GET", "/vod.vhost/ping_server").status, 200) << "a kept connection";
}

// A caller's data path: one in the cache folder of the start (ZO2D_init
// sets no other) is served and written there; the engine's own files are
// refused before anything changes, a running pre-download included.
TEST_F(VodProxy, ACallersDataPathLiesInTheCacheFolderAndNeverOnTheEnginesFiles) {
  capitest::HostLog log;
  start({{"preplay_timeout", 30}});
  for (const char* id : {"vodpath1", "vodpath2"}) {
    ASSERT_EQ(maker()
                  .control("POST", "/__control/meta",
                           json({{"resid", id}, {"answer", metadata()}}).dump())
                  .status,
              200);
  }
  const std::string origin = "http://127.0.0.1:" + std::to_string(cdn().port()) + kPath;
  ASSERT_EQ(ZO2D_preloadPlay(origin.c_str(), "vodpath2"), 0);
  ASSERT_TRUE(waitForLine(log, "predownload res:vodpath2"));
  for (const std::string& p : {dir() + "/hp.conf", dir() + "/.hpfs/duty/vodpath2/vodpath2",
                               dir() + "/.localpro", dir() + "/saved/.property"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(get(target("vodpath2") + "&xfilepath=" + p).status, 403);
  }
  // (The configuration sync may rewrite it meanwhile: it stays its JSON.)
  EXPECT_TRUE(json::parse(readFile(fs::path(dir()) / "hp.conf"), nullptr, false).is_object());
  EXPECT_FALSE(log.saw("cancel preserial")) << "the refusal ended the pre-download";
  EXPECT_FALSE(log.saw("predownload timeout"));

  const std::string path = dir() + "/saved/v.bin";
  const HttpResponse r = get(target("vodpath1") + "&xfilepath=" + path);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == generatedContent(kPath, kSize));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readFile(path) != r.body && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(readFile(path) == r.body) << "the cache wrote the caller's file";
}

// The App's pre-play (task type 1): the request waits without an answer
// until the pre-download of its resource has ended, then is served; a
// second pre-play request meanwhile is dropped.
TEST_F(VodProxy, APrePlayRequestWaitsForThePreDownloadThenIsServed) {
  capitest::HostLog log;
  start();
  ASSERT_EQ(maker()
                .control("POST", "/__control/meta",
                         json({{"resid", "vodpre2"}, {"answer", metadata()}}).dump())
                .status,
            200);
  const std::string t = target("vodpre2") +
                        "&xplaystate=1&xtasktype=1&xtaskpri=1&xprecdnsize=200000"
                        "&xprep2psize=104857600&xprep2ptimeout=1500";
  auto first = std::async(std::launch::async, [&] {
    return get(t, {{"xpreplay", "1"}, {"Range", "bytes=0-99999"}});
  });
  ASSERT_TRUE(waitForLine(log, "predownload res:vodpre2, filesize:600000"));
  {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    c.send("GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nxpreplay: 1\r\n\r\n");
    EXPECT_TRUE(c.peerClosed(std::chrono::seconds(10))) << "a second pre-play is dropped";
  }
  EXPECT_TRUE(log.saw("preload play error:"));
  const HttpResponse r = first.get();
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == generatedContent(kPath, 0, 100000)) << r.body.size() << " bytes";
  EXPECT_EQ(linesWith(log, "predownload init."), 1u);
  const long timedOut = lineOf(log, "predownload timeout. xresid:vodpre2");
  const long served = lineOf(log, "xresid:vodpre2, range:bytes=0-99999");
  ASSERT_GE(timedOut, 0);
  EXPECT_GT(served, timedOut) << "served after the pre-download ended";
  const json reqs = cdn().requests(kPath);
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0]["range"].is_null()) << "first the size request";
  for (size_t i = 1; i < reqs.size(); ++i)
    EXPECT_TRUE(reqs[i]["range"].is_string()) << "then only the play's ranges";
  // The real play that follows.
  EXPECT_EQ(curl(vodUrl("vodpre2") + "&xplaystate=8"), generatedContent(kPath, kSize));
}

// A pre-play request whose player goes away while it waits ends the
// pre-download, and nothing handles the gone request again.
TEST_F(VodProxy, APrePlayRequestThatGoesAwayEndsItsPreDownload) {
  capitest::HostLog log;
  start();
  ASSERT_EQ(maker()
                .control("POST", "/__control/meta",
                         json({{"resid", "vodpre4"}, {"answer", metadata()}}).dump())
                .status,
            200);
  const std::string t =
      target("vodpre4") + "&xplaystate=1&xtasktype=1&xprecdnsize=200000&xprep2ptimeout=60000";
  {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    c.send("GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nxpreplay: 1\r\n\r\n");
    ASSERT_TRUE(waitForLine(log, "predownload res:vodpre4, filesize:600000"));
  }
  ASSERT_TRUE(waitForLine(log, "user request error cancel preserial."));
  ASSERT_TRUE(waitForLine(log, "preloadPlay end."));
  EXPECT_FALSE(log.saw("predownload timeout. xresid:vodpre4")) << "ended by the player's leaving";
  for (const std::string& l : log.lines())
    EXPECT_FALSE(l.find("user request:") != std::string::npos &&
                 l.find("xresid:vodpre4") != std::string::npos)
        << "the gone request is not served: " << l;
  EXPECT_EQ(curl(vodUrl("vodpre4")), generatedContent(kPath, kSize)) << "the play that follows";
}

// With "fs/disable_preplay" 1 nothing is pre-downloaded: the host's call
// is refused on the engine, a pre-play request's reply is dropped.
TEST_F(VodProxy, DisablePreplayRefusesPreDownloads) {
  capitest::HostLog log;
  start({{"disable_preplay", 1}});
  const std::string origin = "http://127.0.0.1:" + std::to_string(cdn().port()) + kPath;
  EXPECT_EQ(ZO2D_preloadPlay(origin.c_str(), "vodpre3"), 0) << "handed over";
  ASSERT_TRUE(waitForLine(log, "disable preloadPlay."));
  {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    c.send("GET " + target("vodpre3") +
           "&xplaystate=1&xtasktype=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nxpreplay: 1\r\n\r\n");
    EXPECT_TRUE(c.peerClosed(std::chrono::seconds(10))) << "the pre-play reply is dropped";
  }
  EXPECT_EQ(linesWith(log, "disable preloadPlay."), 2u);
  EXPECT_TRUE(log.saw("preload play error:"));
  EXPECT_FALSE(log.saw("predownload init."));
  EXPECT_EQ(cdnRequests(), 0u);
}

// A pre-play song on the ordinary path (no "xpreplay" header), served by a
// CDN range session or, with metadata, by the ordered traffic: the player
// gets its pre-CDN size at once (none given: nothing; the ordered traffic's
// first write may pass it by what has arrived), then at most
// "fs/preplay_limit_size" bytes per 200 ms until the host's play update ends
// the pre-play; then the body completes. A pre-played body does not end by
// itself, whatever "xmaxbufsize" or "xprep2ptimeout" say.
TEST_F(VodProxy, APrePlaySongTricklesUntilThePlayUpdateStartsIt) {
  start();
  struct Case {
    const char* resid;
    const char* keys;
    bool withMetadata;  // the ordered traffic serves it
    size_t head;        // bytes sent at once, at least
  };
  const Case cases[] = {
      {"vodpp1", "&xprecdnsize=1000", false, 1000},
      {"vodpp2", "&xmaxbufsize=1048576", false, 0},
      {"vodpp3", "&xprecdnsize=1000&xmaxbufsize=1048576&xprep2ptimeout=3000", false, 1000},
      {"vodpp4", "&xprecdnsize=1000", true, 1000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.resid);
    if (k.withMetadata) {
      MetaLogWatch watch;
      ASSERT_EQ(maker()
                    .control("POST", "/__control/meta",
                             json({{"resid", k.resid}, {"answer", metadata()}}).dump())
                    .status,
                200);
      // The metadata and the size reach the resource before the pre-play.
      ASSERT_EQ(get(target(k.resid), {{"Range", "bytes=0-99"}}).status, 206);
      ASSERT_TRUE(watch.waitForMetadata());
    }
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    c.send("GET " + target(k.resid) + "&xplaystate=1" + k.keys +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string raw;
    auto body = [&raw]() -> size_t {
      const size_t end = raw.find("\r\n\r\n");
      return end == std::string::npos ? 0 : raw.size() - end - 4;
    };
    // Reads for a while, or until the predicate holds; false when closed.
    auto readFor = [&](std::chrono::milliseconds span, const std::function<bool()>& done) {
      const auto until = std::chrono::steady_clock::now() + span;
      while (!done() && std::chrono::steady_clock::now() < until) {
        try {
          const std::string more = c.readSome(std::chrono::milliseconds(100));
          if (more.empty()) return false;
          raw += more;
        } catch (const lirra::testing::HttpTimeout&) {
        }
      }
      return true;
    };
    ASSERT_TRUE(readFor(std::chrono::seconds(10), [&] { return body() >= k.head + 10; }));
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw.substr(0, 200);
    // What was in flight arrives; then only the trickle.
    ASSERT_TRUE(readFor(std::chrono::milliseconds(200), [] { return false; }));
    const size_t held = body();
    ASSERT_TRUE(readFor(std::chrono::milliseconds(400), [] { return false; }));
    EXPECT_LE(body() - held, 40u) << "ten bytes a write, one write per 200 ms";
    EXPECT_LT(body(), static_cast<size_t>(kSize) / 2);

    ASSERT_EQ(get("/rado.vhost/update_play?xresid=" + std::string(k.resid) + "&playstate=8",
                  {{"xzotoken", p2p::zo2d::ownTaskToken()}})
                  .status,
              200);
    readFor(std::chrono::seconds(10), [&] { return body() >= static_cast<size_t>(kSize); });
    ASSERT_EQ(body(), static_cast<size_t>(kSize));
    EXPECT_TRUE(raw.substr(raw.find("\r\n\r\n") + 4) == generatedContent(kPath, kSize));
  }
}

// Clients that send a GET and never read hold only about the output
// watermark each: the session stops reading the origin (and the cache)
// while the player's output is above it. A good request is served
// meanwhile, and the clients' buffers are freed once they leave.
TEST_F(VodProxy, ClientsThatDoNotReadHoldOnlyTheOutputWatermark) {
  const std::string big = "/big.bin";
  const int64_t bigSize = 8 << 20;
  ASSERT_EQ(generateOnCdn(big, bigSize), 200);
  // The CDN fake answers 50 requests at once: on a busy machine the last
  // answers' first bytes can take longer than the origin's usual time-out.
  start({{"enable_vod_p2p", 0}, {"cdn_ttfbout", 25}});
  const int64_t before = p2p::http::tcp::Connection::queuedServerOutput();
  constexpr int kClients = 50;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string req =
        "GET " + target("stall" + std::to_string(i), big) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  // Every stalled client's session has its answer started (a session may
  // take its first piece in a request of its own while the metadata is
  // awaited, and one whose origin answer was slow may have asked again).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cdn().requests(big).size() < static_cast<size_t>(kClients) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(cdn().requests(big).size(), static_cast<size_t>(kClients));
  // A good request for a stalled client's resource is served whole meanwhile.
  EXPECT_TRUE(curl("http://127.0.0.1:" + std::to_string(port_) + target("stall0", big)) ==
              generatedContent(big, bigSize));
  // What the engine holds for them once it stopped growing: each stalled
  // client about its watermark and one origin read, far below the file.
  const auto held = [&] {
    return p2p::http::tcp::Connection::queuedServerOutput() + p2p::vod::Session::bufferedBytes() -
           before;
  };
  EXPECT_LT(meshloadtest::settledHeld(held), kClients * int64_t{2 << 20})
      << "bytes held for " << kClients << " clients that do not read";
  // A stalled client that starts reading gets the whole file: the origin
  // reads on as its output drains.
  size_t head = std::string::npos;
  const std::string raw = meshloadtest::readAnswer(fds[0], static_cast<size_t>(bigSize), &head);
  ASSERT_NE(head, std::string::npos) << raw.substr(0, 200);
  EXPECT_EQ(raw.size() - head - 4, static_cast<size_t>(bigSize));
  EXPECT_TRUE(raw.substr(head + 4) == generatedContent(big, bigSize));
  for (int fd : fds) ::close(fd);
  const auto freed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held() > 0 && std::chrono::steady_clock::now() < freed)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(held(), 0) << "the clients' buffers are freed when they leave";
}

// A cached song's ranges go out straight from the cache's data file, byte
// for byte, with the answer's framing; a player that stops reading holds
// about the output watermark; the cache evicting the song while its answer
// is still queued changes none of the bytes that follow.
TEST_F(VodProxy, CachedRangesGoOutFromTheDataFileByteExactAlsoWhenEvicted) {
  const std::string song = "/cached.bin";
  const int64_t size = 4 << 20;
  ASSERT_EQ(generateOnCdn(song, size), 200);
  start({{"enable_vod_p2p", 0}});
  const std::string expected = generatedContent(song, size);
  ASSERT_TRUE(curl(vodUrl("vodfile1", song)) == expected) << "first play, through the CDN";
  // The data file's writes complete on the disk thread: a repeat goes out
  // from the file once they have.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const int64_t fileBytes = p2p::vod::Session::fileBytesSent();
  while (p2p::vod::Session::fileBytesSent() == fileBytes &&
         std::chrono::steady_clock::now() < deadline)
    ASSERT_TRUE(curl(vodUrl("vodfile1", song)) == expected);
  ASSERT_GT(p2p::vod::Session::fileBytesSent(), fileBytes)
      << "a cached play never went out from the data file";
  const size_t cdnBefore = cdnRequests(song);

  struct Case {
    const char* range;  // "" for none
    int status;
    int64_t first, length;
  };
  const Case cases[] = {
      {"", 200, 0, size},
      {"bytes=0-", 200, 0, size},  // the whole file, as the uncached path answers it
      {"bytes=1-1", 206, 1, 1},
      {"bytes=2-2", 206, 2, 1},
      {"bytes=524287-524288", 206, 524287, 2},
      {"bytes=100000-1148575", 206, 100000, 1048576},
      {"bytes=1048576-3145727", 206, 1048576, 2097152},
      {"bytes=4194303-", 206, 4194303, 1},
      {"bytes=3000000-9999999", 206, 3000000, size - 3000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const int64_t before = p2p::vod::Session::fileBytesSent();
    lirra::testing::Headers h;
    if (*c.range) h.push_back({"Range", c.range});
    const HttpResponse r = get(target("vodfile1", song), h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
    if (c.status == 206) {
      EXPECT_EQ(r.header("Content-Range"), "bytes " + std::to_string(c.first) + "-" +
                                               std::to_string(c.first + c.length - 1) + "/" +
                                               std::to_string(size));
    }
    EXPECT_TRUE(r.body ==
                expected.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length)))
        << "body of " << r.body.size() << " bytes differs";
    EXPECT_EQ(p2p::vod::Session::fileBytesSent() - before, c.length) << "served from the data file";
  }
  EXPECT_EQ(cdnRequests(song), cdnBefore) << "the ranges ask the CDN nothing";

  // A player that reads the first bytes and stops: the engine queues about
  // its watermark, as file segments.
  const int64_t queuedBefore = p2p::http::tcp::Connection::queuedServerOutput();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string req =
      "GET " + target("vodfile1", song) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  const auto held = [&] { return p2p::http::tcp::Connection::queuedServerOutput() - queuedBefore; };
  const int64_t stalled = meshloadtest::settledHeld(held);
  EXPECT_GT(stalled, 0) << "the answer is queued";
  EXPECT_LT(stalled, int64_t{2} << 20) << "a player that does not read holds the watermark";

  // The song leaves the cache while the rest of its answer waits: asked to
  // clear it, the store keeps a resource that is in use; the data file is
  // removed from under the engine all the same (as a folder clean-up would).
  const fs::path data = fs::path(dir()) / ".hpfs/duty/vodfile1/vodfile1";
  ASSERT_TRUE(fs::exists(data));
  ASSERT_EQ(ZO2D_clearCache("vodfile1"), 0);
  std::error_code ec;
  fs::remove(data, ec);
  EXPECT_FALSE(fs::exists(data)) << "the data file was removed";
  size_t head = std::string::npos;
  const std::string raw = meshloadtest::readAnswer(fd, static_cast<size_t>(size), &head);
  ::close(fd);
  ASSERT_NE(head, std::string::npos) << raw.substr(0, 200);
  const std::string body = raw.substr(head + 4);
  ASSERT_LE(body.size(), expected.size());
  EXPECT_TRUE(body == expected.substr(0, body.size()))
      << "the bytes after the eviction are the song's";
  EXPECT_EQ(body.size(), expected.size()) << "the answer ends whole";
  // Played again, the song is fetched anew and is whole.
  EXPECT_TRUE(curl(vodUrl("vodfile1", song)) == expected);
}

// mpv plays the loopback URL of a real MP3 to its end, and seeks in it.
TEST_F(VodProxy, MpvPlaysAndSeeks) {
  if (lirra::testing::findProgram("mpv").empty()) GTEST_SKIP() << "mpv not installed";
  const fs::path root = tmp_ / "cdnroot";
  fs::create_directories(root);
  lirra::testing::makeAudio((root / "tone.mp3").string(), 4.0);
  FakeProcess files("cdn_fake", {"--root", root.string()});
  start();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) +
                          "/vod.vhost/127.0.0.1:" + std::to_string(files.port()) +
                          "/tone.mp3?xmode=ordered&xresid=vodtone";
  const auto [rc, out] = capture(
      "mpv --no-config --no-video --ao=null --really-quiet=no --msg-level=all=info '" + url + "'");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("(End of file)"), std::string::npos) << out;
  const auto [rc2, out2] =
      capture("mpv --no-config --no-video --ao=null --start=2.5 '" + url + "'");
  EXPECT_EQ(rc2, 0) << out2;
  EXPECT_NE(out2.find("(End of file)"), std::string::npos) << out2;
}

}  // namespace

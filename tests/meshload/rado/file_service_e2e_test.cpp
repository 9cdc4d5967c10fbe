// The media file service on the real engine (ZO2D_init, its own thread and
// loopback listener) against the CDN and metadata fakes: what a player or
// curl sees on http://127.0.0.1:<port>/rado.vhost/...

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../lifecycle/capi_test_util.h"
#include "../support/maker_fake.h"
#include "../support/multipart_body.h"
#include "../support/stalled_clients.h"
#include "Application.h"
#include "fake_process.h"
#include "fixtures.h"
#include "framework/LocalPropertyManager.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/connection.h"
#include "http_client.h"
#include "meshload/zo2d.h"
#include "rado/HashCalculator.h"
#include "rado/delivery/Block.h"
#include "rado/params.h"
#include "test_ca.h"
#include "vod/zo2d_token.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;
using lirra::testing::HttpConnection;
using lirra::testing::HttpResponse;
using lirra::testing::TestCa;

const std::string kPath = "/song.bin";
// Blocks of 140000 (two digest pieces), 100000 and 60000 bytes.
const int64_t kSize = 300000;
const int64_t kBlockStarts[] = {0, 140000, 240000, kSize};

using meshloadtest::maker;

std::string content(int64_t offset, int64_t length) {
  return generatedContent(kPath, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

std::string blockDigest(int64_t start, int64_t end) {
  std::vector<std::string> pieces;
  for (int64_t at = start; at <= end; at += 131072) {
    const int64_t len = std::min<int64_t>(131072, end - at + 1);
    pieces.push_back(p2p::rado::digest({content(at, len)}));
  }
  return p2p::rado::digest(pieces);
}

json metadata() {
  json blocks = json::array();
  for (int i = 0; i < 3; ++i) {
    const int64_t s = kBlockStarts[i], e = kBlockStarts[i + 1] - 1;
    blocks.push_back({{"digest", blockDigest(s, e)}, {"range", {s, e}}});
  }
  return {{"mime", "audio/mpeg"}, {"file_size", kSize}, {"blocks", blocks}};
}

// The network-state callback's calls.
std::mutex gNetMutex;
std::vector<std::pair<int, int>> gNetCalls;
void onNetState(int32_t kind, int32_t active) {
  std::lock_guard lock(gNetMutex);
  gNetCalls.emplace_back(kind, active);
}

class FileService : public capitest::EngineTest {
 protected:
  void SetUp() override {
    maker().reset();
    {
      std::lock_guard lock(gNetMutex);
      gNetCalls.clear();
    }
  }
  // Starts the engine on a fresh folder whose hp.conf points the metadata
  // requests at the fake; extra "fs" keys come on top.
  void start(const json& fsExtra = json::object(), bool netState = false) {
    fs::create_directories(dir());
    json conf = {{"fs",
                  {{"hp_server", "127.0.0.1:" + std::to_string(maker().port())},
                   {"traffic_error_interval", 0},
                   {"allow_private_xhost", 1},
                   {"cdn_request_retry", 0}}}};
    for (auto& [k, v] : fsExtra.items()) conf["fs"][k] = v;
    std::ofstream(dir() + "/hp.conf") << conf.dump();
    if (netState) {
      meshloadtest::writeLoopbackHosts(dir());
      ASSERT_EQ(
          ZO2D_init4(capitest::kAppId, capitest::kAppKey, "com.lirra.test", dir().c_str(), "uid",
                     "1.0.0", "os", "maker", "model", "device-1", 1, 1, 6, nullptr, &onNetState),
          1);
    } else {
      ASSERT_EQ(capitest::startOn(dir()), 1);
    }
    port_ = capitest::port();
    ASSERT_GT(port_, 0);
  }
  void stop() { ZO2D_destroy(); }
  void setMeta(const std::string& resid) {
    ASSERT_EQ(maker()
                  .control("POST", "/__control/meta",
                           json({{"resid", resid}, {"answer", metadata()}}).dump())
                  .status,
              200);
  }
  static std::string fetchTarget(const FakeProcess& cdn, const std::string& resid,
                                 const std::string& mode = "ordered",
                                 const std::string& extra = std::string()) {
    return "/rado.vhost/127.0.0.1:" + std::to_string(cdn.port()) + kPath + "?xmode=" + mode +
           "&xresid=" + resid + extra;
  }
  HttpResponse get(const std::string& target, const lirra::testing::Headers& headers = {}) {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
    return c.request("GET", target, headers);
  }
  // Raw bytes on a new connection; the answer, or status 0 when the
  // engine closed without one.
  HttpResponse raw(const std::string& bytes) {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    // The server may answer and close before it read all of a request it
    // refuses: the rest of the write then fails, and its answer is still
    // there to read.
    try {
      c.send(bytes);
    } catch (const std::exception&) {
    }
    try {
      return c.readResponse();
    } catch (const std::exception&) {
      return HttpResponse{};
    }
  }
  // The cached resources as the host's list gives them.
  json resources() {
    std::string buf(1 << 16, '\0');
    if (ZO2D_getAllResInfo(buf.data(), buf.size()) != 0) return json::array();
    return json::parse(buf.c_str(), nullptr, false);
  }
  int64_t downloaded(const std::string& resid) {
    for (const auto& r : resources()) {
      if (r.value("resID", "") == resid) return r.value("downloadSize", int64_t{0});
    }
    return -1;
  }
  // Waits (bounded) for the cache to hold every byte of the resource.
  // Block uploads stop once an upload cap (caps: MiB, 0 for none) is spent.
  void uploadsStopOnceTheCapIsSpent(const json& caps);
  bool waitCached(const std::string& resid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (downloaded(resid) < kSize) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  uint16_t port_ = 0;
};

TEST_F(FileService, OrderedFetchIsByteIdenticalAndARepeatAsksTheCdnNothing) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  setMeta(id);
  start();

  const HttpResponse first = get(fetchTarget(cdn, id));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(first.header("Content-Type"), "audio/mpeg");
  EXPECT_TRUE(first.body == generatedContent(kPath, kSize)) << "the CDN's bytes, unchanged";
  const size_t asked = cdn.requests(kPath).size();
  EXPECT_GE(asked, 1u);
  ASSERT_TRUE(waitCached(id));

  const HttpResponse part = get(fetchTarget(cdn, id), {{"Range", "bytes=150000-209999"}});
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 150000-209999/300000");
  EXPECT_TRUE(part.body == content(150000, 60000));
  const HttpResponse whole = get(fetchTarget(cdn, id));
  EXPECT_TRUE(whole.body == generatedContent(kPath, kSize));
  EXPECT_EQ(cdn.requests(kPath).size(), asked) << "repeats come from the cache";

  // And after a restart of the engine, from the files on disk.
  stop();
  start();
  const HttpResponse again = get(fetchTarget(cdn, id));
  EXPECT_TRUE(again.body == generatedContent(kPath, kSize));
  EXPECT_EQ(cdn.requests(kPath).size(), asked) << "the cache survived the restart";

  // The starts kept the file's own keys: with a configuration age the
  // built-in defaults do not replace the NAT-detection hosts (the merge
  // itself has its cases in server_test.cpp).
  std::ifstream in(dir() + "/hp.conf");
  const json conf = json::parse(in, nullptr, false);
  ASSERT_TRUE(conf.is_object());
  EXPECT_EQ(conf["fs"]["stun_server"], "127.0.0.1");
  EXPECT_EQ(conf["fs"]["stun_port"], 1);
  EXPECT_EQ(conf["fs"]["hp_server"], "127.0.0.1:" + std::to_string(maker().port()));
}

// The mode "block": one block of the file, the CDN behind the cache; a
// bad request gets its status and no body.
TEST_F(FileService, TheBlockModeServesOneBlock) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "b10c0000000000000000000000000001";
  setMeta(id);
  start();
  struct Row {
    const char* name;
    std::string extra;
    std::string range;  // "" for none
    int status;
    std::string contentRange;
    int64_t first, length;
  };
  const Row rows[] = {
      {"the whole block", "&blkid=1", "", 206, "bytes 140000-239999/300000", 140000, 100000},
      {"a range inside it", "&blkid=1", "bytes=150000-159999", 206, "bytes 150000-159999/300000",
       150000, 10000},
      {"an open range ends with the block", "&blkid=1", "bytes=230000-", 206,
       "bytes 230000-239999/300000", 230000, 10000},
      {"a range beyond the block is cut to it", "&blkid=0", "bytes=130000-150000", 206,
       "bytes 130000-139999/300000", 130000, 10000},
      {"the last block", "&blkid=2", "", 206, "bytes 240000-299999/300000", 240000, 60000},
      {"no block id", "", "", 400, "", 0, 0},
      {"a block id that is no number", "&blkid=1x", "", 400, "", 0, 0},
      {"a block id beyond the blocks", "&blkid=3", "", 404, "", 0, 0},
      {"a range before the block", "&blkid=1", "bytes=100-200", 416, "", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    lirra::testing::Headers headers;
    if (!row.range.empty()) headers.push_back({"Range", row.range});
    const HttpResponse r = get(fetchTarget(cdn, id, "block", row.extra), headers);
    EXPECT_EQ(r.status, row.status);
    if (row.status != 206) {
      EXPECT_TRUE(r.body.empty());
      continue;
    }
    EXPECT_EQ(r.header("Content-Range"), row.contentRange);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(row.length));
    EXPECT_TRUE(r.body == content(row.first, row.length));
  }
  // Asked for its digest, the answer names the service's digest.
  const HttpResponse d = get(fetchTarget(cdn, id, "block", "&blkid=1"), {{"DIGEST", "1"}});
  EXPECT_EQ(d.status, 206);
  EXPECT_EQ(d.header("DIGEST"), blockDigest(140000, 239999));
  EXPECT_TRUE(d.body == content(140000, 100000));
}

// A normal stop (ZO2D_destroy, in the order the host calls it) keeps what
// a partly cached resource holds: the restarted engine lists the same bytes
// and serves them without asking the CDN.
TEST_F(FileService, AStopKeepsThePartOfAResourceAlreadyWritten) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "e7b2c3d4e5f60718293a4b5c6d7e8f90";
  setMeta(id);
  start();
  // The first block, whole: the engine writes it and nothing else.
  const int64_t held = kBlockStarts[1];
  const std::string range = "bytes=0-" + std::to_string(held - 1);
  const HttpResponse first = get(fetchTarget(cdn, id), {{"Range", range}});
  ASSERT_EQ(first.status, 206);
  EXPECT_TRUE(first.body == content(0, held));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (downloaded(id) < held && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(downloaded(id), held);
  const size_t asked = cdn.requests(kPath).size();

  stop();
  start();
  EXPECT_EQ(downloaded(id), held) << "the restarted engine lists the bytes written before";
  const HttpResponse again = get(fetchTarget(cdn, id), {{"Range", range}});
  EXPECT_TRUE(again.body == content(0, held));
  EXPECT_EQ(cdn.requests(kPath).size(), asked)
      << "the kept bytes come from the cache: " << json(cdn.requests(kPath)).dump();
}

// The maker's signature (Authorization) goes with a block's CDN request
// only to a host that "fs/sign_hosts" names, and so on the CDN-only road
// that a failing metadata service opens to any local caller.
TEST_F(FileService, TheCdnRequestIsSignedOnlyForTheHostsOfTheSetting) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string host = "&xhost=127.0.0.1:" + std::to_string(cdn.port());
  auto signedCount = [&] {
    size_t n = 0;
    for (const auto& r : cdn.requests(kPath)) {
      for (const auto& h : r["headers"]) n += h[0].get<std::string>() == "Authorization";
    }
    return n;
  };
  for (const auto& [listed, metadata] : {std::pair{false, true}, std::pair{true, true},
                                         std::pair{false, false}, std::pair{true, false}}) {
    SCOPED_TRACE(std::string(listed ? "listed" : "unlisted") +
                 (metadata ? ", with metadata" : ", CDN only"));
    cdn.reset();
    maker().reset();
    ASSERT_EQ(
        cdn.control("POST", "/__control/generate", json({{"path", kPath}, {"size", kSize}}).dump())
            .status,
        200);
    const std::string id = std::string(listed ? "5d" : "4c") + (metadata ? "1" : "2") +
                           "b2c3d4e5f60718293a4b5c6d7e8f9";
    if (metadata) {
      setMeta(id);
    } else {
      maker().setFault(json({{"path", "*"}, {"status", 500}}));
    }
    start({{"allow_private_xhost", 1}, {"sign_hosts", listed ? "127.0.0.1" : ""}});
    const HttpResponse r = get(fetchTarget(cdn, id, "ordered", host));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == generatedContent(kPath, kSize));
    ASSERT_GE(cdn.requests(kPath).size(), 1u);
    if (listed) {
      EXPECT_EQ(signedCount(), cdn.requests(kPath).size()) << "every block request signed";
    } else {
      EXPECT_EQ(signedCount(), 0u) << "no signature for an unlisted host";
    }
    stop();
  }
}

// Default budget 1: the origin twice, then the backup. A budget of 10 or
// more does not retry in place: the origin once, then the backup.
TEST_F(FileService, APrimaryAnswering500FallsBackToTheBackupUrl) {
  struct Case {
    int budget;
    size_t primaryRequests;
  };
  FakeProcess primary("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  FakeProcess backup("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  for (const Case& c : {Case{1, 2}, Case{12, 1}}) {
    SCOPED_TRACE(c.budget);
    primary.reset();
    backup.reset();
    primary.setFault(json({{"path", kPath}, {"status", 500}}));
    const std::string id = "b1b2c3d4e5f60718293a4b5c6d7e8f9" + std::to_string(c.budget % 10);
    setMeta(id);
    start({{"error_retry_times", c.budget}});
    const json list = {backup.url(kPath)};
    const HttpResponse r = get(fetchTarget(primary, id), {{"xbackupurl", list.dump()}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == generatedContent(kPath, kSize));
    EXPECT_EQ(primary.requests(kPath).size(), c.primaryRequests);
    EXPECT_GE(backup.requests(kPath).size(), 1u);
    stop();
  }
}

TEST_F(FileService, WithoutBackupTheAnswerIs502AfterTheRetries) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  cdn.setFault(json({{"path", kPath}, {"status", 500}}));
  const std::string id = "c1b2c3d4e5f60718293a4b5c6d7e8f90";
  setMeta(id);
  capitest::HostLog log;
  start();
  const HttpResponse r =
      raw("GET " + fetchTarget(cdn, id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Nothing went out before the last attempt failed: the player hears 502,
  // never a connection closed without a byte.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(cdn.requests(kPath).size(), 2u);
  EXPECT_TRUE(log.saw("fetch runTrafficImpl error. resource:" + id + ", retry:0, canRetry:0"));
  EXPECT_TRUE(log.saw("fetch gave up, xresid:" + id));
}

// Without "fs/allow_private_xhost" no origin on a local address is asked,
// whichever way the request names it: the CDN host in the path, an
// "xhost" or a backup URL; the same requests are served with the setting.
TEST_F(FileService, OriginsOnLocalAddressesAreRefusedByEveryWay) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  FakeProcess backup("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string ids[] = {"e1b2c3d4e5f60718293a4b5c6d7e8f90", "e2b2c3d4e5f60718293a4b5c6d7e8f90",
                             "e3b2c3d4e5f60718293a4b5c6d7e8f90"};
  for (const std::string& id : ids) setMeta(id);
  const std::string backups =
      json::array({"http://127.0.0.1:" + std::to_string(backup.port()) + kPath}).dump();
  for (int allowed : {0, 1}) {
    SCOPED_TRACE(allowed ? "allowed" : "refused");
    start({{"allow_private_xhost", allowed}});
    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string requests[] = {
        "GET " + fetchTarget(cdn, ids[0]) + " HTTP/1.1\r\n" + host + "\r\n",
        "GET " + fetchTarget(cdn, ids[1]) + " HTTP/1.1\r\n" + host + "xbackupurl: " + backups +
            "\r\n\r\n",
    };
    for (const std::string& request : requests) {
      const HttpResponse r = raw(request);
      EXPECT_EQ(r.status == 200 && r.complete && r.body.size() == static_cast<size_t>(kSize),
                allowed == 1);
    }
    if (allowed == 0) {
      // "xhost" names the address itself: refused before any request.
      EXPECT_EQ(
          get(fetchTarget(cdn, ids[2], "ordered", "&xhost=127.0.0.1:" + std::to_string(cdn.port())))
              .status,
          400);
      EXPECT_EQ(cdn.requests(kPath).size(), 0u);
      EXPECT_EQ(backup.requests(kPath).size(), 0u);
    }
    stop();
  }
  EXPECT_GE(cdn.requests(kPath).size(), 1u);
}

// Origins that speak valid HTTP unlike the CDN fake's default are served
// byte for byte: a body framed by the end of the connection, a full 200
// for a range request, header names in lower case; with the metadata (the
// block engines) and without it (the CDN-only path, which cuts every whole
// file it gets to the piece it asked for), in either mode. Without the
// metadata, a whole file framed by close names no size: the player hears
// 502, not a head with a wrong size.
TEST_F(FileService, OriginsFramingByCloseOrIgnoringRangeAreServed) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  struct Case {
    const char* name;
    json fault;
  } cases[] = {
      {"body framed by close", {{"unframed", true}}},
      {"Range ignored", {{"ignore_range", true}}},
      {"lower-case names", {{"lower_headers", true}}},
      {"all at once", {{"unframed", true}, {"ignore_range", true}, {"lower_headers", true}}},
  };
  struct Way {
    const char* mode;
    bool meta;
  } ways[] = {{"ordered", true}, {"ordered", false}, {"multipart", false}};
  start();
  int n = 0;
  for (const Way& w : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + w.mode + (w.meta ? "" : ", no metadata"));
      char id[33];
      std::snprintf(id, sizeof id, "f%031d", ++n);
      if (w.meta) setMeta(id);
      json fault = c.fault;
      fault["path"] = kPath;
      cdn.setFault(fault);
      if (!w.meta && c.fault.contains("unframed") && c.fault.contains("ignore_range")) {
        for (const char* range : {"bytes=150000-209999", "bytes=290000-", ""}) {
          lirra::testing::Headers h;
          if (*range) h.push_back({"Range", range});
          const HttpResponse refused = get(fetchTarget(cdn, id, w.mode), h);
          EXPECT_EQ(refused.status, 502) << range;
          EXPECT_TRUE(refused.body.empty()) << range;
        }
        continue;
      }
      const HttpResponse part =
          get(fetchTarget(cdn, id, w.mode), {{"Range", "bytes=150000-209999"}});
      EXPECT_EQ(part.status, 206);
      EXPECT_EQ(part.header("Content-Range"), "bytes 150000-209999/300000");
      EXPECT_TRUE(part.body == content(150000, 60000)) << part.body.size() << " bytes";
      const HttpResponse tail = get(fetchTarget(cdn, id, w.mode), {{"Range", "bytes=290000-"}});
      EXPECT_EQ(tail.status, 206);
      EXPECT_TRUE(tail.body == content(290000, 10000)) << tail.body.size() << " bytes";
      const HttpResponse whole = get(fetchTarget(cdn, id, w.mode));
      EXPECT_EQ(whole.status, 200);
      EXPECT_TRUE(whole.complete);
      EXPECT_TRUE(whole.body == generatedContent(kPath, kSize)) << whole.body.size() << " bytes";
    }
  }
}

TEST_F(FileService, TheHostHearsWhenLocalDeliveriesStartAndStop) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "d1b2c3d4e5f60718293a4b5c6d7e8f90";
  setMeta(id);
  start(json::object(), true);
  ASSERT_EQ(get(fetchTarget(cdn, id)).status, 200);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::pair<int, int>> calls;
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(gNetMutex);
      calls = gNetCalls;
    }
    if (calls.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::pair<int, int>> expected = {{1, 1}, {1, 0}};
  EXPECT_EQ(calls, expected);
}

TEST_F(FileService, TheHostsPlayReportsReachTheResource) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "d2b2c3d4e5f60718293a4b5c6d7e8f90";
  setMeta(id);
  start();
  ASSERT_EQ(get(fetchTarget(cdn, id), {{"Range", "bytes=0-9"}}).status, 206);
  p2p::GlobalInfo::GetInstance()->setPlayingResid("");
  ZO2D_updateVodInfo(cdn.url(kPath).c_str(), id.c_str(), 8, 5000, 9000, 180000, 128000, 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (p2p::GlobalInfo::GetInstance()->playingResid() != id &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(p2p::GlobalInfo::GetInstance()->playingResid(), id)
      << "a moved play position makes the resource the playing one";
}

// The player goes while the metadata is on its way: the answer, when it
// comes, starts nothing for the request that left.
TEST_F(FileService, APlayerLeavingBeforeTheMetadataStartsNoDelivery) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "d3b2c3d4e5f60718293a4b5c6d7e8f90";
  setMeta(id);
  maker().setFault(json({{"path", "*"}, {"stall_ms", 800}, {"times", 1}}));
  capitest::HostLog log;
  start();
  auto waitFor = [](auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    c.send("GET " + fetchTarget(cdn, id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return log.saw("[RADO]meta request ,url:"); }));
  }
  ASSERT_TRUE(waitFor([&] { return log.saw("fetch user request error"); }));
  auto fileSize = [&] {
    for (const auto& r : resources()) {
      if (r.value("resID", "") == id) return r.value("fileSize", int64_t{0});
    }
    return int64_t{0};
  };
  ASSERT_TRUE(waitFor([&] { return fileSize() == kSize; })) << "the metadata arrived";
  EXPECT_FALSE(log.saw("Serial init"));
  EXPECT_EQ(cdn.requests(kPath).size(), 0u);
  // The resource serves the next player as usual.
  const HttpResponse r = get(fetchTarget(cdn, id), {{"Range", "bytes=10-19"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == content(10, 10));
}

// Who may call the service, seen through the real listener.
TEST_F(FileService, CallersOutsideTheLoopbackRulesAre403) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "e1b2c3d4e5f60718293a4b5c6d7e8f90";
  setMeta(id);
  start();
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const std::string token = std::string("xzotoken: ") + p2p::zo2d::ownTaskToken() + "\r\n";
  const Case cases[] = {
      {"plain loopback call",
       "GET /rado.vhost/feature HTTP/1.1\r\nHost: " + host + "\r\n" + token + "\r\n", 200},
      // A control route that a player can be led to (a playlist's key URI,
      // a web page's image): without the process's token it is refused.
      {"control route without the token",
       "GET /rado.vhost/feature?upload=0 HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 403},
      {"control route with another token",
       "GET /rado.vhost/update_play?xresid=x HTTP/1.1\r\nHost: " + host +
           "\r\nxzotoken: 0123456789abcdef0123456789abcdef\r\n\r\n",
       403},
      {"state route without the token",
       "GET /rado.vhost/stat?xresid=x HTTP/1.1\r\nHost: " + host + "\r\n\r\n", 404},
      {"virtual host as Host", "GET /feature HTTP/1.1\r\nHost: rado.vhost\r\n\r\n", 403},
      {"foreign address as Host",
       "GET /rado.vhost/feature HTTP/1.1\r\nHost: 10.1.2.3:" + std::to_string(port_) + "\r\n\r\n",
       403},
      {"web page (Origin)",
       "GET /rado.vhost/feature?upload=0 HTTP/1.1\r\nHost: " + host +
           "\r\nOrigin: http://evil.example\r\n\r\n",
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw(c.request).status, c.status);
  }
  EXPECT_EQ(resources().size(), 0u);

  // Caller-chosen data paths: only below the cache folder.
  fs::create_directories(tmp_ / "outside");
  fs::create_symlink(tmp_ / "outside", dir() + "/link");
  const std::string refused[] = {"/etc/lirra-x", dir() + "/../outside/a.bin", dir() + "/link/a.bin",
                                 "relative/a.bin"};
  for (const std::string& p : refused) {
    SCOPED_TRACE(p);
    EXPECT_EQ(get(fetchTarget(cdn, id, "autosave", "&xfilepath=" + p)).status, 403);
  }
  EXPECT_FALSE(fs::exists(tmp_ / "outside/a.bin"));
  EXPECT_EQ(resources().size(), 0u) << "refused before any resource is made";
  // Inside the cache folder the path passes and the download lands there.
  EXPECT_EQ(get(fetchTarget(cdn, id, "autosave", "&xfilepath=" + dir() + "/saved/a.bin")).status,
            200);
  EXPECT_EQ(fs::file_size(dir() + "/saved/a.bin"), static_cast<uintmax_t>(kSize));

  // An unknown mode touches nothing.
  EXPECT_EQ(get(fetchTarget(cdn, "f1b2c3d4e5f60718293a4b5c6d7e8f90", "turbo")).status, 400);
  for (const auto& r : resources())
    EXPECT_NE(r.value("resID", ""), "f1b2c3d4e5f60718293a4b5c6d7e8f90");
}

// Hostile bytes on the loopback port get a clear error; the next good
// A caller's download path never names the engine's own files, and no
// write for it goes through a link placed at the path or at a side file.
TEST_F(FileService, ACallersDataPathNeverReachesTheEnginesFilesNorALinksTarget) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string ids[] = {"b1b2c3d4e5f60718293a4b5c6d7e8f90",
                             "b2b2c3d4e5f60718293a4b5c6d7e8f90"};
  for (const std::string& id : ids) setMeta(id);
  start();
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string conf = slurp(dir() + "/hp.conf");
  ASSERT_FALSE(conf.empty());
  fs::create_directories(dir() + "/saved");
  const std::string own[] = {dir() + "/hp.conf",         dir() + "/hp.conf.tmp",
                             dir() + "/uuid1",           dir() + "/.localpro",
                             dir() + "/.haystack",       dir() + "/.hpfs/duty/" + ids[0],
                             dir() + "/saved/.property", dir() + "/.hpfs"};
  for (const std::string& p : own) {
    SCOPED_TRACE(p);
    EXPECT_EQ(get(fetchTarget(cdn, ids[0], "autosave", "&xfilepath=" + p)).status, 403);
    EXPECT_EQ(get(fetchTarget(cdn, ids[0], "multipart"), {{"xzopath", p}}).status, 403);
  }
  EXPECT_EQ(slurp(dir() + "/hp.conf"), conf);
  EXPECT_EQ(cdn.requests(kPath).size(), 0u);

  // Links at the side files to a file outside: refused, the target intact.
  fs::create_directories(tmp_ / "outside");
  const fs::path victim = tmp_ / "outside/victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, dir() + "/saved/b.bin.hpt");
  fs::create_symlink(victim, dir() + "/saved/c.bin.meta");
  fs::create_symlink(dir() + "/hp.conf", dir() + "/saved/h.bin");
  for (const char* name : {"b.bin", "c.bin", "h.bin"}) {
    SCOPED_TRACE(name);
    const std::string p = dir() + "/saved/" + name;
    EXPECT_EQ(get(fetchTarget(cdn, ids[0], "autosave", "&xfilepath=" + p)).status, 403);
  }
  // Links that stay in the download folder are replaced, never written
  // through: the download lands in its file and the links' targets keep
  // their bytes.
  std::ofstream(dir() + "/saved/keep1") << "keep one";
  std::ofstream(dir() + "/saved/keep2") << "keep two";
  fs::create_symlink(dir() + "/saved/keep1", dir() + "/saved/d.bin.hpt");
  fs::create_symlink(dir() + "/saved/keep2", dir() + "/saved/d.bin.meta");
  EXPECT_EQ(
      get(fetchTarget(cdn, ids[1], "autosave", "&xfilepath=" + dir() + "/saved/d.bin")).status,
      200);
  EXPECT_EQ(slurp(victim), "precious");
  EXPECT_EQ(slurp(dir() + "/saved/keep1"), "keep one");
  EXPECT_EQ(slurp(dir() + "/saved/keep2"), "keep two");
  EXPECT_TRUE(slurp(dir() + "/saved/d.bin") == generatedContent(kPath, kSize));
  EXPECT_FALSE(fs::is_symlink(dir() + "/saved/d.bin.meta"));
  EXPECT_EQ(slurp(dir() + "/hp.conf"), conf);
}

// request is served.
TEST_F(FileService, HostileInputIsRefusedAndTheNextRequestIsServed) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  const std::string id = "a2b2c3d4e5f60718293a4b5c6d7e8f90";
  setMeta(id);
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string good = "GET /rado.vhost/feature HTTP/1.1\r\n" + host +
                           "xzotoken: " + p2p::zo2d::ownTaskToken() + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: closed without an answer
  };
  const Case cases[] = {
      {"request line of 100 KiB",
       "GET /rado.vhost/" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"headers of 80 KiB",
       "GET /rado.vhost/feature HTTP/1.1\r\n" + host + "X-Big: " + std::string(80 * 1024, 'b') +
           "\r\n\r\n",
       400},
      {"no Host", "GET /rado.vhost/feature HTTP/1.1\r\n\r\n", 400},
      {"Content-Length not a number",
       "POST /rado.vhost/peerres HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", 400},
      {"negative Content-Length",
       "POST /rado.vhost/peerres HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n", 400},
      {"two different Content-Lengths",
       "POST /rado.vhost/peerres HTTP/1.1\r\n" + host +
           "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400},
      {"reversed range",
       "GET " + fetchTarget(cdn, id) + " HTTP/1.1\r\n" + host + "Range: bytes=5000-100\r\n\r\n",
       400},
      {"range past the end",
       "GET " + fetchTarget(cdn, id) + " HTTP/1.1\r\n" + host + "Range: bytes=400000-\r\n\r\n",
       416},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw(c.request).status, c.status);
    EXPECT_EQ(raw(good).status, 200) << "served after it";
  }

  // Many pipelined requests on one connection: every one answered in order.
  {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(20));
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += good;
    c.send(batch);
    for (int i = 0; i < 64; ++i) {
      SCOPED_TRACE(i);
      const HttpResponse r = c.readResponse();
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.body, R"({"ret":0,"msg":"ok"})");
    }
  }

  // Many half-open connections (a request begun, never finished) do not
  // keep a good one from being served.
  std::vector<HttpConnection> halfOpen;
  for (int i = 0; i < 128; ++i) {
    halfOpen.emplace_back("127.0.0.1", port_, std::chrono::seconds(5));
    halfOpen.back().send("GET /rado.vhost/fea");
  }
  const HttpResponse after = get(fetchTarget(cdn, id), {{"Range", "bytes=0-99"}});
  EXPECT_EQ(after.status, 206);
  EXPECT_TRUE(after.body == content(0, 100));
}

// The peer routes that hand out a block and a block's digest check what
// the peer names against the resource's metadata before any read: its id,
// its block id, the block's range and a range inside the block.
TEST_F(FileService, PeerBlockAndDigestRoutesCheckWhatThePeerNames) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  // The node holds resources for peers once it has its identity: NAT
  // detection against the binding fake, then the node id from the maker's.
  FakeProcess binding("binding_fake");
  const uint16_t stunPort =
      json::parse(binding.control("GET", "/__control/binding").body)["ports"][0].get<uint16_t>();
  const std::string id = "5eedb10c5eedb10c5eedb10c5eedb10c";
  setMeta(id);
  const json peerConf = {{"p2p_server", "127.0.0.1:" + std::to_string(maker().port())},
                         {"stun_server", "localhost"},
                         {"stun_port", stunPort},
                         {"default_stun_ip", "127.0.0.1"},
                         {"useIPv6", 0},
                         {"upload", 1},
                         {"global_max_upload", 2},
                         {"local_max_upload", 2},
                         // Not 0: the built-in defaults would replace the keys above.
                         {"update_time", 1}};
  start(peerConf, true);
  ASSERT_EQ(get(fetchTarget(cdn, id)).status, 200);
  ASSERT_TRUE(waitCached(id));
  const std::string q = "?xresid=" + id + "&blkid=";
  const auto waitHeldForPeers = [&] {
    const auto held = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (get("/rado.vhost/res/digest" + q + "1&DIGEST=1", {{"DIGEST-TYPE", "0"}}).status != 200 &&
           std::chrono::steady_clock::now() < held)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  waitHeldForPeers();
  // Block 1 is [140000, 239999].
  const std::string block1 = "bytes=140000-239999";
  struct Case {
    const char* what;
    std::string target;
    lirra::testing::Headers headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no block id", "/rado.vhost/res/block?xresid=" + id, {}, 400, "need param: blkid"},
      {"no resource id", "/rado.vhost/res/block?blkid=1", {}, 400, "need param: xresid"},
      {"unknown resource",
       "/rado.vhost/res/block?xresid=0badc0de&blkid=1",
       {{"X-BRANGE", block1}},
       404,
       ""},
      {"block id at the block count",
       "/rado.vhost/res/block" + q + "3",
       {{"X-BRANGE", block1}},
       404,
       ""},
      {"block id that wraps to block 1",
       "/rado.vhost/res/block" + q + "65537",
       {{"X-BRANGE", block1}},
       404,
       ""},
      {"block id that is no number",
       "/rado.vhost/res/block" + q + "1x",
       {{"X-BRANGE", block1}},
       404,
       ""},
      {"no block range", "/rado.vhost/res/block" + q + "1", {}, 404, ""},
      {"block range one byte short",
       "/rado.vhost/res/block" + q + "1",
       {{"X-BRANGE", "bytes=140000-239998"}},
       404,
       ""},
      {"block range of another block",
       "/rado.vhost/res/pieceblock" + q + "1",
       {{"X-BRANGE", "bytes=0-139999"}},
       404,
       ""},
      {"block range unreadable",
       "/rado.vhost/res/block" + q + "1",
       {{"X-BRANGE", "bytes=-1-239999"}},
       404,
       ""},
      {"range past the block's end",
       "/rado.vhost/res/block" + q + "1",
       {{"X-BRANGE", block1}, {"Range", "bytes=99990-100000"}},
       416,
       "invalid range: 99990-100000"},
      {"range starting past the block",
       "/rado.vhost/res/pieceblock" + q + "1",
       {{"X-BRANGE", block1}, {"Range", "bytes=100000-"}},
       416,
       ""},
      {"digest without DIGEST", "/rado.vhost/res/digest" + q + "1", {}, 400, "need param: DIGEST"},
      {"digest of an unknown resource",
       "/rado.vhost/res/digest?xresid=0badc0de&blkid=1&DIGEST=1",
       {{"DIGEST-TYPE", "0"}},
       404,
       ""},
      {"digest of a block id at the count",
       "/rado.vhost/res/digest" + q + "3&DIGEST=1",
       {{"DIGEST-TYPE", "0"}},
       404,
       ""},
      {"digest of a block id that wraps",
       "/rado.vhost/res/digest" + q + "65536&DIGEST=1",
       {{"DIGEST-TYPE", "0"}},
       404,
       ""},
      {"digest type that is no number",
       "/rado.vhost/res/digest" + q + "1&DIGEST=1",
       {{"DIGEST-TYPE", "zero"}},
       400,
       "invalid DIGEST-TYPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpResponse r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  // A request that passes every check gets the block's bytes from the
  // cache (chunked), the whole block or the range of it that it names; the
  // upload holds a slot while it runs and is counted.
  struct Served {
    const char* what;
    std::string target;
    lirra::testing::Headers headers;
    int status;
    int64_t first;  // in the file
    int64_t length;
    std::string contentRange;
  };
  const Served served[] = {
      {"the block's whole range",
       "/rado.vhost/res/block" + q + "1",
       {{"X-BRANGE", block1}, {"Range", "bytes=0-99999"}},
       206,
       140000,
       100000,
       "bytes 0-99999/100000"},
      {"no range: the whole block",
       "/rado.vhost/res/pieceblock" + q + "1",
       {{"X-BRANGE", block1}},
       200,
       140000,
       100000,
       ""},
      {"a range inside the block",
       "/rado.vhost/res/block" + q + "1",
       {{"X-BRANGE", block1}, {"Range", "bytes=100-199"}},
       206,
       140100,
       100,
       ""},
      {"a range to the block's end",
       "/rado.vhost/res/block" + q + "1",
       {{"X-BRANGE", block1}, {"Range", "bytes=99000-"}},
       206,
       239000,
       1000,
       "bytes 99000-99999/100000"},
      {"block 0, two digest pieces",
       "/rado.vhost/res/block" + q + "0",
       {{"X-BRANGE", "bytes=0-139999"}},
       200,
       0,
       140000,
       ""},
  };
  const auto digestOf = [](const std::string& bytes) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < bytes.size(); at += 131072)
      pieces.push_back(p2p::rado::digest({bytes.substr(at, 131072)}));
    return p2p::rado::digest(pieces);
  };
  // The slot comes back once an answer's last bytes have left, which the
  // engine may see only after it has read the next request: each request
  // waits for the slot of the one before.
  size_t uploadCalls = 0;
  const auto slotBack = [&uploadCalls] {
    uploadCalls += 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t n = 0;
    while (std::chrono::steady_clock::now() < end) {
      n = 0;
      {
        std::lock_guard lock(gNetMutex);
        for (const auto& call : gNetCalls) n += call.first == 2 ? 1 : 0;
      }
      if (n >= uploadCalls) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return n;
  };
  uint64_t uploaded = 0;
  for (const Served& c : served) {
    SCOPED_TRACE(c.what);
    lirra::testing::Headers headers = c.headers;
    headers.push_back({"X-Forwarded-For", "nodeB"});
    const HttpResponse r = get(c.target, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.body == content(c.first, c.length)) << "got " << r.body.size() << " bytes";
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_TRUE(r.header("X-Wavelength")) << "the smoothed request interval";
    if (!c.contentRange.empty()) {
      EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    }
    uploaded += static_cast<uint64_t>(c.length);
    EXPECT_EQ(slotBack(), uploadCalls);
  }
  // Whole blocks as a peer gets them pass the service's digest.
  EXPECT_EQ(digestOf(get("/rado.vhost/res/block" + q + "1",
                         {{"X-BRANGE", block1}, {"X-Forwarded-For", "nodeB"}})
                         .body),
            blockDigest(140000, 239999));
  uploaded += 100000;
  EXPECT_EQ(slotBack(), uploadCalls);
  const json info = json::parse(get("/rado.vhost/getinfo?xresid=" + id).body);
  EXPECT_EQ(info["p2pUploadBytes"], uploaded) << info.dump();
  {
    // Each upload took the only upload slot in use and gave it back.
    std::lock_guard lock(gNetMutex);
    std::vector<std::pair<int, int>> uploads;
    for (const auto& call : gNetCalls)
      if (call.first == 2) uploads.push_back(call);
    ASSERT_EQ(uploads.size(), 2 * (std::size(served) + 1));
    for (size_t i = 0; i < uploads.size(); ++i)
      EXPECT_EQ(uploads[i].second, i % 2 == 0 ? 1 : 0) << i;
  }

  // Without an upload slot the request goes to a partner that holds the
  // block; the mesh has none, so it is refused (and marked as a full table).
  const lirra::testing::Headers token = {{"xzotoken", p2p::zo2d::ownTaskToken()}};
  ASSERT_EQ(get("/rado.vhost/feature?max_upload=0", token).status, 200);
  const HttpResponse full =
      get("/rado.vhost/res/block" + q + "1", {{"X-BRANGE", block1}, {"Range", "bytes=0-99"}});
  EXPECT_EQ(full.status, 404);
  EXPECT_EQ(full.header("X-maxupload"), "1");
  // With the upload switch off the resource is not held for peers at all.
  ASSERT_EQ(get("/rado.vhost/feature?upload=0", token).status, 200);
  const HttpResponse off = get("/rado.vhost/res/block" + q + "1", {{"X-BRANGE", block1}});
  EXPECT_EQ(off.status, 404);
  EXPECT_FALSE(off.header("X-maxupload"));
  ASSERT_EQ(get("/rado.vhost/feature?upload=1&max_upload=2", token).status, 200);
  // Other types are made from the cached block: MD5, and CRC16 over every
  // 128th byte when the request names no type.
  const auto expected = [&](int type) {
    std::unique_ptr<p2p::rado::HashCalculator> calc(p2p::rado::HashCalculator::Create(type));
    const std::string bytes = content(140000, 100000);
    calc->update(bytes.data(), bytes.size());
    return calc->finish();
  };
  const HttpResponse md5 = get("/rado.vhost/res/digest" + q + "1&DIGEST=1", {{"DIGEST-TYPE", "1"}});
  EXPECT_EQ(md5.status, 200);
  EXPECT_EQ(md5.header("DIGEST"), expected(1));
  EXPECT_EQ(md5.header("DIGEST-TYPE"), "1");
  const HttpResponse crc = get("/rado.vhost/res/digest" + q + "1&DIGEST=1");
  EXPECT_EQ(crc.status, 200);
  EXPECT_EQ(crc.header("DIGEST"), expected(4));
  EXPECT_EQ(crc.header("DIGEST-TYPE"), "4");
  // The service's own digest of block 1 is handed out; asking for another
  // type never replaced it.
  const HttpResponse d = get("/rado.vhost/res/digest" + q + "1&DIGEST=1", {{"DIGEST-TYPE", "0"}});
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.header("DIGEST"), blockDigest(140000, 239999));
  EXPECT_EQ(d.header("DIGEST-TYPE"), "0");
  // The resource is still served whole from the cache afterwards.
  const size_t asked = cdn.requests(kPath).size();
  EXPECT_TRUE(get(fetchTarget(cdn, id)).body == generatedContent(kPath, kSize));
  EXPECT_EQ(cdn.requests(kPath).size(), asked);

  // A cached block whose bytes no longer match the service's digest gets no
  // digest of another type (the node never vouches for bad bytes), and it
  // is fetched again.
  std::string data;
  for (const auto& e : fs::recursive_directory_iterator(dir()))
    if (e.is_regular_file() && e.path().filename() == id) data = e.path().string();
  ASSERT_FALSE(data.empty()) << "the resource's data file";
  {
    std::fstream f(data, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(150000);
    f.put(static_cast<char>(content(150000, 1)[0] ^ 0x5a));
  }
  EXPECT_EQ(get("/rado.vhost/res/digest" + q + "1&DIGEST=1", {{"DIGEST-TYPE", "1"}}).status, 404);
  EXPECT_EQ(get("/rado.vhost/res/digest" + q + "0&DIGEST=1", {{"DIGEST-TYPE", "1"}}).status, 200)
      << "a good block's digest is still made";
  EXPECT_TRUE(get(fetchTarget(cdn, id)).body == generatedContent(kPath, kSize));
  EXPECT_GT(cdn.requests(kPath).size(), asked) << "the bad block came from the CDN again";
}

// An upload cap of the settings is kept: the upload counters grow by the
// bytes each block upload sends, and once they are past the cap the flow
// report's quota rule switches uploads off at its next tick, after which no
// block goes to a peer. `caps` names the caps (MiB; 0 is none).
void FileService::uploadsStopOnceTheCapIsSpent(const json& caps) {
  FakeProcess cdn("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  FakeProcess binding("binding_fake");
  const uint16_t stunPort =
      json::parse(binding.control("GET", "/__control/binding").body)["ports"][0].get<uint16_t>();
  const std::string id = "ca9b10c0ca9b10c0ca9b10c0ca9b10c0";
  setMeta(id);
  json conf = {{"p2p_server", "127.0.0.1:" + std::to_string(maker().port())},
               {"stun_server", "localhost"},
               {"stun_port", stunPort},
               {"default_stun_ip", "127.0.0.1"},
               {"useIPv6", 0},
               {"upload", 1},
               {"global_max_upload", 2},
               {"local_max_upload", 2},
               {"enable_local_property", 1},
               {"check_overflow_upload", 1},
               {"report_timer_sec", 1},
               {"update_time", 1}};
  for (const auto& [key, value] : caps.items()) conf[key] = value;
  start(conf, true);
  ASSERT_NE(p2p::kLocalProManager, nullptr);
  ASSERT_EQ(get(fetchTarget(cdn, id)).status, 200);
  ASSERT_TRUE(waitCached(id));
  const std::string target = "/rado.vhost/res/block?xresid=" + id + "&blkid=1";
  const lirra::testing::Headers asks = {{"X-BRANGE", "bytes=140000-239999"},
                                        {"X-Forwarded-For", "nodeB"}};
  const auto held = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  HttpResponse first = get(target, asks);
  while (first.status == 404 && std::chrono::steady_clock::now() < held) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first = get(target, asks);
  }
  ASSERT_EQ(first.status, 200) << "held for peers";
  const uint64_t before = p2p::kLocalProManager->todayUploads();
  EXPECT_EQ(before, 100000u) << "the day counts what was sent";
  // Ten more uploads of block 1: 1.1 MB in all, past a cap of 1 MiB.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const HttpResponse r = get(target, asks);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == content(140000, 100000));
  }
  EXPECT_EQ(p2p::kLocalProManager->todayUploads(), 1100000u);
  // The next report's quota rule (every fs/report_timer_sec) switches
  // uploads off; then no block goes to a peer.
  const auto off = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const std::string info = "/rado.vhost/getinfo?xresid=" + id;
  while (json::parse(get(info).body)["enableUpload"].get<bool>() &&
         std::chrono::steady_clock::now() < off)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(json::parse(get(info).body)["enableUpload"].get<bool>());
  EXPECT_EQ(get(target, asks).status, 404) << "no block goes to a peer past the cap";
  EXPECT_EQ(p2p::kLocalProManager->todayUploads(), 1100000u);
}

// The day's upload cap (fs/max_day_upload_mb).
TEST_F(FileService, BlockUploadsStopOnceTheDaysCapIsSpent) {
  uploadsStopOnceTheCapIsSpent({{"max_day_upload_mb", 1}});
}

// The 7-day and the 30-day caps, each alone (the others set to none): the
// day's uploads count toward both.
class FileServiceUploadCaps : public FileService,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(FileServiceUploadCaps, BlockUploadsStopOnceTheCapIsSpent) {
  json caps = {{"max_day_upload_mb", 0}, {"max_week_upload_mb", 0}, {"max_mon_upload_mb", 0}};
  caps[GetParam()] = 1;
  uploadsStopOnceTheCapIsSpent(caps);
}

INSTANTIATE_TEST_SUITE_P(WeekAndMonth, FileServiceUploadCaps,
                         ::testing::Values("max_week_upload_mb", "max_mon_upload_mb"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

using meshloadtest::multipartFile;

// Clients that send a GET and never read hold only about the output
// watermark each, on every road of the file service: the engines read the
// origin (and the cache) at the client's pace. A good request is served
// meanwhile, a stalled client that starts reading gets the whole file, and
// what they held is freed once they leave.
TEST_F(FileService, ClientsThatDoNotReadHoldOnlyTheOutputWatermark) {
  const std::string big = "/big.bin";
  const int64_t bigSize = 8 << 20;
  const std::string whole = generatedContent(big, bigSize);
  FakeProcess cdn("cdn_fake", {"--generate", big + "=" + std::to_string(bigSize)});
  // The CDN fake answers 50 requests at once: on a busy machine the last
  // answers' first bytes can take longer than the origin's usual time-out.
  start({{"cdn_ttfbout", 25}});
  // The ordered engine streams a block as it comes: large blocks show that
  // it stops reading the origin inside one. The multipart engine writes a
  // block whole, so it holds a block besides the watermark.
  struct Road {
    const char* name;
    const char* mode;
    int64_t blockSize;  // 0: no metadata, the CDN-only road
  };
  const Road roads[] = {
      {"CDN only (no metadata)", "ordered", 0},
      {"ordered engine", "ordered", 4 << 20},
      {"multipart engine", "multipart", 512 << 10},
  };
  int serial = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    const json meta =
        road.blockSize > 0 ? meshloadtest::generatedMetadata(big, bigSize, road.blockSize) : json();
    const auto target = [&](const std::string& resid) {
      return "/rado.vhost/127.0.0.1:" + std::to_string(cdn.port()) + big + "?xmode=" + road.mode +
             "&xresid=" + resid;
    };
    const auto newId = [&] {
      char id[40];
      std::snprintf(id, sizeof id, "%032x", 0x5a11 + serial++);
      if (road.blockSize > 0) {
        EXPECT_EQ(meshloadtest::setMetadata(id, meta), 200);
      }
      return std::string(id);
    };
    const auto body = [&](const std::string& raw, size_t head) {
      const std::string b = raw.substr(head + 4);
      return std::string(road.mode) == "multipart" ? multipartFile(b, bigSize) : b;
    };
    const int64_t before =
        p2p::http::tcp::Connection::queuedServerOutput() + p2p::rado::delivery::Block::heldBytes();
    const auto held = [&] {
      return p2p::http::tcp::Connection::queuedServerOutput() +
             p2p::rado::delivery::Block::heldBytes() - before;
    };
    const size_t asked = cdn.requests(big).size();
    constexpr int kClients = 50;
    std::vector<int> fds;
    std::string firstId;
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
      const std::string resid = newId();
      if (i == 0) firstId = resid;
      const std::string req = "GET " + target(resid) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cdn.requests(big).size() < asked + kClients &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(cdn.requests(big).size(), asked + kClients);
    // A good request for the resource of a stalled client is served too
    // (not held up by the stalled client's paused origin read), within a
    // bound far below the 30 s after which a block's download may be
    // asked again.
    HttpConnection goodConn("127.0.0.1", port_, std::chrono::seconds(10));
    const HttpResponse good = goodConn.request("GET", target(firstId), {});
    EXPECT_EQ(good.status, 200);
    EXPECT_TRUE(body("\r\n\r\n" + good.body, 0) == whole);
    const int64_t stalled = meshloadtest::settledHeld(held);
    EXPECT_LT(stalled, kClients * int64_t{3 << 19})
        << "bytes held for " << kClients << " clients that do not read";
    // A stalled client that starts reading gets the whole file.
    size_t head = std::string::npos;
    const size_t expected = static_cast<size_t>(good.body.size());
    const std::string raw = meshloadtest::readAnswer(fds[0], expected, &head);
    ASSERT_NE(head, std::string::npos) << raw.substr(0, 200);
    EXPECT_EQ(raw.size() - head - 4, expected) << raw.substr(0, head);
    EXPECT_TRUE(body(raw, head) == whole);
    for (int fd : fds) ::close(fd);
    const auto freed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held() > 0 && std::chrono::steady_clock::now() < freed)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(held(), 0) << "what the clients held is freed when they leave";
  }
}

// A client from `source` (a loopback address) that sends one request and
// reads only the head of the answer, which it returns; the rest stays
// unread while the connection is open. -1 in *fd when it could not connect.
std::string stalledRequest(const char* source, uint16_t port, const std::string& request, int* fd) {
  *fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (*fd < 0) return std::string();
  const int small = 4096;
  setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(*fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::send(*fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    ::close(*fd);
    *fd = -1;
    return std::string();
  }
  std::string raw;
  char c = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (raw.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::recv(*fd, &c, 1, 0) != 1) break;
    raw += c;
  }
  return raw;
}

int statusOf(const std::string& head) {
  return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
}

// What all peers share is not one peer's to take: with two upload slots,
// one peer may hold both while nobody else asks, but once another peer was
// refused, a freed slot goes to that one, not back to the holder. Small files go out under the
// answer's watermark and count as sending until their answer ends, so "fs/haystack_max_upload"
// bounds the sends and what clients that do not read hold.
TEST_F(FileService, OnePeerCannotTakeWhatAllPeersShare) {
  const std::string big = "/shared.bin";
  // Blocks larger than what a socket's buffers take (up to 4 MiB on the
  // sending side here): a client that does not read holds its answer, and
  // so its slot, until it goes.
  const int64_t bigSize = 32 << 20, block = 8 << 20;
  FakeProcess cdn("cdn_fake", {"--generate", big + "=" + std::to_string(bigSize)});
  FakeProcess binding("binding_fake");
  const uint16_t stunPort =
      json::parse(binding.control("GET", "/__control/binding").body)["ports"][0].get<uint16_t>();
  const std::string id = "5a5e5a5e5a5e5a5e5a5e5a5e5a5e5a5e";
  ASSERT_EQ(meshloadtest::setMetadata(id, meshloadtest::generatedMetadata(big, bigSize, block)),
            200);
  start({{"p2p_server", "127.0.0.1:" + std::to_string(maker().port())},
         {"stun_server", "localhost"},
         {"stun_port", stunPort},
         {"default_stun_ip", "127.0.0.1"},
         {"useIPv6", 0},
         {"upload", 1},
         {"global_max_upload", 2},
         {"local_max_upload", 2},
         {"haystack_max_upload", 1},
         // Larger than a socket's buffers take: a client that does not read
         // holds its send up.
         {"haystack_max_size", 12 << 20},
         {"update_time", 1}},
        true);
  const std::string fetch =
      "/rado.vhost/127.0.0.1:" + std::to_string(cdn.port()) + big + "?xmode=ordered&xresid=" + id;
  ASSERT_EQ(get(fetch).status, 200);
  const auto cachedBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (downloaded(id) < bigSize && std::chrono::steady_clock::now() < cachedBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(downloaded(id), bigSize);
  const auto blockRequest = [&](int blkid, const std::string& range) {
    const int64_t first = blkid * block;
    return "GET /rado.vhost/res/block?xresid=" + id + "&blkid=" + std::to_string(blkid) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: nodeB\r\nX-BRANGE: bytes=" +
           std::to_string(first) + "-" + std::to_string(first + block - 1) + "\r\n" +
           (range.empty() ? std::string() : "Range: " + range + "\r\n") + "\r\n";
  };
  const auto held = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (get("/rado.vhost/res/digest?xresid=" + id + "&blkid=1&DIGEST=1", {{"DIGEST-TYPE", "0"}})
                 .status != 200 &&
         std::chrono::steady_clock::now() < held)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Peer 127.0.0.1 takes both slots while nobody waits: blocks 0 and 2 that
  // it does not read. Their bytes wait on disk, not in the engine's output
  // (the answer goes under its watermark): the uploads, and the slots, last
  // until the peer reads or goes, however fast the disk is.
  const int64_t queuedBefore = p2p::http::tcp::Connection::queuedServerOutput();
  int holder = -1, second = -1;
  EXPECT_EQ(statusOf(stalledRequest("127.0.0.1", port_, blockRequest(0, ""), &holder)), 200);
  EXPECT_EQ(statusOf(stalledRequest("127.0.0.1", port_, blockRequest(2, ""), &second)), 200);
  ASSERT_GE(holder, 0);
  ASSERT_GE(second, 0);
  const int64_t queued = meshloadtest::settledHeld(
      [&] { return p2p::http::tcp::Connection::queuedServerOutput() - queuedBefore; });
  EXPECT_LT(queued, int64_t{1} << 20) << "bytes queued for a peer that does not read";
  const auto ask = [&](const char* source) {
    int fd = -1;
    const std::string head = stalledRequest(source, port_, blockRequest(1, "bytes=0-99"), &fd);
    if (fd >= 0) ::close(fd);
    return head;
  };
  // Another peer is refused: it waits now.
  const std::string refused = ask("127.0.0.2");
  EXPECT_EQ(statusOf(refused), 404) << refused;
  EXPECT_NE(refused.find("X-maxupload: 1"), std::string::npos) << refused;
  // The holder lets one go. While the other waits, the holder gets no
  // second slot back (it asks first each time); the waiting peer gets it.
  ::close(second);
  int holderGot = 0, otherGot = 0;
  const auto freed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (otherGot != 206 && std::chrono::steady_clock::now() < freed) {
    holderGot = statusOf(ask("127.0.0.1"));
    if (holderGot == 206) break;
    otherGot = statusOf(ask("127.0.0.2"));
  }
  EXPECT_EQ(holderGot, 404) << "a peer holding a slot took another while one waited";
  EXPECT_EQ(otherGot, 206);
  ::close(holder);
  // Nobody waits any more: the holder gets slots again.
  HttpResponse again;
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    again =
        get("/rado.vhost/res/block?xresid=" + id + "&blkid=1",
            {{"X-BRANGE", "bytes=" + std::to_string(block) + "-" + std::to_string(2 * block - 1)},
             {"Range", "bytes=0-99"}});
  } while (again.status != 206 && std::chrono::steady_clock::now() < later);
  EXPECT_EQ(again.status, 206);
  EXPECT_TRUE(again.body == generatedContent(big, block, 100));

  // A "small" file of 12 MiB; "fs/haystack_max_upload" 1 lets two sends run.
  const std::string small = dir() + "/small.bin";
  const std::string smallBytes = generatedContent(big, 0, 12 << 20);
  std::ofstream(small, std::ios::binary) << smallBytes;
  const lirra::testing::Headers token = {{"xzotoken", p2p::zo2d::ownTaskToken()}};
  {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(10));
    ASSERT_EQ(
        c.request("POST", "/rado.vhost/haystack/add?xresid=hay1&xhash=h&xhashtype=1&xbackup=0",
                  token, small)
            .status,
        200);
  }
  const std::string hay =
      "GET /rado.vhost/haystack/block?xresid=hay1&size=" + std::to_string(smallBytes.size()) +
      " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const int64_t before = p2p::http::tcp::Connection::queuedServerOutput();
  std::vector<int> readers;
  for (int expected : {200, 200, 500}) {
    int fd = -1;
    const std::string head = stalledRequest("127.0.0.1", port_, hay, &fd);
    EXPECT_EQ(statusOf(head), expected) << head;
    if (fd >= 0) readers.push_back(fd);
  }
  const int64_t stalled = meshloadtest::settledHeld(
      [&] { return p2p::http::tcp::Connection::queuedServerOutput() - before; });
  EXPECT_LT(stalled, int64_t{1} << 20) << "bytes held for two clients that do not read";
  // A stalled client that reads gets the whole file.
  ASSERT_FALSE(readers.empty());
  std::string rest;
  char buf[65536];
  const auto readEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!rest.ends_with("\r\n0\r\n\r\n") && std::chrono::steady_clock::now() < readEnd) {
    pollfd p{readers[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(readers[0], buf, sizeof buf, 0);
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  std::string body;
  for (size_t at = 0; at < rest.size();) {
    const size_t eol = rest.find("\r\n", at);
    if (eol == std::string::npos) break;
    const size_t len = std::stoul(rest.substr(at, eol - at), nullptr, 16);
    if (len == 0) break;
    body += rest.substr(eol + 2, len);
    at = eol + 2 + len + 2;
  }
  EXPECT_TRUE(body == smallBytes) << "got " << body.size() << " bytes of the file";
  for (int fd : readers) ::close(fd);
}

}  // namespace

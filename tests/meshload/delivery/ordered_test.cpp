// The ordered engine end to end: a player's range requests on a loopback
// listener, a temporary cache, and the CDN fake. The engine runs on the
// test's thread; the player is a plain HTTP client on another thread.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "../engine/engine_test_util.h"
#include "../support/maker_fake.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/listener.h"
#include "http/tcp/pool.h"
#include "http_client.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/delivery/Serial.h"
#include "rado/delivery/TrafficListener.h"
#include "rado/nan/Master.h"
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
using p2p::http::PrefixMatch;
using p2p::http::Request;
using p2p::http::Response;
using p2p::rado::cache::Context;
using p2p::rado::cache::Resource;
using p2p::rado::delivery::Serial;
using p2p::rado::delivery::Traffic;
using p2p::rado::delivery::TrafficListener;

const std::string kId = "5a1e0c0ffee0000000000000000000aa";
const std::string kPath = "/song.bin";
// Blocks of 140000 (two digest pieces), 100000 and 60000 bytes.
const int64_t kSize = 300000;
const int64_t kBlockStarts[] = {0, 140000, 240000, kSize};

FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--generate", kPath + "=" + std::to_string(kSize)});
  return fake;
}

using meshloadtest::maker;

std::string content(int64_t offset, int64_t length) {
  return generatedContent(kPath, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

// The BLAKE3 block digest of the generated file's bytes [start, end].
std::string blockDigest(int64_t start, int64_t end, std::vector<std::string>* subs = nullptr) {
  std::vector<std::string> pieces;
  for (int64_t at = start; at <= end; at += 131072) {
    const int64_t len = std::min<int64_t>(131072, end - at + 1);
    pieces.push_back(p2p::rado::digest({content(at, len)}));
  }
  if (subs) *subs = pieces;
  return p2p::rado::digest(pieces);
}

json metadata(int badBlock = -1) {
  json blocks = json::array();
  for (int i = 0; i < 3; ++i) {
    const int64_t s = kBlockStarts[i], e = kBlockStarts[i + 1] - 1;
    blocks.push_back(
        {{"digest", i == badBlock ? std::string("bad") : blockDigest(s, e)}, {"range", {s, e}}});
  }
  return {{"mime", "audio/mpeg"}, {"file_size", kSize}, {"blocks", blocks}};
}

class Host : public p2p::http::Server {
 public:
  explicit Host(const std::string& n) { name = n; }
};

// What the file service does with a player's request: an ordered traffic,
// restarted on the same response after "error" up to fs/error_retry_times.
class Ordered : public ::testing::Test {
 protected:
  void SetUp() override {
    resetCdn();
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    // A short request's "error" comes at once, not 2 s after its start.
    p2p::kConfig->set<int>("fs/traffic_error_interval", 0);
    // The CDN of the test listens on loopback.
    p2p::kConfig->set<int>("fs/allow_private_xhost", 1);
    ASSERT_EQ(server_.init(), 0);
    ctx_.reset(p2p::Object::create<Context>("Context"));
    ASSERT_EQ(ctx_->prepare(), 0);
    res_ = ctx_->resourceWith(kId, "");
    ASSERT_NE(res_, nullptr);
    listener_ = new p2p::http::tcp::Listener();
    port_ = listener_->listen(0, false);
    ASSERT_GT(port_, 1);
    hub_.add(listener_);
    auto* h = new Host("music.local");
    h->get(PrefixMatch("/"), [this](Request* req, Response* res) {
      if (rideRunning_ && last_ && last_->currentOffset() >= req->rangeValue.first) {
        listen(req, res);
        return;
      }
      start(req, res, 0);
    });
    hub_.add(h);
  }
  void TearDown() override {
    for (Traffic* t : live_) delete t;
    live_.clear();
    hub_.destroy();
    p2p::defer::process();
    ctx_.reset();
    p2p::defer::process();
    delete p2p::http::tcp::kConnPools;
    p2p::http::tcp::kConnPools = nullptr;
    server_.destroy();
    app_.reset();
  }

  void start(Request* req, Response* res, uint32_t retry) {
    Traffic* t = Traffic::with("ordered");
    ASSERT_NE(t, nullptr);
    t->request = req;
    t->response = res;
    t->url = cdn().url(kPath);
    t->retryTime = retry;
    t->setResource(res_);
    live_.insert(t);
    last_ = static_cast<Serial*>(t);
    if (onStart) onStart(t);
    res_->runningTraffics[t] = p2p::time::currentMilliSecond();
    t->on("end", [this](Traffic* x) { finish(x); });
    t->on("error", [this, req, res](Traffic* x) {
      const uint32_t n = x->retryTime;
      ++errors_;
      finish(x);
      if (n < p2p::kConfig->as<uint32_t>("fs/error_retry_times", 1)) start(req, res, n + 1);
    });
    if (t->prepare() == 0) t->retrieve();
  }
  // The media proxy's way with a second request that the running traffic
  // has already passed: a listener rides on it.
  void listen(Request* req, Response* res) {
    auto* l = p2p::Object::create<TrafficListener>("TrafficListener");
    l->request = req;
    l->response = res;
    l->resource = res_;
    l->hostTraffic_ = last_;
    ++listeners_;
    l->on("end", [](TrafficListener* x) {
      x->destroy();
      p2p::defer::del(x);
    });
    l->on("error", [this, req, res](TrafficListener* x) {
      ++listenerErrors_;
      x->destroy();
      p2p::defer::del(x);
      start(req, res, 0);
    });
    if (l->prepare() == 0) l->retrieve();
  }
  void finish(Traffic* t) {
    Traffic::beforeTrafficDestroy(t);
    live_.erase(t);
    if (last_ == t) last_ = nullptr;
    t->destroy();
    p2p::defer::del(t);
    ++ended_;
  }

  // The player: one GET with the given headers, answered while the engine
  // loop turns.
  HttpResponse get(const lirra::testing::Headers& headers = {}) {
    HttpResponse out;
    bool done = false;
    std::string failure;
    std::thread player([&] {
      try {
        HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
        out = c.request("GET", "/music.local/song?xresid=" + kId, headers);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < end)
      event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    player.join();
    EXPECT_TRUE(failure.empty()) << failure;
    return out;
  }
  // Turns the loop until the disk thread confirmed what was written.
  void settle() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!res_->isAllDataWroteFile() && std::chrono::steady_clock::now() < end)
      event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    ASSERT_TRUE(res_->isAllDataWroteFile());
  }
  void useMetadata(const json& meta) { ASSERT_TRUE(res_->handleMetaResp(meta.dump())); }
  // A resource of its own (an empty cache for it) and a fresh CDN record.
  void fresh(int n) {
    resetCdn();
    res_ = ctx_->resourceWith(kId + std::to_string(n), "");
    ASSERT_NE(res_, nullptr);
  }
  void resetCdn() {
    cdn().reset();
    ASSERT_EQ(
        cdn()
            .control("POST", "/__control/generate", json({{"path", kPath}, {"size", kSize}}).dump())
            .status,
        200);
  }
  size_t cdnRequests() { return cdn().requests(kPath).size(); }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  p2p::rado::Server server_;
  std::unique_ptr<Context> ctx_;
  Resource* res_ = nullptr;
  p2p::http::Hub hub_;
  p2p::http::tcp::Listener* listener_ = nullptr;
  int port_ = 0;
  std::set<Traffic*> live_;
  Serial* last_ = nullptr;
  std::function<void(Traffic*)> onStart;
  int ended_ = 0, errors_ = 0;
  bool rideRunning_ = false;
  int listeners_ = 0, listenerErrors_ = 0;
};

struct RangeCase {
  const char* name;
  std::string range;  // the Range header, empty for none
  int status;
  int64_t first, last;  // the bytes expected (last inclusive)
  const char* contentRange;
};

const RangeCase kRanges[] = {
    {"whole file", "", 200, 0, kSize - 1, nullptr},
    {"open range from 0", "bytes=0-", 200, 0, kSize - 1, nullptr},
    {"open range", "bytes=100-", 206, 100, kSize - 1, "bytes 100-299999/300000"},
    {"across a block border", "bytes=139990-140009", 206, 139990, 140009,
     "bytes 139990-140009/300000"},
    {"across two borders", "bytes=1000-250000", 206, 1000, 250000, "bytes 1000-250000/300000"},
    {"the last byte", "bytes=299999-299999", 206, 299999, 299999, "bytes 299999-299999/300000"},
    {"end beyond the file", "bytes=240000-999999", 206, 240000, kSize - 1,
     "bytes 240000-299999/300000"},
};

void expectAnswer(const RangeCase& c, const HttpResponse& r) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(c.last - c.first + 1));
  EXPECT_EQ(r.header("Content-Type").value_or(""), "audio/mpeg");
  EXPECT_EQ(r.header("Accept-Ranges").value_or(""), "bytes");
  if (c.contentRange)
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.contentRange);
  else
    EXPECT_FALSE(r.header("Content-Range"));
  ASSERT_EQ(r.body.size(), static_cast<size_t>(c.last - c.first + 1));
  EXPECT_TRUE(r.body == content(c.first, c.last - c.first + 1)) << "body differs from the file";
}

lirra::testing::Headers rangeHeader(const std::string& r) {
  if (r.empty()) return {};
  return {{"Range", r}};
}

TEST_F(Ordered, RangesOfAnUncachedResourceComeFromTheCdnInOrder) {
  int n = 0;
  for (const RangeCase& c : kRanges) {
    fresh(++n);
    useMetadata(metadata());
    expectAnswer(c, get(rangeHeader(c.range)));
    EXPECT_GE(cdnRequests(), 1u) << c.name;
    // Every CDN request asks for one block's bytes, and no block twice.
    std::set<std::string> asked;
    for (const auto& r : cdn().requests(kPath)) {
      ASSERT_TRUE(r["range"].is_string()) << c.name;
      EXPECT_TRUE(asked.insert(r["range"].get<std::string>()).second) << c.name;
    }
  }
}

TEST_F(Ordered, MetadataFromTheServiceThenTheWholeFile) {
  maker().reset();
  ASSERT_EQ(
      maker()
          .control("POST", "/__control/meta", json({{"resid", kId}, {"answer", metadata()}}).dump())
          .status,
      200);
  const std::string host = "127.0.0.1:" + std::to_string(maker().port());
  (*p2p::kConfig->objectOf({"fs"}))["hp_server"] = host;
  app_->appId = "app1";
  app_->appKey = "key1";
  int metadata = 0, errors = 0;
  p2p::Object watcher;
  res_->on(
      "metadata", [&](Resource*) { ++metadata; }, &watcher);
  res_->on(
      "error", [&](Resource*) { ++errors; }, &watcher);
  res_->getMeta(cdn().url(kPath), nullptr, {});
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (metadata + errors == 0 && std::chrono::steady_clock::now() < end)
    event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  ASSERT_EQ(metadata, 1);
  ASSERT_EQ(errors, 0);
  EXPECT_EQ(maker().requests().size(), 1u);
  ASSERT_EQ(res_->blocks.size(), 3u);

  expectAnswer(kRanges[0], get());
  settle();
  for (int b = 0; b < 3; ++b) EXPECT_TRUE(res_->hasCachedBlock(static_cast<uint16_t>(b))) << b;
  res_->off("metadata", &watcher);
  res_->off("error", &watcher);
}

TEST_F(Ordered, ARangePastTheEndIs416) {
  useMetadata(metadata());
  HttpResponse r = get({{"Range", "bytes=300000-"}});
  EXPECT_EQ(r.status, 416);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(cdnRequests(), 0u);
  EXPECT_EQ(ended_, 1);
}

TEST_F(Ordered, AFullyCachedResourceMakesNoCdnRequest) {
  useMetadata(metadata());
  expectAnswer(kRanges[0], get());
  settle();
  for (int b = 0; b < 3; ++b) EXPECT_TRUE(res_->hasCachedBlock(static_cast<uint16_t>(b))) << b;
  const size_t before = cdnRequests();
  for (const RangeCase& c : kRanges) expectAnswer(c, get(rangeHeader(c.range)));
  EXPECT_EQ(cdnRequests(), before);
  EXPECT_GT(res_->stat->counters.fromCacheBytes, 0u);
}

TEST_F(Ordered, APartlyCachedResourceAsksTheCdnOnlyForTheRest) {
  useMetadata(metadata());
  // Block 1 only.
  expectAnswer(
      {"block 1", "bytes=140000-239999", 206, 140000, 239999, "bytes 140000-239999/300000"},
      get({{"Range", "bytes=140000-239999"}}));
  settle();
  resetCdn();
  for (const RangeCase& c : {kRanges[0], kRanges[4]}) expectAnswer(c, get(rangeHeader(c.range)));
  for (const auto& r : cdn().requests(kPath))
    EXPECT_NE(r["range"], "bytes=140000-239999") << "the cached block was asked again";
}

TEST_F(Ordered, CdnFailuresInTheMiddleAreRetriedAndEveryByteComesOnce) {
  struct Fault {
    const char* name;
    json spec;
  } faults[] = {
      {"5xx", {{"path", kPath}, {"status", 503}, {"times", 1}}},
      {"cut connection", {{"path", kPath}, {"close_after", 50000}, {"times", 1}}},
  };
  int n = 0;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    fresh(++n);
    useMetadata(metadata());
    // The first block comes whole; the second one's request fails.
    expectAnswer({"block 0", "bytes=0-139999", 206, 0, 139999, "bytes 0-139999/300000"},
                 get({{"Range", "bytes=0-139999"}}));
    cdn().setFault(f.spec.dump());
    errors_ = 0;
    expectAnswer(kRanges[0], get());
    EXPECT_EQ(errors_, 1) << "the failed traffic was restarted once";
  }
}

TEST_F(Ordered, ACdnRequestFailingBeforeItsFirstByteIsRetriedWithinTheBlock) {
  useMetadata(metadata());
  p2p::kConfig->set<int>("fs/cdn_request_retry", 2);
  cdn().setFault(json({{"path", kPath}, {"status", 503}, {"times", 2}}).dump());
  expectAnswer(kRanges[0], get());
  EXPECT_EQ(errors_, 0) << "no restart of the traffic was needed";
  const auto asked = cdn().requests(kPath);
  ASSERT_EQ(asked.size(), 5u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(asked[i]["range"], "bytes=0-139999");
  EXPECT_EQ(res_->stat->delivery.cdnErrors, 2u);
  EXPECT_EQ(res_->stat->delivery.cdnSuccesses, 3u);
}

TEST_F(Ordered, ARedirectedCdnAnswerMovesLaterBlocksToTheNewUrl) {
  useMetadata(metadata());
  const std::string moved = cdn().url(kPath) + "?moved=1";
  cdn().setFault(json({{"path", kPath}, {"redirect", moved}, {"times", 1}}).dump());
  expectAnswer(kRanges[0], get());
  const auto asked = cdn().requests(kPath);
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0]["target"], kPath) << "the first block asks the given URL";
  for (size_t i = 1; i < asked.size(); ++i)
    EXPECT_EQ(asked[i]["target"], kPath + "?moved=1") << "then the new one, directly";
}

TEST_F(Ordered, ABlockFailingItsDigestIsNeverKeptAsGood) {
  // The metadata's digest of block 1 does not match the CDN's bytes.
  useMetadata(metadata(1));
  expectAnswer(kRanges[0], get());
  settle();
  EXPECT_TRUE(res_->hasCachedBlock(0));
  EXPECT_FALSE(res_->hasCachedBlock(1)) << "CDN data that failed its digest stays un-cached";
  EXPECT_FALSE(res_->master->holds(1)) << "and is not offered to peers";
  EXPECT_TRUE(res_->hasCachedBlock(2));
  EXPECT_GE(res_->stat->delivery.digestFailures, 1u);
  // A second play fetches block 1 again and only it.
  resetCdn();
  expectAnswer(kRanges[0], get());
  const auto asked = cdn().requests(kPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["range"], "bytes=140000-239999");
}

TEST_F(Ordered, CorruptBytesOnDiskAreFetchedAgainFromTheCdn) {
  useMetadata(metadata());
  expectAnswer(kRanges[0], get());
  settle();
  // Flip one byte of block 2 in the data file.
  {
    std::fstream f(res_->dataPath, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp(250000);
    char c = static_cast<char>(content(250000, 1)[0] ^ 0x55);
    f.write(&c, 1);
  }
  res_->clearMemCache();
  resetCdn();
  expectAnswer(kRanges[0], get());
  const auto asked = cdn().requests(kPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["range"], "bytes=240000-299999");
}

TEST_F(Ordered, ASecondRequestRidesTheRunningTraffic) {
  useMetadata(metadata());
  expectAnswer({"blocks 0 and 1", "bytes=0-239999", 206, 0, 239999, "bytes 0-239999/300000"},
               get({{"Range", "bytes=0-239999"}}));
  settle();
  resetCdn();
  // The last block's answer stalls after 30000 bytes until the fake is reset.
  cdn().setFault(
      json({{"path", kPath}, {"stall_ms", 60000}, {"stall_after", 30000}, {"times", 1}}).dump());
  rideRunning_ = true;
  HttpResponse first, second;
  bool firstDone = false, secondDone = false;
  auto player = [this](HttpResponse* out, bool* done) {
    try {
      HttpConnection c("127.0.0.1", port_, std::chrono::seconds(60));
      *out = c.request("GET", "/music.local/song?xresid=" + kId, {});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    *done = true;
  };
  auto turnUntil = [](const std::function<bool()>& f) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!f() && std::chrono::steady_clock::now() < end)
      event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    return f();
  };
  std::thread a(player, &first, &firstDone);
  ASSERT_TRUE(turnUntil([&] { return last_ && last_->currentOffset() >= 270000; }));
  std::thread b(player, &second, &secondDone);
  // The listener catches up from the cache and waits for its host.
  ASSERT_TRUE(turnUntil([&] { return listeners_ == 1 && last_ && !last_->listeners.empty(); }));
  TrafficListener* l = *last_->listeners.begin();
  ASSERT_TRUE(turnUntil([&] { return l->writedOffset_ >= 270000; }));
  EXPECT_EQ(cdn().requests(kPath).size(), 1u) << "only the stalled block was asked for";
  // The stall ends; host and listener finish together.
  resetCdn();
  EXPECT_TRUE(turnUntil([&] { return firstDone && secondDone; }));
  a.join();
  b.join();
  expectAnswer(kRanges[0], first);
  expectAnswer(kRanges[0], second);
  // A listener still behind when its host ends fails and is served anew
  // (from the cache by then); either way nothing was fetched twice.
  EXPECT_LE(listenerErrors_, 1);
  EXPECT_EQ(cdn().requests(kPath).size(), 0u) << "the second request fetched nothing";
}

}  // namespace

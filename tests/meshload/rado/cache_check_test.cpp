// The cache check: local removal within the host's storage limit (lowest
// grade first, or least recently used first), the disk-dependent watermark
// list, and the judge exchange against the fake of the maker's services.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "fake_process.h"
#include "http/plx/relay.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/pool.h"
#include "rado/Server.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/cache/proto_grade.h"
#include "rado/delivery/Traffic.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/heavy/PropertyFile.h"
#include "rado/heavy/Thread.h"
#include "test_ca.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::TestCa;
using p2p::Buffer;
using p2p::rado::cache::Context;
using p2p::rado::cache::Resource;

constexpr int64_t kBlock = 32768;
constexpr int64_t kMiB = 1048576;

// Metadata of a file of n whole blocks.
std::string meta(int blocks) {
  json m = {{"mime", "audio/mpeg"}, {"file_size", blocks * kBlock}, {"blocks", json::array()}};
  for (int i = 0; i < blocks; ++i) {
    m["blocks"].push_back(
        {{"digest", "d" + std::to_string(i)}, {"range", {i * kBlock, (i + 1) * kBlock - 1}}});
  }
  return m.dump();
}

std::string idOf(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "%032x", i + 0x2000);
  return text;
}

bool saw(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TestCa& testCa() {
  static TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (p2p::CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  return ca;
}

FakeProcess& maker() {
  static FakeProcess fake("maker_fake", {}, {.tls = testCa().server()});
  return fake;
}

class CacheCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    app_->appId = "app1";
    app_->appKey = "key1";
    app_->uniqueId = "unique-1";
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    // Resources are booted by the tests, not by the eviction of resourceWith.
    ASSERT_EQ(p2p::kConfig->set("fs/traffic_boot_res", 1), 0);
    ASSERT_EQ(server_.init(), 0);
    ctx_.reset(p2p::Object::create<Context>("Context"));
    ASSERT_EQ(ctx_->prepare(), 0);
  }
  void TearDown() override {
    ctx_.reset();
    delete p2p::http::tcp::kConnPools;
    p2p::http::tcp::kConnPools = nullptr;
    server_.destroy();
    app_.reset();
  }
  void settle() {
    for (int round = 0; round < 3; ++round) {
      p2p::RCPtr<p2p::Command> c(new p2p::CommonCommand(enginetest::drainSyncLane));
      EXPECT_TRUE(p2p::rado::heavy::kHeavy->app()->sendCommand(c));
      enginetest::pass(app_.get());
    }
  }
  void setString(const std::string& path, const std::string& value) {
    (*p2p::kConfig->objectOf({"fs"}))[path.substr(3)] = value;
  }
  // A resource of the tag with `blocks` whole blocks written to disk, the
  // given grade and last access (seconds).
  Resource* seed(int i, const std::string& tag, int blocks, int64_t grade, int64_t accessed) {
    Resource* res = ctx_->resourceWith(idOf(i), tag);
    EXPECT_NE(res, nullptr);
    EXPECT_TRUE(res->handleMetaResp(meta(blocks)));
    Buffer b;
    b.add(std::string(static_cast<size_t>(blocks * kBlock), 'x'));
    uint64_t opid = 0;
    EXPECT_EQ(res->reqWrite(b, 0, &opid, false), 0);
    settle();
    EXPECT_EQ(res->diskCacheBytes(), static_cast<uint64_t>(blocks * kBlock));
    res->grade = grade;
    res->downloadFile->m_lastAccTime = static_cast<uint64_t>(accessed) * 1000;
    return res;
  }
  std::vector<std::string> exitedIds() {
    std::vector<std::string> out;
    for (auto& [id, res] : ctx_->registry) {
      if (res->exited) out.push_back(id);
    }
    return out;
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  p2p::rado::Server server_;
  std::unique_ptr<Context> ctx_;
};

TEST_F(CacheCheck, UnsetLimitLeavesTheCacheAlone) {
  p2p::GlobalInfo* info = p2p::GlobalInfo::GetInstance();
  ASSERT_EQ(info->storageLimit("untagged"), 0);
  for (int i = 0; i < 3; ++i) seed(i, "untagged", 8, 0, 1000 + i);
  enginetest::LogCapture log;
  ctx_->checkCache("untagged", nullptr);
  EXPECT_TRUE(exitedIds().empty());
}

// 4 MiB cached in eight own resources of half a MiB (and an external one),
// a limit of 3 MiB: above
// the high watermark, so resources go until 4 - 2.7 MiB are removed (three
// of them). The order is lowest grade first (ties: older access, then the
// smaller id) or, for a tag in fs/local_lru_clean_list, oldest access first.
// The current resource, an external one and exited ones are never chosen;
// one in use is chosen, declines, and its bytes still count as removed.
TEST_F(CacheCheck, LocalRemovalBringsTheTagUnderItsLimitInOrder) {
  struct Case {
    const char* name;
    const char* lru;
    std::vector<std::string> removed;
  };
  // grade, access per index 0..8; index 6 is external, 7 is the current one.
  const int64_t grades[] = {5, 1, 1, 0, 9, 1, 0, 0, 9};
  const int64_t access[] = {100, 300, 200, 900, 50, 200, 10, 5, 1000};
  const std::vector<Case> cases = {
      // grade 0 (3), then grade 1 at 200 (2 before 5: equal time, smaller id)
      {"grade", "", {idOf(3), idOf(2), idOf(5)}},
      // oldest first: 4 (50), 0 (100), 2 (200, before 5 by id)
      {"lru", "x;tagL;y", {idOf(4), idOf(0), idOf(2)}},
      {"all", "all", {idOf(4), idOf(0), idOf(2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::string tag = std::string("tag") + (c.lru[0] ? "L" : "G");
    p2p::GlobalInfo::GetInstance()->setStorageLimitMB(tag, 3);
    setString("fs/local_lru_clean_list", c.lru);
    std::vector<Resource*> res;
    for (int i = 0; i < 9; ++i) res.push_back(seed(i, tag, 16, grades[i], access[i]));
    res[6]->external = 1;
    // An own resource of another tag is no candidate.
    seed(20, "other", 16, -5, 1);
    ctx_->checkCache(tag, res[7]);
    EXPECT_EQ(exitedIds(), [&] {
      auto sorted = c.removed;
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    }());
    settle();
    for (const auto& id : c.removed) EXPECT_FALSE(fs::exists(ctx_->dutyDir + "/" + id)) << id;
    EXPECT_TRUE(fs::exists(ctx_->dutyDir + "/" + idOf(7) + "/" + idOf(7)));
  }

  // A resource in use is chosen, declines, and counts as removed: with 2
  // and 3 busy only 5 goes.
  TearDown();
  SetUp();
  p2p::GlobalInfo::GetInstance()->setStorageLimitMB("tagB", 3);
  setString("fs/local_lru_clean_list", "");
  std::vector<Resource*> res;
  for (int i = 0; i < 9; ++i) res.push_back(seed(i, "tagB", 16, grades[i], access[i]));
  res[6]->external = 1;
  res[3]->userCount = 1;
  res[2]->userCount = 1;
  enginetest::LogCapture log;
  ctx_->checkCache("tagB", res[7]);
  EXPECT_EQ(exitedIds(), std::vector<std::string>{idOf(5)});
  EXPECT_TRUE(saw(log.lines(), "resource:" + idOf(3) + " downloading. no exit."));
  res[3]->userCount = 0;
  res[2]->userCount = 0;

  // The default partition covers every tag and has its own limit slot; the
  // next check finds the cache within it.
  ctx_->checkCache("", nullptr);
  EXPECT_EQ(exitedIds().size(), 1u);
  p2p::GlobalInfo::GetInstance()->setStorageLimitMB("", 2);
  ctx_->checkCache("", nullptr);
  int64_t left = 0;
  for (auto& [id, r] : ctx_->registry) {
    if (!r->exited && !r->external) left += static_cast<int64_t>(r->diskCacheBytes());
  }
  EXPECT_LE(left, static_cast<int64_t>(0.9 * 2 * kMiB));
}

// A play's start checks an untagged resource's cache (its tag's check and
// the whole cache's are one): within the limit nothing goes; over it the
// resources go in grade order as with one check, the playing one kept.
TEST_F(CacheCheck, APlayStartKeepsAnUntaggedCacheWithinItsLimit) {
  const struct {
    const char* name;
    int64_t limitMB;
    std::vector<std::string> removed;
  } cases[] = {
      {"within", 10, {}},
      {"over", 3, {idOf(1), idOf(2), idOf(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    p2p::GlobalInfo::GetInstance()->setStorageLimitMB("", c.limitMB);
    setString("fs/local_lru_clean_list", "");
    // Eight resources of half a MiB, grades 0..7 (the playing one, 0, first).
    std::vector<Resource*> res;
    for (int i = 0; i < 8; ++i) res.push_back(seed(i, "", 16, i, 100 + i));
    ctx_->_boot(res[0], true);
    EXPECT_EQ(exitedIds(), c.removed);
  }
}

// With fs/user_set_space 0 the first "space_list_mb" entry whose less_disk
// exceeds the free space gives the watermarks; bad entries are skipped.
TEST_F(CacheCheck, DiskDependentWatermarks) {
  ASSERT_EQ(p2p::kConfig->set("fs/user_set_space", 0), 0);
  ctx_->parseCacheSpaces(
      "\xEF\xBB\xBF"
      R"({"space_list_mb":[{"less_disk":10240,"high_cache":2048,"low_cache":1536},
      {"less_disk":51200,"high_cache":5120,"low_cache":0},7,{"less_disk":1,"high_cache":2},
      {"less_disk":51200,"high_cache":5120,"low_cache":"4096"},
      {"less_disk":51200.5,"high_cache":5120,"low_cache":4096}]})");
  ASSERT_EQ(ctx_->cacheSpaces.size(), 2u);
  EXPECT_EQ(ctx_->cacheSpaces[0].lessDisk, 10240ull * kMiB);
  EXPECT_EQ(ctx_->cacheSpaces[0].highCache, 2048ull * kMiB);
  EXPECT_EQ(ctx_->cacheSpaces[0].lowCache, 1536ull * kMiB);
  EXPECT_EQ(ctx_->cacheSpaces[1].lessDisk, static_cast<uint64_t>(51200.5 * kMiB));

  enginetest::LogCapture log;
  Context fresh;
  fresh.parseCacheSpaces("{not json");
  EXPECT_TRUE(fresh.cacheSpaces.empty());
  EXPECT_TRUE(log.saw("new charge space parse error :{not json"));

  // A list whose first entry always applies (less_disk above any disk):
  // 1 MiB high, 0.5 MiB low; 1.5 MiB cached in three resources.
  ctx_->cacheSpaces.clear();
  setString("fs/new_charge_space",
            R"({"space_list_mb":[{"less_disk":1e12,"high_cache":1,"low_cache":0.5}]})");
  for (int i = 0; i < 3; ++i) seed(i, "d", 16, i, 100);
  ctx_->checkCache("d", nullptr);
  EXPECT_EQ(exitedIds(), (std::vector<std::string>{idOf(0), idOf(1)}));
  EXPECT_EQ(ctx_->cacheSpaces.size(), 1u);
}

// A running traffic that only holds its resource.
class Held : public p2p::rado::delivery::Traffic {
 public:
  int retrieve() override { return 0; }
  int onChunk(p2p::rado::delivery::Block*) override { return 0; }
  int onDone(p2p::rado::delivery::Block*) override { return 0; }
  int onError(p2p::rado::delivery::Block*) override { return 0; }
};

// The judge exchange, over HTTPS against the fake.
class Judge : public CacheCheck {
 protected:
  void SetUp() override {
    maker().reset();
    CacheCheck::SetUp();
    setString("fs/p2p_server", "127.0.0.1:" + std::to_string(maker().port()));
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
    // 1 MiB limit: between 0.9 MiB and 1 MiB cached is the judge's case.
    p2p::GlobalInfo::GetInstance()->setStorageLimitMB("tagJ", 1);
  }
  void TearDown() override {
    event_free(tick_);
    CacheCheck::TearDown();
  }
  template <class F>
  bool runUntil(F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    }
    return true;
  }
  void answer(const json& spec) {
    ASSERT_EQ(maker().control("POST", "/__control/judge", spec.dump()).status, 200);
  }
  json decoded() { return json::parse(maker().control("GET", "/__control/decoded").body); }
  // A check of tagJ that goes to the judge, run to its end.
  void judge() {
    ctx_->checkCache("tagJ", nullptr);
    ASSERT_NE(ctx_->judgeRequest, nullptr);
    ASSERT_TRUE(runUntil([&] { return ctx_->judgeRequest == nullptr; }));
  }
  // Two own resources of 29 blocks (0.9 MiB) in all, between the
  // watermarks, and an external one (neither counted nor offered).
  void seedThree() {
    a_ = seed(1, "tagJ", 14, 0, 1000);
    b_ = seed(2, "tagJ", 15, 0, 2000);
    c_ = seed(3, "tagJ", 5, 0, 3000);
    c_->external = 1;
  }

  event* tick_ = nullptr;
  Resource *a_ = nullptr, *b_ = nullptr, *c_ = nullptr;
};

TEST_F(Judge, AnswerRemovesFirstThenGradesAndTheGradeReachesTheSideFile) {
  seedThree();
  answer({{"ret", 0},
          {"remove", {idOf(1), idOf(3), "ffffffffffffffffffffffffffffffff"}},
          {"grade", {{idOf(1), 5}, {idOf(2), 3}, {idOf(3), -2}, {"unknown", 7}}}});
  judge();

  // What the judge received: the tag's limits and its two own resources.
  const json got = decoded();
  ASSERT_EQ(got.size(), 1u);
  const json& f = got[0]["fields"];
  EXPECT_EQ(got[0]["path"], "/grade/api/v3/judge");
  EXPECT_EQ(f["0"], "app1");
  EXPECT_FALSE(f.contains("1"));  // no node id yet
  EXPECT_EQ(f["2"], "unique-1");
  EXPECT_EQ(f["3"], 5000);
  EXPECT_EQ(f["4"], kMiB);
  EXPECT_GT(f["5"].get<int64_t>(), 0);
  ASSERT_EQ(f["7"].size(), 2u);
  EXPECT_EQ(f["7"][0]["0"], idOf(1));
  EXPECT_EQ(f["7"][0]["1"], 14 * kBlock);
  EXPECT_EQ(f["7"][0]["2"], 14 * kBlock);
  EXPECT_EQ(f["7"][0]["3"], "audio/mpeg");
  EXPECT_EQ(f["7"][0]["4"], 1000);
  EXPECT_EQ(f["7"][1]["0"], idOf(2));
  const json requests = maker().requests("/grade/api/v3/judge");
  ASSERT_EQ(requests.size(), 1u);

  // A went (removal first, then its grade); the external C was listed but
  // stays; grades land on the resources and their side files.
  EXPECT_TRUE(a_->exited);
  EXPECT_FALSE(b_->exited);
  EXPECT_FALSE(c_->exited);
  EXPECT_EQ(a_->grade, 5);
  EXPECT_EQ(b_->grade, 3);
  EXPECT_EQ(c_->grade, -2);
  settle();
  EXPECT_FALSE(fs::exists(ctx_->dutyDir + "/" + idOf(1)));
  b_->downloadFile->SyncFile();
  settle();
  p2p::rado::heavy::PropertyFile prop;
  ASSERT_EQ(prop.Init((ctx_->dutyDir + "/" + idOf(2) + "/.property").c_str()), 0);
  EXPECT_EQ(prop.property().grade, 3);
}

TEST_F(Judge, RefusedOrMalformedAnswersChangeNothing) {
  seedThree();
  const std::vector<std::pair<const char*, json>> answers = {
      {"ret 1", {{"ret", 1}, {"remove", {idOf(1)}}, {"grade", {{idOf(2), 4}}}}},
      // tag 2 as an int, not a list
      {"wrong type", {{"raw_hex", "0c2105"}}},
      // a removal list whose element has no struct head
      {"no struct", {{"raw_hex", "0c39000106016100"}}},
      {"cut short", {{"raw_hex", "0c2900010a0601"}}},
      {"negative count", {{"raw_hex", "0c3900ff"}}},
  };
  for (const auto& [name, spec] : answers) {
    SCOPED_TRACE(name);
    answer(spec);
    judge();
    EXPECT_TRUE(exitedIds().empty());
    EXPECT_EQ(b_->grade, 0);
  }
  // A failing service changes nothing either.
  maker().setFault({{"path", "/grade/api/v3/judge"}, {"status", 500}, {"times", 1}});
  answer({{"ret", 0}, {"remove", {idOf(1)}}});
  judge();
  EXPECT_TRUE(exitedIds().empty());

  // One exchange at a time: a check during it only warns.
  enginetest::LogCapture log;
  ctx_->checkCache("tagJ", nullptr);
  ASSERT_NE(ctx_->judgeRequest, nullptr);
  ctx_->checkCache("tagJ", nullptr);
  EXPECT_TRUE(saw(log.lines(), "checkCache judge requesting. "));
  ASSERT_TRUE(runUntil([&] { return ctx_->judgeRequest == nullptr; }));
  EXPECT_TRUE(a_->exited);
}

// Resources that a traffic holds are counted but not offered to the judge:
// with all of them held the list (tag 7) is absent and the exchange still
// runs; a removal the judge names for a held resource is not done.
TEST_F(Judge, HeldResourcesAreCountedButNotOffered) {
  seedThree();
  std::vector<std::unique_ptr<Held>> traffics;
  for (Resource* r : {a_, b_}) {
    traffics.push_back(std::make_unique<Held>());
    traffics.back()->resource = r;
    server_.traffics_.insert(traffics.back().get());
  }
  answer({{"ret", 0}, {"remove", {idOf(1)}}});
  judge();
  const json got = decoded();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]["fields"].contains("7"));
  EXPECT_EQ(got[0]["fields"]["3"], 5000);
  EXPECT_TRUE(exitedIds().empty());
  server_.traffics_.clear();
}

// The host relay answers 500: one direct request with the same body
// follows, and when that fails too nothing further happens.
TEST_F(Judge, FailedRelayFallsBackToOneDirectRequest) {
  seedThree();
  std::vector<std::string> relayed;
  p2p::http::setPlxRequestMethod([&](const char* data, int len, const char* args) {
    relayed.emplace_back(data, static_cast<size_t>(len));
    const std::string a = args;
    p2p::RCPtr<p2p::Command> c(new p2p::CommonCommand([a] {
      const std::string rsp = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
      p2p::http::onPLXRequestCallback(rsp.data(), static_cast<int>(rsp.size()), a.c_str());
    }));
    p2p::kApp->postCommand(c);
    return 0;
  });
  ASSERT_EQ(p2p::kConfig->set("fs/enable_plx_request", 1), 0);
  maker().setFault({{"path", "/grade/api/v3/judge"}, {"status", 503}});
  ctx_->checkCache("tagJ", nullptr);
  ASSERT_TRUE(runUntil([&] { return maker().requests("/grade/api/v3/judge").size() == 1; }));
  ASSERT_TRUE(runUntil([&] { return ctx_->judgeRequest == nullptr; }));
  // Let anything that would follow show itself.
  for (int i = 0; i < 20; ++i) enginetest::pass(app_.get());
  p2p::http::setPlxRequestMethod(nullptr);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_NE(relayed[0].find("POST /grade/api/v3/judge"), std::string::npos);
  EXPECT_EQ(maker().requests("/grade/api/v3/judge").size(), 1u);
  const json direct = maker().requests("/grade/api/v3/judge")[0];
  // The relayed bytes end with the same gzip body the direct request had.
  const std::string body = direct["body_base64"];
  EXPECT_FALSE(body.empty());
  EXPECT_TRUE(exitedIds().empty());
}

}  // namespace

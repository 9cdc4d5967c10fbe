// Metadata and XCDN addresses of a resource against the fake of the
// maker's services over HTTPS, and the checks of a metadata answer.

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "fake_process.h"
#include "http/auth/clock_offset.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/pool.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/heavy/DownloadFile.h"
#include "rado/heavy/Thread.h"
#include "rado/nan/Master.h"
#include "test_ca.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::TestCa;
using p2p::rado::cache::Context;
using p2p::rado::cache::Resource;

// Resource id of the fixture's res_; setMeta specs name it as resid so the fake answers for this
// resource.
const std::string kId = "297042b195d000edba8043a09abb1731";

// One test CA for the whole process: the first call builds it for the loopback names and registers
// its certificate with the CA store as an extra CA file; later calls return the same object.
TestCa& testCa() {
  static TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (p2p::CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  return ca;
}

// The maker fake starts once, lazily, serving TLS with the test CA's server certificate; SetUp
// resets it instead of starting a new one.
FakeProcess& maker() {
  static FakeProcess fake("maker_fake", {}, {.tls = testCa().server()});
  return fake;
}

// A valid answer: three blocks over bytes 0 to 69999 of a 70000-byte file, the first two of 32768
// bytes each, the last from 65536 to 69999, which is 4464 bytes.
json goodAnswer() {
  return json::parse(R"({"mime":"audio/flac","file_size":70000,"file_hash":"fh",
    "file_md5":"0123456789abcdef0123456789abcdef","blocks":[
    {"digest":"a0","range":[0,32767]},{"digest":"a1","range":[32768,65535]},
    {"digest":"a2","range":[65536,69999]}]})");
}

// Each test gets a fresh sync application, rado server and cache context, with res_ built for kId
// and handlers that count its metadata, error and xcdn_fetch events into the fields below.
class Meta : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resets the shared fake so answers and recorded requests from an earlier test do not leak
    // into this one's counts.
    maker().reset();
    app_.reset(enginetest::makeSync());
    // Files go under a temporary directory, so resource directories and their hp and .property
    // files belong to one test.
    app_->filesDir = tmp_.path();
    app_->appId = "app1";
    app_->appKey = "key1";
    app_->appName = "com.lirra.music";
    // The "fs" section must exist before setString writes keys into it.
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    ASSERT_EQ(server_.init(), 0);
    // The metadata and the XCDN service both point at the one fake on loopback.
    const std::string host = "127.0.0.1:" + std::to_string(maker().port());
    setString("fs/hp_server", host);
    setString("fs/xcdn_server", host);
    // A persistent 20 ms timer with an empty callback: EVLOOP_ONCE blocks until some event is
    // active, so the timer makes each pass return and lets runUntil recheck its condition and
    // deadline.
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
    ctx_.reset(p2p::Object::create<Context>("Context"));
    ASSERT_EQ(ctx_->prepare(), 0);
    // resourceWith registers the resource in ctx_->registry under kId; the 401 test erases it from
    // there before deleting it.
    res_ = ctx_->resourceWith(kId, "");
    // Handlers are tied to listener_, which lives as long as the fixture; tests compare the
    // counters before and after each ask.
    res_->on(
        "metadata", [this](Resource*) { ++metadata_; }, &listener_);
    res_->on(
        "error", [this](Resource*) { ++errors_; }, &listener_);
    res_->on(
        "xcdn_fetch", [this](Resource*) { ++xcdn_; }, &listener_);
  }
  // Roughly the reverse of SetUp: the context and its resources go before the connection pools,
  // the timer, the server and the application.
  void TearDown() override {
    ctx_.reset();
    // The global pools are deleted and the pointer nulled, so nothing after this test finds freed
    // pools behind it.
    delete p2p::http::tcp::kConnPools;
    p2p::http::tcp::kConnPools = nullptr;
    event_free(tick_);
    server_.destroy();
    app_.reset();
  }
  // Writes a string setting under "fs": substr(3) drops the "fs/" prefix, so "fs/hp_server"
  // becomes the key "hp_server"; only paths that start with "fs/" work.
  void setString(const std::string& path, const std::string& value) {
    // Texts go into the configuration tree through its JSON.
    (*p2p::kConfig->objectOf({"fs"}))[path.substr(3)] = value;
  }
  // Turns the engine loop one pass at a time until done() holds; returns false after 60 s of
  // steady-clock time, which callers turn into a failed assertion.
  template <class F>
  bool runUntil(F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    }
    return true;
  }
  // Posts a spec to the fake's control path: "answer" gives the JSON to serve for resid and "raw"
  // a body sent as is; callers that build cases add resid themselves.
  void setMeta(const json& spec) {
    ASSERT_EQ(maker().control("POST", "/__control/meta", spec.dump()).status, 200);
  }
  // Asks for metadata and waits for the outcome.
  void ask() {
    // Either event counts as the outcome, so a failure ends the wait just as a success does.
    const int before = metadata_ + errors_;
    // The query part of this URL does not reach the stat's sourceUrl, as the first test checks.
    res_->getMeta("https://cdn.example/song.flac?x=1", nullptr, {});
    ASSERT_TRUE(runUntil([&] { return metadata_ + errors_ > before; }));
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  p2p::rado::Server server_;
  std::unique_ptr<Context> ctx_;
  Resource* res_ = nullptr;
  p2p::Object listener_;
  event* tick_ = nullptr;
  int metadata_ = 0, errors_ = 0, xcdn_ = 0;
};

// A 200 answer fills the resource, its stat and its download file, is saved as hp, and makes a
// second call answer from memory.
TEST_F(Meta, AGoodAnswerIsAppliedAndKept) {
  setMeta({{"resid", kId}, {"answer", goodAnswer()}});
  ask();
  EXPECT_EQ(metadata_, 1);
  EXPECT_EQ(errors_, 0);
  EXPECT_TRUE(res_->metaFromServer);
  EXPECT_TRUE(res_->metaReady);
  EXPECT_EQ(res_->fileSize, 70000);
  EXPECT_EQ(res_->mime, "audio/flac");
  EXPECT_EQ(res_->fileHash, "fh");
  EXPECT_EQ(res_->fileMD5, "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(res_->blocks.size(), 3u);
  EXPECT_EQ(res_->blocks[2]->start, 65536);
  // The last block's size is end minus start plus one: 69999 - 65536 + 1 = 4464.
  EXPECT_EQ(res_->blocks[2]->size, 4464);
  EXPECT_EQ(res_->blocks[1]->digest, "a1");
  EXPECT_EQ(res_->blocks[1]->mime, "audio/flac");
  // These are the values after a service answer; a call without a URL gives 200 blocks per charge
  // instead.
  EXPECT_EQ(res_->blocksPerCharge, 100u);
  EXPECT_EQ(res_->master->mode, 3);
  EXPECT_EQ(res_->master->headCount, 2);
  EXPECT_EQ(res_->stat->metaRequests, 1u);
  EXPECT_EQ(res_->stat->metaFailures, 0u);
  // The query string ?x=1 is dropped from the source URL kept in the stat.
  EXPECT_EQ(res_->stat->sourceUrl, "https://cdn.example/song.flac");
  EXPECT_EQ(res_->stat->info.blockCount, 3u);
  // Equal blocks but the last: the download file gets a block size.
  EXPECT_EQ(res_->downloadFile->m_blockSize, 32768);
  EXPECT_EQ(res_->downloadFile->m_fileSize, 70000);
  EXPECT_EQ(res_->downloadFile->m_mime, "audio/flac");
  // The request as the service wants it.
  const json reqs = maker().requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The path is the app id, the last four characters of the resource id, then the id with .hp;
  // TheMetadataUrl shows the same rule for other ids.
  EXPECT_EQ(reqs[0]["path"], "/app1/1731/" + kId + ".hp");
  EXPECT_EQ(reqs[0]["method"], "GET");
  // Kept as side content "hp": a second resource of the id needs no request.
  EXPECT_TRUE(fs::exists(res_->dir + "/hp"));
  {
    // The property is written on the disk thread's sync lane, after what is
    // queued.
    p2p::RCPtr<p2p::Command> done(new p2p::CommonCommand(enginetest::drainSyncLane));
    ASSERT_TRUE(p2p::rado::heavy::kHeavy->app()->sendCommand(done));
  }
  ASSERT_TRUE(fs::exists(res_->dir + "/.property"));
  // Once loaded, a later call only repeats the event.
  ask();
  EXPECT_EQ(metadata_, 2);
  // The repeated ask fires metadata again but sends no second request to the fake.
  EXPECT_EQ(maker().requests().size(), 1u);
}

// A saved hp file in the resource's directory is read instead of asking the service, even with
// three extra bytes in front of the JSON.
TEST_F(Meta, CachedMetadataIsUsedBeforeTheService) {
  // The directory may not exist yet for a new resource, and writeFile needs it.
  fs::create_directories(res_->dir);
  enginetest::writeFile(res_->dir + "/hp", "\xEF\xBB\xBF" + goodAnswer().dump());
  ask();
  EXPECT_EQ(metadata_, 1);
  EXPECT_EQ(res_->blocks.size(), 3u);
  EXPECT_TRUE(maker().requests().empty());
}

// A held resource keeps a service request back until its last release;
// what needs no request (the cached answer, the "too often" refusal) still
// comes at once.
TEST_F(Meta, AHeldRequestLeavesAtTheLastRelease) {
  setMeta({{"resid", kId}, {"answer", goodAnswer()}});
  // Two holds: the request is built only when both are released, so getMeta before that leaves
  // metaRequest null.
  res_->holdMetaRequests();
  res_->holdMetaRequests();
  res_->getMeta("https://cdn.example/song.flac?x=1", nullptr, {});
  EXPECT_EQ(res_->metaRequest, nullptr);
  res_->releaseMetaRequests();
  EXPECT_EQ(res_->metaRequest, nullptr) << "one hold is left";
  res_->releaseMetaRequests();
  // The last release sends the request that getMeta deferred.
  ASSERT_NE(res_->metaRequest, nullptr);
  ASSERT_TRUE(runUntil([&] { return metadata_ + errors_ > 0; }));
  EXPECT_EQ(metadata_, 1);
  EXPECT_EQ(maker().requests().size(), 1u);
  res_->releaseMetaRequests();  // one release too many sends nothing again
  EXPECT_EQ(res_->metaRequest, nullptr);

  // The answer is now the resource's own "hp": a held second resource of
  // the id takes it at once.
  Resource* again = ctx_->resourceWith(kId + "b", "");
  ASSERT_NE(again, nullptr);
  fs::create_directories(again->dir);
  enginetest::writeFile(again->dir + "/hp", goodAnswer().dump());
  int seen = 0;
  again->on(
      "metadata", [&](Resource*) { ++seen; }, &listener_);
  // Though held, a cached answer needs no request, so the metadata event fires inside getMeta
  // itself, before any loop pass.
  again->holdMetaRequests();
  again->getMeta("https://cdn.example/song.flac", nullptr, {});
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(again->blocks.size(), 3u);
  again->releaseMetaRequests();
  EXPECT_EQ(again->metaRequest, nullptr);
  // The request count is still the single one made for the first resource.
  EXPECT_EQ(maker().requests().size(), 1u);
}

// Each malformed answer leaves the resource empty, raises one error event and counts as a metadata
// failure.
TEST_F(Meta, BadAnswersChangeNothingAndRaiseTheError) {
  json noDigest = goodAnswer();
  noDigest["blocks"][1].erase("digest");
  json threeNumbers = goodAnswer();
  threeNumbers["blocks"][0]["range"] = {0, 1, 2};
  json outside = goodAnswer();
  // A range end of 70000 is past the last byte, 69999, of the 70000-byte file.
  outside["blocks"][2]["range"] = {65536, 70000};
  json overlapping = goodAnswer();
  // 30000 starts inside block 0, which ends at 32767.
  overlapping["blocks"][1]["range"] = {30000, 65535};
  json inverted = goodAnswer();
  // Start 65535 is above end 32768.
  inverted["blocks"][1]["range"] = {65535, 32768};
  json negative = goodAnswer();
  negative["file_size"] = -5;
  struct Case {
    const char* name;
    json spec;
  } cases[] = {
      {"block without digest", {{"answer", noDigest}}},
      {"range of three numbers", {{"answer", threeNumbers}}},
      {"range outside the file", {{"answer", outside}}},
      {"overlapping ranges", {{"answer", overlapping}}},
      {"inverted range", {{"answer", inverted}}},
      {"negative size", {{"answer", negative}}},
      {"not JSON", {{"raw", "<html>"}}},
      {"no mime", {{"answer", {{"file_size", 1}, {"blocks", json::array()}}}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A retry time of 0 lets every case reach the service; otherwise the second ask would be
    // refused as "too often" with code 503.
    ASSERT_EQ(p2p::kConfig->set("fs/meta_retry_time", 0), 0);
    // The resid is added here so the case list stays short.
    c.spec["resid"] = kId;
    setMeta(c.spec);
    // Only errors_ is reset; metadata_ stays 0 because no case may succeed.
    errors_ = 0;
    ask();
    EXPECT_EQ(errors_, 1);
    EXPECT_EQ(metadata_, 0);
    EXPECT_FALSE(res_->metaFromServer);
    EXPECT_TRUE(res_->blocks.empty());
    EXPECT_EQ(res_->fileSize, 0);
    EXPECT_EQ(res_->mime, "");
    EXPECT_EQ(res_->downloadFile->m_blockSize, 0);
    // The HTTP status was 200; the error comes from the checks on the body, and the last code
    // stays that status.
    EXPECT_EQ(res_->lastErrorCode(), 200);
    // Any hp file is removed so the next case still has to ask the service.
    fs::remove(res_->dir + "/hp");
  }
  // One failure per case, eight in all.
  EXPECT_EQ(res_->stat->metaFailures, std::size(cases));
  // More blocks than 16-bit ids can name.
  json tooMany = goodAnswer();
  tooMany["file_size"] = 1000000;
  tooMany["blocks"] = json::array();
  // 65537 blocks are one more than the 65536 values a 16-bit id can take; handleMetaResp is called
  // directly, without the service.
  for (int i = 0; i < 65537; ++i) tooMany["blocks"].push_back({{"digest", "d"}});
  EXPECT_FALSE(res_->handleMetaResp(tooMany.dump()));
  EXPECT_TRUE(res_->blocks.empty());
}

// A 404 raises the error, a second call inside the retry wait is refused without a request, and
// once the wait is over the ask succeeds.
TEST_F(Meta, ARefusalIsAnErrorAndTheNextRequestWaits) {
  ask();  // nothing set: 404
  EXPECT_EQ(errors_, 1);
  EXPECT_EQ(res_->lastErrorCode(), 404);
  EXPECT_EQ(maker().requests().size(), 1u);
  // Within fs/meta_retry_time no request is sent.
  setMeta({{"resid", kId}, {"answer", goodAnswer()}});
  // Called directly: the refusal is raised inside getMeta, so errors_ reaches 2 without running
  // the loop.
  res_->getMeta("https://cdn.example/song.flac", nullptr, {});
  EXPECT_EQ(errors_, 2);
  EXPECT_EQ(res_->lastErrorCode(), 503);
  EXPECT_EQ(res_->lastErrorMessage(), "request meta too often");
  EXPECT_EQ(maker().requests().size(), 1u);
  // Moving lastMetaRequest back by 31 puts it outside fs/meta_retry_time, so the next ask reaches
  // the service.
  res_->lastMetaRequest -= 31;
  ask();
  EXPECT_EQ(metadata_, 1);
}

TEST_F(Meta, A401WithADateTakesTheClockOffsetAndAsksOnceMore) {
  setMeta({{"resid", kId}, {"answer", goodAnswer()}});
  // The fake refuses the next request with 401; the engine takes the clock offset from that answer
  // and asks once more.
  ASSERT_EQ(maker().control("POST", "/__control/unauthorized", R"({"times":1})").status, 200);
  // A clock offset skewed by 100000; after the retry it must be within 5 of zero.
  p2p::time::delta = 100000;
  ask();
  EXPECT_EQ(metadata_, 1);
  EXPECT_EQ(errors_, 0);
  EXPECT_LE(std::abs(p2p::time::delta), 5);  // the fake's clock is ours
  // Two requests: the refused one and the retry.
  EXPECT_EQ(maker().requests().size(), 2u);
  // Reset so the skew does not carry over into later tests.
  p2p::time::delta = 0;

  // A second 401 after the retry is the error.
  ctx_->registry.erase(kId);
  delete res_;
  res_ = ctx_->resourceWith("abcdef", "");
  res_->on(
      "error", [this](Resource*) { ++errors_; }, &listener_);
  // Two 401s: both the first request and its one retry are refused, so the error event fires with
  // 401.
  ASSERT_EQ(maker().control("POST", "/__control/unauthorized", R"({"times":2})").status, 200);
  ask();
  EXPECT_EQ(errors_, 1);
  EXPECT_EQ(res_->lastErrorCode(), 401);
  // Four requests in all: two from the first part and two here.
  EXPECT_EQ(maker().requests().size(), 4u);
  // For the id abcdef the path holds its last four characters, cdef.
  EXPECT_EQ(maker().requests().back()["path"], "/app1/cdef/abcdef.hp");
}

// With an empty URL the metadata event fires at once without a service answer: metaReady is set
// but not metaFromServer, and there are 200 blocks per charge.
TEST_F(Meta, ACallWithoutUrlSkipsTheService) {
  res_->getMeta("", nullptr, {});
  EXPECT_EQ(metadata_, 1);
  EXPECT_TRUE(res_->metaReady);
  EXPECT_FALSE(res_->metaFromServer);
  EXPECT_EQ(res_->blocksPerCharge, 200u);
  EXPECT_EQ(res_->master->mode, 3);
  EXPECT_TRUE(maker().requests().empty());
}

// reClipBlocks splits a whole-file block into equal pieces, but refuses sizes that are not
// multiples of 8192, the size already in use, more blocks than the ids allow, and blocks that
// carry the service's digests.
TEST_F(Meta, ReClipRefusesToDropTheServicesDigests) {
  res_->fileSize = 100000;
  // One block spanning bytes 0 to 99999 replaces blocks[0].
  auto* b = new p2p::rado::cache::Block;
  b->size = 100000;
  b->end = 99999;
  res_->blocks[0] = b;
  EXPECT_FALSE(res_->reClipBlocks(10000));  // not a multiple of 8192
  ASSERT_TRUE(res_->reClipBlocks(32768));
  ASSERT_EQ(res_->blocks.size(), 4u);
  // 100000 bytes in 32768-byte blocks start at 0, 32768, 65536 and 98304; the fourth ends at 99999
  // and holds 1696 bytes.
  EXPECT_EQ(res_->blocks[3]->start, 98304);
  EXPECT_EQ(res_->blocks[3]->end, 99999);
  EXPECT_FALSE(res_->reClipBlocks(32768));  // already that size
  res_->fileSize = 600000000;               // 73243 blocks of 8192: more than the ids
  EXPECT_FALSE(res_->reClipBlocks(8192));
  EXPECT_EQ(res_->blocks.size(), 4u);
  res_->fileSize = 100000;
  // Loading the service's answer replaces the four blocks with its three digested ones.
  ASSERT_TRUE(res_->handleMetaResp(goodAnswer().dump()));
  // With digests from the service, reclipping is refused and the blocks stay as the answer gave
  // them.
  EXPECT_FALSE(res_->reClipBlocks(8192));
  EXPECT_EQ(res_->blocks.size(), 3u);
  EXPECT_EQ(res_->blocks[0]->digest, "a0");
}

TEST_F(Meta, BlocksWithTheirOwnUrisAndUnequalSizes) {
  const json answer = json::parse(R"({"mime":"audio/mpeg","file_size":300,"blocks":[
    {"digest":"a","uri":"u1","range":[0,99]},{"digest":"b","uri":"u2","range":[100,149]},
    {"digest":"c","uri":"u2","range":[150,299]}]})");
  // Each block names its own uri; the sizes are 100, 50 and 150.
  ASSERT_TRUE(res_->handleMetaResp(answer.dump()));
  // Only the last block's end is taken from its range here; the first two keep end 0.
  EXPECT_EQ(res_->blocks[0]->end, 0);
  EXPECT_EQ(res_->blocks[1]->end, 0);
  EXPECT_EQ(res_->blocks[2]->end, 299);
  // Unequal sizes: the explicit list, lengths from the sizes.
  EXPECT_EQ(res_->downloadFile->GetBlockRanges(),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 100}, {100, 50}, {150, 150}}));
}

// metaUrl puts https and the hp_server host in front of the path; ids shorter than four characters
// appear whole, and fs/meta_replace_appid replaces app1, URL-encoded with space as %20 and slash
// as %2F.
TEST_F(Meta, TheMetadataUrl) {
  struct Case {
    std::string resid, appid, path;
  } cases[] = {
      {"abc", "", "/app1/abc/abc.hp"},
      {"0123456789", "", "/app1/6789/0123456789.hp"},
      {"abcd", "other app/x", "/other%20app%2Fx/abcd/abcd.hp"},
  };
  for (const Case& c : cases) {
    // Set only for the last case; the earlier cases use the app id app1.
    if (!c.appid.empty()) setString("fs/meta_replace_appid", c.appid);
    Resource* r = ctx_->resourceWith(c.resid, "");
    EXPECT_EQ(r->metaUrl(), "https://127.0.0.1:" + std::to_string(maker().port()) + c.path);
  }
}

// fetchXCDNUrl posts the CDN URL to the fake and keeps the returned url and rhost with the CDN's
// host; getXCDNUrl hands them out until they expire by res_->now.
TEST_F(Meta, XcdnAddressesAreFetchedAndExpire) {
  const std::string cdn = "https://cdn.example/a.flac?t=1&s=x";
  ASSERT_EQ(maker()
                .control("POST", "/__control/xcdn",
                         json{{"url", cdn},
                              {"answer", {{"data", {{"url", "https://x/1"}, {"rhost", "rh"}}}}}}
                             .dump())
                .status,
            200);
  int64_t now = 1000000000;
  // res_->now is replaced by a clock the test moves by hand.
  res_->now = [&] { return now; };
  EXPECT_EQ(res_->fetchXCDNUrl(cdn), 0);
  EXPECT_EQ(res_->fetchXCDNUrl(cdn), 0);  // one in flight: nothing sent
  ASSERT_TRUE(runUntil([&] { return xcdn_ > 0; }));
  // One request despite two calls.
  EXPECT_EQ(maker().requests().size(), 1u);
  std::string cdnHost, xcdnHost;
  EXPECT_EQ(res_->getXCDNUrl(cdnHost, xcdnHost), "https://x/1");
  // cdnHost is the host of the CDN URL passed in, without scheme or path.
  EXPECT_EQ(cdnHost, "cdn.example");
  EXPECT_EQ(xcdnHost, "rh");
  // The fake answers only a body of exactly {"provide": n, "url": the URL},
  // compressed.
  const json sent = maker().requests()[0];
  bool gz = false;
  // Headers are recorded as name and value pairs.
  for (const auto& h : sent["headers"]) {
    if (h[0] == "Content-Encoding" && h[1] == "gzip") gz = true;
  }
  EXPECT_TRUE(gz);
  // 181000 later on the injected clock, the kept address counts as expired and both hosts are
  // cleared.
  now += 181000;
  EXPECT_EQ(res_->getXCDNUrl(cdnHost, xcdnHost), "");
  EXPECT_EQ(cdnHost, "");
  EXPECT_EQ(xcdnHost, "");

  // A failed or malformed answer keeps nothing and still tells.
  for (const char* raw : {R"({"nodata":1})", R"({"data":{"url":5}})"}) {
    // Each malformed body still fires xcdn_fetch but leaves no address.
    ASSERT_EQ(
        maker().control("POST", "/__control/xcdn", json{{"url", cdn}, {"raw", raw}}.dump()).status,
        200);
    const int before = xcdn_;
    res_->fetchXCDNUrl(cdn);
    ASSERT_TRUE(runUntil([&] { return xcdn_ > before; }));
    EXPECT_EQ(res_->getXCDNUrl(cdnHost, xcdnHost), "");
  }
  const int before = xcdn_;
  res_->fetchXCDNUrl("https://unknown.example/x");  // 404
  ASSERT_TRUE(runUntil([&] { return xcdn_ > before; }));
  // Nothing is kept after a 404 either.
  EXPECT_EQ(res_->xcdnUrl, "");

  // Quotes and backslashes in the URL stay inside the JSON string.
  const std::string odd = R"(https://cdn.example/a"b\c.flac)";
  ASSERT_EQ(
      maker()
          .control("POST", "/__control/xcdn",
                   json{{"url", odd}, {"answer", {{"data", {{"url", "https://x/2"}}}}}}.dump())
          .status,
      200);
  const int before2 = xcdn_;
  // The fake matches the body's URL exactly, so an answer shows the quote and the backslash were
  // escaped.
  res_->fetchXCDNUrl(odd);
  ASSERT_TRUE(runUntil([&] { return xcdn_ > before2; }));
  EXPECT_EQ(res_->getXCDNUrl(cdnHost, xcdnHost), "https://x/2");
  // An answer without rhost leaves xcdnHost empty.
  EXPECT_EQ(xcdnHost, "");
}

TEST_F(Meta, BackupUrlsPeersAndSideContents) {
  res_->backupUrls = {"a", "b", "c"};
  // getNextBackupURL returns the entry after the given one, empty after the last entry, and the
  // first entry for a URL not in the list.
  EXPECT_EQ(res_->getNextBackupURL("a"), "b");
  EXPECT_EQ(res_->getNextBackupURL("c"), "");
  EXPECT_EQ(res_->getNextBackupURL("x"), "a");
  res_->backupUrls = {"a", "b", "a", "c"};
  // With a repeated entry the answer follows its last occurrence: after the second "a" comes "c".
  EXPECT_EQ(res_->getNextBackupURL("a"), "c");
  res_->backupUrls.clear();
  EXPECT_EQ(res_->getNextBackupURL("a"), "");

  EXPECT_FALSE(res_->needPeers());  // nobody uses it
  res_->userCount = 1;
  EXPECT_TRUE(res_->needPeers());
  // Even with a user, seven tried peers turn needPeers off here.
  res_->master->triedPeers = 7;
  EXPECT_FALSE(res_->needPeers());  // no sharing partner and too many tried
  res_->master->triedPeers = 0;
  res_->locateLimited = true;
  EXPECT_FALSE(res_->needPeers());
  res_->locateLimited = false;
  res_->fileSize = 100;
  p2p::Buffer bytes;
  bytes.add(std::string(95, 'x'));
  uint64_t id = 0;
  // 95 of the 100 bytes are written at offset 0 through reqWrite; 0 means accepted.
  ASSERT_EQ(res_->reqWrite(bytes, 0, &id, true), 0);
  EXPECT_FALSE(res_->needPeers());  // 95 % available

  p2p::Buffer in, out;
  // loadContent returns 1 when nothing is saved under the name and 0 when it has read content.
  EXPECT_EQ(res_->loadContent("side", out), 1);
  in.add("content");
  res_->saveContent("side", in);
  EXPECT_EQ(res_->loadContent("side", out), 0);
  EXPECT_EQ(out.toString(), "content");
  p2p::Buffer escape;
  escape.add("x");
  // A name with .. is not written next to the resource's directory.
  res_->saveContent("../escape", escape);
  EXPECT_FALSE(fs::exists(fs::path(res_->dir).parent_path() / "escape"));

  // A new mesh takes over the held blocks; without a mesh none is adopted.
  res_->master->add(3);
  res_->master->mode = 3;
  auto* mesh = new p2p::rado::nan::Master;
  // newMaster links the new mesh back to the resource and carries over the held blocks and the
  // mode.
  res_->newMaster(mesh);
  EXPECT_EQ(res_->master, mesh);
  EXPECT_EQ(mesh->resource, res_);
  EXPECT_TRUE(mesh->holds(3));
  EXPECT_EQ(mesh->mode, 3);
}

}  // namespace

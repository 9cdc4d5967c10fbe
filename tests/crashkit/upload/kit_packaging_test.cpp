// Request packaging (the envelope's facts, reserved entries, the command
// by exact record class, the app id rule, plain and gzip answers), the
// capped gzip helpers, and the reachability and environment state.
//
// The process runs on its own data folder and settings file (main below).

#include <gtest/gtest.h>

#include <zlib.h>
#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "env/nmb_environment_info.h"
#include "jobs/nmb_data_manager.h"
#include "jobs/nmb_logic.h"
#include "log/nmb_platform_log.h"
#include "monitors/nmb_strider_tracker.h"
#include "records/nmb_gzip.h"
#include "records/nmb_vek_serializer.h"
#include "records/nmb_wire_records.h"

using namespace crashkit;
namespace fs = std::filesystem;

namespace {

// Temporary data home made in main and removed after all tests.
std::string gHome;

// Reverses the serializer's output: gunzip, then decode as a request package. Returns null when
// either step fails.
std::shared_ptr<NMBRequestPkg> unpackBody(const std::optional<std::string>& body) {
  if (!body) return nullptr;
  auto raw = nmbGzipDecompress(*body);
  if (!raw) return nullptr;
  return NMBVekObject::fromDataAs<NMBRequestPkg>(*raw);
}

std::string reservedOf(const NMBRequestPkg& p, const std::string& key) {
  const NMBValue* v = p.vek_reserved().find(NMBValue::text(key));
  return v ? v->str() : "<none>";
}

// A package with one custom-exception record, shared by the packaging tests.
std::shared_ptr<NMBExceptionUploadPackage> onePackage() {
  auto e = NMBExceptionUpload::make();
  e->setVek_type("107");
  e->setVek_expName("CustomException");
  auto pkg = NMBExceptionUploadPackage::make();
  pkg->setVek_list(NMBValue::list({NMBValue::record(e)}));
  return pkg;
}

}  // namespace

TEST(KitPackaging, AppIdOfOneToFiftyCharacters) {
  auto& dm = NMBDataManager::sharedManager();
  // The app id comes from the shared manager's memory half. Missing or 51 characters fails
  // packaging, while 50 succeeds.
  dm.saveValue(NMBValue(), "com.zentra.nimbra.appid");
  EXPECT_FALSE(NMBVekSerializer::dataWithVEKObject(onePackage()));
  dm.saveValue(NMBValue::text(std::string(51, 'a')), "com.zentra.nimbra.appid");
  EXPECT_FALSE(NMBVekSerializer::dataWithVEKObject(onePackage()));
  dm.saveValue(NMBValue::text(std::string(50, 'a')), "com.zentra.nimbra.appid");
  EXPECT_TRUE(NMBVekSerializer::dataWithVEKObject(onePackage()));
  // Restores a valid id, because the shared manager lives on across tests in this process.
  dm.saveValue(NMBValue::text("lirra0a1b2"), "com.zentra.nimbra.appid");
}

TEST(KitPackaging, TheEnvelopeCarriesTheFactsAndTheRecord) {
  auto& dm = NMBDataManager::sharedManager();
  dm.saveValue(NMBValue::text("lirra0a1b2"), "com.zentra.nimbra.appid");
  dm.saveValue(NMBValue::text("1700000000000"), "com.zentra.nimbra.sessionid");
  dm.persistValue(NMBValue::integer(77), "com.zentra.nimbra.strategyTime");
  dm.persistValue(NMBValue::text("zv"), "com.zentra.nimbra.zuvi");
  auto record = onePackage();
  auto p = unpackBody(NMBVekSerializer::dataWithVEKObject(record));
  ASSERT_TRUE(p);
  // Bundle facts come from the settings file written in main; the session and strategy values come
  // from the manager.
  EXPECT_EQ(p->vek_platformId(), 4);
  EXPECT_EQ(p->vek_prodId(), "lirra0a1b2");
  EXPECT_EQ(p->vek_bundleId(), "com.lirra.music");
  EXPECT_EQ(p->vek_version(), "1.0.0.54");
  EXPECT_EQ(p->vek_sdkVer(), "1.0.0-OA");
  EXPECT_EQ(p->vek_sdkId(), "com.zentra.nimbra.oa");
  EXPECT_EQ(p->vek_cmd(), 631);
  // sBuffer carries the record's own encoding unchanged.
  EXPECT_EQ(p->vek_sBuffer().str(), *record->toData());
  EXPECT_EQ(p->vek_sessionId(), "1700000000000");
  EXPECT_EQ(p->vek_strategylastUpdateTime(), 77);
  EXPECT_EQ(p->vek_zuvi(), "zv");
  EXPECT_EQ(p->vek_apn(), "unknown");
  EXPECT_EQ(p->vek_networkType(), "unknown");
  EXPECT_EQ(p->vek_deviceId().size(), 36u);
  EXPECT_NE(p->vek_osVer().find(" ("), std::string::npos);
  // The upload time is in milliseconds and taken at packaging time.
  EXPECT_GT(p->vek_uploadTime(), 1700000000000LL);
  EXPECT_EQ(p->vek_imei(), "");
  // Reserved entries in their order.
  ASSERT_EQ(p->vek_reserved().entries().size(), 5u);
  EXPECT_EQ(p->vek_reserved().entries()[0].first.str(), "A21");
  EXPECT_EQ(reservedOf(*p, "A21"), "Unknown");
  EXPECT_EQ(reservedOf(*p, "F12"), "0");
  EXPECT_EQ(reservedOf(*p, "F11"), "1");  // the device id was generated in this run
  EXPECT_EQ(reservedOf(*p, "F09"), "54");
  EXPECT_EQ(reservedOf(*p, "D3"), "LirraMusic");

  // A stored user id, and a reserve map that replaces it.
  dm.saveValue(NMBValue::text("u1"), "com.zentra.nimbra.userid");
  p = unpackBody(NMBVekSerializer::dataWithVEKObject(record));
  EXPECT_EQ(reservedOf(*p, "A21"), "u1");
  // An entry in the passed map replaces the reserved key of the same name without adding a sixth
  // entry.
  p = unpackBody(NMBVekSerializer::dataWithVEKObject(record, nmbTextMap({{"A21", "over"}})));
  EXPECT_EQ(reservedOf(*p, "A21"), "over");
  EXPECT_EQ(p->vek_reserved().entries().size(), 5u);
}

TEST(KitPackaging, TheCommandFollowsTheExactRecordClass) {
  NMBDataManager::sharedManager().saveValue(NMBValue::text("lirra0a1b2"),
                                            "com.zentra.nimbra.appid");
  auto info = NMBUserInfoPackage::make();
  info->setVek_type(1);
  // Command 641 for a user-info package and 0 for a summary. A null object gives no data.
  EXPECT_EQ(unpackBody(NMBVekSerializer::dataWithVEKObject(info))->vek_cmd(), 641);
  auto summary = NMBSummaryInfo::make();
  auto p = unpackBody(NMBVekSerializer::dataWithVEKObject(summary));
  EXPECT_EQ(p->vek_cmd(), 0);
  EXPECT_EQ(p->vek_sBuffer().str(), *summary->toData());
  EXPECT_FALSE(NMBVekSerializer::dataWithVEKObject(nullptr));
}

TEST(KitPackaging, AnswersPlainOrCompressed) {
  auto rsp = NMBResponsePkg::make();
  rsp->setVek_cmd(510);
  rsp->setVek_serverTime(1700000000123LL);
  rsp->setVek_gatewayIp("10.0.0.1");
  const std::string raw = *rsp->toData();
  // Both raw and gzip bytes decode. Empty or undecodable bytes give null.
  auto a = NMBVekSerializer::responsePkgWithData(raw);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->vek_cmd(), 510);
  auto b = NMBVekSerializer::responsePkgWithData(*nmbGzipCompress(raw));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->vek_serverTime(), 1700000000123LL);
  EXPECT_EQ(b->vek_gatewayIp(), "10.0.0.1");
  EXPECT_FALSE(NMBVekSerializer::responsePkgWithData(""));
  EXPECT_FALSE(NMBVekSerializer::responsePkgWithData("\x06\x05x"));

  auto strategy = NMBKvtStrategy::make();
  strategy->setVek_enableUserInfo(false);
  strategy->setVek_strategylastUpdateTime(9);
  const std::string sraw = *strategy->toData();
  // The flag selects gunzipping first: raw bytes with false and compressed bytes with true both
  // parse.
  auto s1 = NMBVekSerializer::strategyWithData(sraw, false);
  ASSERT_TRUE(s1);
  EXPECT_FALSE(s1->vek_enableUserInfo());
  auto s2 = NMBVekSerializer::strategyWithData(*nmbGzipCompress(sraw), true);
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->vek_strategylastUpdateTime(), 9);
  // Compressed bytes read without decoding are no strategy.
  EXPECT_FALSE(NMBVekSerializer::strategyWithData(*nmbGzipCompress(sraw), false));
}

TEST(KitGzip, RoundTripCapAndBrokenStreams) {
  const std::string text(100000, 'q');
  auto z = nmbGzipCompress(text);
  ASSERT_TRUE(z);
  // 0x1F 0x8B is the gzip magic number.
  EXPECT_EQ(uint8_t((*z)[0]), 0x1F);
  EXPECT_EQ(uint8_t((*z)[1]), 0x8B);
  EXPECT_EQ(*nmbGzipDecompress(*z), text);
  // Empty input maps to empty output in both directions.
  EXPECT_EQ(*nmbGzipCompress(""), "");
  EXPECT_EQ(*nmbGzipDecompress(""), "");
  // Beyond the cap: refused, not inflated.
  NMBError err;
  // 31 is zlib's window-bits value for gzip (15 + 16); the 50000 cap is below the 100000-byte
  // text.
  EXPECT_FALSE(nmbGzipDecompress(*z, &err, 31, 50000));
  EXPECT_EQ(err.description, "Inflated payload too large");
  // One byte over the default cap compresses to under 40000 bytes, yet the inflate is refused with
  // Z_MEM_ERROR.
  const std::string bomb = *nmbGzipCompress(std::string(kNmbMaxInflatedBytes + 1, '\0'));
  EXPECT_LT(bomb.size(), 40000u);
  EXPECT_FALSE(nmbGzipDecompress(bomb, &err));
  EXPECT_EQ(err.code, Z_MEM_ERROR);
  // Cut short, trailing bytes, not gzip at all.
  EXPECT_FALSE(nmbGzipDecompress(z->substr(0, z->size() - 5), &err));
  EXPECT_EQ(err.description, "Error inflating payload");
  EXPECT_FALSE(nmbGzipDecompress(*z + "x", &err));
  // Trailing bytes and non-gzip input are refused as well.
  EXPECT_FALSE(nmbGzipDecompress("plain text", &err));
  // The serializer's decode hands such bytes back unchanged.
  EXPECT_EQ(NMBVekSerializer::decode("plain text"), "plain text");
}

TEST(KitReachability, FlagsStatesAndSubscribers) {
  using R = NMBReachability;
  struct Row {
    uint32_t flags;
    unsigned state;
  };
  // Reachable alone gives 2. Connection-required drops it to 1 unless on-demand or on-traffic is
  // set, and intervention-required drops it back to 1. No flags gives 1.
  for (const Row& r : {Row{R::kReachable, 2}, Row{R::kReachable | R::kConnectionRequired, 1},
                       Row{R::kReachable | R::kConnectionRequired | R::kConnectionOnDemand, 2},
                       Row{R::kReachable | R::kConnectionRequired | R::kConnectionOnTraffic, 2},
                       Row{R::kReachable | R::kConnectionRequired | R::kConnectionOnDemand |
                               R::kInterventionRequired,
                           1},
                       Row{0, 1}})
    EXPECT_EQ(R::reachabilityStateForFlags(r.flags), r.state) << r.flags;

  struct Counter : NMBReachabilitySubscription {
    void reachabilityDidChangeReachabilityState(NMBReachability&, unsigned s) override {
      states.push_back(s);
    }
    std::vector<unsigned> states;
  };
  R reach;
  // State 0 before any flags are set.
  EXPECT_EQ(reach.currentState(), 0u);
  auto kept = std::make_shared<Counter>();
  auto gone = std::make_shared<Counter>();
  reach.addSubscriber(kept);
  reach.addSubscriber(gone);
  // Releasing gone before any change shows that a dropped subscriber is skipped.
  gone.reset();
  reach.setFlags(R::kReachable);
  reach.setFlags(R::kReachable);
  reach.setFlags(0);
  reach.waitUntilNotified();
  EXPECT_EQ(reach.currentState(), 1u);
  // kept is told on every setFlags call, including the repeat: 2, 2, then 1.
  EXPECT_EQ(kept->states, (std::vector<unsigned>{2, 2, 1}));

  NMBEnvironmentInfo env;
  // With no state set, the APN is "unknown" and the network counts as reachable. State 2 maps to
  // "wifi", and 1 and 0 map to "notreach".
  EXPECT_EQ(env.networkAPN(), "unknown");
  EXPECT_TRUE(env.isNetworkReachable());
  env.setReachabilityState(2);
  EXPECT_EQ(env.networkAPN(), "wifi");
  EXPECT_TRUE(env.isWIFIAvailable());
  env.setReachabilityState(1);
  EXPECT_EQ(env.networkAPN(), "notreach");
  EXPECT_FALSE(env.isNetworkReachable());
  env.setReachabilityState(0);
  EXPECT_EQ(env.networkAPN(), "notreach");
  std::vector<int64_t> events;
  const int id = env.addLifecycleListener([&](int64_t c) { events.push_back(c); });
  env.postAppLifeCycleNotification(5);
  env.postAppLifeCycleNotification(1);
  EXPECT_EQ(env.lastEvent(), 1);
  // After removal by id, event 2 is not delivered.
  env.removeLifecycleListener(id);
  env.postAppLifeCycleNotification(2);
  EXPECT_EQ(events, (std::vector<int64_t>{5, 1}));
}

TEST(KitPageTracker, TheLastTwentyOneLinesWhileEnabled) {
  auto tracker = NMBStriderTracker::sharedTracker();
  // Off: messages are dropped, the trail reads empty.
  tracker->trackMessage("dropped");
  EXPECT_EQ(NMBStriderTracker::trackLog(), "");
  ASSERT_TRUE(tracker->enableModule());
  for (int i = 0; i < 25; ++i) tracker->trackMessage("m" + std::to_string(i));
  std::string log = NMBStriderTracker::trackLog();
  // 25 messages leave 21 lines, m4 through m24, joined by 20 newlines with none after the last.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 20);
  EXPECT_EQ(log.find(" dropped"), std::string::npos);
  EXPECT_EQ(log.find(" m3\n"), std::string::npos);
  EXPECT_NE(log.find(" m4\n"), std::string::npos);
  EXPECT_EQ(log.substr(log.size() - 4), " m24");
  // Each line starts with a timestamp, with a dash at index 2 and a dot at index 14.
  EXPECT_EQ(log[2], '-');
  EXPECT_EQ(log[14], '.');
  // Life-cycle events through the environment module; pages by name.
  NMBEnvironmentInfo::sharedInfo()->postAppLifeCycleNotification(5);
  NMBEnvironmentInfo::sharedInfo()->postAppLifeCycleNotification(1);
  // A page name is the page and its title inside brackets; an empty title leaves only the page.
  NMBStriderTracker::trackPageView(NMBStriderTracker::pageName("HomePage", "推荐"));
  NMBStriderTracker::trackPageView(NMBStriderTracker::pageName("SearchPage", ""));
  log = NMBStriderTracker::trackLog();
  EXPECT_NE(log.find(" UIApplication WillResignActive\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" UIApplication DidEnterBackground\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" [ HomePage 推荐 ] WillAppear\n"), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.size() - 26), " [ SearchPage ] WillAppear");
  // An unknown life-cycle code gives empty text.
  EXPECT_STREQ(NMBStriderTracker::lifecycleText(9), "");
  // Disabled: the lines are held but not answered.
  tracker->disableModule();
  EXPECT_EQ(NMBStriderTracker::trackLog(), "");
  EXPECT_NE(tracker->allLogs(), "");
}

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kit-packaging-XXXXXX";
  gHome = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", gHome.c_str(), 1);
  const std::string settings = gHome + "/settings.ini";
  // Package facts that the packaging tests read through the settings variable.
  std::ofstream(settings) << "[package]\nname=LirraMusic\ndisplayName=LirraMusic\n"
                             "identifier=com.lirra.music\nversion=1.0.0\nbuildNumber=54\n";
  setenv("LIRRA_SETTINGS", settings.c_str(), 1);
  nmbSetPlatformSink([](NMBPlatformLevel, const std::string&) {});
  // The kit's uploads use Qt's network stack on a thread of their own.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // The kit's jobs (the analytics module's) end before the folders go.
  NMBLogicManager::sharedManager().waitUntilEmpty();
  NMBDataManager::sharedManager().waitUntilIdle();
  // The error_code overload keeps a removal failure from throwing on the way out.
  std::error_code ec;
  fs::remove_all(gHome, ec);
  return rc;
}

/*
 * Tests the app's configuration layer: the settings file named by the environment, the stored
 * environment that picks the API base URL, the CGI and HappyDns switches, package information and
 * cache paths, page state and layout sizes, and the network state kept by NetStateInfo. Every test
 * works through the SpUtil key-value store, so SetUp empties it and resets each config singleton
 * before the test runs. The network tests hand NetStateInfo a FakeConnectivity whose change()
 * emits connectivityChanged. Because NetStateInfo reacts on later turns of the event loop, those
 * tests then spin the loop until its state or the event list has moved.
 */
#include <gtest/gtest.h>
#include <QFile>

#include "config/global_config.h"
#include "config/host_config.h"
#include "config/net_state_info.h"
#include "device/connectivity.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "models/config_model.h"
#include "test_support.h"
#include "utils/build_settings.h"
#include "utils/sp_util.h"

namespace {

using testsupport::syncAwait;

class ConfigTest : public ::testing::Test {
 protected:
  // Order matters: the store is reset and its file deleted before getInstance() is awaited, so the
  // reopened store starts empty. The three config singletons are reset afterwards so none keeps a
  // value cached by an earlier test.
  void SetUp() override {
    SpUtil::resetForTesting();
    QFile::remove(SpUtil::storeFilePath());
    syncAwait(SpUtil::getInstance());
    HostConfig::resetForTesting();
    GlobalConfig::resetForTesting();
    NetStateInfo::resetForTesting();
  }
  // NetStateInfo is reset here too because the network tests give it the address of a
  // FakeConnectivity that lives on the test body's stack and is gone once the body returns.
  void TearDown() override {
    NetStateInfo::resetForTesting();
    SpUtil::resetForTesting();
  }
};

// value() returns the second argument when the key is missing from the file, as the "no/such" row
// shows.
TEST_F(ConfigTest, SettingsAccessorReadsTheFileNamedByTheEnvironment) {
  EXPECT_TRUE(BuildSettings::filePath().endsWith("test-settings.ini"));
  EXPECT_EQ(BuildSettings::value("api/releaseHost"), "release.api.test");
  EXPECT_EQ(BuildSettings::value("no/such", "fallback"), "fallback");
  EXPECT_TRUE(BuildSettings::contains("crypto/aesKey"));
  EXPECT_TRUE(BuildSettings::keys().contains("crash/appId"));
}

// A missing or unknown stored value falls back to release. Only "test" turns isEnvTest() on.
// Release alone is served over https.
TEST_F(ConfigTest, EnvironmentAndBaseUrl) {
  const struct {
    const char* stored;  // nullptr: absent
    Env env;
    bool isTest;
    const char* url;
  } rows[] = {
      {nullptr, Env::release, false, "https://release.api.test/api/"},
      {"release", Env::release, false, "https://release.api.test/api/"},
      {"vsite", Env::vsite, false, "http://staging.api.test/api/"},
      {"test", Env::test, true, "http://test.api.test/api/"},
      {"bogus", Env::release, false, "https://release.api.test/api/"},
  };
  for (const auto& r : rows) {
    // HostConfig keeps what it first read, so each row needs a reset to make it read the row's
    // stored value.
    HostConfig::resetForTesting();
    if (r.stored)
      SpUtil::setString("k_env", r.stored);
    else
      SpUtil::remove("k_env");
    EXPECT_EQ(HostConfig::env(), r.env) << (r.stored ? r.stored : "absent");
    EXPECT_EQ(HostConfig::isEnvTest(), r.isTest);
    EXPECT_EQ(HostConfig::checkHostConfig(), r.url);
  }
  EXPECT_EQ(envToString(Env::vsite), "Env.vsite");
}

// setEnv() changes env() and the stored string at once. isEnvTest() and checkHostConfig() keep the
// values from their first read until HostConfig is reset.
TEST_F(ConfigTest, ChangedEnvironmentReachesTestFlagAndUrlOnlyAfterRestart) {
  SpUtil::setString("k_env", "test");
  EXPECT_TRUE(HostConfig::isEnvTest());
  EXPECT_EQ(HostConfig::checkHostConfig(), "http://test.api.test/api/");
  HostConfig::setEnv(Env::vsite);
  EXPECT_EQ(HostConfig::env(), Env::vsite);
  EXPECT_EQ(SpUtil::getString("k_env"), "vsite");
  EXPECT_TRUE(HostConfig::isEnvTest());
  EXPECT_EQ(HostConfig::checkHostConfig(), "http://test.api.test/api/");
  HostConfig::resetForTesting();  // the next start
  EXPECT_FALSE(HostConfig::isEnvTest());
  EXPECT_EQ(HostConfig::checkHostConfig(), "http://staging.api.test/api/");
}

// The rows pin this rule: the last 16 hex digits of UUID, read as a signed 64-bit number, give a
// remainder from 0 to 99, and CGI is open only when that remainder is below cgi_frequency. For
// example "04" gives 4, and 4 < 5 opens it.
TEST_F(ConfigTest, OpenCgiFollowsUuidAndFrequency) {
  const struct {
    const char* uuid;
    qint64 frequency;  // -1: absent (default 5)
    bool open;
  } rows[] = {
      {"", -1, true},  // hexToInt("") = 0
      {"", 0, false},
      {"04", -1, true},    // 4 < 5
      {"05", -1, false},   // 5 is not < 5
      {"zz", 100, false},  // not hexadecimal
      // Last 16 digits ffffffffffffffff = -1 -> remainder 99.
      {"0123456789abcdefffffffffffffffff", 99, false},
      {"0123456789abcdefffffffffffffffff", 100, true},
  };
  for (const auto& r : rows) {
    SpUtil::setString("UUID", r.uuid);
    if (r.frequency < 0)
      SpUtil::remove("cgi_frequency");
    else
      SpUtil::setInt("cgi_frequency", r.frequency);
    // A fresh model per row, so each row's stored values are the ones it reads.
    ConfigModel model;
    EXPECT_EQ(model.openCGI(), r.open) << r.uuid << " " << r.frequency;
  }
  ConfigModel model;
  // With nothing stored, HappyDns is on.
  EXPECT_TRUE(model.openHappyDns());
  SpUtil::setBool("openHappyDns", false);
  EXPECT_TRUE(model.openHappyDns()) << "read once, then kept";
}

// init() copies the test build's version and build number into the store. The cache base sits
// under the XDG cache root of the test environment.
TEST_F(ConfigTest, InitStoresPackageInformationAndCacheBaseIsKept) {
  syncAwait(GlobalConfig::init());
  EXPECT_EQ(SpUtil::getString("version"), "1.0.0");
  EXPECT_EQ(SpUtil::getString("buildNumber"), "77");
  const QString base = syncAwait(GlobalConfig::lrCacheBasePath());
  EXPECT_EQ(base, testsupport::xdgRoot() + "/cache/LirraMusic/cache");
  EXPECT_EQ(GlobalConfig::proxyData(), "DIRECT");
}

TEST_F(ConfigTest, FullPageAndAreaSizes) {
  EXPECT_FALSE(GlobalConfig::isFullPage());
  bool empty = true;
  bool playPage = false;
  QString page = "recommendPage";
  // Provider order: current page name, a second string, whether the recommend stream is empty, and
  // whether the play page is showing. The lambdas read the locals by reference, so changing a
  // local changes the next answer.
  GlobalConfig::setPageStateProviders({[&] { return page; }, [] { return QString("x"); },
                                       [&] { return empty; }, [&] { return playPage; }});
  EXPECT_FALSE(GlobalConfig::isRecommendPage()) << "an empty recommend stream";
  empty = false;
  EXPECT_TRUE(GlobalConfig::isFullPage());
  page = "discoverPage";
  EXPECT_FALSE(GlobalConfig::isFullPage());
  playPage = true;
  EXPECT_TRUE(GlobalConfig::isFullPage());

  // With no main page item set yet, the size getters throw instead of returning a size.
  EXPECT_THROW(GlobalConfig::getLeftMenuAreaSize(), std::logic_error);
  QQuickItem mainPage;
  mainPage.setSize({1046, 718});
  GlobalConfig::setMainPageItem(&mainPage);
  // From a 1046 x 718 main page the left menu is 202 wide and 718 - 166 = 552 high.
  EXPECT_EQ(GlobalConfig::getLeftMenuAreaSize(), QSizeF(202, 552));
  QQuickItem body;
  body.setSize({1046, 670});
  GlobalConfig::setHomeBodyItem(&body);
  // The right body is 1046 - 202 = 844 wide and 670 - 166 = 504 high. It loses the same 166 in
  // height as the menu does.
  EXPECT_EQ(GlobalConfig::getNavRightBodySize(), QSizeF(844, 504));
  EXPECT_EQ(GlobalConfig::rootContext(), &body);
  // GlobalConfig now holds pointers to this test's stack items and lambdas that capture its
  // locals, so it must be reset before they go out of scope.
  GlobalConfig::resetForTesting();
}

// Stands in for the platform source. results is what checkConnectivity() returns, and failCheck
// makes that call throw. addresses and primary feed the address lookup. change() replaces results
// before emitting, so a re-check made in response sees the new list.
class FakeConnectivity : public toolkit::ConnectivitySource {
 public:
  QStringList results{"wifi"};
  QList<toolkit::InterfaceAddress> addresses;
  QString primary = "wlp2s0";
  bool failCheck = false;
  QCoro::Task<QStringList> checkConnectivity() override {
    if (failCheck) throw std::runtime_error("no connectivity backend");
    co_return results;
  }
  QList<toolkit::InterfaceAddress> listAddresses(
      QList<toolkit::InterfaceAddress>* partial) override {
    // The partial out-parameter is filled with the same list when a caller passes one.
    if (partial) *partial = addresses;
    return addresses;
  }
  QString primaryInterface() override { return primary; }
  void change(QStringList r) {
    results = r;
    emit connectivityChanged(r);
  }
};

TEST_F(ConfigTest, NetworkTypeChangeIsStoredFiredAndClearsHttpDns) {
  FakeConnectivity fake;
  fake.addresses = {{"lo", "127.0.0.1", false},
                    {"wlp2s0", "192.168.1.5", false},
                    {"wlp2s0", "fe80::1%wlp2s0", true},
                    {"eth0", "10.0.0.9", false}};
  NetStateInfo::setConnectivitySource(&fake);
  int clears = 0;
  NetStateInfo::setHttpDnsCacheClearer([&] { ++clears; });
  std::vector<bool> events;
  Subscription s = eventBus().on<NetStateChange>(
      [&](const NetStateChange& e) { events.push_back(e.isConnected); });

  EXPECT_EQ(NetStateInfo::strNetType(), "none");
  EXPECT_EQ(NetStateInfo::ipAddress(), "unknown");
  syncAwait(NetStateInfo::initNetConfig());
  // NetStateChange reaches handlers only after fire() returns, so the loop must be spun before the
  // event list can be checked.
  testsupport::spinUntil([&] { return !events.empty(); });
  EXPECT_EQ(events, std::vector<bool>{true});
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(NetStateInfo::strNetType(), "wifi");
  EXPECT_EQ(SpUtil::getString("net"), "wifi");
  EXPECT_EQ(NetStateInfo::ipAddress(), "192.168.1.5");
  EXPECT_EQ(SpUtil::getString("ipAddr"), "192.168.1.5");

  // Same type again (also with ethernet alongside): only the address is refreshed.
  fake.addresses = {{"wlp2s0", "192.168.1.6", false}};
  fake.change({"ethernet", "wifi"});
  testsupport::spinUntil([&] { return NetStateInfo::ipAddress() == "192.168.1.6"; });
  // Drains queued work so that a stray second event or cache clear would be counted before the
  // assertions below.
  testsupport::drainEvents();
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(clears, 1);

  fake.addresses = {};
  fake.change({});
  testsupport::spinUntil([&] { return events.size() == 2; });
  EXPECT_EQ(events.back(), false);
  EXPECT_EQ(NetStateInfo::strNetType(), "none");
  // The "x" fallback tells an empty stored string apart from a missing key: the address is stored
  // as empty, not removed.
  EXPECT_EQ(SpUtil::getString("ipAddr", "x"), "");
  // The clearer captures the local counter, so it is removed before the counter goes out of scope.
  NetStateInfo::setHttpDnsCacheClearer(nullptr);
}

// The last IPv4 address of the primary interface wins. With no IPv4 address, the last IPv6 one is
// used with its "%interface" scope cut off. An empty primary name gives "".
TEST_F(ConfigTest, AddressPicksLastIpv4ElseLastIpv6WithoutScope) {
  FakeConnectivity fake;
  fake.primary = "enp3s0";
  NetStateInfo::setConnectivitySource(&fake);
  fake.addresses = {{"enp3s0", "2001:db8::1%enp3s0", true}, {"enp3s0", "2001:db8::2%enp3s0", true}};
  EXPECT_EQ(syncAwait(NetStateInfo::getIpv4AndIpV6Addresses()), "2001:db8::2");
  fake.addresses.append({"enp3s0", "10.1.1.1", false});
  fake.addresses.append({"enp3s0", "10.1.1.2", false});
  EXPECT_EQ(syncAwait(NetStateInfo::getIpv4AndIpV6Addresses()), "10.1.1.2");
  fake.primary = "";
  EXPECT_EQ(syncAwait(NetStateInfo::getIpv4AndIpV6Addresses()), "");
}

// When the first check throws, initNetConfig() still completes without throwing. A later change
// signal leaves the type at "none" and the network inactive.
TEST_F(ConfigTest, FailedFirstReadKeepsInitialValues) {
  FakeConnectivity fake;
  fake.failCheck = true;
  NetStateInfo::setConnectivitySource(&fake);
  syncAwait(NetStateInfo::initNetConfig());
  fake.change({"wifi"});
  testsupport::drainEvents();
  EXPECT_EQ(NetStateInfo::strNetType(), "none");
  EXPECT_FALSE(NetStateInfo::isNetActive());
}

// The sysfs root passed in does not exist, so the kind is judged from the interface name alone. In
// the route text the default route is the row whose Destination is all zeros. A text with only a
// header yields "".
TEST(Connectivity, KindOfInterfaceAndDefaultRoute) {
  const QString noSysfs = testsupport::xdgRoot() + "/nosys";
  EXPECT_EQ(toolkit::LinuxConnectivity::kindOf("wlp2s0", noSysfs), "wifi");
  EXPECT_EQ(toolkit::LinuxConnectivity::kindOf("enp3s0", noSysfs), "ethernet");
  EXPECT_EQ(toolkit::LinuxConnectivity::kindOf("tun0", noSysfs), "vpn");
  EXPECT_EQ(toolkit::LinuxConnectivity::kindOf("wg0", noSysfs), "vpn");
  EXPECT_EQ(toolkit::LinuxConnectivity::kindOf("wwan0", noSysfs), "mobile");
  EXPECT_EQ(toolkit::LinuxConnectivity::kindOf("", noSysfs), "none");
  const QString route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n"
      "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\n"
      "enp3s0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n";
  EXPECT_EQ(toolkit::LinuxConnectivity::defaultRouteInterface(route), "enp3s0");
  EXPECT_EQ(toolkit::LinuxConnectivity::defaultRouteInterface("Iface\tDestination\n"), "");
}

}  // namespace

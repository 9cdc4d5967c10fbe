// The debug page: its proxy rule takes the App's next request through the
// proxy (and back to direct), persists, and refuses what is not host:port;
// the environment and the statistics switch are preferences.

#include "pages/setting/log_page.h"
#include "config/global_config.h"
#include "config/host_config.h"
#include "fake_process.h"
#include "http/api_service.h"
#include "settings_env.h"
#include "utils/sp_util.h"

using namespace settings_test;

class LogPageTest : public SettingsTest {
 protected:
  static void SetUpTestSuite() { proxy = new lirra::testing::FakeProcess("proxy_fake"); }
  static void TearDownTestSuite() {
    delete proxy;
    proxy = nullptr;
  }
  void SetUp() override {
    SettingsTest::SetUp();
    proxy->reset();
    syncAwait(SpUtil::remove("proxy"));
    GlobalConfig::setProxyData("DIRECT");
  }
  void TearDown() override {
    syncAwait(SpUtil::remove("proxy"));
    GlobalConfig::setProxyData("DIRECT");
    SettingsTest::TearDown();
  }
  static size_t checksAtService() {
    return svc::apiRequests("/api/service/version/check/pc").size();
  }
  static lirra::testing::FakeProcess* proxy;
};
lirra::testing::FakeProcess* LogPageTest::proxy = nullptr;

TEST_F(LogPageTest, TheProxyRuleChangesTheNextRequest) {
  LogPageModel page;
  const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(proxy->port());
  ASSERT_TRUE(page.setProxy(hostPort));
  EXPECT_EQ(toastText(), "设置代理成功");
  EXPECT_EQ(GlobalConfig::proxyData(), "PROXY " + hostPort);
  EXPECT_EQ(page.proxyText(), hostPort);

  syncAwait(ApiService::updateCheck());
  const json viaProxy = proxy->requests();
  ASSERT_EQ(viaProxy.size(), 1u) << viaProxy.dump();
  EXPECT_EQ(viaProxy[0]["method"], "CONNECT");

  // Stored: a new start reads it back and shows it as the hint.
  ASSERT_TRUE(SpUtil::flush());
  restartPreferences();
  EXPECT_EQ(SpUtil::getString("proxy"), "PROXY " + hostPort);

  // An empty field: direct again, the key removed.
  ASSERT_TRUE(page.setProxy(""));
  EXPECT_EQ(toastText(), "取消代理成功");
  EXPECT_EQ(GlobalConfig::proxyData(), "DIRECT");
  EXPECT_FALSE(SpUtil::containsKey("proxy"));
  const size_t before = checksAtService();
  syncAwait(ApiService::updateCheck());
  EXPECT_EQ(proxy->requests().size(), 1u) << "the next request goes direct";
  EXPECT_EQ(checksAtService(), before + 1);
}

// Only what the App's clients read as a proxy is taken: an IPv6 address,
// which they cannot use, is refused rather than reported as set.
TEST_F(LogPageTest, AProxyTextThatIsNotHostAndPortIsRefused) {
  LogPageModel page;
  ASSERT_TRUE(page.setProxy("127.0.0.1:3128"));
  for (const char* bad : {"127.0.0.1", "host:0", "host:70000", "a b:80", "http://h:80",
                          "[::1]:3128", "::1:3128", "[::1:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(page.setProxy(bad));
    EXPECT_EQ(toastText(), "设置代理失败");
    EXPECT_EQ(GlobalConfig::proxyData(), "PROXY 127.0.0.1:3128") << "the rule stays";
  }
}

TEST_F(LogPageTest, EnvironmentAndStatisticsSwitch) {
  LogPageModel page;
  EXPECT_EQ(page.envLabels(), (QStringList{"测试", "预发布", "生产"}));
  page.selectEnv(1);
  EXPECT_EQ(SpUtil::getString("k_env"), "vsite");
  EXPECT_EQ(page.envIndex(), 1);
  page.selectEnv(2);
  EXPECT_EQ(SpUtil::getString("k_env"), "release");

  syncAwait(SpUtil::setBool("debug_log", false));
  EXPECT_EQ(page.debugLogButton(), "开启墨沃日志调试");
  page.toggleDebugLog();
  EXPECT_TRUE(spinUntil([] { return SpUtil::getBool("debug_log"); }));
  EXPECT_EQ(page.debugLogButton(), "关闭墨沃日志调试");
  page.toggleDebugLog();
  EXPECT_TRUE(spinUntil([] { return !SpUtil::getBool("debug_log", true); }));

  syncAwait(page.loadFolders());
  EXPECT_TRUE(page.cacheDir().endsWith("/cache"));
  EXPECT_TRUE(page.logDir().endsWith("/lrlog"));
  EXPECT_EQ(page.userId(), "-1");
}

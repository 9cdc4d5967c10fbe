// The settings page's model: tabs and scrolling, the quality gate, the
// desktop-lyric settings reaching a real lyric window, the preferences
// across a restart, clearing the cache, the feedback page address and the
// about page's texts.

#include <QDir>
#include <QFile>
#include <QUrlQuery>

#include "config/global_config.h"
#include "config/test_entry_switch.h"
#include "desktop_lyric/desktop_lyric_page.h"
#include "desktop_lyric/desktop_lyric_page_model.h"
#include "desktop_lyric/desktop_lyric_window.h"
#include "engine/engine_instance.h"
#include "http/picture_network.h"
#include "lr_download/lr_download_platform.h"
#include "models/music_model.h"
#include "models/provider_store.h"
#include "pages/dialog/qr_buy_vip_dialog.h"
#include "pages/dialog/simple_alert_dialog.h"
#include "pages/setting/setting_common.h"
#include "pages/setting/setting_page.h"
#include "pages/setting/setting_page_about.h"
#include "settings_env.h"
#include "theme/skin_color.h"
#include "utils/app_clock.h"
#include "utils/generate_utils.h"
#include "utils/sp_util.h"
#include "utils/utils.h"

using namespace settings_test;

namespace {

// The download engine's side: records clearSize and what the cache folder
// held at that moment.
class RecordingDownload : public LrDownloadPlatform {
 public:
  // The stubs report a failed P2P start and return each play task's URL unchanged, so clearSize is
  // the only call these tests read.
  QCoro::Task<bool> initP2P(QString, QString) override { co_return false; }
  QCoro::Task<QString> startPlayTask(PlayTask task) override { co_return task.url; }
  // Counts each call and snapshots the folder's top-level entries without "." and "..". A test can
  // then tell what still existed when the page asked the engine to clear.
  QCoro::Task<> clearSize() override {
    ++clears;
    entriesAtClear = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    co_return;
  }
  bool unInitP2P() override { return true; }
  QString folder;
  int clears = 0;
  QStringList entriesAtClear;
};

// Makes the parent folders first, then writes the bytes, which default to a single "x". If the
// open fails, ASSERT_TRUE records a fatal failure and returns from this helper only; the calling
// test goes on.
void writeFile(const QString& path, const QByteArray& bytes = "x") {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

}  // namespace

// Each row expects the last section whose top is at or below the position. 299.5 is still above
// 300, so it gives tab 0, and exactly 300 gives 1. 5000 lies past the last top and stays at 4, and
// -20 lies above the first top but still gives 0.
TEST(SettingTabs, APositionAtASectionsTopSelectsThatSection) {
  const QList<double> o{0, 300, 700, 900, 1400};
  const struct {
    double p;
    int tab;
  } rows[] = {{0, 0},   {299, 0}, {299.5, 0}, {300, 1},  {301, 1},  {699, 1}, {700, 2},
              {899, 2}, {900, 3}, {1399, 3},  {1400, 4}, {5000, 4}, {-20, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.p);
    EXPECT_EQ(SettingPageModel::tabForScroll(r.p, o), r.tab);
  }
  // With no measured offsets there is no section, so the result is -1.
  EXPECT_EQ(SettingPageModel::tabForScroll(100, {}), -1);
}

// A tap emits scrollRequested with that section's top and sets the tab at once. Positions reported
// during the tap's scroll are ignored until tabScrollFinished.
TEST(SettingTabs, TapsAndScrollsFollowTheMeasuredOffsets) {
  SettingPageModel page;
  QList<double> asked;
  QObject::connect(&page, &SettingPageModel::scrollRequested, [&](double o) { asked << o; });
  // Before the first frame measured the sections a tap does nothing.
  page.tapTab(2);
  // While nothing is measured, scroll reports do not move the tab either.
  page.scrolled(800);
  EXPECT_TRUE(asked.isEmpty());
  EXPECT_EQ(page.tabIndex(), 0);

  page.setSectionOffsets({0, 300, 700, 900, 1400});
  page.tapTab(3);
  EXPECT_EQ(asked, QList<double>{900});
  EXPECT_EQ(page.tabIndex(), 3);
  // The animation's positions do not move the tabs.
  page.scrolled(500);
  EXPECT_EQ(page.tabIndex(), 3);
  // After tabScrollFinished, scrolling drives the tab again: 700 is section 2's top.
  page.tabScrollFinished();
  page.scrolled(700);
  EXPECT_EQ(page.tabIndex(), 2);
  // Five offsets give indexes 0 to 4, so 5 emits nothing and asked keeps only its 900.
  page.tapTab(5);
  EXPECT_EQ(asked.size(), 1) << "no sixth section";
}

// At a height of 670 the spacer is 670-450+60 = 280 without the debug row and 220 with it.
// TestEntrySwitch is a process-wide singleton, so it is reset before and after the test.
TEST(SettingTabs, TheTestEntryAddsItsRowAndShortensTheSpacer) {
  TestEntrySwitch::instance()->resetForTesting();
  Utils::setSize(1080, 670);
  SettingPageModel page;
  EXPECT_FALSE(page.debugEntry());
  EXPECT_DOUBLE_EQ(page.spacerHeight(), 670 - 450 + 60);
  TestEntrySwitch::instance()->turnOn();
  EXPECT_TRUE(page.debugEntry());
  EXPECT_DOUBLE_EQ(page.spacerHeight(), 670 - 450);
  TestEntrySwitch::instance()->resetForTesting();
}

// Removes the preference keys the page writes, so each test starts from the defaults. It also
// installs a MusicModel over the "null" player as Store::musicModel, which the page reads.
class SettingPageTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    for (const char* k : {"deskLyricFontSize", "deskLyricFontColor", "desk_lyric_open_fl",
                          "settingCloseWin", "isDark", "defaultPlayQuality"})
      syncAwait(SpUtil::remove(k));
    music = std::make_unique<MusicModel>(MediaPlayer::Options{QStringLiteral("null")});
    Store::musicModel = music.get();
  }
  void TearDown() override {
    // The global is cleared before the model is destroyed, so it never points at a freed model.
    Store::musicModel = nullptr;
    music.reset();
    SettingsTest::TearDown();
  }
  std::unique_ptr<MusicModel> music;
};

// The row index runs opposite to the stored quality: index = 3 - quality. A stored 2 shows as
// index 1, index 2 stores 1 and index 0 stores 3.
TEST_F(SettingPageTest, LosslessIsForPaidMembersOnly) {
  SettingPageModel page;
  music->setDefaultPlayQuality(2);
  EXPECT_EQ(page.qualityRow()["index"].toInt(), 1);
  EXPECT_EQ(page.qualityRow()["content"].toString(), "超品音质");
  // Not a member: the purchase dialog, and the quality stays.
  logIn();
  page.selectQuality(0);
  EXPECT_TRUE(
      spinUntil([] { return openDialogs() == std::vector<QString>{QrBuyVipDialog::kRouteName}; }));
  EXPECT_EQ(music->defaultQuality(), 2);
  EXPECT_EQ(page.qualityRow()["index"].toInt(), 1);
  // Closed and awaited here because the later steps expect no dialog to be open.
  SafeDialogHost::instance()->close(QrBuyVipDialog::kRouteName);
  ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); }));

  // Lower qualities need nothing.
  page.selectQuality(2);
  EXPECT_EQ(music->defaultQuality(), 1);

  // 86400000 ms is one day, so this is a membership paid for 30 more days. Index 0 now applies
  // directly.
  logIn(AppClock::nowMs() + 86400000LL * 30);
  page.selectQuality(0);
  // Lets any posted dialog show before the check that none did.
  QCoreApplication::processEvents();
  EXPECT_TRUE(openDialogs().empty());
  EXPECT_EQ(music->defaultQuality(), 3);
  EXPECT_EQ(page.qualityRow()["content"].toString(), "无损音质");
  EXPECT_EQ(page.qualityRow()["badges"].toStringList().first(),
            "playlistIcon/icon_playlist_vip.svg");
}

// Each choice is written to the preferences. restartPreferences reloads them from the file, and a
// fresh page model must read every one back.
TEST_F(SettingPageTest, EverySettingSurvivesARestart) {
  SettingPageModel page;
  music->setDefaultPlayQuality(1);
  page.selectFontSize(6);   // 40
  page.selectFontColor(2);  // black
  page.setTranslate(false);
  page.selectTheme(0);      // dark
  page.selectCloseRule(1);  // quit
  // The close rule is stored asynchronously, so the test waits for it before flush writes the
  // file.
  spinUntil([] { return SpUtil::getInt("settingCloseWin", 0) == 1; });
  ASSERT_TRUE(SpUtil::flush());

  restartPreferences();
  SettingPageModel again;
  EXPECT_EQ(again.fontSizeRow()["content"].toString(), "40");
  EXPECT_EQ(again.fontColorRow()["content"].toString(), "百搭黑");
  EXPECT_FALSE(again.translateOn());
  EXPECT_EQ(again.themeRow()["content"].toString(), "夜间模式");
  EXPECT_EQ(again.closeRow()["content"].toString(), "关闭程序");
  EXPECT_EQ(SpUtil::getInt("defaultPlayQuality", 0), 1);
  // Black on the dark theme: the light grey preview card.
  EXPECT_EQ(again.preview()["cardColor"].toString(), "#ffdee1e9");
  EXPECT_EQ(again.preview()["first"].toString(), "莉拉音乐");
  syncAwait(SpUtil::setBool("isDark", false));
}

// 18 and "pink" match no option, so those rows are placeholders with shown false. The close rule 7
// shows as index 1, the clamped index.
TEST_F(SettingPageTest, StoredValuesOutsideTheOptions) {
  syncAwait(SpUtil::setInt("deskLyricFontSize", 18));
  syncAwait(SpUtil::setString("deskLyricFontColor", "pink"));
  syncAwait(SpUtil::setInt("settingCloseWin", 7));
  SettingPageModel page;
  EXPECT_FALSE(page.fontSizeRow()["shown"].toBool());
  EXPECT_FALSE(page.fontColorRow()["shown"].toBool());
  EXPECT_EQ(page.closeRow()["index"].toInt(), 1) << "shown clamped";
}

// The entry point runs the desktop lyric window in a second engine instance when given
// "multi_window". The test waits for that window's DesktopLyricPageModel. The page's changes must
// then reach it, and restoring the defaults must bring back 24, white and FL on, remove the stored
// size and show a toast.
TEST_F(SettingPageTest, LyricSettingsReachTheOpenDesktopLyric) {
  toolkit::EngineHost::setEntryPoint([](toolkit::EngineInstance& i, const QStringList& args) {
    if (!args.isEmpty() && args.first() == "multi_window") DesktopLyricWindow::run(i, args);
  });
  toolkit::EngineInstance* main = toolkit::EngineHost::createInstance({});
  DesktopLyricLink::install(main->windowId());
  ASSERT_TRUE(syncAwait(DesktopLyricLink::toggleLyricWindow()));
  // Looked up again on each call, since the controller is null until the lyric window runs.
  auto lyric = [] {
    auto* c = DesktopLyricLink::controller();
    return c ? c->findChild<DesktopLyricPageModel*>() : nullptr;
  };
  ASSERT_TRUE(spinUntil([&] { return lyric() != nullptr; }));

  SettingPageModel page;
  page.selectFontSize(5);   // 36
  page.selectFontColor(1);  // gray
  page.setTranslate(false);
  EXPECT_TRUE(spinUntil([&] {
    return lyric()->fontSize() == 36 && lyric()->fontColor() == "gray" && !lyric()->isOpenFL();
  }));

  page.restoreLyricDefaults();
  EXPECT_TRUE(spinUntil([&] {
    return lyric()->fontSize() == 24 && lyric()->fontColor() == "white" && lyric()->isOpenFL();
  }));
  EXPECT_EQ(toastText(), "已恢复默认设置");
  EXPECT_FALSE(SpUtil::containsKey("deskLyricFontSize"));
  // Resets the link and destroys all instances, so no lyric window is left for the next test.
  DesktopLyricLink::resetForTesting();
  toolkit::EngineHost::destroyAll();
}

// After confirmation, everything under the base except data.cache is deleted, the picture cache
// included. data.cache keeps its files for the engine's own clearSize. The engine runs before the
// page deletes anything, which its snapshot still holding "lyric" shows.
TEST_F(SettingPageTest, ClearingTheCacheKeepsMeshloadsRunningFolder) {
  const QString base = syncAwait(GlobalConfig::lrCacheBasePath());
  writeFile(base + "/data.cache/zo2d/hp.conf", "fs/x=1");
  writeFile(base + "/data.cache/zo2d/res/abc.data", QByteArray(100, 'a'));
  writeFile(base + "/lyric/1.lrc");
  writeFile(base + "/webview/Cookies");
  writeFile(base + "/stray.tmp");
  // What the views' pictures left on disk.
  ASSERT_TRUE(PictureNetworkFactory::diskCacheFolder().startsWith(base + "/"));
  writeFile(PictureNetworkFactory::diskCacheFolder() + "/data8/1/cover.d", QByteArray(64, 'p'));
  // folder points the snapshot at the cache base.
  RecordingDownload download;  // the current download engine from now on
  download.folder = base;

  SettingPageModel page;
  // Measured first so there is a size text to compare with after clearing.
  syncAwait(page.measureCache());
  EXPECT_FALSE(page.cacheSizeText().isEmpty());
  const QString before = page.cacheSizeText();

  // Only after "确认清除缓存数据吗?" answered 1.
  page.clearCache();
  ASSERT_TRUE(spinUntil(
      [] { return openDialogs() == std::vector<QString>{SimpleAlertDialog::kRouteName}; }));
  // Answer 0 closes the confirmation without clearing anything.
  SafeDialogHost::instance()->close(SimpleAlertDialog::kRouteName, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(download.clears, 0);
  EXPECT_TRUE(QFile::exists(base + "/stray.tmp"));

  // The path taken on answer 1; awaited so that all deletion is done before the checks.
  syncAwait(page.clearCacheConfirmed());
  EXPECT_EQ(download.clears, 1);
  EXPECT_TRUE(download.entriesAtClear.contains("lyric")) << "Meshload clears first";
  EXPECT_TRUE(QFile::exists(base + "/data.cache/zo2d/hp.conf"));
  EXPECT_TRUE(QFile::exists(base + "/data.cache/zo2d/res/abc.data"))
      << "Meshload's own command empties its cache, not the page";
  EXPECT_FALSE(QFile::exists(base + "/lyric"));
  EXPECT_FALSE(QFile::exists(base + "/stray.tmp"));
  EXPECT_FALSE(QFile::exists(PictureNetworkFactory::diskCacheFolder())) << "the cached pictures";
  EXPECT_FALSE(QFile::exists(base + "/webview")) << "no web window open";
  EXPECT_NE(page.cacheSizeText(), before);
}

// The first '&' field names the user: id 7 when logged in, else the lower-case MD5 of the device
// id, else it starts with the current clock ms. version, deviceId (possibly empty) and brand
// always follow, and t ends the text. The checks expect nowMs to read the same at the call and at
// the check.
TEST_F(SettingPageTest, TheFeedbackAddressesUserPart) {
  // The service calls of the other tests carry the device id: it comes back.
  const QString savedDevId = SpUtil::getString("dev_id");
  struct Row {
    const char* name;
    bool loggedIn;
    const char* devId;
  };
  for (const Row& r : {Row{"logged in", true, "device-1"}, Row{"device id", false, "device-1"},
                       Row{"neither", false, ""}}) {
    SCOPED_TRACE(r.name);
    syncAwait(SpUtil::setString("dev_id", r.devId));
    if (r.loggedIn) logIn();
    const QString text = SettingPageModel::feedbackParameters();
    const QString user = text.section('&', 0, 0);
    if (r.loggedIn)
      EXPECT_EQ(user, "userid=7");
    else if (*r.devId)
      EXPECT_EQ(user, "userid=" + generateMd5("device-1").toLower());
    else
      EXPECT_TRUE(user.startsWith("userid=" + QString::number(AppClock::nowMs())));
    EXPECT_TRUE(text.contains("&version=")) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("&deviceId=") + r.devId));
    EXPECT_TRUE(text.contains("&brand=")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("&t=" + QString::number(AppClock::nowMs())));
    // Logs out after the logged-in row, so the later rows run logged out.
    if (r.loggedIn) Store::userModel->setUserForTesting(std::nullopt);
  }
  // Restores the saved device id for the tests that follow.
  syncAwait(SpUtil::setString("dev_id", savedDevId));
}

TEST_F(SettingPageTest, TheFeedbackPageAddressCarriesTheAppIdAndData) {
  const QString page = SettingPageModel::feedbackPage("submit");
  EXPECT_TRUE(page.startsWith("https://127.0.0.1:"));
  EXPECT_TRUE(page.endsWith("/activity/supportNestvale/index.html#/pc/submit"));
  // The test settings name no public key: the encryption fails, the data is
  // empty and the address is still made.
  const QString url = syncAwait(SettingPageModel::getNestValeFeedbackURL(page));
  EXPECT_EQ(url, page + "?appId=fb-test-app&data=");
}

// The title is the app name plus the stored platform, with its words capitalised in these rows, or
// "Win" when none is stored. The version line uses "1.0.0" when no version is stored and leaves an
// empty build as "(Build )".
TEST_F(SettingPageTest, AboutPageTexts) {
  const struct {
    const char* platform;
    const char* version;
    const char* build;
    const char* title;
    const char* line;
  } rows[] = {{"mac", "2.1.0", "57", "莉拉音乐 Mac", "Version 2.1.0 (Build 57)"},
              {"mac os", "2.1.0", "", "莉拉音乐 Mac Os", "Version 2.1.0 (Build )"},
              {nullptr, nullptr, nullptr, "莉拉音乐 Win", "Version 1.0.0 (Build )"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.title);
    for (auto [k, v] : {std::pair{"platform", r.platform}, std::pair{"version", r.version},
                        std::pair{"buildNumber", r.build}}) {
      // A null cell removes the key, so the model's default applies.
      if (v)
        syncAwait(SpUtil::setString(k, v));
      else
        syncAwait(SpUtil::remove(k));
    }
    SettingPageAbout about;
    EXPECT_EQ(about.title(), QString::fromUtf8(r.title));
    EXPECT_EQ(about.versionLine(), QString::fromUtf8(r.line));
  }
}

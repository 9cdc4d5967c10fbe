// MusicModel.play through the program's download bridge and the real
// Meshload engine: before "initP2P" the songs play from the CDN; after it
// every song is answered with a loopback URL and plays; when the engine's
// local services serve it, the song ends complete in the cache and plays
// again with the CDN gone; when the engine goes away the App gets the CDN
// URL again and still plays.
//
// The bridge and the engine are process-wide, as in the program: each test
// brings them to the state it needs, in one process or alone.

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>

#include <gtest/gtest.h>

#include "../../meshload/support/loopback_hosts.h"
#include "config/global_config.h"
#include "data/song_list.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/anti_stealing.h"
#include "log/lr_log.h"
#include "lr_download/lr_download_platform.h"
#include "lr_download_plugin.h"
#include "meshload/DI2Z_UZAD_Interface.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"
#include "native_channels.h"
#include "playback_env.h"
#include "testing_dirs.h"
#include "utils/app_clock.h"
#include "utils/build_settings.h"
#include "utils/sp_util.h"

using playback_test::json;

namespace {

constexpr double kSongSeconds = 1.2;
QString gRoot;
std::unique_ptr<lirra::testing::FakeProcess> gCdn;
PlayListModel* gQueue = nullptr;
MusicModel* gMusic = nullptr;

struct Seen {
  std::vector<QVariantMap> events, logs;
  toolkit::EventListener e, l;
};
Seen* gSeen = nullptr;

std::string cdnBase() {
  return "http://127.0.0.1:" + std::to_string(gCdn->port());
}

void startCdn() {
  gCdn = std::make_unique<lirra::testing::FakeProcess>(
      "cdn_fake", std::vector<std::string>{"--root", (gRoot + "/files").toStdString()});
  playback_test::setState({{"file_base", cdnBase() + "/"}, {"play_rights", json::object()}});
}

void makeFiles() {
  const QString files = gRoot + "/files";
  QDir().mkpath(files + "/audio");
  const std::string tone = (gRoot + "/tone.mp3").toStdString();
  lirra::testing::makeAudio(tone, kSongSeconds);
  for (int id = 3001; id <= 3012; ++id)
    for (const char* br : {"128kmp3", "320kmp3"})
      QFile::copy(QString::fromStdString(tone),
                  files + QStringLiteral("/audio/%1-%2.mp3").arg(id).arg(br));
}

// The build's Meshload id and key, as the program's settings file holds them.
void addMeshloadSettings() {
  QSettings program(QString::fromStdString(lirra::testing::hostSettingsFile()),
                    QSettings::IniFormat);
  QSettings test(qEnvironmentVariable("LIRRA_SETTINGS"), QSettings::IniFormat);
  for (const char* key :
       {"meshload/appId", "meshload/appKey", "meshload/pcdnAppId", "meshload/pcdnAppKey"})
    test.setValue(key, program.value(key));
  test.sync();
  BuildSettings::reload();
}

SongPtr makeSong(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  s->artist = QStringLiteral("artist");
  s->duration = int(std::ceil(kSongSeconds));
  Audios low;
  low.level = QStringLiteral("h");
  low.format = QStringLiteral("mp3");
  low.bitrate = QStringLiteral("128");
  Audios high;
  high.level = QStringLiteral("p");
  high.format = QStringLiteral("mp3");
  high.bitrate = QStringLiteral("320");
  s->audios->append(low);
  s->audios->append(high);
  return s;
}

SongListPtr makeList(qint64 listId, const std::vector<qint64>& ids) {
  auto list = std::make_shared<SongList>(listId, QStringLiteral("list %1").arg(listId));
  for (qint64 id : ids) list->songs->append(makeSong(id));
  return list;
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs = 60000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
  return pred();
}

// The "notifyUrl" answers of the play tasks of one song.
std::vector<QString> playUrlsOf(qint64 id) {
  std::vector<QString> out;
  // Events reach the listeners through the main loop: wait for the first.
  waitFor(
      [id] {
        for (const auto& e : gSeen->events)
          if (e.value("taskType").toString() == "0" &&
              e.value("id").toString().section('_', 0, 0).toLongLong() == id)
            return true;
        return false;
      },
      5000);
  for (const auto& e : gSeen->events)
    if (e.value("taskType").toString() == "0" &&
        e.value("id").toString().section('_', 0, 0).toLongLong() == id)
      out.push_back(e.value("url").toString());
  return out;
}

std::vector<std::string> cdnPaths() {
  std::vector<std::string> out;
  if (!gCdn) return out;
  for (const auto& r : gCdn->requests()) out.push_back(r.value("path", ""));
  return out;
}

bool isLoopback(const QString& url) {
  return url.startsWith(QStringLiteral("http://127.0.0.1:")) && url.contains("/vod.vhost/");
}

// Plays the list from its first song until every song has ended once.
void playToTheEnd(const SongListPtr& list) {
  QSignalSpy ends(gMusic->player(), &MediaPlayer::endOfFile);
  gMusic->play(list, 0);
  ASSERT_TRUE(waitFor([&] { return ends.count() >= list->songs->size(); }, 120000))
      << "songs ended: " << ends.count();
  // The list loop wraps to its first song: once that plays, no change of
  // song is under way that could outlive the stop.
  const qint64 first = list->songs->at(0)->id;
  ASSERT_TRUE(waitFor([&] {
    const SongPtr s = gQueue->getCurrentSong();
    return s && s->id == first && gMusic->position() > 0;
  }));
  playback_test::syncAwait(gMusic->stop());
}

// True when the engine's local services serve songs (the file server and
// the media proxy run): the cache then answers for resources.
bool engineServes() {
  return DI2Z_UZAD_Interface::sharedInstance().checkResourceStatus("probe") != -1;
}

// "initP2P" as MusicModel's start sends it (again: the library answers that
// it runs already).
bool initP2P() {
  const QString base = playback_test::syncAwait(GlobalConfig::lrCacheBasePath());
  // The CDN fake listens on loopback: the engine asks an origin on a local
  // address only with "fs/allow_private_xhost" in its own hp.conf.
  const QString engineDir = base + "/data.cache/zo2d";
  QDir().mkpath(engineDir);
  if (QFile conf(engineDir + "/hp.conf"); !conf.exists() && conf.open(QIODevice::WriteOnly))
    conf.write(R"({"fs":{"allow_private_xhost":1}})");
  // The engine's folder: its service hosts on loopback.
  meshloadtest::writeLoopbackHosts((base + "/data.cache/zo2d").toStdString());
  return playback_test::syncAwait(LrDownloadPlatform::instance()->initP2P(
      SpUtil::getString("UUID", "uuid-e2e"), base + "/data.cache"));
}

class DownloadBridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    AppClock::useRealTime();
    AntiStealing::clearCache();
    gMusic->toggleMode(0, /*silent=*/true);  // list loop
    gSeen->events.clear();
    if (gCdn) gCdn->reset();
  }
  void TearDown() override { playback_test::syncAwait(gMusic->stop()); }
};

TEST_F(DownloadBridgeE2E, BeforeInitP2PSongsPlayFromTheCdn) {
  const auto list = makeList(31, {3001, 3002});
  playToTheEnd(list);
  EXPECT_TRUE(gSeen->events.empty()) << "nothing reaches the bridge before initP2P";
  const auto paths = cdnPaths();
  for (const char* p : {"/audio/3001-320kmp3.mp3", "/audio/3002-320kmp3.mp3"})
    EXPECT_NE(std::find(paths.begin(), paths.end(), p), paths.end()) << p;
  EXPECT_EQ(gMusic->failCount(), 0);
}

TEST_F(DownloadBridgeE2E, AfterInitP2PEverySongIsAnsweredWithALoopbackUrlAndPlays) {
  ASSERT_TRUE(initP2P()) << "the engine starts through the bridge";

  const std::vector<qint64> ids{3003, 3004};
  playToTheEnd(makeList(32, ids));
  for (qint64 id : ids) {
    const auto urls = playUrlsOf(id);
    ASSERT_FALSE(urls.empty()) << id;
    EXPECT_TRUE(isLoopback(urls.front())) << urls.front().toStdString();
  }
  EXPECT_EQ(gMusic->failCount(), 0) << "every song played";
  if (!engineServes()) {
    GTEST_SKIP() << "the engine's local services do not serve yet: the loopback URLs failed "
                    "and MusicModel played the CDN";
  }
  for (qint64 id : ids) {
    const QString resId = QStringLiteral("%1_320kmp3").arg(id);
    // The loop's pre-play of the next song may be opening its resource
    // right now: the answer settles within moments.
    int status = 0;
    waitFor(
        [&] {
          status =
              DI2Z_UZAD_Interface::sharedInstance().checkResourceStatus(resId.toUtf8().constData());
          return status == 1;
        },
        10000);
    EXPECT_EQ(status, 1) << id << " complete in the cache";
  }
  EXPECT_EQ(gMusic->playQuality(), 2) << "no fallback to the lowest quality";

  // The CDN goes away: the same songs play from the cache.
  gCdn.reset();
  gSeen->events.clear();
  AntiStealing::clearCache();
  playToTheEnd(makeList(33, ids));
  for (qint64 id : ids) {
    const auto urls = playUrlsOf(id);
    ASSERT_FALSE(urls.empty()) << id;
    EXPECT_TRUE(isLoopback(urls.front()));
  }
  EXPECT_EQ(gMusic->failCount(), 0);
  startCdn();
}

TEST_F(DownloadBridgeE2E, WithTheEngineGoneTheAppGetsTheCdnUrlAndStillPlays) {
  if (!gCdn) startCdn();
  // The library stops under the bridge (its tasks and threads end): the
  // next task start fails and the bridge answers the CDN URL.
  ASSERT_TRUE(initP2P());
  // A query of a song the cache never had: no failure, an info line.
  EXPECT_EQ(DI2Z_UZAD_Interface::sharedInstance().checkResourceStatus("3999_320kmp3"), -2);
  ASSERT_EQ(DI2Z_UZAD_Interface::sharedInstance().uninit(), 0);
  const std::vector<qint64> ids{3006, 3007};
  playToTheEnd(makeList(34, ids));
  for (qint64 id : ids) {
    const auto urls = playUrlsOf(id);
    ASSERT_FALSE(urls.empty()) << id;
    EXPECT_TRUE(urls.front().startsWith(QString::fromStdString(cdnBase())))
        << urls.front().toStdString();
  }
  EXPECT_EQ(gMusic->failCount(), 0);
  bool saw = false;
  for (const auto& l : gSeen->logs)
    saw = saw || (l.value("tag").toString() == "zo2d/dlTask" &&
                  l.value("content").toString().contains("useP2P=0"));
  EXPECT_TRUE(saw) << "the bridge logs the fallback";
  // The library's errors reach the App's local log; its info lines do not.
  QFile log(LRLog::logFilePath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly)) << log.fileName().toStdString();
  const QString text = QString::fromUtf8(log.readAll());
  // (This build has no peer-CDN SDK: every start of the library says so.)
  EXPECT_TRUE(text.contains(QStringLiteral(" E zo2d DU2RUviraduda LoadPCDN: this build has no")))
      << "the library's errors are in the local log";
  EXPECT_FALSE(text.contains(QStringLiteral("GetResInfoCommand resource null")))
      << "the library's info lines stay out of the local log";
}

}  // namespace

int main(int argc, char** argv) {
  QTemporaryDir dir;
  gRoot = dir.path();
  qputenv("XDG_CONFIG_HOME", (gRoot + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (gRoot + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (gRoot + "/data").toLocal8Bit());
  QGuiApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();

  playback_test::startEnv(gRoot);
  LRLog::startFileLogger(gRoot + "/log");
  addMeshloadSettings();
  makeFiles();
  startCdn();
  playback_test::syncAwait([]() -> QCoro::Task<> {
    // The engine is started by the second test, as MusicModel's start does.
    co_await SpUtil::setBool(QStringLiteral("zo2dOn"), false);
    co_await SpUtil::setInt(QStringLiteral("song_mode"), 0);
    co_await SpUtil::setString(QStringLiteral("OSV"), QStringLiteral("12"));
  }());
  SpUtil::flush();

  // The native channel ends as the program's start-up registers them.
  QObject context;
  host::registerNativeChannels(&context);
  Seen seen;
  gSeen = &seen;
  seen.e = toolkit::EventChannel(QStringLiteral("lr_download_event"))
               .listen(&context, [](const QVariant& v) { gSeen->events.push_back(v.toMap()); });
  seen.l = toolkit::EventChannel(QStringLiteral("lr_download_log"))
               .listen(&context, [](const QVariant& v) { gSeen->logs.push_back(v.toMap()); });

  gQueue = new PlayListModel();
  gQueue->init(nullptr);
  Store::playListModel = gQueue;
  gMusic = new MusicModel(MediaPlayer::Options{QStringLiteral("null")});
  gMusic->init();
  Store::musicModel = gMusic;

  const int rc = RUN_ALL_TESTS();
  playback_test::syncAwait(gMusic->unInitPlayer());
  Store::musicModel = nullptr;
  Store::playListModel = nullptr;
  delete gMusic;
  host::LRZo2dManager::shareInstance().shutdown();
  gCdn.reset();
  playback_test::stopEnv();
  return rc;
}

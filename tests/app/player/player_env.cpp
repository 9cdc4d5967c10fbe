#include "player_env.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>
#include <cmath>

#include "fake_process.h"
#include "fixtures.h"
#include "lr_download/lr_download_platform.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"
#include "playback_env.h"
#include "utils/sp_util.h"

namespace player_test {

namespace {

std::unique_ptr<lirra::testing::FakeProcess> g_cdn;       // ::1
std::unique_ptr<lirra::testing::FakeProcess> g_loopback;  // 127.0.0.1
std::unique_ptr<BridgeDouble> g_bridge;
PlayListModel* g_queue = nullptr;
MusicModel* g_music = nullptr;

// Songs the tests use: 2001 ... 2099; every one gets its two bit rates and a
// clip.
constexpr qint64 kFirstSong = 2001;
// The loop in makeFiles is inclusive, so 30 songs (2001 to 2030) get files; other ids have none
// and any request for them fails.
constexpr qint64 kLastSong = 2030;

// One tone is encoded once, then copied three times per song, for example audio/2001-128kmp3.mp3,
// audio/2001-320kmp3.mp3 and clip/2001.mp3. QFile::copy does not overwrite, so files already
// present under root are kept.
void makeFiles(const QString& root) {
  QDir().mkpath(root + "/audio");
  QDir().mkpath(root + "/clip");
  const std::string tone = (root + "/tone.mp3").toStdString();
  lirra::testing::makeAudio(tone, kSongSeconds);
  for (qint64 id = kFirstSong; id <= kLastSong; ++id) {
    for (const char* br : {"128kmp3", "320kmp3"})
      QFile::copy(QString::fromStdString(tone),
                  root + QStringLiteral("/audio/%1-%2.mp3").arg(id).arg(br));
    QFile::copy(QString::fromStdString(tone), root + QStringLiteral("/clip/%1.mp3").arg(id));
  }
}

std::vector<std::string> paths(const lirra::testing::FakeProcess& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(r.value("path", ""));
  return out;
}

// Takes the text before the first '_', so "2001_x" gives 2001. A resId without '_' is parsed
// whole, and non-numeric text gives 0.
qint64 songOfResId(const QString& resId) {
  return resId.section(QLatin1Char('_'), 0, 0).toLongLong();
}

}  // namespace

// ---------------------------------------------------------------- BridgeDouble

void BridgeDouble::install(const QString& loopbackBase) {
  m_loopbackBase = loopbackBase;
  m_channel.setMethodCallHandler(
      this, [this](const toolkit::MethodCall& call, toolkit::MethodReply reply) {
        if (call.method == QLatin1String("initP2P")) {
          reply.success(true);
          return;
        }
        if (call.method != QLatin1String("dlTask")) {
          reply.notImplemented();
          return;
        }
        const QVariantMap task = call.arguments.toMap().value(QStringLiteral("taskInfo")).toMap();
        tasks.push_back(task);
        const QString resId = task.value(QStringLiteral("resId")).toString();
        const QString cdnUrl = task.value(QStringLiteral("url")).toString();
        const QUrl parsed(cdnUrl);
        QString url;
        // Songs never given a mode are served.
        switch (m_modes.value(songOfResId(resId), Mode::serve)) {
          case Mode::serve:
            url = m_loopbackBase + parsed.path() + QLatin1Char('?') + parsed.query();
            break;
          case Mode::fail:
            // The "/missing" prefix names a path absent from the folder.
            url = m_loopbackBase + QStringLiteral("/missing") + parsed.path();
            break;
          case Mode::silent:
            // Returns before the event, so no URL ever reaches the waiting client.
            reply.success(QString());
            return;
          case Mode::cdn:
            url = cdnUrl;
            break;
        }
        reply.success(url);
        // The reply goes out before the event; taskType is sent back as text.
        m_events.send(QVariantMap{{QStringLiteral("eventName"), QStringLiteral("notifyUrl")},
                                  {QStringLiteral("id"), resId},
                                  {QStringLiteral("taskType"),
                                   QString::number(task.value(QStringLiteral("taskType")).toInt())},
                                  {QStringLiteral("url"), url}});
      });
}

// A task lacking "taskType" reads as 0 and so counts as a play task.
int BridgeDouble::playTasksFor(qint64 songId) const {
  int n = 0;
  for (const auto& t : tasks)
    if (songOfResId(t.value(QStringLiteral("resId")).toString()) == songId &&
        t.value(QStringLiteral("taskType")).toInt() == 0)
      ++n;
  return n;
}

// ---------------------------------------------------------------- environment

void startPlayerEnv(const QString& root) {
  // The service fake starts first, then the files are written, then both file fakes start over the
  // same folder.
  playback_test::startEnv(root);
  const QString files = root + QStringLiteral("/files");
  makeFiles(files);
  g_cdn = std::make_unique<lirra::testing::FakeProcess>(
      "cdn_fake", std::vector<std::string>{"--root", files.toStdString()},
      lirra::testing::FakeOptions{.host = "::1"});
  g_loopback = std::make_unique<lirra::testing::FakeProcess>(
      "cdn_fake", std::vector<std::string>{"--root", files.toStdString()});

  // Start-up preferences of the player: the engine is started by the test
  // (initP2P below), not by MusicModel::init.
  playback_test::syncAwait([]() -> QCoro::Task<> {
    co_await SpUtil::setBool(QStringLiteral("zo2dOn"), false);
    co_await SpUtil::setInt(QStringLiteral("song_mode"), 0);
  }());

  // The double must be installed before initP2P, because that call goes through the channel and
  // only the handler answers true.
  g_bridge = std::make_unique<BridgeDouble>();
  g_bridge->install(QString::fromStdString(loopbackBase()));
  const bool started = playback_test::syncAwait(
      LrDownloadPlatform::instance()->initP2P(QStringLiteral("uuid-1"), root + "/data.cache"));
  if (!started) throw std::runtime_error("the download client did not start");

  g_queue = new PlayListModel();
  g_queue->init(nullptr);
  Store::playListModel = g_queue;
  // Audio output "null" lets libmpv play without a sound device.
  g_music = new MusicModel(MediaPlayer::Options{QStringLiteral("null")});
  g_music->init();
  Store::musicModel = g_music;
}

void stopPlayerEnv() {
  // The player is uninitialised while Store still points at the models; only then are they
  // unregistered and deleted.
  if (g_music) playback_test::syncAwait(g_music->unInitPlayer());
  Store::musicModel = nullptr;
  Store::playListModel = nullptr;
  delete g_music;
  g_music = nullptr;
  g_bridge.reset();
  g_cdn.reset();
  g_loopback.reset();
  playback_test::stopEnv();
}

MusicModel& music() {
  return *g_music;
}

PlayListModel& queue() {
  return *g_queue;
}

BridgeDouble& bridge() {
  return *g_bridge;
}

std::string cdnBase() {
  // The IPv6 address needs brackets inside a URL.
  return "http://[::1]:" + std::to_string(g_cdn->port());
}

std::string loopbackBase() {
  return "http://127.0.0.1:" + std::to_string(g_loopback->port());
}

std::vector<std::string> cdnPaths() {
  return paths(*g_cdn);
}

std::vector<std::string> loopbackPaths() {
  return paths(*g_loopback);
}

void resetFileFakes() {
  g_cdn->reset();
  g_loopback->reset();
}

SongPtr makeSong(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  s->artist = QStringLiteral("artist");
  // Rounded up: 1.2 s becomes 2.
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

SongListPtr makeList(qint64 listId, const std::vector<qint64>& songIds) {
  auto list = std::make_shared<SongList>(listId, QStringLiteral("list %1").arg(listId));
  for (qint64 id : songIds) list->songs->append(makeSong(id));
  return list;
}

// Runs the loop in 5 ms slices until pred holds or the deadline passes. pred is checked once more
// at the end, so a condition met during the last slice still returns true.
bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!pred() && !deadline.hasExpired()) {
    QEventLoop slice;
    QTimer::singleShot(5, &slice, &QEventLoop::quit);
    slice.exec();
  }
  return pred();
}

void spinFor(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QEventLoop slice;
    QTimer::singleShot(5, &slice, &QEventLoop::quit);
    slice.exec();
  }
}

}  // namespace player_test

// Play start, measured: the time from MusicModel.play to the first audio
// frame that libmpv outputs (audio output "null": the first position past
// 0), for songs straight from the CDN URL, uncached through Meshload's
// loopback URL, and cached (the same songs again). Everything runs on
// loopback: the music service fake, a CDN fake with sox-made MP3 files, the
// program's download bridge and the real engine.
//
// Prints the median, the 10th and 90th percentiles of each case, where the
// median goes (to mpv's "file loaded": the music service's calls, the
// engine's answer, mpv's open and probe; then to the first audio frame:
// decoding and the audio output's start) and the ratios against the direct
// case. Goals: cached < 100 ms, uncached < 200 ms median, uncached within
// 1.2x of direct.
//
// The process's first play starts mpv's core and is printed apart, with the
// time libmpv took to load before it (the program loads it in the background
// after its first frame): 147-192 ms in three runs at load 4-7, libmpv
// loaded in 201-226 ms (97-178 ms when the core was made at start-up).
//
// Measured at load 18-20 on 8 shared cores, run at nice -15 (30 plays,
// two runs): cached 52.0-53.1 ms median (39.1-42.6 to "file loaded" +
// 19.8-22.4), uncached 94.6-98.9 ms, direct 98.4-100.0 ms. Every case's
// 10th percentile is 49.5-50 ms and the plays gather at about 50 and
// 100 ms: the first position past 0 is mpv's time-pos, which the null audio
// output moves in steps, so the last part is mostly the wait for that step.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "../../tests/meshload/support/loopback_hosts.h"
#include "config/global_config.h"
#include "data/song_list.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/anti_stealing.h"
#include "lr_download/lr_download_platform.h"
#include "lr_download_plugin.h"
#include "media/mpv_library.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"
#include "native_channels.h"
#include "playback_env.h"
#include "utils/app_clock.h"
#include "utils/build_settings.h"
#include "utils/sp_util.h"

namespace {

QString gRoot;
MusicModel* gMusic = nullptr;

SongListPtr songList(qint64 id) {
  auto s = std::make_shared<Song>();
  s->id = id;
  s->name = QStringLiteral("song %1").arg(id);
  s->duration = 3;
  Audios a;
  a.level = QStringLiteral("p");
  a.format = QStringLiteral("mp3");
  a.bitrate = QStringLiteral("320");
  s->audios->append(a);
  auto list = std::make_shared<SongList>(id, QStringLiteral("bench %1").arg(id));
  list->songs->append(s);
  return list;
}

bool spin(const std::function<bool()>& pred, int ms) {
  QDeadlineTimer deadline(ms);
  while (!pred() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 1);
  return pred();
}

// Milliseconds from play to the first position past 0 (-1 when it never
// came), and to mpv's "file loaded" on the way (the service calls, the
// engine's answer and mpv's open and probe; -1 when it never came).
struct Play {
  double total, loaded;
};

Play playStart(qint64 id) {
  playback_test::syncAwait(gMusic->stop());
  bool first = false;
  double loaded = -1;
  QElapsedTimer t;
  auto c = QObject::connect(gMusic->player(), &MediaPlayer::positionChanged,
                            [&](qint64 ms) { first = first || ms > 0; });
  auto l = QObject::connect(gMusic->player(), &MediaPlayer::hasMediaChanged, [&](bool has) {
    if (has && loaded < 0) loaded = t.nsecsElapsed() / 1e6;
  });
  t.start();
  gMusic->play(songList(id), 0);
  const bool ok = spin([&] { return first; }, 20000);
  const double elapsed = t.nsecsElapsed() / 1e6;
  QObject::disconnect(c);
  QObject::disconnect(l);
  return {ok ? elapsed : -1, ok ? loaded : -1};
}

struct Stats {
  double p10, median, p90;
  int failed;
};

Stats stats(std::vector<double> v) {
  Stats s{0, 0, 0, 0};
  s.failed = int(std::count(v.begin(), v.end(), -1.0));
  v.erase(std::remove(v.begin(), v.end(), -1.0), v.end());
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * (v.size() - 1) + 0.5))]; };
  s.p10 = at(0.1);
  s.median = at(0.5);
  s.p90 = at(0.9);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int plays = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  QTemporaryDir dir;
  gRoot = dir.path();
  qputenv("XDG_CONFIG_HOME", (gRoot + "/config").toLocal8Bit());
  qputenv("XDG_CACHE_HOME", (gRoot + "/cache").toLocal8Bit());
  qputenv("XDG_DATA_HOME", (gRoot + "/data").toLocal8Bit());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  playback_test::startEnv(gRoot);
  {
    QSettings program(QString::fromUtf8(LIRRA_HOST_SETTINGS), QSettings::IniFormat);
    QSettings test(qEnvironmentVariable("LIRRA_SETTINGS"), QSettings::IniFormat);
    for (const char* key :
         {"meshload/appId", "meshload/appKey", "meshload/pcdnAppId", "meshload/pcdnAppKey"})
      test.setValue(key, program.value(key));
  }
  BuildSettings::reload();
  AppClock::useRealTime();
  const QString files = gRoot + "/files";
  QDir().mkpath(files + "/audio");
  const std::string tone = (gRoot + "/tone.mp3").toStdString();
  lirra::testing::makeAudio(tone, 3.0);
  const qint64 directBase = 5000, meshBase = 6000;
  // directBase + plays: the process's first play.
  QFile::copy(QString::fromStdString(tone),
              files + QStringLiteral("/audio/%1-320kmp3.mp3").arg(directBase + plays));
  for (int i = 0; i < plays; ++i)
    for (qint64 base : {directBase, meshBase})
      QFile::copy(QString::fromStdString(tone),
                  files + QStringLiteral("/audio/%1-320kmp3.mp3").arg(base + i));
  lirra::testing::FakeProcess cdn("cdn_fake", {"--root", files.toStdString()});
  playback_test::setState({{"file_base", "http://127.0.0.1:" + std::to_string(cdn.port()) + "/"},
                           {"play_rights", playback_test::json::object()}});
  playback_test::syncAwait(
      []() -> QCoro::Task<> { co_await SpUtil::setBool(QStringLiteral("zo2dOn"), false); }());

  QObject context;
  host::registerNativeChannels(&context);
  auto* queue = new PlayListModel();
  queue->init(nullptr);
  Store::playListModel = queue;
  gMusic = new MusicModel(MediaPlayer::Options{QStringLiteral("null")});
  gMusic->init();
  Store::musicModel = gMusic;

  // The program loads libmpv in the background after its first frame; the
  // first play starts mpv's core. Both are measured apart.
  QElapsedTimer libraryLoad;
  libraryLoad.start();
  if (!toolkit::MpvLibrary::get()) {
    std::fprintf(stderr, "libmpv did not load\n");
    return 1;
  }
  const double libraryMs = libraryLoad.nsecsElapsed() / 1e6;
  const Play first = playStart(directBase + plays);
  std::vector<Play> direct, uncached, cached;
  for (int i = 0; i < plays; ++i) direct.push_back(playStart(directBase + i));
  const QString base = playback_test::syncAwait(GlobalConfig::lrCacheBasePath());
  {
    // The CDN fake listens on loopback: Meshload asks an origin on a local
    // address only with this key (as the demo catalogue sets it). Every
    // service host of the engine is on loopback, where nothing listens.
    QDir().mkpath(base + "/data.cache/zo2d");
    QFile conf(base + "/data.cache/zo2d/hp.conf");
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        conf.write(R"({"fs": {"allow_private_xhost": 1}})") < 0) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(conf.fileName()));
      return 1;
    }
    conf.close();
    meshloadtest::writeLoopbackHosts((base + "/data.cache/zo2d").toStdString());
  }
  if (!playback_test::syncAwait(
          LrDownloadPlatform::instance()->initP2P(QStringLiteral("bench"), base + "/data.cache"))) {
    std::fprintf(stderr, "Meshload did not start\n");
    return 1;
  }
  for (int i = 0; i < plays; ++i) uncached.push_back(playStart(meshBase + i));
  AntiStealing::clearCache();
  for (int i = 0; i < plays; ++i) cached.push_back(playStart(meshBase + i));

  const auto totals = [](const std::vector<Play>& v) {
    std::vector<double> out;
    for (const Play& p : v) out.push_back(p.total);
    return stats(out);
  };
  // Where the time goes: to mpv's "file loaded", then from there to the
  // first audio frame out (decoding and the audio output's start).
  const auto split = [](const std::vector<Play>& v) {
    std::vector<double> open, rest;
    for (const Play& p : v) {
      open.push_back(p.loaded);
      rest.push_back(p.loaded < 0 ? -1 : p.total - p.loaded);
    }
    return std::pair{stats(open).median, stats(rest).median};
  };
  const Stats d = totals(direct), u = totals(uncached), c = totals(cached);
  std::printf(
      "play start, %d plays each (ms: p10 / median / p90, failed; median to file loaded + "
      "from there to the first audio frame)\n",
      plays);
  for (const auto& [name, s, v] :
       {std::tuple{"direct CDN", d, &direct}, {"uncached", u, &uncached}, {"cached", c, &cached}}) {
    const auto [open, rest] = split(*v);
    std::printf("  %-11s %7.1f %7.1f %7.1f  %d   %6.1f + %6.1f\n", name, s.p10, s.median, s.p90,
                s.failed, open, rest);
  }
  std::printf(
      "  first play, straight from the CDN, starting mpv's core: %.1f ms (%.1f to file loaded); "
      "libmpv loaded before it in %.1f ms\n",
      first.total, first.loaded, libraryMs);
  if (d.median > 0)
    std::printf("  ratios to direct (median): uncached %.2fx, cached %.2fx\n", u.median / d.median,
                c.median / d.median);
  // A case whose every play failed meets no goal.
  auto met = [](const Stats& st, bool ok) { return st.median > 0 && ok ? "met" : "missed"; };
  std::printf("  goals: cached < 100 ms %s, uncached < 200 ms %s, uncached <= 1.2x direct %s\n",
              met(c, c.median < 100), met(u, u.median < 200),
              met(u, d.median > 0 && u.median <= 1.2 * d.median));
  playback_test::syncAwait(gMusic->unInitPlayer());
  host::LRZo2dManager::shareInstance().shutdown();
  playback_test::stopEnv();
  return 0;
}

#pragma once

// Test environment of the end-to-end playback tests (one process per test,
// as CTest runs them):
//   - the music service fake of playback_env.h (rights, previews, signed
//     audio URLs under "file_base");
//   - a CDN fake on ::1 serving the folder of sox-made MP3 files
//     (audio/<id>-<br>.mp3 for every song and bit rate, clip/<id>.mp3);
//   - a second file fake on 127.0.0.1 over the same folder: the stand-in for
//     the download engine's loopback server, whose addresses the bridge
//     double hands out;
//   - BridgeDouble, the native side of "lr_download" in process;
//   - one PlayListModel and one MusicModel (libmpv, audio output "null"),
//     reachable through Store.

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels/channel_registry.h"
#include "data/song_list.h"

class MusicModel;
class PlayListModel;

namespace player_test {

using json = nlohmann::json;

// Length of every generated song and clip, seconds.
constexpr double kSongSeconds = 1.2;

// The download bridge's double: answers "initP2P" with true and "dlTask"
// with a URL followed by its "notifyUrl" event, as the program's bridge does.
class BridgeDouble : public QObject {
  Q_OBJECT
 public:
  enum class Mode {
    serve,   // the loopback stand-in's address of the same file
    fail,    // a loopback address that answers 404
    silent,  // answers the call but never sends the event
    cdn,     // the event carries the CDN URL (the engine could not start a task)
  };

  void install(const QString& loopbackBase);
  void setMode(qint64 songId, Mode mode) { m_modes[songId] = mode; }

  // Every "taskInfo" received, oldest first.
  std::vector<QVariantMap> tasks;
  // The play tasks (type 0) for one song.
  int playTasksFor(qint64 songId) const;

 private:
  toolkit::MethodChannel m_channel{QStringLiteral("lr_download")};
  toolkit::EventChannel m_events{QStringLiteral("lr_download_event")};
  QString m_loopbackBase;
  QHash<qint64, Mode> m_modes;
};

// Starts everything; call once from main() after the QCoreApplication.
void startPlayerEnv(const QString& root);
void stopPlayerEnv();

MusicModel& music();
PlayListModel& queue();
BridgeDouble& bridge();

// Base URLs of the two file fakes ("http://[::1]:<port>", "http://127.0.0.1:<port>").
std::string cdnBase();
std::string loopbackBase();
// Paths the CDN fake / the loopback stand-in were asked for, oldest first.
std::vector<std::string> cdnPaths();
std::vector<std::string> loopbackPaths();
void resetFileFakes();

// A song the fake knows nothing special about: levels "h" (mp3 128) and "p"
// (mp3 320), duration kSongSeconds rounded up.
SongPtr makeSong(qint64 id);
SongListPtr makeList(qint64 listId, const std::vector<qint64>& songIds);

// Runs the loop (real time) until pred holds; false after timeoutMs.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 30000);
// Runs the loop for about ms of real time.
void spinFor(int ms);

}  // namespace player_test

#pragma once

// The main window's side of the desktop-lyric link: it creates, places, shows
// and hides the lyric window (a second engine instance, see
// toolkit/engine), pushes the player's state to it, and handles the calls
// the lyric window makes to window 0.
//
// Lifecycle of the lyric window seen from here: not created (start) ->
// shown -> hidden -> shown ...; the first show creates it with the creation
// arguments, later shows only set its frame and show it; the exit sequence
// closes it (closeWindow).
//
// Messages, main -> lyric window (never waited for; failures logged):
//   "desk_lyric"          {fontSize, fontColor, isFL, isOpenFL, lyric, isPlay, isLike}
//   "desk_lyric_setting"  {fontSize, fontColor, isOpenFL}
//   "position"            int ms; only while the window is shown
//   "playStatus"          bool
//   "likeChange"          {isLike}
// Every sender does nothing before the window exists.
//
// Calls, lyric window -> window 0 (handleMessage): accepted only from the
// lyric window this link created (its window id), each argument checked
// against its type; a call from another sender or with a wrongly typed
// argument is refused with an Error answer, logged, and has no effect.
// Unknown method names are answered and ignored.
//
// Thread rule: App thread of the main window only.

#include <QList>
#include <QString>
#include <QVariant>
#include <functional>
#include <vector>

#include <QCoroTask>

#include "engine/engine_instance.h"
#include "widget/lyric/desktop_location.h"

struct LyricLine;

class DesktopLyricLink {
 public:
  // The platform's part: the display list and the main window's device
  // pixel ratio. The defaults read QGuiApplication's screens and window 0.
  struct Facility {
    std::function<QList<desk_lyric::DisplayArea>()> displays;
    std::function<double()> mainDevicePixelRatio;
  };
  static void setFacility(Facility facility);

  // Start-up of the main window: the handler of window 0, the "desk_lyric"
  // and like senders of the song and list code, and (once MusicModel
  // exists) the player listeners.
  static void install(int mainWindowId);
  // The player listeners that send "position" and "playStatus"; the start-up
  // calls it once the models exist. A second call changes nothing.
  static void listenToPlayer();

  // Shows the lyric window when hidden, else hides it; stores
  // "deskLyricShow" and fires ShowDeskLyric. Answers the new shown state.
  static QCoro::Task<bool> toggleLyricWindow(bool isAutoShow = false);
  // The exit sequence: closes the lyric window (when there is one).
  static void closeWindow();

  static toolkit::EngineInstance* controller();
  static bool isLyricWindowShown();

  // The creation arguments as the JSON object text of the third launch
  // argument.
  static QVariantMap creationArguments(bool isAutoShow);

  static void sendDeskLyricData(bool isFL, const std::vector<LyricLine>& lines);
  static void sendDeskLyricPosition(qint64 ms);
  static void sendDeskLyricPlaying(bool playing);
  static void sendDeskLyricMusicLikeStatus();
  static void sendDeskLyricSetting();

  // The handler of window 0 (installed by install()).
  static QCoro::Task<QVariant> handleMessage(toolkit::WindowCall call);

  // Tests: forget the window (it is closed) and the facility.
  static void resetForTesting();
};

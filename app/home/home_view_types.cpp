#include "home/home_view_types.h"

#include <QQmlEngine>

#include "desktop_lyric/desktop_lyric_view_types.h"
#include "home/left_menu/left_menu_types.h"
#include "home/player_bar/play_progress_model.h"
#include "home/player_bar/player_bar_model.h"
#include "home/player_bar/player_volume_model.h"
#include "home/playing_drawer/playing_playlist_drawer_model.h"
#include "pages/page_view_types.h"
#include "widget/view_types.h"

void registerAllViewTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  registerPageViewTypes();
  registerDesktopLyricViewTypes();
  const char* uri = kViewsUri;
  // The player bar's models: one per view.
  qmlRegisterType<PlayerBarModel>(uri, 1, 0, "PlayerBarModel");
  qmlRegisterType<PlayProgressModel>(uri, 1, 0, "PlayProgressModel");
  qmlRegisterType<PlayerVolumeModel>(uri, 1, 0, "PlayerVolumeModel");
  qmlRegisterType<PlayingPlaylistDrawerModel>(uri, 1, 0, "PlayingPlaylistDrawerModel");
  registerLeftMenuTypes(uri);
}

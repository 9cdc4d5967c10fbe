#include "widget/view_types.h"

#include <QQmlEngine>

#include "desktop_lyric/desktop_lyric_page_model.h"
#include "home/player_bar/play_progress_model.h"
#include "home/player_bar/player_bar_model.h"
#include "home/player_bar/player_volume_model.h"
#include "pages/play_page/play_page_model.h"

#include "widget/lyric/karaoke_lyric_view.h"
#include "widget/lyric/lyric_line_model.h"
#include "widget/lyric/lyric_style.h"
#include "widget/tinted_icon.h"

void registerViewTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* uri = "Lirra.Views";
  qmlRegisterType<KaraokeLyricView>(uri, 1, 0, "KaraokeLyricView");
  qmlRegisterType<TintedIcon>(uri, 1, 0, "TintedIcon");
  qmlRegisterUncreatableType<LyricLineModel>(uri, 1, 0, "LyricLineModel",
                                             QStringLiteral("made by the models"));
  qmlRegisterUncreatableType<LyricStyle>(uri, 1, 0, "LyricStyle",
                                         QStringLiteral("made by the models"));
  qmlRegisterUncreatableType<DesktopLyricPageModel>(uri, 1, 0, "DesktopLyricPageModel",
                                                    QStringLiteral("made by the lyric window"));
  // The player bar's and the play page's models: one per view.
  qmlRegisterType<PlayerBarModel>(uri, 1, 0, "PlayerBarModel");
  qmlRegisterType<PlayProgressModel>(uri, 1, 0, "PlayProgressModel");
  qmlRegisterType<PlayerVolumeModel>(uri, 1, 0, "PlayerVolumeModel");
  qmlRegisterType<PlayPageModel>(uri, 1, 0, "PlayPageModel");
}

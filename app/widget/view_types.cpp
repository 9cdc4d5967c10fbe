#include "widget/view_types.h"

#include <QQmlEngine>

#include "widget/dialog/create_play_list_widget.h"
#include "widget/dialog/del_playlist_dialog.h"
#include "widget/flyout/bubble_canvas.h"
#include "widget/flyout/flyout_placement.h"
#include "widget/flyout/sub_menu_hover.h"
#include "widget/lyric/karaoke_lyric_view.h"
#include "widget/lyric/lyric_line_model.h"
#include "widget/lyric/lyric_style.h"
#include "widget/song_item/album_pic_with_wave_state.h"
#include "widget/song_item/fav_song_widget.h"
#include "widget/song_item/pop_playlist_menu.h"
#include "widget/song_item/song_list_grid_model.h"
#include "widget/song_item/song_rows_model.h"
#include "widget/song_item/song_view_theme.h"
#include "widget/tinted_icon.h"

const char* const kViewsUri = "Lirra.Views";

void registerViewTypes() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* uri = kViewsUri;
  qmlRegisterType<KaraokeLyricView>(uri, 1, 0, "KaraokeLyricView");
  qmlRegisterType<TintedIcon>(uri, 1, 0, "TintedIcon");
  qmlRegisterUncreatableType<LyricLineModel>(uri, 1, 0, "LyricLineModel",
                                             QStringLiteral("made by the models"));
  qmlRegisterUncreatableType<LyricStyle>(uri, 1, 0, "LyricStyle",
                                         QStringLiteral("made by the models"));
  // The song views: flyouts, menus, covers, hearts, rows, grids and the list
  // dialogs.
  qmlRegisterSingletonType<FlyoutLayout>(
      uri, 1, 0, "FlyoutLayout",
      [](QQmlEngine*, QJSEngine*) -> QObject* { return new FlyoutLayout; });
  qmlRegisterSingletonType<SongViewTheme>(
      uri, 1, 0, "SongViewTheme",
      [](QQmlEngine*, QJSEngine*) -> QObject* { return new SongViewTheme; });
  qmlRegisterType<BubbleCanvas>(uri, 1, 0, "BubbleCanvas");
  qmlRegisterType<SubMenuHover>(uri, 1, 0, "SubMenuHover");
  qmlRegisterType<AlbumPicWithWaveState>(uri, 1, 0, "AlbumPicWithWaveState");
  qmlRegisterType<FavSongButton>(uri, 1, 0, "FavSongButton");
  qmlRegisterType<FavPlaylistButton>(uri, 1, 0, "FavPlaylistButton");
  qmlRegisterType<SongRowsModel>(uri, 1, 0, "SongRowsModel");
  qmlRegisterType<SongListGridModel>(uri, 1, 0, "SongListGridModel");
  const QString byModels = QStringLiteral("made by the models");
  qmlRegisterUncreatableType<PopPlaylistMenu>(uri, 1, 0, "PopPlaylistMenuModel", byModels);
  qmlRegisterUncreatableType<CreatePlayListWidget>(uri, 1, 0, "CreatePlayListModel", byModels);
  qmlRegisterUncreatableType<DelPlaylistDialog>(uri, 1, 0, "DelPlaylistModel", byModels);
}

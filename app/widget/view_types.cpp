/*
 * Registers the shared views' C++ classes with QML under one import. These are painted items,
 * per-view models, singletons, and uncreatable types that QML only receives from models. It then
 * calls the left-menu, content-page and setting registrations with the same URI. It must run
 * before any QML file that imports these types is loaded.
 */
#include "widget/view_types.h"

#include <QQmlEngine>

#include "desktop_lyric/desktop_lyric_page_model.h"
#include "home/left_menu/left_menu_types.h"
#include "home/player_bar/play_progress_model.h"
#include "home/player_bar/player_bar_model.h"
#include "home/player_bar/player_volume_model.h"
#include "home/playing_drawer/playing_playlist_drawer_model.h"
#include "pages/aggregation/songlist_aggregation_models.h"
#include "pages/content_page_types.h"
#include "pages/disc/disc_block_model.h"
#include "pages/disc/disc_main_page_model.h"
#include "pages/play_page/play_page_model.h"
#include "pages/recommend/recommend_page_model.h"
#include "pages/search/hint/search_text_field_hint_model.h"
#include "pages/search/result/search_result_models.h"
#include "pages/setting/setting_types.h"
#include "widget/dialog/create_play_list_widget.h"
#include "widget/dialog/del_playlist_dialog.h"
#include "widget/flyout/bubble_canvas.h"
#include "widget/flyout/flyout_placement.h"
#include "widget/flyout/sub_menu_hover.h"
#include "widget/song_item/album_pic_with_wave_state.h"
#include "widget/song_item/fav_song_widget.h"
#include "widget/song_item/pop_playlist_menu.h"
#include "widget/song_item/song_list_grid_model.h"
#include "widget/song_item/song_rows_model.h"
#include "widget/song_item/song_view_theme.h"

#include "widget/lyric/karaoke_lyric_view.h"
#include "widget/lyric/lyric_line_model.h"
#include "widget/lyric/lyric_style.h"
#include "widget/tinted_icon.h"

void registerViewTypes() {
  // The static flag makes later calls return at once, so every view folder may call this on its
  // own start-up.
  static bool done = false;
  if (done) return;
  done = true;
  // Every registration below uses this URI at version 1.0, and the helper registrations get the
  // same URI.
  const char* uri = "Lirra.Views";
  qmlRegisterType<KaraokeLyricView>(uri, 1, 0, "KaraokeLyricView");
  qmlRegisterType<TintedIcon>(uri, 1, 0, "TintedIcon");
  // An uncreatable type can still be read from QML when a model returns one, but QML cannot write
  // it as an element; the string is the error shown if it tries.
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
  // The song views: flyouts, menus, covers, hearts, rows, grids, the queue
  // drawer and the list dialogs.
  qmlRegisterSingletonType<FlyoutLayout>(
      uri, 1, 0, "FlyoutLayout",
      [](QQmlEngine*, QJSEngine*) -> QObject* { return new FlyoutLayout; });
  // The factory runs once per QML engine, and the new object has no parent, so that engine owns
  // it.
  qmlRegisterSingletonType<SongViewTheme>(
      uri, 1, 0, "SongViewTheme",
      [](QQmlEngine*, QJSEngine*) -> QObject* { return new SongViewTheme; });
  qmlRegisterType<BubbleCanvas>(uri, 1, 0, "BubbleCanvas");
  qmlRegisterType<SubMenuHover>(uri, 1, 0, "SubMenuHover");
  qmlRegisterType<AlbumPicWithWaveState>(uri, 1, 0, "AlbumPicWithWaveState");
  qmlRegisterType<FavSongButton>(uri, 1, 0, "FavSongButton");
  qmlRegisterType<FavPlaylistButton>(uri, 1, 0, "FavPlaylistButton");
  // QML creates it through the constructor that uses the shared play queue.
  qmlRegisterType<SongRowsModel>(uri, 1, 0, "SongRowsModel");
  qmlRegisterType<SongListGridModel>(uri, 1, 0, "SongListGridModel");
  qmlRegisterType<PlayingPlaylistDrawerModel>(uri, 1, 0, "PlayingPlaylistDrawerModel");
  const QString byModels = QStringLiteral("made by the models");
  // The QML names differ from the C++ class names, so QML files must use the registered names,
  // such as "PopPlaylistMenuModel".
  qmlRegisterUncreatableType<PopPlaylistMenu>(uri, 1, 0, "PopPlaylistMenuModel", byModels);
  qmlRegisterUncreatableType<CreatePlayListWidget>(uri, 1, 0, "CreatePlayListModel", byModels);
  qmlRegisterUncreatableType<DelPlaylistDialog>(uri, 1, 0, "DelPlaylistModel", byModels);
  qmlRegisterType<RecommendPageModel>(uri, 1, 0, "RecommendPageModel");
  // These helpers add their own types under the same URI, so the whole import is ready once this
  // function returns.
  registerLeftMenuTypes(uri);
  registerContentPageTypes(uri);
  registerSettingTypes(uri);
  // The content pages' models: one per page view.
  qmlRegisterType<DiscMainPageModel>(uri, 1, 0, "DiscMainPageModel");
  // Pages hand their blocks to QML as values of this type, so it is registered uncreatable.
  qmlRegisterUncreatableType<DiscBlockModel>(uri, 1, 0, "DiscBlockModel", byModels);
  qmlRegisterType<SonglistAggregationPageModel>(uri, 1, 0, "SonglistAggregationPageModel");
  qmlRegisterUncreatableType<SonglistAggregationTabModel>(uri, 1, 0, "SonglistAggregationTabModel",
                                                          byModels);
  qmlRegisterType<SearchTextFieldHintModel>(uri, 1, 0, "SearchTextFieldHintModel");
  qmlRegisterType<SearchResultPageModel>(uri, 1, 0, "SearchResultPageModel");
  qmlRegisterUncreatableType<SearchResultViewModel>(uri, 1, 0, "SearchResultViewModel", byModels);
}

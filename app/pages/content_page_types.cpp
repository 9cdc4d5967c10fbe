/*
 * Registers the content pages' C++ models with QML under the given module URI at version 1.0, so
 * each view can create its page model by name and bind to its properties.
 */
#include "pages/content_page_types.h"

#include <QQmlEngine>

#include "pages/common/sliver_grid_mixin.h"
#include "pages/detail/artist/detail_artist_page.h"
#include "pages/detail/detail_ai_page.h"
#include "pages/detail/detail_album_page.h"
#include "pages/detail/detail_playlist_page.h"
#include "pages/detail/detail_ranking_page.h"
#include "pages/detail/history_playlist_page.h"
#include "pages/detail/my_collect_songs_page.h"
#include "pages/detail/my_self_playlist_page.h"
#include "pages/user_home_page/my_home_page.h"

void registerContentPageTypes(const char* uri) {
  // Makes ArtistPageParam known to the meta-type system at run time, so a route argument holding
  // it can travel inside the QVariant that the artist page's routeArgs accepts.
  qRegisterMetaType<ArtistPageParam>();
  qmlRegisterType<CardGridModel>(uri, 1, 0, "CardGridModel");
  // The frame is registered uncreatable: QML can use the type name, but creating it directly fails
  // with the given message.
  qmlRegisterUncreatableType<BasePlaylistPage>(uri, 1, 0, "BasePlaylistPageModel",
                                               QStringLiteral("one of the list pages"));
  qmlRegisterType<DetailPlaylistPage>(uri, 1, 0, "DetailPlaylistPageModel");
  qmlRegisterType<DetailAlbumPage>(uri, 1, 0, "DetailAlbumPageModel");
  qmlRegisterType<DetailRankingPage>(uri, 1, 0, "DetailRankingPageModel");
  qmlRegisterType<DetailAIPage>(uri, 1, 0, "DetailAIPageModel");
  qmlRegisterType<MyCollectSongsPage>(uri, 1, 0, "MyCollectSongsPageModel");
  qmlRegisterType<HistoryPlaylistPage>(uri, 1, 0, "HistoryPlaylistPageModel");
  qmlRegisterType<MySelfPlaylistPage>(uri, 1, 0, "MySelfPlaylistPageModel");
  qmlRegisterType<DetailArtistPage>(uri, 1, 0, "DetailArtistPageModel");
  qmlRegisterType<MyHomePage>(uri, 1, 0, "MyHomePageModel");
}

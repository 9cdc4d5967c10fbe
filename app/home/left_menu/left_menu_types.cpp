#include "home/left_menu/left_menu_types.h"

#include <QQmlEngine>

#include "home/left_menu/left_menu.h"
#include "home/left_menu/left_my_collect_album.h"
#include "home/left_menu/left_my_self_playlist.h"
#include "home/left_menu/purchased_page/purchased_music_page.h"
#include "home/navigation_bar/window_navigation_bar.h"

void registerLeftMenuTypes(const char* uri) {
  qmlRegisterType<WindowNavigationBarModel>(uri, 1, 0, "WindowNavigationBarModel");
  qmlRegisterType<LeftMenuModel>(uri, 1, 0, "LeftMenuModel");
  qmlRegisterType<LeftMySelfPlaylistModel>(uri, 1, 0, "LeftMySelfPlaylistModel");
  qmlRegisterType<LeftCollectAlbumModel>(uri, 1, 0, "LeftCollectAlbumModel");
  qmlRegisterType<PurchasedMusicPageModel>(uri, 1, 0, "PurchasedMusicPageModel");
  qmlRegisterUncreatableType<PurchasedTabModel>(uri, 1, 0, "PurchasedTabModel",
                                                QStringLiteral("made by the page"));
}

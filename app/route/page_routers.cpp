/*
 * Maps route names to page descriptions and opens detail pages through callbacks installed at
 * startup. generateRoute looks the name up in a table that is built once. pushInnerNamed checks
 * the history and the arguments before it hands the route to the content pusher. goToListPage
 * picks the playlist page from the list's owner. The pusher and the user lookups are file-level
 * std::function globals that stay empty until their setters run, and every use checks them first.
 */
#include "route/page_routers.h"

#include <QDebug>
#include <QHash>

namespace {
// While this is empty, pushInnerNamed pushes nothing and answers false.
std::function<void(const QString&, const RouteArgs&)> g_pusher;
// While this is unset, goToListPage uses -1 as the user id.
std::function<qint64()> g_userId;
std::function<bool(qint64)> g_isMyCreated;

using W = PageRoute::Wrapper;
// The about page's route: it slides in over the page below, which stays
// drawn.
PageRoute slidingIn(const QString& page) {
  PageRoute r(page);
  r.transition = PageRoute::Transition::push;
  r.opaque = false;
  return r;
}

const QHash<QString, PageRoute>& routeTable() {
  // The table is built on the first call as a function-local static. Names are case-sensitive, and
  // "/" and "homePage" reach the same page. "dialog_loginPage" contains "dialog", which the
  // navigator observer's name test keeps out of the route history.
  static const QHash<QString, PageRoute> t{
      {"homePlacePage", {"RightContent"}},
      {"homeBodyPlacePage", {"RightHomeBody"}},
      {"recommendPage", {"RecommendPage"}},
      {"discoverPage", {"DiscMainPage", W::withoutSurface, "导航", "发现页"}},
      {"likeMusicPage", {"MyCollectSongsPage", W::withoutSurface}},
      {"recentPlayPage", {"HistoryPlaylistPage", W::withoutSurface}},
      {"purchasedMusicPage", {"PurchasedMusicPage", W::withoutSurface}},
      {"collectAlbumPage", {"LeftCollectAlbum", W::withoutSurface}},
      {"dialog_loginPage", {"LoginPage"}},
      {"webPage", {"WebBasePage"}},
      {"debugHelp", {"LogPage"}},
      {"/", {"HomePage"}},
      {"homePage", {"HomePage"}},
      {"playPage", {"PlayPage"}},
      {"settingPage", {"SettingPage"}},
      {"SettingPageAbout", slidingIn("SettingPageAbout")},
      {"searchResultDefaultPage", {"SearchResultDefaultPage", W::withSurface}},
      {"mySelfPlaylistPage", {"MySelfPlaylistPage", W::withoutSurface}},
      {"detailPlaylistPage", {"DetailPlaylistPage", W::withSurface}},
      {"songlistAggregationPage", {"SonglistAggregationPage", W::withSurface, "", "歌单聚合页"}},
      {"detailAIPage", {"DetailAIPage", W::withSurface}},
      {"detailAlbumPage", {"DetailAlbumPage", W::withSurface}},
      {"detailArtistPage", {"DetailArtistPage", W::withSurface, "", "歌手详情页"}},
      {"detailRankingPage", {"DetailRankingPage", W::withSurface}},
      {"myHomePage", {"MyHomePage", W::withoutSurface}},
  };
  return t;
}
}  // namespace

PageRoute PageRouters::generateRoute(const QString& name, const RouteArgs& args) {
  // The log shows the song list's id, else the artist's id, else the plain value.
  qDebug().noquote() << QStringLiteral("[route]open route -----> name=") + name +
                            QStringLiteral(", args=")
                     << (args.songList ? QVariant(args.songList->id)
                         : args.artist ? QVariant(args.artist->id)
                                       : args.value);
  const auto it = routeTable().constFind(name);
  if (it != routeTable().cend()) return *it;
  // A route that no page answers is a fault of the caller: the developer's
  // text goes to the log, the listener reads a plain notice.
  qWarning().noquote() << QStringLiteral("[route]No route defined for ") + name;
  // An unknown name gets a route with an empty page field, animated set, and the notice text as
  // its body.
  PageRoute r;
  r.animated = true;
  r.text = QString::fromUtf8(kUnknownRouteText);
  return r;
}

void PageRouters::setContentPusher(std::function<void(const QString&, const RouteArgs&)> pusher) {
  g_pusher = std::move(pusher);
}

void PageRouters::setUserLookup(std::function<qint64()> userId,
                                std::function<bool(qint64)> isMyCreatedList) {
  g_userId = std::move(userId);
  g_isMyCreated = std::move(isMyCreatedList);
}

bool isArgsValid(const QString& name, const RouteArgs& args) {
  // detailAIPage passes with any arguments. Other routes fail when an artist or song list is
  // present with an id below 1 (id 0 fails, for example). Routes that carry neither always pass.
  if (name == QStringLiteral("detailAIPage")) return true;
  if (args.artist && args.artist->id < 1) return false;
  if (args.songList && args.songList->id < 1) return false;
  return true;
}

bool pushInnerNamed(const QString& name, const RouteArgs& args, RouteControlManager* history) {
  // Refuses to stack a page on itself. When the history's current entry is this page with equal
  // args, or a tab of this name, nothing is pushed. A null history skips this check.
  if (history && history->isSamePage(name, args)) return false;
  if (!isArgsValid(name, args) || !g_pusher) return false;
  g_pusher(name, args);
  return true;
}

void goToListPage(const std::shared_ptr<SongList>& list) {
  // Only song-type lists open a page; null lists and other types return silently.
  if (!list || list->type != SongListType::song) return;
  qDebug().noquote() << QStringLiteral("goToListPage: ") + QString::number(list->id);
  try {
    RouteArgs args;
    args.songList = list;
    // Ids of 0 and above go to a playlist page, although id 0 is still refused there by
    // isArgsValid. Negative ids other than the recent-play id open nothing.
    if (list->id >= 0) {
      const qint64 uid = g_userId ? g_userId() : -1;
      // A list is the user's own when the user created it, or, for sourceType 5, when the
      // created-list lookup finds its id. With no user lookup set, only a creator id of -1
      // matches.
      const bool own = list->creatorId == uid ||
                       (list->sourceType == 5 && g_isMyCreated && g_isMyCreated(list->id));
      pushInnerNamed(
          own ? QStringLiteral("mySelfPlaylistPage") : QStringLiteral("detailPlaylistPage"), args);
    } else if (list->id == SongListIds::kRecentPlay) {
      // The page does not read a list, and a list of id -5 would not pass isArgsValid.
      pushInnerNamed(QStringLiteral("recentPlayPage"));
    }
  } catch (const std::exception& e) {
    // Exceptions from the lookups or the pusher are logged here and not rethrown.
    qDebug().noquote() << QStringLiteral("goToListPage: goToSongList, ") +
                              QString::fromUtf8(e.what());
  }
}

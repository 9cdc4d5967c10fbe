#pragma once

// The liked songs ("likeMusicPage", the left menu's "我喜欢的"): every page
// of the user's liked list from the service, kept in step with the stored
// liked list (MyPlaylistSource and the user's liked-songs database).
//
//   - The header comes from "service/playlist/fond" (it does not count
//     towards the loader); it supplies the list's id when the stored list has
//     none yet, and only then is the list asked for.
//   - When the fetch-all loop read every page, the fetched list replaces the
//     stored one (and the database). Otherwise (no network, a code other than
//     "200", a later page failing) the page shows the stored list and leaves
//     it and the database as they were.
//   - The loader becomes Succeed when the page or the stored list holds
//     songs, NoData otherwise.
//   - Every return to the page fetches the whole list again, unless a fetch
//     still runs; a load-more while one runs is ignored, so two fetches never
//     fill one model.
//   - A fetch started for one login never writes the stored list after a
//     login change: its answer is dropped.
//   - Songs liked or unliked elsewhere (NotifyRefreshUserPlaylistEvent of the
//     liked list) are added at the top, in order and once, or removed.

#include <QSet>

#include "pages/detail/base_playlist_page.h"

class RouteControlManager;
struct PlayListInfo;

class MyCollectSongsPage : public BasePlaylistPage {
  Q_OBJECT
 public:
  using HeaderFetcher = std::function<QCoro::Task<std::optional<PlayListInfo>>(qint64 userId)>;

  explicit MyCollectSongsPage(QObject* parent = nullptr);
  // Tests: the liked list's header in place of MyPlayListUtil's request.
  static void setHeaderFetcherForTesting(HeaderFetcher fetcher);
  // The route history whose changes call onPageChanged (default the App's).
  void setRouteHistory(RouteControlManager* history);

  bool fetching() const { return m_fetching; }
  bool listStarted() const { return m_listStarted; }
  const QSet<qint64>& songIds() const { return m_ids; }

  void onPageChanged();

 protected:
  void initState() override;
  void initPageData() override;
  void doGetHeaderInfo(bool initRequest) override;
  void doGetListInfo(bool initRequest) override;
  // The running fetch is of the login that is current.
  bool fetchStillWanted() const override;

 private:
  QCoro::Task<> header();
  QCoro::Task<> songs(bool initRequest);
  void dealinfoWithNetWorkFailed(bool init = false);
  void setHeaderImage(const QString& url);
  void decideLoader();

  QSet<qint64> m_ids;
  bool m_fetching = false;
  bool m_listStarted = false;
  // Moves on at every login change; a fetch of an older login is dropped.
  quint64 m_loginGeneration = 0;
  // The login generation and user of the running fetch.
  quint64 m_fetchGeneration = 0;
  qint64 m_fetchUserId = 0;
  QPointer<RouteControlManager> m_history;
  QMetaObject::Connection m_routeConn;
};

#pragma once

// A list the user created ("mySelfPlaylistPage"): its header refreshed from
// the service (PlayListModel.doGetCurrentPlaylistInfo; a failure fails the
// page), every page of its songs by the fetch-all loop, a delete button in
// place of the heart, and the songs added or removed elsewhere
// (NotifyRefreshUserPlaylistEvent of this list): an added song goes to the
// top, once. The page closes (closeRequested) when its list is deleted.
//
// A load-more while the loop runs is ignored; one after a later page failed
// goes on from the next page, so no song is read twice into the page.

#include <QHash>

#include "pages/detail/base_playlist_page.h"

class MySelfPlaylistPage : public BasePlaylistPage {
  Q_OBJECT
 public:
  using HeaderRefresher = std::function<QCoro::Task<bool>(SongListPtr)>;

  using BasePlaylistPage::BasePlaylistPage;
  QString pageButton() const override { return QStringLiteral("delete"); }
  Q_INVOKABLE void operationPlaylist() override;

  // Tests: the header refresh in place of the play-list model's.
  static void setHeaderRefresherForTesting(HeaderRefresher refresher);
  const QHash<qint64, SongPtr>& songMap() const { return m_map; }
  bool fetching() const { return m_fetching; }

 protected:
  void initState() override;
  void doGetHeaderInfo(bool initRequest) override;
  void doGetListInfo(bool initRequest) override;

 private:
  QCoro::Task<> header();
  QCoro::Task<> songs(bool initRequest);
  void mapSongs();

  QHash<qint64, SongPtr> m_map;
  bool m_fetching = false;
};

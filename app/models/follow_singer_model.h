#pragma once

// SingerByFollowModel: the artists that the logged-in listener follows, and
// the follow button of the artist page.
//
// The list is loaded from "service/collect/7/list" in pages of 200 after
// every login (LoginChangeEvent) and on the top bar's refresh
// (PageRefreshEvent), and emptied on a logout. A failed load is repeated by
// the re-check chain (5, 10, 15 ... seconds) while the listener stays logged
// in. Every load starts again at page 1 with an empty list, and an artist
// already held is never appended twice, so repeated login events and retries
// leave each artist once.
//
// A follow or unfollow changes the list at once, before the service
// answers, and is undone when the service refuses it or does not answer.
// Unfollowed artists stay in the list (followed false) until the next load.
//
// changed() is emitted after each page that brings artists and after each
// local follow change. App thread only.

#include <QList>
#include <QObject>
#include <memory>

#include <qcoro/qcorotask.h>

#include "data/catalogue_records.h"
#include "eventbus/event_bus.h"
#include "http/delayed_check.h"
#include "models/loader_state.h"

using ArtistInfoPtr = std::shared_ptr<ArtistInfo>;

class SingerByFollowModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int total READ total NOTIFY changed)
 public:
  static constexpr int kPageSize = 200;

  explicit SingerByFollowModel(QObject* parent = nullptr);

  // Newest follow first; the entries are shared with the views.
  const QList<ArtistInfoPtr>& followSingerList() const { return m_list; }
  LoaderState loaderState() const { return m_loaderState; }
  int total() const { return m_total; }
  int pageSize() const { return kPageSize; }
  int page() const { return m_page; }  // the next page to ask for
  bool isLoading() const { return m_isLoading; }

  // Subscribes to the login and page-refresh events; Store calls it once.
  void init();
  // Loads the list after a login (true); empties it after a logout (false,
  // without a notification).
  QCoro::Task<> updateData(bool isLogin);
  // Loads every page; plans the next try through delayedCheckQuery. Nothing
  // when nobody is logged in.
  QCoro::Task<> loadFollowSingerList(ResultHttpRequestStatePtr requestState);

  // The followed flag of the first entry with this id; false when none.
  bool isFollowed(qint64 artistId) const;
  // The entry with the artist's id, else the artist itself.
  ArtistInfoPtr getArtist(const ArtistInfoPtr& artist) const;
  // The follow button: follows the artist, or unfollows it when the list
  // holds it as followed. Logged out: opens the login dialog and changes
  // nothing.
  void submitFollowSingerSource(ArtistInfoPtr artist);
  // The local change of a follow (true) or an unfollow (false).
  void setFollowSourceLocally(bool follow, const ArtistInfoPtr& artist);

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<> circleGetData();
  QCoro::Task<> fetchData(int page, qint64 userId);
  void fromJson(const JsonReader::Json& data, qint64 userId);
  QCoro::Task<> submit(ArtistInfoPtr artist);
  ArtistInfoPtr find(qint64 artistId) const;

  QList<ArtistInfoPtr> m_list;
  LoaderState m_loaderState = LoaderState::Loading;
  int m_total = 0;
  int m_page = 1;
  bool m_isLoading = false;
  Subscription m_loginSub;
  Subscription m_refreshSub;
};

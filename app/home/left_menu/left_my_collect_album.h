#pragma once

// LeftCollectAlbumModel: the page "收藏专辑" (route "collectAlbumPage",
// LeftCollectAlbum.qml binds to it as `page`): the albums the logged-in user
// collected, filtered from MyPlaylistSource's collected lists, as a grid.
//
// Every change of the route history that leaves "collectAlbumPage" current
// asks for a fresh copy (PlayListModel::loadVisitCurrentUserCollectPlaylist
// for the logged-in user) unless the previous request is unanswered; that
// one is dropped with the debug line "collectAlbumPage:<page>,上一次分页请求
// 数据没有完成,放弃当次同步操作!". The answer is RefreshCollectPlaylistEvent
// for the logged-in user (other users' are ignored), which replaces the
// albums and clears the pending flag.
//
// Thread rule: App thread only.

#include <QList>
#include <QPointer>
#include <QVariantList>
#include <functional>
#include <optional>

#include "data/song_list.h"
#include "theme/theme_state.h"

class RouteControlManager;

class LeftCollectAlbumModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(QVariantList albums READ albumValues NOTIFY rebuild)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool darkLook READ darkLook NOTIFY rebuild)
 public:
  struct Hooks {
    std::function<qint64()> userId;
    std::function<QList<SongListPtr>(std::optional<QList<SongListPtr>>)> favAlbumList;
    std::function<void(qint64 userId)> load;  // with QuerySrc::dataModel
  };

  explicit LeftCollectAlbumModel(QObject* parent = nullptr);
  LeftCollectAlbumModel(RouteControlManager* history, Hooks hooks, QObject* parent = nullptr);
  ~LeftCollectAlbumModel() override;

  const QList<SongListPtr>& albums() const { return m_albums; }
  QVariantList albumValues() const;
  bool requestPending() const { return m_pending; }
  QString title() const { return QString::fromUtf8("收藏专辑"); }
  bool darkLook() const;

 protected:
  void onPageChanged() override;

 private:
  QPointer<RouteControlManager> m_history;
  Hooks m_hooks;
  QList<SongListPtr> m_albums;
  bool m_pending = false;
};

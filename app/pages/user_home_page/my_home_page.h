#pragma once

// The user home page ("myHomePage", from the user info of the navigation
// bar): the logged-in user's header (avatar, nickname or "未登录", the
// membership icon, the self-description) and four tabs over the lists that
// MyPlaylistSource holds: "我喜欢" (the liked songs as rows), "收藏歌单",
// "收藏专辑" and "自建歌单" (card grids that open the album page for an
// album, the own-list page for a list the user created, the playlist page
// otherwise). It sends no request: the tab labels count what the source
// holds at every redraw, and each tab follows its event:
//   liked        RefreshCollectPages: redraw
//   collected    RefreshCollectPlaylistEvent of the logged-in user (-1 when
//                nobody): takes that event's lists; other users' are ignored
//   created      RefreshUserCreatePlaylistEvent: takes the source's lists
// A tab switch scrolls the page to the top (scrollToTopRequested).
//
// Thread rule: App thread only.

#include <QObject>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include "data/song_list.h"
#include "eventbus/event_bus.h"

class MyHomePage : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString avatar READ avatar NOTIFY changed)
  Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
  Q_PROPERTY(QString vipIcon READ vipIcon NOTIFY changed)
  Q_PROPERTY(QString selfDescription READ selfDescription NOTIFY changed)
  Q_PROPERTY(QStringList tabLabels READ tabLabels NOTIFY changed)
  Q_PROPERTY(int currentTab READ currentTab NOTIFY changed)
  // Tab 0: the liked list itself (an opaque list value).
  Q_PROPERTY(QVariant likedList READ likedList NOTIFY changed)
  Q_PROPERTY(int likedCount READ likedCount NOTIFY changed)
  // Tabs 1 to 3: opaque lists for the playlist grid.
  Q_PROPERTY(QVariantList collectedPlaylists READ collectedPlaylists NOTIFY changed)
  Q_PROPERTY(QVariantList collectedAlbums READ collectedAlbums NOTIFY changed)
  Q_PROPERTY(QVariantList createdLists READ createdLists NOTIFY changed)
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  explicit MyHomePage(QObject* parent = nullptr);

  QString avatar() const;
  QString nickname() const;
  QString vipIcon() const;
  QString selfDescription() const;
  QStringList tabLabels() const;
  int currentTab() const { return m_currentTab; }
  QVariant likedList() const;
  int likedCount() const;
  QVariantList collectedPlaylists() const { return wrap(m_playlists); }
  QVariantList collectedAlbums() const { return wrap(m_albums); }
  QVariantList createdLists() const { return wrap(m_created); }
  const QList<SongListPtr>& playlistTab() const { return m_playlists; }
  const QList<SongListPtr>& albumTab() const { return m_albums; }
  const QList<SongListPtr>& createdTab() const { return m_created; }
  int revision() const { return m_revision; }

  Q_INVOKABLE void selectTab(int index);
  // A liked row's double click: plays a copy of the liked list from it.
  Q_INVOKABLE void playLiked(int index);

 signals:
  void changed();
  void scrollToTopRequested();

 private:
  static QVariantList wrap(const QList<SongListPtr>& lists);
  void redraw();

  int m_currentTab = 0;
  int m_revision = 0;
  QList<SongListPtr> m_playlists;
  QList<SongListPtr> m_albums;
  QList<SongListPtr> m_created;
  std::vector<Subscription> m_subs;
};

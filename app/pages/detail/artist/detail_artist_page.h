#pragma once

// The artist page ("detailArtistPage", opened with an ArtistPageParam): the
// header (picture, name, follower and song counts, follow button) and two
// tabs, "音乐" (the artist's songs as rows, with play-all) and "专辑" (the
// albums as a card grid that plays an album from its card).
//
// The first load sends the header, songs page 1 and albums page 1 at once;
// when all three have ended the loader becomes Succeed, then any failed
// song or album answer, or a header without an answer, turns it Failed (a
// header code other than "200" only leaves the header empty). A load-more
// asks for the next page of the current tab only; each tab keeps its own
// page number (pages of 20), the footer is shared and a tab switch resets it
// to loaded.
//
// Playing a row or play-all plays the list "歌手页" (id -12) holding the
// songs read so far. Following needs a login: logged out, the login dialog
// opens and nothing flips.
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <memory>

#include <QCoroTask>

#include "data/detail_data.h"
#include "data/song_list.h"
#include "eventbus/event_bus.h"
#include "models/follow_singer_model.h"
#include "models/playlist/details_artist_model.h"
#include "pages/common/sliver_grid_mixin.h"
#include "widget/loader.h"

class DetailArtistPage : public QObject {
  Q_OBJECT
  Q_PROPERTY(ViewLoaderState* loaderState READ loaderState CONSTANT)
  Q_PROPERTY(RefreshController* refreshController READ refreshController CONSTANT)
  Q_PROPERTY(QVariant routeArgs READ routeArgs WRITE setRouteArgs NOTIFY changed)
  Q_PROPERTY(QString pageName READ pageName CONSTANT)
  Q_PROPERTY(QString pSrc READ pSrc NOTIFY changed)
  Q_PROPERTY(QString pageId READ pageId NOTIFY changed)
  Q_PROPERTY(QStringList tabTitles READ tabTitles CONSTANT)
  Q_PROPERTY(int currentTab READ currentTab NOTIFY changed)
  Q_PROPERTY(bool hasHeader READ hasHeader NOTIFY changed)
  Q_PROPERTY(QString artistName READ artistName NOTIFY changed)
  Q_PROPERTY(QString artistPic READ artistPic NOTIFY changed)
  // "粉丝:<followers>  歌曲:<songs>"
  Q_PROPERTY(QString countLine READ countLine NOTIFY changed)
  Q_PROPERTY(bool followed READ followed NOTIFY changed)
  // The songs read so far, for the rows (an opaque list value).
  Q_PROPERTY(QVariant songList READ songList NOTIFY changed)
  Q_PROPERTY(int songCount READ songCount NOTIFY changed)
  Q_PROPERTY(CardGridModel* albumGrid READ albumGrid CONSTANT)
  Q_PROPERTY(int revision READ revision NOTIFY changed)

 public:
  static constexpr qint64 kPlayListId = SongListIds::kAdHoc;

  explicit DetailArtistPage(QObject* parent = nullptr);

  ViewLoaderState* loaderState() { return &m_loader; }
  RefreshController* refreshController() { return &m_refresh; }
  QVariant routeArgs() const { return QVariant::fromValue(m_arg); }
  void setRouteArgs(const QVariant& args);
  void setArgument(const ArtistPageParam& arg);
  QString pageName() const { return QStringLiteral("歌手详情页"); }
  QString pSrc() const { return m_parent + QStringLiteral("->") + pageName(); }
  QString pageId() const { return QString::number(m_arg.id); }
  QStringList tabTitles() const { return {QStringLiteral("音乐"), QStringLiteral("专辑")}; }
  int currentTab() const { return m_currentTab; }
  bool hasHeader() const;
  QString artistName() const;
  QString artistPic() const;
  QString followerText() const;
  QString countLine() const;
  bool followed() const;
  QVariant songList() const { return QVariant::fromValue(m_rowsList); }
  SongListPtr rowsList() const { return m_rowsList; }
  int songCount() const { return int(m_rowsList->songs->size()); }
  CardGridModel* albumGrid() { return &m_albumGrid; }
  int revision() const { return m_revision; }
  DetailsArtistModel* model() const { return m_model.get(); }

  // The followed-artists model (default the Store's).
  void setFollowModel(SingerByFollowModel* model);

  // The first build: the argument's first load.
  Q_INVOKABLE void start();
  Q_INVOKABLE void retry() { doRequest(true); }
  Q_INVOKABLE void selectTab(int index);
  Q_INVOKABLE void doFocus();
  Q_INVOKABLE void playAll();
  Q_INVOKABLE void playRow(int index);

  void doRequest(bool initRequest = true);

 signals:
  void changed();
  // The view scrolls to the top (500 ms) on a tab switch.
  void scrollToTopRequested();

 private:
  QCoro::Task<> firstLoad();
  QCoro::Task<> loadMore();
  void reportPage(PageLoad r);
  void redraw();
  void rebuildViews();
  void logInfo(const QString& msg);
  void logError(const QString& msg);

  ViewLoaderState m_loader;
  RefreshController m_refresh;
  ArtistPageParam m_arg;
  QString m_parent;
  bool m_started = false;
  int m_currentTab = 0;
  int m_revision = 0;
  std::unique_ptr<DetailsArtistModel> m_model;
  ArtistInfoPtr m_artist;
  SongListPtr m_rowsList;
  CardGridModel m_albumGrid;
  QPointer<SingerByFollowModel> m_follow;
};

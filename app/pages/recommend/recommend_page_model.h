#pragma once

// RecommendPageModel: the "推荐" page of the home body. It plays the endless
// recommendation stream; its content is the play page in its compact form.
//
// Each time the page becomes the current page of the route history (one
// request per visit), doRequest makes sure that the stream has songs and
// that it is the list being played:
//   - a stream with songs that is not the current list is played from its
//     saved position (not waited for); the loader state becomes Succeed
//     after a zero delay;
//   - an empty stream is fetched (the first fetch while the loader state is
//     Loading, else a fetch from position 0), its first song is loaded
//     without playing, and ThemeChangeEvent gives the window the dark look
//     of this page. An empty stream after the fetch, or any failure, sets
//     the loader state to Failed; the error view's retry runs doRequest
//     again.
//
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <functional>

#include <QCoroTask>

#include "data/song_list.h"
#include "widget/loader.h"

class RouteControlManager;

class RecommendPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(ViewLoaderState* loaderState READ loaderState CONSTANT)
  Q_PROPERTY(QString pageName READ pageName CONSTANT)
  Q_PROPERTY(QString pSrc READ pSrc CONSTANT)

 public:
  // What the page reaches of the player; the defaults are RecommendPlaylist's
  // stream, PlayListModel and MusicModel of Store.
  struct Player {
    std::function<SongListPtr()> stream;
    std::function<SongListPtr()> currentList;
    std::function<QCoro::Task<>()> initialFetch;
    std::function<QCoro::Task<>()> fetchFromStart;
    // list, position, playWhenReady
    std::function<void(SongListPtr, int, bool)> play;
  };

  RecommendPageModel(RouteControlManager* history, Player player, QObject* parent = nullptr);
  explicit RecommendPageModel(QObject* parent = nullptr);

  ViewLoaderState* loaderState() { return &m_loader; }
  QString pageName() const { return QStringLiteral("recommendPage"); }
  QString pSrc() const { return QStringLiteral("main->recommendPage"); }
  bool shown() const { return m_shown; }

  // The page's build on a change of the route history.
  void onRouteChanged();
  // Loads or resumes the stream; the error view's retry.
  Q_INVOKABLE void retry();
  QCoro::Task<> doRequest();

 private:
  QPointer<RouteControlManager> m_history;
  Player m_player;
  ViewLoaderState m_loader;
  bool m_shown = false;
};

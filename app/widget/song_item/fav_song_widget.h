#pragma once

// The two hearts: FavSongButton (a song: liked or not) and
// FavPlaylistButton (a list or album: collected or not). Both show the local
// copies of the user's lists (MyPlaylistSource) and change them through
// MyPlayListUtil, which updates the local copy at once, asks the service and
// undoes the change (with its toast) when the service refuses.
//
// FavSongButton follows CollectSongEvent: every shown heart of a song redraws
// when that song is liked or unliked anywhere. FavPlaylistButton listens to
// nothing: it shows a later undo at its next redraw.
//
// Logged out, a click opens the login dialog and changes nothing.

#include <QObject>
#include <QVariant>

#include <QCoroTask>

#include "data/song.h"
#include "data/song_list.h"
#include "eventbus/event_bus.h"

namespace fav_song {
// The song is in the liked list (id above 0).
bool isLiked(const SongPtr& song);
// A click on a song's heart: the login dialog when logged out; an unlike
// with its toasts; a like without the success toast.
QCoro::Task<> click(SongPtr song);
// A click on a list's heart: the login dialog when logged out; else the
// collect button of MyPlayListUtil.
QCoro::Task<> clickList(SongListPtr list);
bool isCollected(const SongListPtr& list);
}  // namespace fav_song

class FavSongButton : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant song READ song WRITE setSong NOTIFY songChanged)
  Q_PROPERTY(bool selected READ selected NOTIFY selectedChanged)
 public:
  explicit FavSongButton(QObject* parent = nullptr);

  QVariant song() const;
  void setSong(const QVariant& song);
  void setSongPtr(const SongPtr& song);
  bool selected() const { return m_selected; }

  Q_INVOKABLE void click();

 signals:
  void songChanged();
  void selectedChanged();

 private:
  void refresh();
  SongPtr m_song;
  bool m_selected = false;
  Subscription m_pageEvent;
};

class FavPlaylistButton : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariant list READ list WRITE setList NOTIFY listChanged)
  Q_PROPERTY(bool selected READ selected NOTIFY selectedChanged)
 public:
  explicit FavPlaylistButton(QObject* parent = nullptr);

  QVariant list() const;
  void setList(const QVariant& list);
  void setListPtr(const SongListPtr& list);
  bool selected() const { return m_selected; }

  Q_INVOKABLE void click();

 signals:
  void listChanged();
  void selectedChanged();

 private:
  void refresh();
  SongListPtr m_list;
  bool m_selected = false;
};

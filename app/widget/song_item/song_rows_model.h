#pragma once

// SongRowsModel: the rows of a song list as the song-list rows show them
// (BuildOneSonglistItem): number, cover with the playing wave, name block,
// heart, artist, duration and the "more" menu. A double click plays the list
// from the row; the menu may delete the song only in a list the logged-in
// user created (a myFav list unlikes it instead).
//
// The list is set by the page that shows it; the model follows
// PlayListModel's notifications and the song-information fetches with row
// insertions, removals and changes, so a view keeps its place.
//
// Thread rule: App thread only.

#include <QPointer>
#include <QVariant>
#include <functional>

#include "data/song_list.h"
#include "eventbus/event_bus.h"
#include "widget/song_item/song_row_list_model.h"

class PlayListModel;
class PopPlaylistMenu;

namespace song_rows {
// The logged-in user's id, -1 when nobody is logged in.
qint64 loggedInUserId();
// A row of list may delete its song: userId equals the list's creator id
// (0 without a list).
bool mayDelete(const SongListPtr& list, qint64 userId);
// The rows' delete action: an unlike in the liked-songs list, else the
// list-delete service.
void deleteSong(const SongListPtr& list, const SongPtr& song);
// The width of the song part of a row of width W (238 of 738).
double songPartWidth(double rowWidth);
// The width of the artist column of a row of width W (144 of 738).
double artistPartWidth(double rowWidth);
// The name block's room for a compact item of width w.
double nameRoom(double itemWidth, bool vip);
}  // namespace song_rows

class SongRowsModel : public SongRowListModel {
  Q_OBJECT
  Q_PROPERTY(QVariant list READ list WRITE setList NOTIFY listChanged)
  Q_PROPERTY(QString pageSource READ pageSource WRITE setPageSource NOTIFY listChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  // A page that plays its rows itself (a copy of its list): a double click
  // then only asks it (playRequested) instead of playing the list.
  Q_PROPERTY(bool playsByPage READ playsByPage WRITE setPlaysByPage NOTIFY listChanged)
 public:
  enum Roles {
    SongRole = Qt::UserRole + 1,
    IdRole,
    NameRole,
    NameFixRole,
    ArtistFixRole,
    ArtistBreakRole,
    CoverRole,
    VipRole,
    DurationRole,
    ArtistIdRole,
    AlbumIdRole,
  };

  explicit SongRowsModel(QObject* parent = nullptr);
  SongRowsModel(PlayListModel* queue, QObject* parent);

  QVariant list() const;
  void setList(const QVariant& list);
  void setListPtr(const SongListPtr& list);
  const SongListPtr& listPtr() const { return m_list; }
  QString pageSource() const { return m_pageSource; }
  void setPageSource(const QString& source);
  int count() const { return rowCount(); }
  bool playsByPage() const { return m_playsByPage; }
  void setPlaysByPage(bool byPage);
  // The list's songs changed in place (a page appended or removed some).
  Q_INVOKABLE void refresh() { rebuild(); }

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Double click: plays the list from the row, or runs the page's own play
  // action when it set one.
  Q_INVOKABLE void play(int row);
  void setPlayHandler(std::function<void(int row)> handler) { m_playHandler = std::move(handler); }
  Q_INVOKABLE void tapArtist(int row);
  Q_INVOKABLE bool mayDeleteRows() const;
  // The row's "more" menu (owned by the caller, the view).
  Q_INVOKABLE PopPlaylistMenu* menu(int row);

 signals:
  void listChanged();
  void countChanged();
  void playRequested(int row);

 private:
  SongPtr songAt(int row) const;
  void rebuild();
  QPointer<PlayListModel> m_queue;
  SongListPtr m_list;
  QString m_pageSource;
  std::function<void(int)> m_playHandler;
  bool m_playsByPage = false;
  Subscription m_fetched;
};

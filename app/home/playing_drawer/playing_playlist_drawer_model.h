#pragma once

// PlayingPlaylistDrawerModel: the rows of the playing-queue drawer
// ("播放列表"). Made each time the drawer opens, it keeps showing the list
// that was current then (the queue operations change that list in place).
// In the recommendation stream the rows start at the playing song; in
// every other list they are all songs. A row plays the list from its real
// position; its menu's "删除歌曲" removes it from the queue, but never the
// last song ("至少保留一首歌曲").
//
// The rows follow every PlayListModel notification and every
// song-information fetch with row insertions, removals and changes (a view
// keeps its place). Navigation from a row (the artist link, the
// menu's "查看歌手" / "查看专辑") asks the home window to close the drawer
// first (closeRequested).
//
// Thread rule: App thread only.

#include <QPointer>

#include "data/song_list.h"
#include "eventbus/event_bus.h"
#include "widget/song_item/song_row_list_model.h"

class PlayListModel;
class PopPlaylistMenu;

class PlayingPlaylistDrawerModel : public SongRowListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(QString title READ title CONSTANT)
 public:
  enum Roles {
    SongRole = Qt::UserRole + 1,
    IdRole,
    NameFixRole,
    ArtistFixRole,
    CoverRole,
    VipRole,
  };

  explicit PlayingPlaylistDrawerModel(QObject* parent = nullptr);
  PlayingPlaylistDrawerModel(PlayListModel* queue, QObject* parent);

  static constexpr double kRowWidth = 260;
  QString title() const { return QString::fromUtf8("播放列表"); }
  const SongListPtr& shownList() const { return m_list; }
  int count() const { return rowCount(); }

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Plays the list from the row's real position.
  Q_INVOKABLE void play(int row);
  // The artist link of a row: the drawer closes, then the artist page opens.
  Q_INVOKABLE void tapArtist(int row);
  // "删除歌曲" of row.
  Q_INVOKABLE void deleteRow(int row);
  QCoro::Task<> deleteRowTask(int row);
  Q_INVOKABLE PopPlaylistMenu* menu(int row);

 signals:
  void countChanged();
  void closeRequested();

 private:
  void rebuild();
  SongPtr songAt(int row) const;
  QPointer<PlayListModel> m_queue;
  SongListPtr m_list;
  Subscription m_fetched;
};

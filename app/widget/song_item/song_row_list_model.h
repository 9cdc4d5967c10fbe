#pragma once

// SongRowListModel: the base of the list models whose rows are songs read
// from a list that other code changes in place (the song-list rows, the
// queue drawer). syncRows takes the songs the rows should show now and tells
// the views with the row signals: rows that left are removed, new ones
// inserted, the rest changed in place. A view keeps its scroll position;
// a reset would put it back at its top.
//
// Thread rule: App thread only.

#include <QAbstractListModel>
#include <QList>

#include "data/song.h"

class SongRowListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;

 protected:
  // The rows become `songs`. The songs equal at the start and at the end
  // (the same objects) stay; the part between is replaced row for row,
  // with removals or insertions for the difference. Every row is reported
  // changed as well: a song's fields (a name, a cover fetched late) may
  // have changed in place.
  void syncRows(const QList<SongPtr>& songs);
  // The song of a row, none outside the rows.
  SongPtr rowSong(int row) const;
  const QList<SongPtr>& rowSongs() const { return m_rows; }

 private:
  QList<SongPtr> m_rows;
};

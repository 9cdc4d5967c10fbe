#pragma once

// SongListGridModel: the cards of a grid of lists or albums
// (BuilderSonglistGrid). A click on a card opens the album page for an
// album, the own-list page for a list the logged-in user created, and the
// ordinary playlist page otherwise.

#include <QAbstractListModel>
#include <QList>

#include "data/song_list.h"

namespace song_grid {
// The route a card opens, for the logged-in user's id (-1: nobody).
QString cardRoute(const SongList& list, qint64 userId);
// Cells at most 200 wide, 18 between columns, in a width of W − 80: the
// card width and the column count.
struct GridLayout {
  int columns = 0;
  double cardWidth = 0;
};
GridLayout layoutFor(double width);
}  // namespace song_grid

class SongListGridModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(QVariantList lists READ lists WRITE setLists NOTIFY countChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
 public:
  enum Roles { NameRole = Qt::UserRole + 1, CreatorRole, CoverRole, ListRole };
  using QAbstractListModel::QAbstractListModel;

  QVariantList lists() const;
  // Each value an opaque list.
  void setLists(const QVariantList& lists);
  void setListPtrs(const QList<SongListPtr>& lists);
  int count() const { return int(m_lists.size()); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  Q_INVOKABLE void open(int row);
  Q_INVOKABLE double cardWidth(double width) const;
  Q_INVOKABLE int columns(double width) const;

 signals:
  void countChanged();

 private:
  QList<SongListPtr> m_lists;
};

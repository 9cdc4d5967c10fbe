/*
 * Exposes song lists as a Qt list model for a grid of cards and opens a card's page. setLists
 * drops values that do not convert to a list, and setListPtrs resets the whole model and emits
 * countChanged. data() serves name, creator, cover and the list itself by role, and layoutFor
 * derives the column count and card width from the view width.
 */
#include "widget/song_item/song_list_grid_model.h"

#include <cmath>

#include "route/page_routers.h"
#include "widget/song_item/song_rows_model.h"
#include "widget/song_item/song_view_data.h"

namespace song_grid {

QString cardRoute(const SongList& list, qint64 userId) {
  // Albums are checked first, so an album always opens the album page whoever created it.
  if (list.type == SongListType::album) return QStringLiteral("detailAlbumPage");
  if (list.creatorId == userId) return QStringLiteral("mySelfPlaylistPage");
  return QStringLiteral("detailPlaylistPage");
}

GridLayout layoutFor(double width) {
  GridLayout g;
  const double room = width - 80;
  if (room <= 0) return g;
  // Width 880 gives a room of 800; 818 / 218 is about 3.75, so 4 columns, and the card width is
  // (800 - 54) / 4 = 186.5. A width of 80 or less leaves 0 columns and width 0.
  g.columns = std::max(1, int(std::ceil((room + 18) / (200 + 18))));
  g.cardWidth = (room - 18 * (g.columns - 1)) / g.columns;
  return g;
}

}  // namespace song_grid

QVariantList SongListGridModel::lists() const {
  QVariantList out;
  for (const SongListPtr& l : m_lists) out << QVariant::fromValue(l);
  return out;
}

void SongListGridModel::setLists(const QVariantList& lists) {
  QList<SongListPtr> ptrs;
  for (const QVariant& v : lists)
    if (SongListPtr l = song_view::listOf(v)) ptrs << l;
  setListPtrs(ptrs);
}

void SongListGridModel::setListPtrs(const QList<SongListPtr>& lists) {
  beginResetModel();
  m_lists = lists;
  endResetModel();
  emit countChanged();
}

int SongListGridModel::rowCount(const QModelIndex& parent) const {
  // This is a flat list: a valid parent has no children.
  return parent.isValid() ? 0 : int(m_lists.size());
}

QHash<int, QByteArray> SongListGridModel::roleNames() const {
  return {{NameRole, "name"}, {CreatorRole, "creator"}, {CoverRole, "cover"}, {ListRole, "list"}};
}

QVariant SongListGridModel::data(const QModelIndex& index, int role) const {
  // An out-of-range row answers an invalid QVariant for every role.
  if (index.row() < 0 || index.row() >= m_lists.size()) return {};
  const SongListPtr& l = m_lists.at(index.row());
  switch (role) {
    case NameRole:
      return l->name;
    case CreatorRole: {
      // An album shows its artist.
      if (l->type == SongListType::album && l->author && !l->author->name.isEmpty())
        return l->author->name;
      // This is also the fallback for an album with no author or an empty author name.
      return l->creatorName;
    }
    case CoverRole:
      return l->coverImgUrl;
    case ListRole:
      return QVariant::fromValue(l);
    default:
      return {};
  }
}

void SongListGridModel::open(int row) {
  if (row < 0 || row >= m_lists.size()) return;
  const SongListPtr& l = m_lists.at(row);
  RouteArgs args;
  args.songList = l;
  // The route depends on who is logged in when the card is clicked.
  pushInnerNamed(song_grid::cardRoute(*l, song_rows::loggedInUserId()), args);
}

double SongListGridModel::cardWidth(double width) const {
  return song_grid::layoutFor(width).cardWidth;
}

int SongListGridModel::columns(double width) const {
  // The column count is clamped to at least 1 even where layoutFor gives 0, though cardWidth still
  // answers 0 there.
  return std::max(1, song_grid::layoutFor(width).columns);
}

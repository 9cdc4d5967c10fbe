/*
 * Supports the card grids of the content pages. SliverGrid works out how many columns fit the
 * inner width and how wide each card is, turns a card into the SongList that a detail page opens,
 * and fetches a playlist's or album's songs to play them from the first one. CardGridModel holds
 * one grid's cards as a list model and recomputes its layout on every WindowInnerSizeEvent. On
 * open or play it dispatches by card kind to a detail route or to SliverGrid's play coroutines;
 * setting new cards resets the model and clears hover.
 */
#include "pages/common/sliver_grid_mixin.h"

#include <cmath>

#include "data/detail_data.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "pages/common/content_player.h"
#include "route/inner_size.h"
#include "route/page_routers.h"
#include "widget/future_loading_dialog.h"

namespace {

QString jsonText(const JsonReader::Json& j) {
  return QString::fromStdString(j.dump());
}

// The list carries id 0 and the fixed name recommendSongList instead of the source's identity;
// only the cover comes from the card.
SongListPtr recommendSongList(const QString& cover, const QList<SongPtr>& songs) {
  auto list = std::make_shared<SongList>(0, QStringLiteral("recommendSongList"));
  list->type = SongListType::song;
  list->coverImgUrl = cover;
  list->songs->append(songs);
  return list;
}

// Only page 1 is requested (pn 1, rn 100); no later pages are fetched before playback.
CatalogueRequest listSongsRequest(const SongListInfo& info) {
  return makeCatalogueRequest(
      QStringLiteral("service/playlist/%1/musicList").arg(info.id),
      {queryPair("source", info.sourceType), queryPair("pn", 1), queryPair("rn", 100)});
}

CatalogueRequest albumSongsRequest(const AlbumItem& album) {
  return makeCatalogueRequest(QStringLiteral("service/album/music/%1").arg(album.albumId),
                              {queryPair("pn", 1), queryPair("rn", 100)});
}

}  // namespace

// ---------------------------------------------------------------- fitting

SliverGrid::Fit SliverGrid::fit(double innerWidth) {
  Fit f;
  const double room = innerWidth - kInsets;
  // When the insets leave no room, the default Fit is returned unchanged.
  if (room <= 0) return f;
  // Rounding up favours more, narrower cards, and at least one column is kept; for example, if
  // room is 1000 and extent plus spacing is 240, 1000 / 240 = 4.17 gives 5 columns.
  f.columns = std::max(1, int(std::ceil(room / (kMaxCrossAxisExtent + kColumnSpacing))));
  // The room after the insets and the columns - 1 gaps is split evenly; with room 1000, spacing 20
  // and 5 columns, each card is (1000 - 80) / 5 = 184.
  f.itemWidth = (innerWidth - kColumnSpacing * (f.columns - 1) - kInsets) / f.columns;
  return f;
}

double SliverGrid::resetItemWidth() {
  return fit(InnerSizeConstraints::innerContentWidth()).itemWidth;
}

// The album count wins over the song count; an artist with neither gets an empty line.
QString SliverGrid::artistSubLine(int albumNum, int songNum) {
  if (albumNum > 0) return QStringLiteral("专辑:%1").arg(albumNum);
  if (songNum >= 1) return QStringLiteral("单曲:%1").arg(songNum);
  return {};
}

SongList SliverGrid::songListOfCard(const SongListInfo& info, const QString& searchTID) {
  SongList l = SongList::fromSongListInfo(info);
  l.searchTID = searchTID;
  return l;
}

SongList SliverGrid::songListOfAlbum(const AlbumItem& album, const QString& searchTID) {
  SongList l(album.albumId, album.name);
  l.sourceType = 6;
  l.coverImgUrl = album.pic;
  l.searchTID = searchTID;
  return l;
}

// ---------------------------------------------------------------- playing

QCoro::Task<> SliverGrid::playBySongList(SongListInfo info, QString pSrc) {
  // Any std::exception from the request or the parsing is logged with the play source and the
  // card's JSON, and nothing plays.
  try {
    auto request = FutureLoadingDialog::show(listSongsRequest(info));
    const auto reply = co_await std::move(request);
    // A missing reply, a failed status, no data, data that is not an object with a list array, or
    // a list with no songs all end silently.
    if (!reply || !reply->isSuccess() || !reply->dataValue()) co_return;
    const JsonReader::Json& data = *reply->dataValue();
    const JsonReader::Json* list = data.is_object() ? JsonReader::optArray(data, "list") : nullptr;
    if (!list) co_return;
    QList<SongPtr> songs;
    for (const auto& entry : *list) songs.append(Song::fromJson(entry, std::nullopt, pSrc));
    if (songs.isEmpty()) co_return;
    // Goes through ContentPlayer, which logs and drops the request when there is no MusicModel.
    ContentPlayer::musicPlay(recommendSongList(info.pic, songs), 0);
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("play"), QStringLiteral("error"),
                    QStringLiteral("fetch err : ") + QString::fromUtf8(e.what()) +
                        QStringLiteral("  pSrc : ") + pSrc + QStringLiteral(" - info: ") +
                        jsonText(info.toJson()));
  }
}

QCoro::Task<> SliverGrid::playByAlbum(AlbumItem album, QString pSrc) {
  try {
    auto request = FutureLoadingDialog::show(albumSongsRequest(album));
    const auto reply = co_await std::move(request);
    if (!reply || !reply->isSuccess() || !reply->dataValue()) co_return;
    const auto page = AlbumSongListData::fromJson(*reply->dataValue(), pSrc, album.tid);
    // Plays only when the parsed page has a non-empty result list.
    if (!page.resultList || page.resultList->isEmpty()) co_return;
    ContentPlayer::musicPlay(recommendSongList(album.pic, *page.resultList), 0);
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("play"), QStringLiteral("error"),
                    QStringLiteral("playByAlbum fetch err : ") + QString::fromUtf8(e.what()) +
                        QStringLiteral(" pSrc : ") + pSrc + QStringLiteral(" - info: ") +
                        jsonText(album.toJson()));
  }
}

// ---------------------------------------------------------------- model

CardGridModel::CardGridModel(QObject* parent) : QAbstractListModel(parent) {
  // Sizes the grid for the current content width at once; later widths arrive through the
  // WindowInnerSizeEvent subscription kept in m_subSizeEvent.
  resetItemWidth();
  m_subSizeEvent = eventBus().on<WindowInnerSizeEvent>(
      this, [this](const WindowInnerSizeEvent& e) { resetItemWidth(e.width); });
}

void CardGridModel::resetItemWidth() {
  resetItemWidth(InnerSizeConstraints::innerContentWidth());
}

void CardGridModel::resetItemWidth(double innerWidth) {
  const SliverGrid::Fit f = SliverGrid::fit(innerWidth);
  // Emits only when the columns or the width really change, so repeated size events with the same
  // layout cause no rebinding.
  if (f.columns == m_columns && f.itemWidth == m_itemWidth) return;
  m_columns = f.columns;
  m_itemWidth = f.itemWidth;
  emit itemWidthChanged();
}

void CardGridModel::setHoveredIndex(int index) {
  // The hover setters emit only on a change, and both share hoverChanged.
  if (index == m_hovered) return;
  m_hovered = index;
  emit hoverChanged();
}

void CardGridModel::setPlayButtonHover(bool hover) {
  if (hover == m_playHover) return;
  m_playHover = hover;
  emit hoverChanged();
}

void CardGridModel::setPlaySource(const QString& source) {
  if (source == m_playSource) return;
  m_playSource = source;
  emit playSourceChanged();
}

void CardGridModel::setCards(QList<Card> cards) {
  // The whole list is replaced, so the old hover row would point at a different card; hover is
  // cleared inside the reset.
  beginResetModel();
  m_cards = std::move(cards);
  m_hovered = -1;
  m_playHover = false;
  endResetModel();
  emit countChanged();
  emit hoverChanged();
}

void CardGridModel::setPlaylists(const QList<SongListInfo>& lists, const QString& searchTID) {
  QList<Card> cards;
  for (const SongListInfo& l : lists) {
    Card c;
    c.kind = Kind::playlist;
    c.list = l;
    c.searchTID = searchTID;
    cards.append(c);
  }
  setCards(std::move(cards));
}

void CardGridModel::setAlbums(const QList<AlbumItem>& albums, const QString& searchTID) {
  QList<Card> cards;
  for (const AlbumItem& a : albums) {
    Card c;
    c.kind = Kind::album;
    c.album = a;
    // An album keeps its own tid when no search TID is given; playlists and artists take the given
    // value as it is.
    c.searchTID = searchTID.isEmpty() ? a.tid : searchTID;
    cards.append(c);
  }
  setCards(std::move(cards));
}

void CardGridModel::setArtists(const QList<ArtistItem>& artists, const QString& searchTID) {
  QList<Card> cards;
  for (const ArtistItem& a : artists) {
    Card c;
    c.kind = Kind::artist;
    c.artist = a;
    c.searchTID = searchTID;
    cards.append(c);
  }
  setCards(std::move(cards));
}

int CardGridModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(m_cards.size());
}

QHash<int, QByteArray> CardGridModel::roleNames() const {
  return {{KindRole, "kind"},
          {TitleRole, "title"},
          {SubLineRole, "subLine"},
          {SubLine2Role, "subLine2"},
          {CoverRole, "cover"}};
}

QVariant CardGridModel::data(const QModelIndex& index, int role) const {
  // Rows outside the list give an empty QVariant for every role.
  if (index.row() < 0 || index.row() >= m_cards.size()) return {};
  const Card& c = m_cards.at(index.row());
  switch (role) {
    case KindRole:
      return int(c.kind);
    case TitleRole:
      return c.kind == Kind::playlist ? c.list.name
             : c.kind == Kind::album  ? c.album.name
                                      : c.artist.name;
    case SubLineRole:
      // For example, a playlist with musicCount 25 shows 25首.
      if (c.kind == Kind::playlist) return QStringLiteral("%1首").arg(c.list.musicCount);
      if (c.kind == Kind::album) return c.album.artist;
      return SliverGrid::artistSubLine(c.artist.albumNum, c.artist.songNum);
    case SubLine2Role:
      // Only albums have a second line, their showtime.
      return c.kind == Kind::album ? c.album.showtime : QString();
    case CoverRole:
      return c.kind == Kind::playlist ? c.list.pic
             : c.kind == Kind::album  ? c.album.pic
                                      : c.artist.pic;
    default:
      return {};
  }
}

void CardGridModel::open(int row) {
  if (row < 0 || row >= m_cards.size()) return;
  // The card is copied before the click hook runs, so the route still uses this card's data even
  // if the hook replaces the cards.
  const Card c = m_cards.at(row);
  if (m_onClick) m_onClick(row);
  RouteArgs args;
  switch (c.kind) {
    case Kind::playlist:
      args.songList = std::make_shared<SongList>(SliverGrid::songListOfCard(c.list, c.searchTID));
      pushInnerNamed(QStringLiteral("detailPlaylistPage"), args);
      break;
    case Kind::album:
      args.songList = std::make_shared<SongList>(SliverGrid::songListOfAlbum(c.album, c.searchTID));
      pushInnerNamed(QStringLiteral("detailAlbumPage"), args);
      break;
    case Kind::artist:
      // The artist route gets the artist id, the card's own pSrc and the grid's search TID.
      args.artist = ArtistPageParam{c.artist.artistId, c.artist.pSrc, c.searchTID};
      pushInnerNamed(QStringLiteral("detailArtistPage"), args);
      break;
  }
}

void CardGridModel::play(int row) {
  if (row < 0 || row >= m_cards.size()) return;
  // Artist cards have no play action; playlists and albums are fetched and played with the grid's
  // play source.
  const Card& c = m_cards.at(row);
  if (c.kind == Kind::playlist)
    GuardedZone::guarded(SliverGrid::playBySongList(c.list, m_playSource));
  else if (c.kind == Kind::album)
    GuardedZone::guarded(SliverGrid::playByAlbum(c.album, m_playSource));
}

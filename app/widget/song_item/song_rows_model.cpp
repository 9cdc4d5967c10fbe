/*
 * Builds the song rows of one song list for QML and runs their actions: play, artist link and the
 * "more" menu. rebuild runs when the list is set, when the play queue says it changed, when a
 * song-information fetch completes, or when refresh is called. Each rebuild hands the list's songs
 * to syncRows. data reads each role straight from the row's Song, so late name or cover changes
 * show after the next rebuild.
 */
#include "widget/song_item/song_rows_model.h"

#include <QQmlEngine>

#include "extensions/guarded_zone.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_play_list_util.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "widget/song_item/pop_playlist_menu.h"
#include "widget/song_item/song_view_data.h"

namespace song_rows {

// With nobody logged in this gives -1, which matches only a list whose creatorId is -1.
qint64 loggedInUserId() {
  UserModel* user = UserModel::current();
  return user && user->isLogin() ? user->userId() : -1;
}

bool mayDelete(const SongListPtr& list, qint64 userId) {
  return userId == (list ? list->creatorId : 0);
}

void deleteSong(const SongListPtr& list, const SongPtr& song) {
  if (!list || !song) return;
  if (list->type == SongListType::myFav) {
    GuardedZone::guarded(MyPlayListUtil::submitMyCollectSong(false, {song}));
    return;
  }
  // The id and songs are parameters of the coroutine lambda, so they live in its frame after
  // deleteSong has returned.
  GuardedZone::guarded([](qint64 id, QList<SongPtr> songs) -> QCoro::Task<> {
    co_await MyPlayListUtil::delSongsInPlaylist(id, std::move(songs));
  }(list->id, {song}));
}

double songPartWidth(double rowWidth) {
  // A row of width 738 gives a song part of 238.
  return rowWidth * 119 / 369;
}

double artistPartWidth(double rowWidth) {
  return rowWidth * 8 / 41;
}

double nameRoom(double itemWidth, bool vip) {
  // A VIP item 300 wide leaves 210 for the name, a plain one 240.
  return itemWidth - (vip ? 90 : 60);
}

}  // namespace song_rows

// QML creates the model through this constructor, so such rows play through the shared play queue.
SongRowsModel::SongRowsModel(QObject* parent) : SongRowsModel(Store::playListModel, parent) {}

SongRowsModel::SongRowsModel(PlayListModel* queue, QObject* parent)
    : SongRowListModel(parent), m_queue(queue) {
  // m_queue is a QPointer, so it reads null once the queue is destroyed; play checks it before
  // use.
  if (m_queue) connect(m_queue, &PlayListModel::changed, this, &SongRowsModel::rebuild);
  m_fetched = eventBus().on<FetchSongInfoCompleteEvent>(
      this, [this](const FetchSongInfoCompleteEvent&) { rebuild(); });
}

QVariant SongRowsModel::list() const {
  return QVariant::fromValue(m_list);
}

void SongRowsModel::setList(const QVariant& list) {
  setListPtr(song_view::listOf(list));
}

void SongRowsModel::setListPtr(const SongListPtr& list) {
  // The same list pointer returns at once, so songs changed inside that list need refresh to show.
  if (list == m_list) return;
  m_list = list;
  rebuild();
  emit listChanged();
}

void SongRowsModel::setPageSource(const QString& source) {
  if (source == m_pageSource) return;
  m_pageSource = source;
  emit listChanged();
}

void SongRowsModel::rebuild() {
  const int before = rowCount();
  // Without a list the rows are emptied.
  syncRows(m_list ? *m_list->songs : QList<SongPtr>());
  // count only notifies when the number of rows really changes; songs swapped in place do not emit
  // it.
  if (rowCount() != before) emit countChanged();
}

SongPtr SongRowsModel::songAt(int row) const {
  return rowSong(row);
}

QHash<int, QByteArray> SongRowsModel::roleNames() const {
  return {{SongRole, "song"},           {IdRole, "songId"},
          {NameRole, "name"},           {NameFixRole, "nameFix"},
          {ArtistFixRole, "artistFix"}, {ArtistBreakRole, "artistBreak"},
          {CoverRole, "cover"},         {VipRole, "vip"},
          {DurationRole, "duration"},   {ArtistIdRole, "artistId"},
          {AlbumIdRole, "albumId"}};
}

QVariant SongRowsModel::data(const QModelIndex& index, int role) const {
  const SongPtr s = songAt(index.row());
  if (!s) return {};
  switch (role) {
    case SongRole:
      return QVariant::fromValue(s);
    case IdRole:
      return s->id;
    case NameRole:
      return s->name;
    case NameFixRole:
      return s->nameFix();
    case ArtistFixRole:
      return s->artistFix();
    case ArtistBreakRole:
      // The raw artist text is used here, while rowData shortens it before breaking it.
      return breakWordText(s->artist);
    case CoverRole:
      return s->albumPic120;
    case VipRole:
      return s->isShowVipIcon();
    case DurationRole:
      return s->durationFormat();
    case ArtistIdRole:
      return s->artistId;
    case AlbumIdRole:
      return s->albumId;
    default:
      return {};
  }
}

void SongRowsModel::setPlaysByPage(bool byPage) {
  if (byPage == m_playsByPage) return;
  m_playsByPage = byPage;
  emit listChanged();
}

void SongRowsModel::play(int row) {
  if (!songAt(row)) return;
  // The checks run in a fixed order: a C++ handler wins, then a page that plays by itself, and
  // only then the queue.
  if (m_playHandler) {
    m_playHandler(row);
    return;
  }
  if (m_playsByPage) {
    emit playRequested(row);
    return;
  }
  if (!m_queue) {
    qWarning("song rows: no play queue, the row does not play");
    return;
  }
  m_queue->playFromList(m_list, row);
}

void SongRowsModel::tapArtist(int row) {
  // The artist page is told where the song itself came from.
  const SongPtr s = songAt(row);
  if (s) song_view::openArtistPage(s, s->pSrc);
}

bool SongRowsModel::mayDeleteRows() const {
  return song_rows::mayDelete(m_list, song_rows::loggedInUserId());
}

PopPlaylistMenu* SongRowsModel::menu(int row) {
  const SongPtr s = songAt(row);
  if (!s) return nullptr;
  PopPlaylistMenu::DeleteAction del;
  // The delete action stays empty unless a list is set and the logged-in user created it, so the
  // menu offers no delete.
  if (m_list && mayDeleteRows()) del = song_rows::deleteSong;
  auto* m = new PopPlaylistMenu(s, m_list, del);
  // JavaScript ownership lets the QML engine free the menu once the view drops it.
  QQmlEngine::setObjectOwnership(m, QQmlEngine::JavaScriptOwnership);
  return m;
}

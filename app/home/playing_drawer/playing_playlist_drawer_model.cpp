#include "home/playing_drawer/playing_playlist_drawer_model.h"

#include <QQmlEngine>

#include "extensions/guarded_zone.h"
#include "extensions/toast.h"
#include "models/playback/play_list_model.h"
#include "models/provider_store.h"
#include "widget/song_item/pop_playlist_menu.h"
#include "widget/song_item/song_view_data.h"

PlayingPlaylistDrawerModel::PlayingPlaylistDrawerModel(QObject* parent)
    : PlayingPlaylistDrawerModel(Store::playListModel, parent) {}

PlayingPlaylistDrawerModel::PlayingPlaylistDrawerModel(PlayListModel* queue, QObject* parent)
    : SongRowListModel(parent), m_queue(queue) {
  if (m_queue) {
    m_list = m_queue->currentList();
    connect(m_queue, &PlayListModel::changed, this, &PlayingPlaylistDrawerModel::rebuild);
  } else {
    qWarning("queue drawer: no play queue, the drawer stays empty");
  }
  m_fetched = eventBus().on<FetchSongInfoCompleteEvent>(
      this, [this](const FetchSongInfoCompleteEvent&) { rebuild(); });
  rebuild();
}

void PlayingPlaylistDrawerModel::rebuild() {
  const int before = rowCount();
  QList<SongPtr> shown;
  const int n = m_list ? m_list->lenFromPlaying() : 0;
  for (int i = 0; i < n; ++i) shown.append(m_list->getSongFromPlaying(i));
  syncRows(shown);
  if (rowCount() != before) emit countChanged();
}

SongPtr PlayingPlaylistDrawerModel::songAt(int row) const {
  return rowSong(row);
}

QHash<int, QByteArray> PlayingPlaylistDrawerModel::roleNames() const {
  return {{SongRole, "song"},           {IdRole, "songId"},   {NameFixRole, "nameFix"},
          {ArtistFixRole, "artistFix"}, {CoverRole, "cover"}, {VipRole, "vip"}};
}

QVariant PlayingPlaylistDrawerModel::data(const QModelIndex& index, int role) const {
  const SongPtr s = songAt(index.row());
  if (!s) return {};
  switch (role) {
    case SongRole:
      return QVariant::fromValue(s);
    case IdRole:
      return s->id;
    case NameFixRole:
      return s->nameFix();
    case ArtistFixRole:
      return s->artistFix();
    case CoverRole:
      return s->albumPic120;
    case VipRole:
      return s->isShowVipIcon();
    default:
      return {};
  }
}

void PlayingPlaylistDrawerModel::play(int row) {
  if (!m_queue || !songAt(row)) return;
  m_queue->playFromList(m_list, m_list->getRealPosFromPlaying(row));
  rebuild();
}

void PlayingPlaylistDrawerModel::tapArtist(int row) {
  const SongPtr s = songAt(row);
  if (!s) return;
  emit closeRequested();
  song_view::openArtistPage(s, s->pSrc);
}

void PlayingPlaylistDrawerModel::deleteRow(int row) {
  GuardedZone::guarded(deleteRowTask(row));
}

QCoro::Task<> PlayingPlaylistDrawerModel::deleteRowTask(int row) {
  if (!m_list || !m_queue) co_return;
  if (m_list->songs->size() < 2) {
    ToastOptions options;
    options.durationSeconds = 2;
    Toast::show(QString::fromUtf8("至少保留一首歌曲"), options);
    co_return;
  }
  QPointer<PlayingPlaylistDrawerModel> self(this);
  co_await m_queue->delSelectSong(m_list, row);
  if (self) self->rebuild();
}

PopPlaylistMenu* PlayingPlaylistDrawerModel::menu(int row) {
  const SongPtr s = songAt(row);
  if (!s) return nullptr;
  QPointer<PlayingPlaylistDrawerModel> self(this);
  auto* m = new PopPlaylistMenu(
      s, m_list,
      [self, row](const SongListPtr&, const SongPtr&) {
        if (self) self->deleteRow(row);
      },
      [self] {
        if (self) emit self->closeRequested();
      });
  QQmlEngine::setObjectOwnership(m, QQmlEngine::JavaScriptOwnership);
  return m;
}

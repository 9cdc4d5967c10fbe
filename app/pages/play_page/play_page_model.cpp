#include "pages/play_page/play_page_model.h"

#include "data/lyric_data.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/playback/song_info_ext.h"
#include "models/provider_store.h"
#include "route/page_routers.h"
#include "utils/lr_platte_util.h"
#include "utils/sp_util.h"
#include "utils/string_extension.h"
#include "utils/time_formatter.h"
#include "widget/music_signals.h"
#include "widget/player_bar_navigation.h"
#include "widget/song_item/song_view_data.h"

PlayPageModel::PlayPageModel(MusicModel* music, PlayListModel* queue, QObject* parent)
    : QObject(parent), m_music(music), m_queue(queue) {
  m_fetcher = [](SongPtr song) -> QCoro::Task<> {
    co_await SongExt::fetchSongInfo(std::move(song), true);
  };
  m_seek = [this](qint64 ms) {
    if (m_music) m_music->seek(ms);
  };
  m_playing = [this] { return m_music && m_music->playing(); };
  m_togglePlay = [this] {
    if (m_music) m_music->togglePlay();
  };
  // 1. The lyric view's start: the stored flag, the play page's styles.
  m_isOpenFL = SpUtil::getBool(QStringLiteral("lyric_open_fl"), true);
  SpUtil::setBool(QStringLiteral("lyric_open_fl"), m_isOpenFL);
  m_lyricUI.applyPlayPageStyle(m_isOpenFL);
  computeColors();
  // 3.
  if (m_music) onMusicChanged(m_music.data(), this, music_values::all, [this] { songCheck(); });
  // 4.
  m_innerSize = eventBus().on<WindowInnerSizeEvent>(
      this, [this](const WindowInnerSizeEvent&) { emit layoutChanged(); });
  // 2. Once the view is made (the QML sets its properties first).
  QMetaObject::invokeMethod(this, &PlayPageModel::songCheck, Qt::QueuedConnection);
}

PlayPageModel::PlayPageModel(QObject* parent)
    : PlayPageModel(Store::musicModel, Store::playListModel, parent) {}

void PlayPageModel::setPlayer(std::function<void(qint64)> seek, std::function<bool()> playing,
                              std::function<void()> togglePlay) {
  m_seek = std::move(seek);
  m_playing = std::move(playing);
  m_togglePlay = std::move(togglePlay);
}

void PlayPageModel::setFullPage(bool full) {
  if (full == m_fullPage) return;
  m_fullPage = full;
  emit layoutChanged();
}

QString PlayPageModel::title() const {
  return m_song ? StringExt::shownText(m_song->name) : QString();
}

QUrl PlayPageModel::albumPic() const {
  return m_song && !m_song->albumPic.isEmpty() ? QUrl(m_song->albumPic) : QUrl();
}

bool PlayPageModel::titleClickable() const {
  return m_song && m_song->albumId >= 1;
}

QVariantList PlayPageModel::artists() const {
  return song_view::artistEntries(m_song);
}

bool PlayPageModel::hasTranslation() const {
  return m_song && m_song->lyricData && m_song->lyricData->hasTranslation;
}

QString PlayPageModel::lineTimeText(double ms) {
  return formatProgressStr(qint64(ms));
}

void PlayPageModel::computeColors() {
  std::optional<quint32> color;
  if (m_song && m_song->albumQsColor) color = m_song->albumQsColor->rgba();
  const QColor top = QColor::fromRgba(LRPlatteUtil::transColor(color, ColorModeEnum::playTop));
  const QColor bottom =
      QColor::fromRgba(LRPlatteUtil::transColor(color, ColorModeEnum::playBottom));
  if (top != m_top || bottom != m_bottom) {
    m_top = top;
    m_bottom = bottom;
    emit colorsChanged();
  }
}

void PlayPageModel::songCheck() {
  const SongPtr current = m_queue ? m_queue->getCurrentSong() : SongPtr();
  if (current == m_song) return;
  // 1.
  m_song = current;
  m_linesFetched = false;
  m_lyricModel.setLines({});
  computeColors();
  emit songChanged();
  emit lyricChanged();
  if (!current) return;
  // 2, 3.
  QPointer<PlayPageModel> self(this);
  GuardedZone::guarded(
      [](QPointer<PlayPageModel> self, SongPtr song, SongInfoFetcher fetch) -> QCoro::Task<> {
        co_await fetch(song);
        // Applied only while the page is shown and still shows this song.
        if (!self || self->m_song != song) co_return;
        self->m_linesFetched = true;
        self->m_lyricModel.setLines(song->lyricData ? song->lyricData->lyricData(false)
                                                    : std::vector<LyricLine>());
        self->computeColors();
        emit self->lyricChanged();
      }(self, current, m_fetcher));
}

void PlayPageModel::clickLine(double startTime) {
  m_seek(qint64(startTime));
  if (!m_playing()) m_togglePlay();
}

void PlayPageModel::toggleTranslation() {
  m_isOpenFL = !m_isOpenFL;
  m_lyricUI.enableShowExt(m_isOpenFL);
  emit lyricChanged();
}

void PlayPageModel::tapTitle() {
  if (!titleClickable()) return;
  if (m_fullPage) showHomeContent();
  auto album = std::make_shared<SongList>(m_song->albumId, QStringLiteral("album"));
  album->sourceType = 6;
  RouteArgs args;
  args.songList = album;
  pushInnerNamed(QStringLiteral("detailAlbumPage"), args);
}

void PlayPageModel::tapArtist(int index) {
  if (!m_song || index < 0 || index >= m_song->artists->size()) return;
  if (m_fullPage) showHomeContent();
  ArtistPageParam param;
  param.id = m_song->artists->at(index).id.value_or(0);
  param.pSrc = QStringLiteral("播控栏");
  RouteArgs args;
  args.artist = param;
  pushInnerNamed(QStringLiteral("detailArtistPage"), args);
}

void PlayPageModel::close() {
  showHomeContent();
}

void PlayPageModel::showHomeContent() {
  if (playerBarNavigation().changeHomeIndex)
    playerBarNavigation().changeHomeIndex(0);
  else
    emit changeHomeIndexRequested(0);
}

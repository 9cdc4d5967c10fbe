#include "pages/play_page/play_back_view_model.h"

#include <QPointer>

#include "extensions/guarded_zone.h"
#include "models/playback/current_song_watch.h"
#include "models/playback/song_info_ext.h"
#include "models/provider_store.h"
#include "utils/lr_platte_util.h"

PlayBackViewModel::PlayBackViewModel(QObject* parent)
    : PlayBackViewModel(Store::playListModel, &SongExt::fetchAlbumQsColor, parent) {}

PlayBackViewModel::PlayBackViewModel(PlayListModel* queue, ColorFetcher fetch, QObject* parent)
    : QObject(parent),
      m_watch(std::make_unique<CurrentSongWatch>(queue, this, [this] { songCheck(); })),
      m_fetch(std::move(fetch)) {
  computeColors();
  songCheck();
}

PlayBackViewModel::~PlayBackViewModel() = default;

void PlayBackViewModel::computeColors() {
  std::optional<quint32> color;
  if (m_song && m_song->albumQsColor) color = m_song->albumQsColor->rgba();
  const QColor top = QColor::fromRgba(LRPlatteUtil::transColor(color, ColorModeEnum::playTop));
  const QColor bottom =
      QColor::fromRgba(LRPlatteUtil::transColor(color, ColorModeEnum::playBottom));
  if (top == m_top && bottom == m_bottom) return;
  m_top = top;
  m_bottom = bottom;
  emit colorsChanged();
}

void PlayBackViewModel::songCheck() {
  const SongPtr current = m_watch->current();
  if (current == m_song) return;
  m_song = current;
  computeColors();
  if (!current || current->albumQsColor || !m_fetch) return;
  QPointer<PlayBackViewModel> self(this);
  GuardedZone::guarded(
      [](QPointer<PlayBackViewModel> self, SongPtr song, ColorFetcher fetch) -> QCoro::Task<> {
        const bool found = co_await fetch(song);
        if (!found || !self || self->m_song != song) co_return;
        self->computeColors();
      }(self, current, m_fetch));
}

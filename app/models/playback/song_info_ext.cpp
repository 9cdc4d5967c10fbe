#include "models/playback/song_info_ext.h"

#include "data/lyric_data.h"
#include "extensions/guarded_zone.h"
#include "models/lyric/song_lyric_ext.h"
#include "utils/debug_print.h"
#include "utils/lr_platte_util.h"

namespace {

SongExt::DeskLyricSender& deskLyricSender() {
  static SongExt::DeskLyricSender sender;
  return sender;
}

void printFailure(std::exception_ptr error) {
  debugPrint(QStringLiteral("fetchSongInfo catchError: ") + GuardedZone::describe(error));
}

QCoro::Task<> lyricPart(SongPtr song) {
  try {
    co_await SongLyricExt::fetchLyric(song);
  } catch (...) {
    printFailure(std::current_exception());
  }
}

QCoro::Task<> colorPart(SongPtr song) {
  try {
    co_await SongExt::fetchAlbumQsColor(song);
  } catch (...) {
    printFailure(std::current_exception());
  }
}

}  // namespace

namespace SongExt {

void setDeskLyricSender(DeskLyricSender sender) {
  deskLyricSender() = std::move(sender);
}

QCoro::Task<bool> fetchAlbumQsColor(SongPtr song) {
  if (song->albumQsColor) co_return false;
  const QString url = song->albumPic120;
  const LRPlatteColor palette = co_await colors::getImageLRColor(url);
  const std::optional<int> band = LRPlatteUtil::transGroup(palette.mainColor);
  const quint32 chosen = (band && *band <= 5) ? palette.secondColor : palette.mainColor;
  song->albumQsColor = QColor::fromRgba(chosen);
  co_return true;
}

QCoro::Task<SongPtr> fetchSongInfo(SongPtr song, bool notifyDeskLyric) {
  // Both start here (tasks run eagerly) and are awaited in turn.
  QCoro::Task<> lyric = lyricPart(song);
  QCoro::Task<> color = colorPart(song);
  co_await std::move(lyric);
  co_await std::move(color);
  if (notifyDeskLyric && deskLyricSender()) {
    const bool translated = song->lyricData && song->lyricData->hasTranslation;
    std::vector<LyricLine> lines;
    if (song->lyricData) lines = song->lyricData->lyricData(true);
    deskLyricSender()(translated, std::move(lines));
  }
  co_return song;
}

}  // namespace SongExt

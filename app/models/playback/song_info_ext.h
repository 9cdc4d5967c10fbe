#pragma once

// The song information that the play screens need besides the catalogue
// fields: the lyric and the album colour.
//
//   fetchSongInfo      starts the lyric fetch and fetchAlbumQsColor together
//                      and waits for both; a failure of either is printed
//                      ("fetchSongInfo catchError: <error>") and swallowed.
//                      With notifyDeskLyric the lyric then goes to the
//                      desktop-lyric window through the installed sender.
//   fetchAlbumQsColor  computes Song::albumQsColor once from the palette of
//                      the song's small album picture (albumPic120): the
//                      main colour, or the second one when the main colour
//                      is grey or black (bands 1 to 5). False when the song
//                      had a colour already. Palette errors (the 15 s load
//                      limit) reach the caller. No in-flight guard: two
//                      overlapping calls both compute, the later one wins.
//
// Thread rule: App thread only.

#include <functional>
#include <vector>

#include <QCoroTask>

#include "data/song.h"

struct LyricLine;

namespace SongExt {

QCoro::Task<SongPtr> fetchSongInfo(SongPtr song, bool notifyDeskLyric = false);
QCoro::Task<bool> fetchAlbumQsColor(SongPtr song);

// The desktop-lyric link's "desk_lyric" sender: the lyric's translation flag
// and its display lines without credit notes. Installed by the link; while
// none is installed nothing is sent.
using DeskLyricSender = std::function<void(bool hasTranslation, std::vector<LyricLine> lines)>;
void setDeskLyricSender(DeskLyricSender sender);

}  // namespace SongExt

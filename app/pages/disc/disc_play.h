#pragma once

// Playing a whole playlist from its card: the list's first 100 songs
// ("service/playlist/<id>/musicList", source, pn 1, rn 100) under the modal
// loading dialog, played as the list "recommendSongList" (id 0) from its
// first song. A list whose songs cannot be fetched is not played; a failure
// is logged ("play" / "error") and the dialog closes in every case.

#include <qcoro/qcorotask.h>

#include "data/song_list_info.h"
#include "pages/disc/disc_context.h"

namespace DiscPlay {
QCoro::Task<> playBySongList(SongListInfo info, QString pSrc, DiscContext context);
}

#pragma once

// What the song views (rows, name block, cover, player bar, play page) show
// of a Song, and the artist link they share. Songs and lists travel through
// QML as opaque values (QVariant holding the SongPtr / SongListPtr) that
// views hand back to their models unchanged.

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "data/song.h"
#include "data/song_list.h"

namespace song_view {

// The song's artists as the views list them: {"name", "id"} each.
QVariantList artistEntries(const SongPtr& song);
// The artists' names joined by " & ".
QString artistText(const SongPtr& song);

// The fields a row shows: "id", "name", "nameFix", "artistFix",
// "artistText", "artistBreak" (breakable anywhere), "cover" (albumPic120),
// "vip", "duration" (durationFormat), "artistId", "albumId" and "song" (the
// opaque value).
QVariantMap rowData(const SongPtr& song);

SongPtr songOf(const QVariant& value);
SongListPtr listOf(const QVariant& value);

// The artist link of the name block and the rows: "detailArtistPage" with
// the song's artist id, pSrc and an empty third text. The route refuses ids
// below 1; answers whether a page opened.
bool openArtistPage(const SongPtr& song, const QString& pSrc);

}  // namespace song_view

#pragma once

// Fetching a song's lyric: from the lyric cache when it has the song, else
// from the lyric service, whose answer is cached for the next time.
//
//   fetchLyric     cache hit: the cached text is shown at once; when the file
//                  is 7 days old or more, the service is asked again in the
//                  background and its answer only replaces the cache file.
//                  Cache miss (or an empty file): the service is asked and
//                  its answer shown.
//   lyric service  GET <lyric base>mobi.s?f=lirra&q=<base64 of the form
//                  "type=lyric&req=2&lrcx=1&rid=..&songname=..&artist=..
//                  &corp=morvu&fromchannel=lirra">; every value is
//                  percent-encoded. The answer is the service envelope with
//                  data {"content": base64 of the lyric text, "lrcx": 1 for a
//                  word-timed lyric}.
//
// Song::lyricCode: 200 once a lyric was taken from the cache or an envelope
// came back, -1 when the last request failed. Nothing here throws.
//
// The lyric service's base URL is the build setting "lyric/baseUrl".
// Thread rule: App thread only.

#include <QString>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "data/song.h"

namespace SongLyricExt {

// Fills song->lyricData (created when the song has none).
QCoro::Task<> fetchLyric(SongPtr song);

// Asks the lyric service, stores the answer in the cache, and parses it into
// the song when loadNow is set.
QCoro::Task<SongPtr> netRequestLyric(SongPtr song, bool loadNow);

// The query of the lyric request: its pairs, and its text (after "mobi.s?")
// as sent.
nlohmann::ordered_json lyricQueryPairs(const Song& song);
QByteArray lyricQuery(const Song& song);
// The lyric service's base URL (the build setting, "/" added when missing).
QString lyricServiceBase();
// The largest lyric answer read: the cache's bound base64-encoded (4/3 of
// it) and room for its envelope; a larger answer is refused while it comes.
constexpr qint64 kMaxLyricAnswerBytes = 768 * 1024;

// Tests: background refreshes started by fetchLyric and not yet done.
int backgroundRefreshesInFlight();

}  // namespace SongLyricExt

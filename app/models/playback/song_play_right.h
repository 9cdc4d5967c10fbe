#pragma once

// What the account may play of a song, and at which quality.
//
// Right check ("play/music/v2/checkRight", signed, at most 10 s): the
// service's status sets the song's right state:
//   1 2 4 5 7   full song (payInfo->hasCheckedPlayRight)
//   6           full song under the member's right (hasServerVipRight too,
//               which raises the quality cap)
//   0           withdrawn: error "SONG_OFFLINE"
//   3           no full right; the answer's "audition" fills the preview
//   other/none  no full right
// The right is cleared at the start of every successful answer and set only by
// the statuses above; a check that fails before the answer is read leaves the
// previous state. Failures are logged, never thrown: the caller decides from
// the state (offline fails, full right plays, else the preview if valid).
//
// Quality levels, as the service names them in Audios::level:
//   6 "zply"  5 "zpga201"  4 "zp"  3 "ff"  2 "p"  1 "h"
// The cap is 3 for paid members and for songs granted under status 6, else 2.
//
// Thread rule: App thread only.

#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>

#include <QCoroTask>

#include "data/song.h"

class CallGate;
struct HttpResponse;

// The right check of one song in flight; concurrent callers wait on it.
struct RightCheckState {
  std::shared_ptr<CallGate> gate;
};

namespace SongExt {

inline constexpr qint64 kRightCheckLimitMs = 10000;
inline constexpr int kLowestQuality = 1;

// The service's name of a level ("ff" for 3), or the empty text.
QString qualityName(int level);
// The level of a service name, or 0 when it is none of the table.
int qualityLevel(const QString& name);

// What the right check's answer means for song (the table above). Plain
// code on purpose: g++ 12 miscompiles a co_return inside a try block of a
// coroutine, so the check only awaits and hands the answer over. A body that
// does not read, a "data" that is no object or a status that is no integer
// throws JsonReader::Error, with the state as far as it got; the check logs
// it.
void applyRightAnswer(Song& song, const std::optional<HttpResponse>& response);

// Runs the right check of song; a call while one is in flight waits for that
// one. Creates the song's preview info first when it has none.
QCoro::Task<> checkSongPlayPermission(SongPtr song);

// The song's audio files by level: an "ogg" file wins over other formats of
// its level (the last ogg of a level wins, else the first other file).
// Entries with a level outside the table are skipped.
QMap<int, Audios> mapAudioQualities(const Song& song);

// The highest level of the song at or below min(wanted, cap); 1 when none.
// The cap is 3 when checkVip is false or the user is a paid member, else 2.
int getMaxPlayQuality(const Song& song, bool checkVip, int wanted, bool isPaidVip);
// The same with the logged-in user's membership (UserModel::current()).
int getMaxPlayQuality(const Song& song, bool checkVip, int wanted);
// The level to request for the current account, given the player's default
// quality.
int checkPlayQuality(const Song& song, int defaultQuality, bool isPaidVip);
int checkPlayQuality(const Song& song, int defaultQuality);

// [format, bit rate] to ask the audio-URL service for at level. Level 4 is
// never requested as such: it becomes the best of 3, 2, 1 that the song has.
// A song without a file at that level, or whose file lacks its format or bit
// rate, gives ["mp3", "128"].
QStringList getPlayInfo(const Song& song, int level);

// Re-reads the song's catalogue fields from "service/music/info". Never
// throws: baseInfoCode gives the envelope code, or -1 after a failure.
QCoro::Task<SongPtr> fetchBaseInfo(SongPtr song);

}  // namespace SongExt

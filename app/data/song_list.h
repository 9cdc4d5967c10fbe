#pragma once

// SongList: the ordered list of songs that the App plays, shows and stores
// (playlist, album, ranking, liked songs, history, AI list, recommend stream,
// ad-hoc list). Its JSON form is the service's list format plus a few keys of
// the App's own; the history files and the list database store exactly that
// form.
//
// The song sequence is shared (SongSeqPtr): a page's model may hold the very
// sequence of another list, and the Song objects themselves are shared by all
// lists that hold them.
//
// Special ids: -2 main recommend stream ("推荐"), -15 temporary recommend list
// ("歌单"), -5 recently played ("最近播放"), -1 a song menu's list without a
// current list ("临时歌单"), -12 ad-hoc lists of artist page, purchased songs
// and search songs, 0 lists whose id is not known.

#include <qcoro/qcorotask.h>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "data/catalogue_records.h"
#include "data/recommend_info.h"
#include "data/song.h"
#include "data/song_list_type.h"
#include "utils/json_reader.h"

struct AlbumInfo;
struct SongListInfo;
struct RecommendFetch;  // the recommend fetch under way, owned by the recommendation stream

enum class FetchState : int { notFetch = 0, request = 1, finish = 2, failed = 3 };

using SongSeq = QList<SongPtr>;
using SongSeqPtr = std::shared_ptr<SongSeq>;

namespace SongListIds {
inline constexpr qint64 kMainRecommend = -2;
inline constexpr qint64 kTempRecommend = -15;
inline constexpr qint64 kRecentPlay = -5;
inline constexpr qint64 kTempList = -1;
inline constexpr qint64 kAdHoc = -12;
}  // namespace SongListIds

class SongList;
using SongListPtr = std::shared_ptr<SongList>;

class SongList {
 public:
  using Json = JsonReader::Json;

  qint64 id = 0;
  QString name;
  SongSeqPtr songs = std::make_shared<SongSeq>();
  bool isPrivate = false;
  int storedMusicCount = 0;  // "musicCount"; read through musicCount()
  QString coverImgUrl;       // "pic"
  int sourceType = 0;        // 6 = album
  QString creatorName;
  qint64 creatorId = 0;
  QString creatorIcon;
  QString description;
  QString createTime;
  QString collectTime;  // read only
  QDateTime createDate = kNoDate();
  QDateTime collectDate = kNoDate();
  int playPos = 0;
  SongListType type = SongListType::song;
  int subType = 0;
  bool isRecommendStream = false;
  QString lSrc;  // never written
  qint64 initialSongId = 0;
  std::optional<Author> author;
  FetchState fetchState = FetchState::notFetch;
  std::shared_ptr<RecommendFetch> fetchFuture;
  std::optional<RecommendInfo> recommendInfo;
  int totalNum = 0;
  QString searchTID;

  SongList(qint64 id = 0, QString name = {}, bool isRecommendStream = false);
  static SongList fromAlbumInfo(const AlbumInfo& info);
  static SongList fromSongListInfo(const SongListInfo& info);
  // 0001-01-01 00:00, the date of a time text that was never parsed.
  static QDateTime kNoDate();

  // The stored count when at least 1, else the number of songs.
  int musicCount() const;

  // Fills this list from a list map (own form, or the service's album form
  // when "sourceType" is 6 and the map carries "albumId"). Throws
  // JsonReader::Error; fields read before the fault keep their new values.
  void fromJson(const Json& obj, const QString& lSrc = {});
  void parseJsonFromAlbumToSongList(const Json& obj);
  void parseTime(const Json& obj);
  Json toJson(bool includeType = false) const;
  QString asPropertyJson() const;  // toJson(true) as compact text
  QString saveName() const;        // "list-<id>.json"
  // Replaces the songs by a JSON array of song objects; a fault ends the
  // reading (logged), the songs read so far stay.
  void loadSimpleString(const QString& text);

  SongPtr getCurrentSong() const;
  int lenFromPlaying() const;
  int getRealPosFromPlaying(int k) const;
  SongPtr getSongFromPlaying(int k) const;

  // Inserts before the first song; true when at least one song was given.
  bool addSongs(const QList<SongPtr>& add);
  // Removes every song isSame as one given; answers the number removed.
  int remove(const QList<SongPtr>& del);
  void clear();
  SongList clone() const;
  // Copies the descriptive fields; true when name or cover differed.
  bool copyProperty(const SongList& other);
  bool isSame(const SongList& other) const;

  // Fetches the per-song extras (lyric, album colour) of songs
  // [first, first + n) one after another, skipping songs whose base
  // information is loaded (baseInfoCode 200); calls cb(list, index) after each
  // fetched song. Stops when the list's song sequence is replaced meanwhile.
  using SongFetcher = std::function<QCoro::Task<>(SongPtr)>;
  using FetchCallback = std::function<void(SongList&, int)>;
  static QCoro::Task<SongListPtr> fetchSongInfo(SongListPtr list, int first, int n,
                                                FetchCallback cb = {}, SongFetcher fetcher = {});
  // The fetcher used when none is passed (installed by the playback code).
  static void setDefaultSongFetcher(SongFetcher fetcher);
};

// Lists travel through QML and QVariant as this opaque value.
Q_DECLARE_METATYPE(SongListPtr)

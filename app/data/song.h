#pragma once

// Song: one playable song of the catalogue, shared by reference (SongPtr)
// between every list and screen of the App.
//
// A Song holds the catalogue fields that the service sends (written back as
// JSON into the history and the list database) and the run-time state of the
// song inside this process (last error, retries, lyric, right check, last
// audio-URL answer, played time), which is never written.
//
// JSON forms:
//   form A   the service's song object, read by fromParseJson / fromJson;
//            required keys must be present with their type, or the whole
//            read throws JsonReader::Error and the song is left unchanged.
//   form B   toJson, also the stored form; read back by form A it gives the
//            same catalogue fields (src, fsig and favorite fall back to their
//            defaults, lSrc and pSrc come only from the reader's arguments).
//   search   fromSearchSongJson, a search-result entry (form A plus
//            "songName", "musicRid" and "lyric").

#include <QColor>
#include <QList>
#include <QMetaType>
#include <QString>
#include <memory>
#include <optional>

#include "data/catalogue_records.h"
#include "data/song_pay_info.h"
#include "utils/json_reader.h"

class LyricData;            // parsed lyric, owned by the lyric code
struct AntiStealingResult;  // last audio-URL answer, owned by the service client
struct RightCheckState;     // the right check in flight, owned by the right check

// One audio file offered for a song. All fields text or none.
struct Audios {
  using Json = JsonReader::Json;

  std::optional<QString> bitrate;  // kbit/s as text, "128"
  std::optional<QString> format;   // "mp3", "ogg", "flac"
  std::optional<QString> level;    // "h", "p", "ff", "zp", "zpga201", "zply"
  std::optional<QString> size;

  static Audios fromJson(const Json& obj);
  Json toJson() const;  // "bitrate", "format", "level", "size"
};

// Error of the last play attempt. The position is the error code written to
// play records: keep the order.
enum class SONG_ERR {
  NO_ERR = 0,
  UNDEFINE,
  NO_FILE,
  MV_FAIL,
  PLAY_TIME_TOO_SHORT,
  AUDITION_FETCH_FAILED,
  NO_LISTEN_FRAGMENT_NOT_ALBUM,
  NO_NETWORK,
  NO_SPACE,
  OVERSEAS_NOCOPYRIGHT,
  MV_INFO_ERROR,
  unknown,
  Failed,
};
// The value's name ("NO_FILE") and text form ("SONG_ERR.NO_FILE").
QString songErrName(SONG_ERR e);
QString songErrText(SONG_ERR e);

// The history table's row of a song.
struct SongDbRow {
  qint64 id = 0;
  QString path;  // always empty
  QString json;  // Song::asSimpleString
  QString time;  // local time "2024-01-31 08:05:09.123"
};

class Song;
using SongPtr = std::shared_ptr<Song>;
// Songs travel through QML and QVariant as this opaque value.
Q_DECLARE_METATYPE(SongPtr)

class Song {
 public:
  using Json = JsonReader::Json;

  // ---- catalogue fields (form A / form B)
  qint64 id = 0;  // the service's rid; 0 or less: no catalogue identity
  QString name;
  qint64 albumId = 0;
  QString album;
  QString albumPic;
  QString albumPic120;
  QString artist;
  qint64 artistId = 0;
  QString artistPic;
  std::shared_ptr<QList<Artists>> artists = std::make_shared<QList<Artists>>();
  int duration = 0;  // seconds
  QString releaseDate;
  int isMv = 0;
  qint64 vid = 0;
  std::shared_ptr<QList<Audios>> audios = std::make_shared<QList<Audios>>();
  std::shared_ptr<SongPayInfo> payInfo = std::make_shared<SongPayInfo>();
  int mvduration = 0;
  int online = 0;
  int vidIsshow = 0;
  int isShowType = 0;
  std::shared_ptr<MediaBasicInfo> mediaBasicInfo;  // none unless sent
  int videoType = 0;
  QString videoFmtCodes;
  QString musicRid;
  QString songName;
  int isOriginal = 0;
  int isNew = 0;
  int lirraPayAlbum = 0;
  int lirraPayAlbumOffline = 0;
  int isPay = 0;
  bool preOnline = false;
  MvInfo mvInfo;
  QString intro;
  QString src;       // read only when not empty; forwarded in play and like records
  QString pSrc;      // page source, written as "psrc" (never read from JSON)
  QString lSrc;      // list source, written as "lsrc" (never read from JSON)
  QString lyric;     // lyric excerpt of a search hit
  QString fsig;      // free-listening sign, read only
  int favorite = 0;  // like count, read only

  // ---- run-time fields (never written)
  std::shared_ptr<LyricData> lyricData;  // none until the lyric code sets one
  int lyricCode = 0;                     // 200 lyric obtained, -1 last request failed
  int retry = 0;
  QString tid;  // trace id of the answer that delivered the song
  int ord = 0;  // row of the song in the history table
  int baseInfoCode = 0;
  std::optional<QColor> albumQsColor;
  std::shared_ptr<AntiStealingResult> antiStealingResult;
  bool hasServerVipRight = false;
  std::optional<qint64> playTickStart;  // ms since the epoch (AppClock)
  qint64 playTimeMs = 0;
  std::shared_ptr<RightCheckState> rightCheckFuture;

  Song() = default;

  // A default song read from form A. Throws JsonReader::Error.
  static SongPtr fromJson(const Json& obj, std::optional<QString> lSrc = std::nullopt,
                          std::optional<QString> pSrc = std::nullopt);
  // A search-result entry; the search reader keeps only songs with id > 0.
  static SongPtr fromSearchSongJson(const Json& obj, const QString& tid, const QString& pSrc);

  // Overwrites the catalogue fields from form A. Works on a live song: on a
  // failure nothing of the song has changed.
  void fromParseJson(const Json& obj, std::optional<QString> lSrc = std::nullopt,
                     std::optional<QString> pSrc = std::nullopt);

  Json toJson() const;  // form B, the stored form
  QString asSimpleString() const;
  SongDbRow asDbSaveData() const;

  // Copies the 22 catalogue fields of the history entry from other; the
  // lists, payInfo and mediaBasicInfo are shared, not duplicated.
  void copy(const Song& other);
  // Same positive id.
  bool isSame(const Song& other) const;

  QString durationFormat() const;  // "03:25", "01:00:00"
  QString nameFix() const;         // name breakable anywhere (U+200B after each character)
  QString artistFix() const;
  bool isShowVipIcon() const;
  bool isLirraAlbumSong() const;
  bool isPay3() const;

  SONG_ERR errorType() const { return m_errorType; }
  const QString& error() const { return m_error; }
  // Stores the error text and derives errorType from it.
  void setError(const QString& text);
  // The play road's error handling keeps the text but clears or restores
  // the type on its own.
  void setErrorType(SONG_ERR type) { m_errorType = type; }

  // A lyric time text ("01:02.50") in milliseconds, exactly as the lyric
  // parser reads it; lyric_data::kInvalidTime for anything else.
  static qint64 parseTime(const QString& text);

  // Play-time accounting: tick0 opens an interval, tick1 closes it.
  void tick0();
  void tick1();

 private:
  void applyFormA(const Json& obj, const std::optional<QString>& lSrc,
                  const std::optional<QString>& pSrc);

  SONG_ERR m_errorType = SONG_ERR::NO_ERR;
  QString m_error;
  mutable std::optional<QString> m_nameFix;
  mutable std::optional<QString> m_artistFix;
};

// Text that may wrap between any two characters: U+200B after every code
// point except a line feed.
QString breakWordText(const QString& text);

#pragma once

// Small records of the music service's catalogue: the creator of a playlist
// (Author), one artist entry of a song or album (Artists), an album header
// (AlbumInfo), an artist header that is also a followed-artist entry
// (ArtistInfo), the music video of a song (MvInfo) and its loudness
// (MediaBasicInfo).
//
// Reading: a key that is missing or null leaves the field at its default; a
// present value of another type throws JsonReader::Error, so one bad field
// fails the whole record. toJson writes the keys in the fixed order of each
// record: the stored forms (history, list database) depend on it.

#include <QList>
#include <QString>
#include <optional>

#include "utils/json_reader.h"

struct Author {
  using Json = JsonReader::Json;

  qint64 id = 0;
  QString name;
  QString icon;
  QString headOuterImg;

  Author() = default;
  Author(qint64 id, QString name, QString icon, QString headOuterImg)
      : id(id),
        name(std::move(name)),
        icon(std::move(icon)),
        headOuterImg(std::move(headOuterImg)) {}

  static Author fromJson(const Json& obj);
  Json toJson() const;  // "id", "name", "icon", "headOuterImg"
  bool operator==(const Author&) const = default;
};

// Every field may be none; a missing key gives none and is written as null.
struct Artists {
  using Json = JsonReader::Json;

  std::optional<qint64> id;
  std::optional<QString> name;
  std::optional<QString> pic;

  static Artists fromJson(const Json& obj);
  Json toJson() const;  // "id", "name", "pic"
  bool operator==(const Artists&) const = default;
};

// Reads an "artists" array: each element must be an object.
QList<Artists> readArtistsList(const JsonReader::Json& array, std::string_view what = "artists");
JsonReader::Json artistsListToJson(const QList<Artists>& list);

struct AlbumInfo {
  using Json = JsonReader::Json;

  qint64 albumId = 0;
  QString name;
  QString pic;
  QString artist;
  QString artistPic;  // read only
  qint64 artistId = 0;
  QList<Artists> artists;
  QString showtime;
  QString info;  // trimmed
  int collectedCnt = 0;
  int isLrAlbum = 0;
  // Read from a number or a numeric text; anything else keeps 0.0 and never
  // fails the record. Always written as a real.
  double price = 0.0;
  int saleCount = 0;
  int isPay = 0;

  static AlbumInfo fromJson(const Json& obj);
  Json toJson() const;
};

struct ArtistInfo {
  using Json = JsonReader::Json;

  qint64 id = 0;
  QString name;
  QString aliasName;
  QString pic;
  int fansCnt = 0;        // never negative after reading
  QString fansCntText;    // fansCnt in short form ("25.7w")
  QString desc;           // cleaned
  int musicCnt = 0;       // read only; never negative after reading
  QString tid;            // trace id of the page the artist was opened from
  bool followed = false;  // set by the followed-artists store

  static ArtistInfo fromJson(const Json& obj);
  Json toJson() const;  // "id", "name", "aliasName", "pic", "fansCnt", "desc"

  void formatFansCnt();
  void formatMusicCnt();
  // The description as the artist page shows it: trimmed, paragraph breaks
  // (two line feeds) as CR LF, "▪" separators as " · ".
  static QString cleanDesc(const QString& desc);
};

struct MvInfo {
  using Json = JsonReader::Json;
  // "No limit": 2^31 - 1.
  static constexpr qint64 kNoLimit = 2147483647;

  QString coverUrl;
  qint64 mid = 0;
  QString highUrl;
  QString highP2pid;
  int highBitrate = 0;
  QString lowUrl;
  QString lowP2pid;
  int lowBitrate = 0;
  QString shortLowUrl;
  int mvDuration = 0;
  qint64 playLimitTime = kNoLimit;
  qint64 bgPlayLimitTime = kNoLimit;
  QString playCopyrightTips;

  // Fills this record; absent keys keep their values.
  void readJson(const Json& obj);
  static MvInfo fromJson(const Json& obj);
  // "coverUrl", "playLimitTime", "playCopyrightTips" (only when not empty),
  // "bgPlayLimitTime"; URLs, ids, bit rates and duration are not stored.
  Json toJson() const;
};

// Loudness data. Each value is a number or none, kept in the form received so
// that 3 and 3.0 are written back as they came.
struct MediaBasicInfo {
  using Json = JsonReader::Json;

  Json gain;  // null or a number
  Json peak;
  Json lra;

  static MediaBasicInfo fromJson(const Json& obj);
  Json toJson() const;  // "gain", "peak", "lra" (none as null)
};

// Counts in short form: above 10000 the count / 10000 with one decimal and the
// suffix ("万" for plays, "w" for fans); 10000 itself stays plain.
QString shortCountText(qint64 count, const QString& suffix);

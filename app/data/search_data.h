#pragma once

// Records of the search answers: hot words, keyword suggestions and one page
// of each result tab (songs, albums, artists, playlists).
//
// Shared rule (all but ArtistItem): a missing or null key leaves the default,
// a present value of another type throws JsonReader::Error and no page
// results. Result items with a bad id are dropped (albums, artists and
// playlists logged, songs silently); total, rn and pn stay as the service
// sent them.

#include <QList>
#include <QString>
#include <optional>

#include "data/song.h"
#include "utils/json_reader.h"

struct HotKeywordItem {
  using Json = JsonReader::Json;
  QString key;
  int type = 0;
  QString icon;

  static HotKeywordItem fromJson(const Json& obj);
  Json toJson() const;  // "key", "type", "icon"
};

struct SearchHotData {
  using Json = JsonReader::Json;
  std::optional<QList<HotKeywordItem>> hotWord;  // none when the answer has none

  static SearchHotData fromJson(const Json& obj);
};

struct ResultList {
  using Json = JsonReader::Json;
  QString relword;
  int tagType = 0;
  QString tagDesc;

  static ResultList fromJson(const Json& obj);
  Json toJson() const;  // "relword", "tagType", "tagDesc"
};

struct SearchTipData {
  using Json = JsonReader::Json;
  std::optional<QList<ResultList>> resultList;

  static SearchTipData fromJson(const Json& obj);
  Json toJson() const;  // "resultList" only when set
};

struct AlbumItem {
  using Json = JsonReader::Json;
  qint64 albumId = 0;
  QString name;
  QString pic;
  QString artist;
  qint64 artistId = 0;
  QString showtime;
  int buyTotal = 0;
  QString tid;  // not written

  static AlbumItem fromJson(const Json& obj);
  Json toJson() const;
};

// Unlike the other records, every JSON field is required.
struct ArtistItem {
  using Json = JsonReader::Json;
  int songNum = 0;
  int albumNum = 0;
  QString name;
  qint64 artistId = 0;
  QString pic;
  QString pSrc;                 // written only
  std::optional<QString> lSrc;  // always none, written as null

  static ArtistItem fromJson(const Json& obj, const QString& pSrc);
  Json toJson() const;
};

struct SearchSongListData {
  using Json = JsonReader::Json;
  qint64 id = 0;
  QString name;
  qint64 creatorId = 0;  // "creator_id"
  QString creatorName;   // "creator_name"
  QString pic;
  QString description;
  int source = 0;
  qint64 playnum = 0;
  int musicnum = 0;

  static SearchSongListData fromJson(const Json& obj, const QString& tid);
  Json toJson() const;
};

// One result page. resultList is none when the answer had no "resultList";
// using it then is a failed request.
template <typename Item>
struct SearchResultPage {
  using Json = JsonReader::Json;
  int total = 0;
  int rn = 0;
  int pn = 0;
  std::optional<QList<Item>> resultList;
};

struct SearchResultSongData : SearchResultPage<SongPtr> {
  bool duplicate = false;
  static SearchResultSongData fromJson(const Json& obj, const QString& tid, const QString& pSrc);
  Json toJson() const;
  // Removes from this page every song whose id equals that of a shown song.
  void makeDuplicate(const QList<SongPtr>& shown);
};

struct SearchResultAlbumData : SearchResultPage<AlbumItem> {
  static SearchResultAlbumData fromJson(const Json& obj, const QString& tid);
  Json toJson() const;
};

struct SearchResultArtistData : SearchResultPage<ArtistItem> {
  static SearchResultArtistData fromJson(const Json& obj, const QString& pSrc);
  Json toJson() const;
};

struct SearchResultListData : SearchResultPage<SearchSongListData> {
  static SearchResultListData fromJson(const Json& obj, const QString& tid);
  Json toJson() const;
};

// The plain text form of a map used in log lines: "{key: value, key: value}"
// (not JSON: texts without quotes, null as null).
QString plainMapText(const JsonReader::Json& obj);

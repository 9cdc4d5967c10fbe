#pragma once

// Records of the detail pages: song pages of playlists, albums and artists,
// an artist's album pages, a ranking with its songs, the artist and album
// headers, and the route arguments of the artist and search result pages.
//
// Every song is read with Song::fromJson; the page source, list source and
// search trace id that a reader is given are set on each song so that play
// and operation records can tell where a song was played from.

#include <QList>
#include <QString>
#include <optional>

#include "data/catalogue_records.h"
#include "data/search_data.h"
#include "data/song.h"
#include "utils/json_reader.h"

// One page of a playlist's songs.
struct DetailsSongListSongs {
  using Json = JsonReader::Json;
  std::optional<int> pageNum = 1;  // a missing key keeps 1
  int total = 0;
  QList<SongPtr> list;
  std::optional<int> pageSize = 100;  // a missing key keeps 100
  std::optional<int> size = 0;        // a missing key gives none
  std::optional<int> startRow = 0;
  std::optional<int> endRow = 0;
  std::optional<int> pages = 0;
  std::optional<int> prePage;
  std::optional<int> nextPage;
  std::optional<bool> isFirstPage;
  std::optional<bool> isLastPage;
  std::optional<bool> hasPreviousPage;
  std::optional<bool> hasNextPage;
  std::optional<int> navigatePages;
  std::optional<int> navigateFirstPage;
  std::optional<int> navigateLastPage;
  std::optional<int> firstPage;
  std::optional<int> lastPage;

  static DetailsSongListSongs fromJson(const Json& obj, const QString& lSrc, const QString& pSrc,
                                       const QString& searchTID = {});
  Json toJson() const;
};

// One page of an album's or an artist's songs.
struct SongResultPage {
  using Json = JsonReader::Json;
  int total = 0;
  int rn = 0;
  std::optional<QList<SongPtr>> resultList;  // set only when the key is present
  int pn = 0;

  Json toJson() const;  // "total", "rn", "resultList" (when set), "pn"

 protected:
  void read(const Json& obj, const std::optional<QString>& lSrc, const QString& pSrc,
            const QString& tid);
};

struct AlbumSongListData : SongResultPage {
  static AlbumSongListData fromJson(const Json& obj, const QString& pSrc, const QString& tid,
                                    std::optional<QString> lSrc = std::nullopt);
};

struct DetailsArtistSongs : SongResultPage {
  static DetailsArtistSongs fromJson(const Json& obj, const QString& pSrc, const QString& tid);
};

// One page of an artist's albums.
struct AlbumListData {
  using Json = JsonReader::Json;
  std::optional<int> total;
  std::optional<int> rn;
  std::optional<QList<AlbumItem>> resultList;
  std::optional<int> pn;

  static AlbumListData fromJson(const Json& obj);
  Json toJson() const;
};

struct RankingData {
  using Json = JsonReader::Json;
  qint64 id = 0;
  QString pic;
  QString name;
  QString pub;
  QList<SongPtr> musics;

  static RankingData songFromJson(const Json& obj, const QString& pSrc);
  Json toJson() const;  // "id", "pic", "name", "lrDescription" (empty), "musics"
};

struct DetailsArtistInfo {
  using Json = JsonReader::Json;
  std::optional<ArtistInfo> artistInfo;

  static DetailsArtistInfo fromJson(const Json& obj);
  Json toJson() const;
};

struct AlbumDetailsInfo {
  using Json = JsonReader::Json;
  std::optional<AlbumInfo> albumInfo;

  static AlbumDetailsInfo fromJson(const Json& obj);
  Json toJson() const;
};

// Route argument of "detailArtistPage". Equal when the ids are equal.
struct ArtistPageParam {
  qint64 id = 0;
  QString pSrc;
  QString searchTID;

  bool operator==(const ArtistPageParam& o) const { return id == o.id; }
};

// Route argument of "searchResultDefaultPage".
struct SearchInfo {
  QString keyword;
  QString pSrc;
};

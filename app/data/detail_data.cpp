/*
 * Reads and writes the detail pages' payloads: paged song lists, album and artist song results,
 * album lists, rankings and the artist and album headers. Song arrays go through readSongs(),
 * which uses CatalogueLog::forEachRecord so that a bad song is logged under "detail" and skipped.
 * When a trace id is given, readSongs() stamps each song with it. Headers are read inside
 * withContext so that their faults name "artistInfo" or "albumInfo". toJson writes an absent
 * optional counter as null.
 */
#include "data/detail_data.h"

#include "data/catalogue_log.h"

using namespace JsonReader;

namespace {

template <typename T>
Json optJson(const std::optional<T>& v) {
  // Example: an absent pages value is written as "pages": null.
  return v ? Json(*v) : Json(nullptr);
}

QList<SongPtr> readSongs(const Json& arr, const char* key, const std::optional<QString>& lSrc,
                         const std::optional<QString>& pSrc, const std::optional<QString>& tid) {
  QList<SongPtr> out;
  CatalogueLog::forEachRecord(arr, key, QStringLiteral("detail"), [&](const Json& e) {
    SongPtr s = Song::fromJson(e, lSrc, pSrc);
    // The trace id replaces the song's own only when one is given. Rankings pass none, so their
    // songs keep whatever tid Song::fromJson gave them.
    if (tid) s->tid = *tid;
    // The song is appended only after Song::fromJson has returned, which keeps forEachRecord's
    // rule that a record is added only once it is whole.
    out.append(std::move(s));
  });
  return out;
}

Json songsToJson(const QList<SongPtr>& songs) {
  Json arr = Json::array();
  for (const auto& s : songs) arr.push_back(s->toJson());
  return arr;
}

}  // namespace

// ---------------------------------------------------------------- DetailsSongListSongs

DetailsSongListSongs DetailsSongListSongs::fromJson(const Json& obj, const QString& lSrc,
                                                    const QString& pSrc, const QString& searchTID) {
  requireObject(obj);
  DetailsSongListSongs p;
  // pageNum and pageSize always get a value here (1 and 100 when absent), even though toJson
  // treats them as optional.
  p.pageNum = getOr<int>(obj, "pageNum", 1);
  p.total = getOr<int>(obj, "total", 0);
  if (const Json* arr = optArray(obj, "list"))
    p.list = readSongs(*arr, "list", lSrc, pSrc, searchTID);
  p.pageSize = getOr<int>(obj, "pageSize", 100);
  // These fields stay none when absent and are written back as null.
  p.size = opt<int>(obj, "size");
  p.startRow = opt<int>(obj, "startRow");
  p.endRow = opt<int>(obj, "endRow");
  p.pages = opt<int>(obj, "pages");
  p.prePage = opt<int>(obj, "prePage");
  p.nextPage = opt<int>(obj, "nextPage");
  p.isFirstPage = opt<bool>(obj, "isFirstPage");
  p.isLastPage = opt<bool>(obj, "isLastPage");
  p.hasPreviousPage = opt<bool>(obj, "hasPreviousPage");
  p.hasNextPage = opt<bool>(obj, "hasNextPage");
  p.navigatePages = opt<int>(obj, "navigatePages");
  p.navigateFirstPage = opt<int>(obj, "navigateFirstPage");
  p.navigateLastPage = opt<int>(obj, "navigateLastPage");
  p.firstPage = opt<int>(obj, "firstPage");
  p.lastPage = opt<int>(obj, "lastPage");
  return p;
}

Json DetailsSongListSongs::toJson() const {
  Json j = Json::object();
  j["pageNum"] = optJson(pageNum);
  j["total"] = total;
  j["list"] = songsToJson(list);
  j["pageSize"] = optJson(pageSize);
  j["size"] = optJson(size);
  j["startRow"] = optJson(startRow);
  j["endRow"] = optJson(endRow);
  j["pages"] = optJson(pages);
  j["prePage"] = optJson(prePage);
  j["nextPage"] = optJson(nextPage);
  j["isFirstPage"] = optJson(isFirstPage);
  j["isLastPage"] = optJson(isLastPage);
  j["hasPreviousPage"] = optJson(hasPreviousPage);
  j["hasNextPage"] = optJson(hasNextPage);
  j["navigatePages"] = optJson(navigatePages);
  j["navigateFirstPage"] = optJson(navigateFirstPage);
  j["navigateLastPage"] = optJson(navigateLastPage);
  j["firstPage"] = optJson(firstPage);
  j["lastPage"] = optJson(lastPage);
  return j;
}

// ---------------------------------------------------------------- song result pages

void SongResultPage::read(const Json& obj, const std::optional<QString>& lSrc, const QString& pSrc,
                          const QString& tid) {
  requireObject(obj);
  total = getOr<int>(obj, "total", 0);
  rn = getOr<int>(obj, "rn", 0);
  if (const Json* arr = optArray(obj, "resultList"))
    resultList = readSongs(*arr, "resultList", lSrc, pSrc, tid);
  pn = getOr<int>(obj, "pn", 0);
}

SongResultPage::Json SongResultPage::toJson() const {
  Json j = Json::object();
  j["total"] = total;
  j["rn"] = rn;
  if (resultList) j["resultList"] = songsToJson(*resultList);
  j["pn"] = pn;
  return j;
}

AlbumSongListData AlbumSongListData::fromJson(const Json& obj, const QString& pSrc,
                                              const QString& tid, std::optional<QString> lSrc) {
  AlbumSongListData p;
  // Album pages pass the caller's lSrc, which may be none.
  p.read(obj, lSrc, pSrc, tid);
  return p;
}

DetailsArtistSongs DetailsArtistSongs::fromJson(const Json& obj, const QString& pSrc,
                                                const QString& tid) {
  DetailsArtistSongs p;
  // Artist pages always read without an lSrc.
  p.read(obj, std::nullopt, pSrc, tid);
  return p;
}

// ---------------------------------------------------------------- AlbumListData

AlbumListData AlbumListData::fromJson(const Json& obj) {
  requireObject(obj);
  AlbumListData p;
  p.total = opt<int>(obj, "total");
  p.rn = opt<int>(obj, "rn");
  if (const Json* arr = optArray(obj, "resultList")) {
    // Emplacing before the loop makes an empty array an empty list rather than none.
    p.resultList.emplace();
    CatalogueLog::forEachRecord(*arr, "resultList", QStringLiteral("detail"), [&](const Json& e) {
      // requireObject makes a non-object element throw, so forEachRecord skips it. If every
      // element fails, forEachRecord throws and the whole page fails.
      p.resultList->append(AlbumItem::fromJson(requireObject(e)));
    });
  }
  p.pn = opt<int>(obj, "pn");
  return p;
}

Json AlbumListData::toJson() const {
  Json j = Json::object();
  j["total"] = optJson(total);
  j["rn"] = optJson(rn);
  if (resultList) {
    Json arr = Json::array();
    for (const auto& a : *resultList) arr.push_back(a.toJson());
    j["resultList"] = std::move(arr);
  }
  j["pn"] = optJson(pn);
  return j;
}

// ---------------------------------------------------------------- RankingData

RankingData RankingData::songFromJson(const Json& obj, const QString& pSrc) {
  requireObject(obj);
  RankingData r;
  r.id = getOr<qint64>(obj, "id", 0);
  r.pic = getOr<QString>(obj, "pic", {});
  r.name = getOr<QString>(obj, "name", {});
  r.pub = getOr<QString>(obj, "pub", {});
  if (const Json* arr = optArray(obj, "musics"))
    r.musics = readSongs(*arr, "musics", std::nullopt, pSrc, std::nullopt);
  return r;
}

Json RankingData::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["pic"] = JsonReader::toJson(pic);
  j["name"] = JsonReader::toJson(name);
  // "lrDescription" is always written as empty text, and pub is not written at all.
  j["lrDescription"] = "";
  j["musics"] = songsToJson(musics);
  return j;
}

// ---------------------------------------------------------------- headers

DetailsArtistInfo DetailsArtistInfo::fromJson(const Json& obj) {
  requireObject(obj);
  DetailsArtistInfo d;
  if (const Json* o = optObject(obj, "artistInfo"))
    d.artistInfo = withContext("artistInfo", [&] { return ArtistInfo::fromJson(*o); });
  return d;
}

Json DetailsArtistInfo::toJson() const {
  Json j = Json::object();
  if (artistInfo) j["artistInfo"] = artistInfo->toJson();
  return j;
}

AlbumDetailsInfo AlbumDetailsInfo::fromJson(const Json& obj) {
  requireObject(obj);
  AlbumDetailsInfo d;
  if (const Json* o = optObject(obj, "albumInfo"))
    d.albumInfo = withContext("albumInfo", [&] { return AlbumInfo::fromJson(*o); });
  return d;
}

Json AlbumDetailsInfo::toJson() const {
  Json j = Json::object();
  if (albumInfo) j["albumInfo"] = albumInfo->toJson();
  return j;
}

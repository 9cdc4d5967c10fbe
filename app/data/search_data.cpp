/*
 * Reads each search answer into its record and writes it back with the same keys. Page records
 * share readPageHead and writePageHead for total, rn and pn, and forEachResult for the items,
 * which each page filters by id before storing them. A dropped album, artist or playlist is logged
 * as plainMapText of its own toJson. resultList is set whenever the answer carries the array, even
 * when every item was dropped.
 */
#include "data/search_data.h"

#include "data/catalogue_log.h"

using namespace JsonReader;

namespace {

template <typename Page>
void readPageHead(Page& p, const Json& obj) {
  // requireObject comes first, so a page answer that is not an object fails before any field is
  // read.
  requireObject(obj);
  p.total = getOr<int>(obj, "total", 0);
  p.rn = getOr<int>(obj, "rn", 0);
  p.pn = getOr<int>(obj, "pn", 0);
}

// Calls fn(element, index) for every element of the present, non-null
// "resultList"; answers false when there is none.
template <typename Fn>
bool forEachResult(const Json& obj, Fn fn) {
  // fn receives only the element. requireObject runs on each element first, so a non-object item
  // never reaches the page's filter.
  const Json* arr = optArray(obj, "resultList");
  if (!arr) return false;
  CatalogueLog::forEachRecord(*arr, "resultList", QStringLiteral("search"), [&](const Json& e) {
    requireObject(e);
    fn(e);
  });
  return true;
}

template <typename Page>
Json writePageHead(const Page& p) {
  Json j = Json::object();
  j["total"] = p.total;
  j["rn"] = p.rn;
  j["pn"] = p.pn;
  return j;
}

template <typename Item, typename Fn>
Json itemsToJson(const std::optional<QList<Item>>& items, Fn write) {
  Json arr = Json::array();
  // An unset list gives an empty array, though every caller here checks resultList first and
  // otherwise omits the key.
  if (items)
    for (const auto& i : *items) arr.push_back(write(i));
  return arr;
}

QString plainValue(const Json& v) {
  // Strings go out without quotes and arrays as "[a, b]"; numbers, booleans and null fall through
  // to dump(), so null prints as null.
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_object()) return plainMapText(v);
  if (v.is_array()) {
    QStringList parts;
    for (const auto& e : v) parts << plainValue(e);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
  }
  return QString::fromStdString(v.dump());
}

}  // namespace

QString plainMapText(const Json& obj) {
  // Example: {"albumId": 0, "name": "x"} gives "{albumId: 0, name: x}"; keys follow the Json
  // iteration order.
  QStringList parts;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    parts << QString::fromStdString(it.key()) + QStringLiteral(": ") + plainValue(it.value());
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

// ---------------------------------------------------------------- hot words, tips

HotKeywordItem HotKeywordItem::fromJson(const Json& obj) {
  HotKeywordItem h;
  h.key = getOr<QString>(obj, "key", {});
  h.type = getOr<int>(obj, "type", 0);
  h.icon = getOr<QString>(obj, "icon", {});
  return h;
}

Json HotKeywordItem::toJson() const {
  Json j = Json::object();
  j["key"] = JsonReader::toJson(key);
  j["type"] = type;
  j["icon"] = JsonReader::toJson(icon);
  return j;
}

SearchHotData SearchHotData::fromJson(const Json& obj) {
  requireObject(obj);
  SearchHotData d;
  if (const Json* arr = optArray(obj, "hotWord")) {
    // hotWord is set as soon as the array exists, so an empty array differs from an absent one.
    d.hotWord.emplace();
    CatalogueLog::forEachRecord(*arr, "hotWord", QStringLiteral("search"), [&](const Json& e) {
      d.hotWord->append(HotKeywordItem::fromJson(e));
    });
  }
  return d;
}

ResultList ResultList::fromJson(const Json& obj) {
  ResultList r;
  r.relword = getOr<QString>(obj, "relword", {});
  r.tagType = getOr<int>(obj, "tagType", 0);
  r.tagDesc = getOr<QString>(obj, "tagDesc", {});
  return r;
}

Json ResultList::toJson() const {
  Json j = Json::object();
  j["relword"] = JsonReader::toJson(relword);
  j["tagType"] = tagType;
  j["tagDesc"] = JsonReader::toJson(tagDesc);
  return j;
}

SearchTipData SearchTipData::fromJson(const Json& obj) {
  requireObject(obj);
  SearchTipData d;
  if (const Json* arr = optArray(obj, "resultList")) {
    // Same rule as hotWord: set for any present array, even an empty one.
    d.resultList.emplace();
    CatalogueLog::forEachRecord(*arr, "resultList", QStringLiteral("search"), [&](const Json& e) {
      d.resultList->append(ResultList::fromJson(e));
    });
  }
  return d;
}

Json SearchTipData::toJson() const {
  Json j = Json::object();
  if (resultList)
    j["resultList"] = itemsToJson(resultList, [](const ResultList& r) { return r.toJson(); });
  return j;
}

// ---------------------------------------------------------------- items

AlbumItem AlbumItem::fromJson(const Json& obj) {
  AlbumItem a;
  a.albumId = getOr<qint64>(obj, "albumId", 0);
  a.name = getOr<QString>(obj, "name", {});
  a.pic = getOr<QString>(obj, "pic", {});
  a.artist = getOr<QString>(obj, "artist", {});
  a.artistId = getOr<qint64>(obj, "artistId", 0);
  a.showtime = getOr<QString>(obj, "showtime", {});
  a.buyTotal = getOr<int>(obj, "buyTotal", 0);
  return a;
}

Json AlbumItem::toJson() const {
  Json j = Json::object();
  j["albumId"] = albumId;
  j["name"] = JsonReader::toJson(name);
  j["pic"] = JsonReader::toJson(pic);
  j["artist"] = JsonReader::toJson(artist);
  j["artistId"] = artistId;
  j["showtime"] = JsonReader::toJson(showtime);
  j["buyTotal"] = buyTotal;
  return j;
}

ArtistItem ArtistItem::fromJson(const Json& obj, const QString& pSrc) {
  ArtistItem a;
  // Every key is read with get, unlike AlbumItem's getOr fields; pSrc comes from the caller, not
  // the JSON.
  a.songNum = get<int>(obj, "songNum");
  a.albumNum = get<int>(obj, "albumNum");
  a.name = get<QString>(obj, "name");
  a.artistId = get<qint64>(obj, "artistId");
  a.pic = get<QString>(obj, "pic");
  a.pSrc = pSrc;
  return a;
}

Json ArtistItem::toJson() const {
  Json j = Json::object();
  j["songNum"] = songNum;
  j["albumNum"] = albumNum;
  j["name"] = JsonReader::toJson(name);
  j["artistId"] = artistId;
  j["pic"] = JsonReader::toJson(pic);
  j["pSrc"] = JsonReader::toJson(pSrc);
  j["lSrc"] = nullptr;
  return j;
}

SearchSongListData SearchSongListData::fromJson(const Json& obj, const QString&) {
  SearchSongListData s;
  s.id = getOr<qint64>(obj, "id", 0);
  s.name = getOr<QString>(obj, "name", {});
  s.creatorId = getOr<qint64>(obj, "creator_id", 0);
  s.creatorName = getOr<QString>(obj, "creator_name", {});
  s.pic = getOr<QString>(obj, "pic", {});
  s.description = getOr<QString>(obj, "description", {});
  s.source = getOr<int>(obj, "source", 0);
  s.playnum = getOr<qint64>(obj, "playnum", 0);
  s.musicnum = getOr<int>(obj, "musicnum", 0);
  return s;
}

Json SearchSongListData::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = JsonReader::toJson(name);
  j["creator_id"] = creatorId;
  j["creator_name"] = JsonReader::toJson(creatorName);
  j["pic"] = JsonReader::toJson(pic);
  j["description"] = JsonReader::toJson(description);
  j["source"] = source;
  j["playnum"] = playnum;
  j["musicnum"] = musicnum;
  return j;
}

// ---------------------------------------------------------------- pages

SearchResultSongData SearchResultSongData::fromJson(const Json& obj, const QString& tid,
                                                    const QString& pSrc) {
  SearchResultSongData p;
  readPageHead(p, obj);
  // duplicate is taken from the answer as is; makeDuplicate does not change it.
  p.duplicate = getOr<bool>(obj, "duplicate", false);
  QList<SongPtr> items;
  // Items are gathered in a local list and moved into resultList only when the array existed, so
  // an absent array leaves resultList none and a fully dropped one leaves it set and empty.
  if (forEachResult(obj, [&](const Json& e) {
        SongPtr s = Song::fromSearchSongJson(e, tid, pSrc);
        // Songs with id 0 or below are dropped without a log line, unlike the other tabs.
        if (s->id > 0) items.append(std::move(s));
      }))
    p.resultList = std::move(items);
  return p;
}

Json SearchResultSongData::toJson() const {
  Json j = writePageHead(*this);
  j["duplicate"] = duplicate;
  if (resultList)
    j["resultList"] = itemsToJson(resultList, [](const SongPtr& s) { return s->toJson(); });
  return j;
}

void SearchResultSongData::makeDuplicate(const QList<SongPtr>& shown) {
  // Nothing to do without a page or without shown songs. Example: page ids 1, 2, 3 and shown ids
  // 2, 5 leave 1 and 3; null shown entries are skipped, and total is not lowered.
  if (!resultList || shown.isEmpty()) return;
  // Each page song is compared with every shown song, so the cost grows with both list sizes.
  resultList->removeIf([&](const SongPtr& s) {
    for (const auto& o : shown)
      if (o && o->id == s->id) return true;
    return false;
  });
}

SearchResultAlbumData SearchResultAlbumData::fromJson(const Json& obj, const QString& tid) {
  SearchResultAlbumData p;
  readPageHead(p, obj);
  QList<AlbumItem> items;
  if (forEachResult(obj, [&](const Json& e) {
        AlbumItem a = AlbumItem::fromJson(e);
        // tid comes from the caller, not the answer.
        a.tid = tid;
        // Albums with albumId 0 or below are dropped and logged with their fields as read, through
        // plainMapText of toJson.
        if (a.albumId >= 1)
          items.append(std::move(a));
        else
          CatalogueLog::error(QStringLiteral("search"), QStringLiteral("album id err"),
                              plainMapText(a.toJson()));
      }))
    p.resultList = std::move(items);
  return p;
}

Json SearchResultAlbumData::toJson() const {
  Json j = writePageHead(*this);
  if (resultList)
    j["resultList"] = itemsToJson(resultList, [](const AlbumItem& a) { return a.toJson(); });
  return j;
}

SearchResultArtistData SearchResultArtistData::fromJson(const Json& obj, const QString& pSrc) {
  SearchResultArtistData p;
  readPageHead(p, obj);
  QList<ArtistItem> items;
  if (forEachResult(obj, [&](const Json& e) {
        ArtistItem a = ArtistItem::fromJson(e, pSrc);
        // Both id and content are checked: an artist with id 7 but songNum 0 and albumNum 0 is
        // dropped and logged.
        if (a.artistId >= 1 && a.songNum + a.albumNum >= 1)
          items.append(std::move(a));
        else
          CatalogueLog::error(QStringLiteral("search"), QStringLiteral("artist id err"),
                              plainMapText(a.toJson()));
      }))
    p.resultList = std::move(items);
  return p;
}

Json SearchResultArtistData::toJson() const {
  Json j = writePageHead(*this);
  if (resultList)
    j["resultList"] = itemsToJson(resultList, [](const ArtistItem& a) { return a.toJson(); });
  return j;
}

SearchResultListData SearchResultListData::fromJson(const Json& obj, const QString& tid) {
  SearchResultListData p;
  readPageHead(p, obj);
  QList<SearchSongListData> items;
  if (forEachResult(obj, [&](const Json& e) {
        SearchSongListData s = SearchSongListData::fromJson(e, tid);
        // Playlists with id below 1 are dropped and logged in the same way as albums.
        if (s.id >= 1)
          items.append(std::move(s));
        else
          CatalogueLog::error(QStringLiteral("search"), QStringLiteral("songList id err"),
                              plainMapText(s.toJson()));
      }))
    p.resultList = std::move(items);
  return p;
}

Json SearchResultListData::toJson() const {
  Json j = writePageHead(*this);
  if (resultList)
    j["resultList"] =
        itemsToJson(resultList, [](const SearchSongListData& s) { return s.toJson(); });
  return j;
}

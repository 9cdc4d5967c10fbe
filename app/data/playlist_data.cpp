/*
 * Turns the playlist answers into the records of playlist_data.h and back into JSON. Fields read
 * with getOr fall back to their defaults, while the aggregation tab fields and the list page's
 * total are read with get. Every array goes through CatalogueLog::forEachRecord with the
 * "playlist" tag; an absent array leaves the list empty, or for the aggregation tabs leaves lists
 * unset.
 */
#include "data/playlist_data.h"

#include "data/catalogue_log.h"

using namespace JsonReader;

PlayListInfo PlayListInfo::fromJson(const Json& obj) {
  requireObject(obj);
  PlayListInfo p;
  p.id = getOr<qint64>(obj, "id", 0);
  p.pic = getOr<QString>(obj, "pic", {});
  p.creatorId = getOr<qint64>(obj, "creatorId", 0);
  p.creatorName = getOr<QString>(obj, "creatorName", {});
  p.name = getOr<QString>(obj, "name", {});
  p.musicCount = getOr<int>(obj, "musicCount", 0);
  p.creatorIcon = getOr<QString>(obj, "creatorIcon", {});
  p.description = getOr<QString>(obj, "description", {});
  return p;
}

PlayListData PlayListData::fromJson(const Json& obj, const QString& lSrc) {
  requireObject(obj);
  PlayListData d;
  d.total = getOr<int>(obj, "total", 0);
  // optArray gives null for a missing "playLists", so playLists then stays empty.
  if (const Json* arr = optArray(obj, "playLists")) {
    CatalogueLog::forEachRecord(*arr, "playLists", QStringLiteral("playlist"), [&](const Json& e) {
      auto list = std::make_shared<SongList>(0, QStringLiteral("null"));
      list->fromJson(e, lSrc);
      d.playLists.append(std::move(list));
    });
  }
  return d;
}

Json PlayListData::toJson() const {
  Json arr = Json::array();
  for (const auto& l : playLists) arr.push_back(l->toJson());
  Json j = Json::object();
  j["playLists"] = std::move(arr);
  return j;
}

SonglistAggregationItemData SonglistAggregationItemData::fromJson(const Json& obj) {
  requireObject(obj);
  SonglistAggregationItemData t;
  t.title = get<QString>(obj, "title");
  t.total = get<int>(obj, "total");
  t.cateId = get<QString>(obj, "cateId");
  return t;
}

Json SonglistAggregationItemData::toJson() const {
  Json j = Json::object();
  j["title"] = JsonReader::toJson(title);
  j["total"] = total;
  j["cateId"] = JsonReader::toJson(cateId);
  return j;
}

std::optional<qint64> SonglistAggregationItemData::categoryNumber() const {
  // QChar::isDigit also accepts non-ASCII digits, so the code-unit check limits the id to
  // '0'..'9'; a sign or a space fails too. Example: "5" gives 5, while "-5" and "hot" give none.
  if (cateId.isEmpty()) return std::nullopt;
  for (QChar c : cateId)
    if (!c.isDigit() || c.unicode() > 0x7F) return std::nullopt;
  bool ok = false;
  // ok is false when the digits overflow qint64, such as a 20-digit id, which then also gives
  // none.
  const qint64 v = cateId.toLongLong(&ok);
  return ok ? std::optional<qint64>(v) : std::nullopt;
}

SonglistAggregationData SonglistAggregationData::fromJson(const Json& obj) {
  requireObject(obj);
  SonglistAggregationData d;
  if (const Json* arr = optArray(obj, "lists")) {
    // lists is set as soon as the array exists, so an empty array gives a set, empty list, unlike
    // an absent one.
    d.lists.emplace();
    CatalogueLog::forEachRecord(*arr, "lists", QStringLiteral("playlist"), [&](const Json& e) {
      d.lists->append(SonglistAggregationItemData::fromJson(e));
    });
  }
  return d;
}

Json SonglistAggregationData::toJson() const {
  Json j = Json::object();
  if (lists) {
    Json arr = Json::array();
    for (const auto& t : *lists) arr.push_back(t.toJson());
    j["lists"] = std::move(arr);
  }
  return j;
}

SonglistListData SonglistListData::fromJson(const Json& obj) {
  requireObject(obj);
  SonglistListData d;
  // total is required while playLists may be absent; pn is neither read nor written, so a fresh
  // record keeps 1.
  d.total = get<int>(obj, "total");
  if (const Json* arr = optArray(obj, "playLists"))
    CatalogueLog::forEachRecord(*arr, "playLists", QStringLiteral("playlist"), [&](const Json& e) {
      d.playLists.append(SongListInfo::fromJson(e));
    });
  return d;
}

Json SonglistListData::toJson() const {
  Json j = Json::object();
  j["total"] = total;
  Json arr = Json::array();
  for (const auto& p : playLists) arr.push_back(p.toJson());
  j["playLists"] = std::move(arr);
  return j;
}

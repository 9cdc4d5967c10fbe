#include "data/song_list_info.h"

#include <stdexcept>

#include "data/search_data.h"
#include "data/song.h"

using namespace JsonReader;

SongListInfo::SongListInfo(QString creatorIcon, QString creatorName, qint64 id, QString name,
                           int sourceType)
    : id(id),
      name(std::move(name)),
      creatorName(std::move(creatorName)),
      creatorIcon(std::move(creatorIcon)),
      collectedCnt(std::nullopt),
      isPrivate(std::nullopt),
      playNum(std::nullopt),
      sourceType(sourceType),
      type(std::nullopt),
      createTime(std::nullopt) {}

SongListInfo SongListInfo::fromJson(const Json& obj) {
  requireObject(obj);
  SongListInfo s;
  s.id = getOr<qint64>(obj, "id", 0);
  s.name = getOr<QString>(obj, "name", {});
  s.pic = getOr<QString>(obj, "pic", {});
  s.creatorId = getOr<qint64>(obj, "creatorId", 0);
  s.creatorName = getOr<QString>(obj, "creatorName", {});
  s.creatorIcon = getOr<QString>(obj, "creatorIcon", {});
  s.description = getOr<QString>(obj, "description", {});
  s.collectedCnt = getOr<qint64>(obj, "collectedCnt", 0);
  s.isPrivate = getOr<int>(obj, "isPrivate", 0);
  s.playNum = getOr<qint64>(obj, "playNum", 0);
  s.sourceType = getOr<int>(obj, "sourceType", 0);
  s.musicCount = getOr<int>(obj, "musicCount", 0);
  s.createTime = getOr<QString>(obj, "createTime", {});
  s.traceId = getOr<QString>(obj, "traceId", {});
  if (const Json* a = optObject(obj, "author"))
    s.author = withContext("author", [&] { return Author::fromJson(*a); });
  s.formatCollectedCnt();
  s.formatPlayNumCnt();
  return s;
}

SongListInfo SongListInfo::fromSearchData(const SearchSongListData& d) {
  SongListInfo s;
  s.id = d.id;
  s.name = d.name;
  s.pic = d.pic;
  s.creatorId = d.creatorId;
  s.creatorName = d.creatorName;
  s.description = d.description;
  s.playNum = d.playnum;
  s.sourceType = d.source;
  s.musicCount = d.musicnum;
  s.formatPlayNumCnt();
  return s;
}

Json SongListInfo::toJson() const {
  auto optInt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["id"] = id;
  j["name"] = JsonReader::toJson(name);
  j["pic"] = JsonReader::toJson(pic);
  j["creatorId"] = creatorId;
  j["creatorName"] = JsonReader::toJson(creatorName);
  j["creatorIcon"] = JsonReader::toJson(creatorIcon);
  j["description"] = JsonReader::toJson(description);
  j["collectedCnt"] = optInt(collectedCnt);
  j["isPrivate"] = optInt(isPrivate);
  j["playNum"] = optInt(playNum);
  j["sourceType"] = sourceType;
  j["traceId"] = JsonReader::toJson(traceId);
  return j;
}

void SongListInfo::formatPlayNumCnt() {
  if (!playNum) throw std::logic_error("SongListInfo.formatPlayNumCnt: playNum is none");
  if (*playNum < 0) playNum = 0;
  playNumText = shortCountText(*playNum, QStringLiteral("万"));
}

void SongListInfo::formatCollectedCnt() {
  if (!collectedCnt)
    throw std::logic_error("SongListInfo.formatCollectedCnt: collectedCnt is none");
  if (*collectedCnt < 0) collectedCnt = 0;
}

QString SongListInfo::nameFix() const {
  if (!m_nameFix) m_nameFix = breakWordText(name);
  return *m_nameFix;
}

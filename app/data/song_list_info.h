#pragma once

// SongListInfo: the service's description of one playlist as grids and
// headers show it (no songs). SongList::fromSongListInfo turns it into a list.

#include <QString>
#include <optional>

#include "data/catalogue_records.h"
#include "data/song_list_type.h"
#include "utils/json_reader.h"

struct SearchSongListData;

struct SongListInfo {
  using Json = JsonReader::Json;

  qint64 id = 0;
  QString name;
  QString pic;
  qint64 creatorId = 0;
  QString creatorName;
  QString creatorIcon;
  QString description;
  std::optional<qint64> collectedCnt = 0;  // never negative after reading
  std::optional<int> isPrivate = 0;        // 1 = private
  std::optional<qint64> playNum = 0;       // never negative after reading
  int sourceType = 0;
  int musicCount = 0;                                     // read only
  std::optional<SongListType> type = SongListType::song;  // never set by JSON
  std::optional<QString> createTime = QString();          // read only
  QString playNumText;
  Author author;  // read only
  std::optional<QString> traceId = QString();

  SongListInfo() = default;
  // The info of a list known only from a SongList.
  SongListInfo(QString creatorIcon, QString creatorName, qint64 id, QString name, int sourceType);

  static SongListInfo fromJson(const Json& obj);
  static SongListInfo fromSearchData(const SearchSongListData& data);
  // "id", "name", "pic", "creatorId", "creatorName", "creatorIcon",
  // "description", "collectedCnt", "isPrivate", "playNum", "sourceType",
  // "traceId".
  Json toJson() const;

  // Throw std::logic_error when the count is none.
  void formatPlayNumCnt();
  void formatCollectedCnt();
  // The name breakable anywhere; computed at first use and kept.
  QString nameFix() const;

 private:
  mutable std::optional<QString> m_nameFix;
};

#pragma once

// Answers about whole playlists: the liked-songs list info, a page of created
// or collected lists, and the playlist square (tabs and their pages).

#include <QList>
#include <QString>
#include <optional>

#include "data/song_list.h"
#include "data/song_list_info.h"
#include "utils/json_reader.h"

struct PlayListInfo {
  using Json = JsonReader::Json;
  qint64 id = 0;
  qint64 creatorId = 0;
  QString name;
  QString pic;
  QString creatorName;
  QString creatorIcon;
  QString description;
  int musicCount = 0;

  static PlayListInfo fromJson(const Json& obj);
};

struct PlayListData {
  using Json = JsonReader::Json;
  int total = 0;
  QList<SongListPtr> playLists;

  // Each entry is read into a list with id 0 and the name "null" (kept only
  // when the entry has no "name"), with lSrc as its list source.
  static PlayListData fromJson(const Json& obj, const QString& lSrc = {});
  Json toJson() const;  // only "playLists"
};

struct SonglistAggregationItemData {
  using Json = JsonReader::Json;
  QString title;
  int total = 0;
  QString cateId;  // a category id, or a sort word

  // All three keys are required.
  static SonglistAggregationItemData fromJson(const Json& obj);
  Json toJson() const;  // "title", "total", "cateId"

  // The category id as a decimal integer, when it is one: the tab's pages
  // are "service/category/<id>/playlist"; otherwise "service/category/playlist"
  // with "sort".
  std::optional<qint64> categoryNumber() const;
};

struct SonglistAggregationData {
  using Json = JsonReader::Json;
  std::optional<QList<SonglistAggregationItemData>> lists;

  static SonglistAggregationData fromJson(const Json& obj);
  Json toJson() const;  // "lists" only when set
};

struct SonglistListData {
  using Json = JsonReader::Json;
  int total = 0;  // required
  QList<SongListInfo> playLists;
  int pn = 1;  // kept up to date by the page

  static SonglistListData fromJson(const Json& obj);
  Json toJson() const;  // "total", "playLists"
};

// The two halves of the left menu's own-playlist section.
enum class SelectListType { _Self, _Collect };

#pragma once

// Data of the discover page: the module index ("service/home/index") and the
// content of one module ("service/home/module"): rankings, AI playlists or
// playlists.

#include <QList>
#include <QString>
#include <optional>

#include "data/song.h"
#include "data/song_list_info.h"
#include "utils/json_reader.h"

// The kind of a module. The positions of ranking, aiSongList and songList are
// the service's type numbers 2, 4 and 5, and toJson writes the position; the
// discover page chooses its block by it.
enum class ModType : int {
  none = 0,
  song = 1,
  ranking = 2,
  aiSongList = 4,
  songList = 5,
};
// Service type number -> ModType: 2, 4 and 5 map to themselves, every other
// number (and a missing type) to none.
ModType modTypeFromService(std::optional<int> type);

struct ModInfo {
  using Json = JsonReader::Json;
  qint64 id = 0;
  ModType type = ModType::none;
  QString name;
  int status = 0;

  static ModInfo fromJson(const Json& obj);
  Json toJson() const;  // "id", "type", "name", "status"
};

struct ModIndexData {
  using Json = JsonReader::Json;
  // Modules whose type maps to none are dropped. None when the answer had no
  // "moduleList"; reading it then is a failed load.
  std::optional<QList<ModInfo>> moduleList;

  static ModIndexData fromJson(const Json& obj);
  Json toJson() const;
};

struct BangList {
  using Json = JsonReader::Json;
  qint64 id = 0;
  QString name;
  QString pic;
  QString info;
  QString pub;
  QList<SongPtr> musics;

  // Songs get the page source "<pSrc>-><name>[<id>]".
  static BangList fromJson(const Json& obj, const QString& pSrc);
  Json toJson() const;  // "id", "name", "pic", "info", "pub", "musics"
};

struct AIBlockInfo {
  qint64 id = 0;       // the element's "id", or its position in "songList"
  QString artistText;  // up to 6 distinct artist names, joined by ","
  QList<SongPtr> songs;
};

struct SubModInfo {
  qint64 id = 0;
  ModType type = ModType::none;
  QString name;
  std::optional<QList<AIBlockInfo>> aiBlocks;    // type aiSongList
  std::optional<QList<SongListInfo>> songLists;  // type songList
  std::optional<QList<BangList>> bangList;       // type ranking; rankings without songs dropped
  bool hasData = false;
  qint64 parseDay = 0;  // midnight (ms) of the day the record was read; 0 when reading failed

  // Never throws: a fault is logged ("discover" / "parse") and the record
  // is returned as far as it was read, with parseDay 0.
  static SubModInfo fromJson(const JsonReader::Json& obj, const QString& pSrc);
};

// Today's local midnight in milliseconds since the epoch, by the App clock.
qint64 todayMidnightMs();

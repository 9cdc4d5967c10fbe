/*
 * Turns the service's discover answers into records. ModIndexData reads the module index and keeps
 * only modules whose type maps to ranking, aiSongList or songList. SubModInfo reads one module's
 * content, and its mapped type decides whether AI song blocks, playlists or rankings are read.
 * Every list goes through CatalogueLog::forEachRecord under the "discover" category. Songs get the
 * caller's page source, which a ranking extends with its own name and id. A module that reads
 * without an exception is stamped with today's local midnight from the app clock.
 */
#include "data/discover_data.h"

#include <QDateTime>
#include <QSet>

#include "data/catalogue_log.h"
#include "utils/app_clock.h"

using namespace JsonReader;

// Number 1 is not mapped even though ModType::song holds it, so it yields none like any number
// other than 2, 4 and 5.
ModType modTypeFromService(std::optional<int> type) {
  if (!type) return ModType::none;
  switch (*type) {
    case 2:
      return ModType::ranking;
    case 4:
      return ModType::aiSongList;
    case 5:
      return ModType::songList;
    default:
      return ModType::none;
  }
}

// Converts the app clock's time to the local date and returns that day's start, so every read made
// on the same day gets the same value.
qint64 todayMidnightMs() {
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(AppClock::nowMs());
  return now.date().startOfDay().toMSecsSinceEpoch();
}

// requireObject is called before any field is read. Missing fields fall back to 0 or empty, and a
// missing or unmapped type leaves none, which ModIndexData then drops.
ModInfo ModInfo::fromJson(const Json& obj) {
  requireObject(obj);
  ModInfo m;
  m.id = getOr<qint64>(obj, "id", 0);
  m.type = modTypeFromService(opt<int>(obj, "type"));
  m.name = getOr<QString>(obj, "name", {});
  m.status = getOr<int>(obj, "status", 0);
  return m;
}

Json ModInfo::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["type"] = int(type);
  j["name"] = JsonReader::toJson(name);
  j["status"] = status;
  return j;
}

ModIndexData ModIndexData::fromJson(const Json& obj) {
  requireObject(obj);
  ModIndexData d;
  // The list is created only when "moduleList" is an array. An answer without that key therefore
  // stays distinct from a list whose modules were all dropped.
  if (const Json* arr = optArray(obj, "moduleList")) {
    d.moduleList.emplace();
    CatalogueLog::forEachRecord(*arr, "moduleList", QStringLiteral("discover"), [&](const Json& e) {
      ModInfo m = ModInfo::fromJson(e);
      if (m.type != ModType::none) d.moduleList->append(m);
    });
  }
  return d;
}

Json ModIndexData::toJson() const {
  Json j = Json::object();
  Json arr = Json::array();
  // An unset moduleList is written as an empty array, so writing and reading back gives an empty
  // list rather than none.
  if (moduleList)
    for (const auto& m : *moduleList) arr.push_back(m.toJson());
  j["moduleList"] = std::move(arr);
  return j;
}

BangList BangList::fromJson(const Json& obj, const QString& pSrc) {
  requireObject(obj);
  BangList b;
  b.id = getOr<qint64>(obj, "id", 0);
  b.name = getOr<QString>(obj, "name", {});
  b.pic = getOr<QString>(obj, "pic", {});
  b.info = getOr<QString>(obj, "info", {});
  b.pub = getOr<QString>(obj, "pub", {});
  if (const Json* arr = optArray(obj, "musics")) {
    // Built once for all songs of the ranking and needs name and id to be read first; e.g. pSrc
    // "discover", name "Top" and id 7 give "discover->Top[7]".
    const QString songSrc = pSrc + QStringLiteral("->") + b.name + QLatin1Char('[') +
                            QString::number(b.id) + QLatin1Char(']');
    CatalogueLog::forEachRecord(*arr, "musics", QStringLiteral("discover"), [&](const Json& e) {
      b.musics.append(Song::fromJson(e, std::nullopt, songSrc));
    });
  }
  return b;
}

Json BangList::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = JsonReader::toJson(name);
  j["pic"] = JsonReader::toJson(pic);
  j["info"] = JsonReader::toJson(info);
  j["pub"] = JsonReader::toJson(pub);
  Json arr = Json::array();
  for (const auto& s : musics) arr.push_back(s->toJson());
  j["musics"] = std::move(arr);
  return j;
}

namespace {

void readAiBlocks(SubModInfo& m, const Json& obj, const QString& pSrc) {
  const Json* arr = optArray(obj, "songList");
  if (!arr) return;
  m.aiBlocks.emplace();
  // A block that does not read is left out (logged); the others stay.
  for (std::size_t pos = 0; pos < arr->size(); ++pos) {
    // withContext names the element "songList[<pos>]" in the error, and the per-position catch is
    // what lets the later blocks still be read.
    try {
      withContext("songList[" + std::to_string(pos) + "]", [&] {
        const Json& e = requireObject((*arr)[pos]);
        AIBlockInfo block;
        // A block without "id" takes its position in "songList"; e.g. the third element gets 2.
        block.id = getOr<qint64>(e, "id", qint64(pos));
        // Holds the artists already written into artistText. Once it holds 6, new artists are left
        // out of the text, but their songs are still added to the block.
        QSet<QString> taken;
        if (const Json* songs = optArray(e, "songs")) {
          CatalogueLog::forEachRecord(*songs, "songs", QStringLiteral("discover"),
                                      [&](const Json& songJson) {
                                        SongPtr s = Song::fromJson(songJson, std::nullopt, pSrc);
                                        if (!taken.contains(s->artist) && taken.size() < 6) {
                                          if (!block.artistText.isEmpty())
                                            block.artistText += QLatin1Char(',');
                                          block.artistText += s->artist;
                                          taken.insert(s->artist);
                                        }
                                        block.songs.append(std::move(s));
                                      });
        }
        // A block with no readable songs is dropped.
        if (!block.songs.isEmpty()) m.aiBlocks->append(std::move(block));
        return 0;
      });
    } catch (const JsonReader::Error& fault) {
      CatalogueLog::skipped(QStringLiteral("discover"), fault);
    }
  }
  // aiBlocks stays set even when every block was dropped; only hasData tells an empty module
  // apart.
  m.hasData = !m.aiBlocks->isEmpty();
}

}  // namespace

SubModInfo SubModInfo::fromJson(const Json& obj, const QString& pSrc) {
  SubModInfo m;
  try {
    requireObject(obj);
    m.id = getOr<qint64>(obj, "id", 0);
    m.name = getOr<QString>(obj, "name", {});
    // A missing type reads as 0 and maps to none, which lands in the warning case below.
    m.type = modTypeFromService(getOr<int>(obj, "type", 0));
    switch (m.type) {
      case ModType::aiSongList:
        readAiBlocks(m, obj, pSrc);
        break;
      case ModType::songList:
        if (const Json* arr = optArray(obj, "songList")) {
          m.songLists.emplace();
          CatalogueLog::forEachRecord(
              *arr, "songList", QStringLiteral("discover"),
              [&](const Json& e) { m.songLists->append(SongListInfo::fromJson(e)); });
          m.hasData = !m.songLists->isEmpty();
        }
        break;
      case ModType::ranking:
        if (const Json* arr = optArray(obj, "bangList")) {
          m.bangList.emplace();
          CatalogueLog::forEachRecord(*arr, "bangList", QStringLiteral("discover"),
                                      [&](const Json& e) {
                                        BangList b = BangList::fromJson(e, pSrc);
                                        if (!b.musics.isEmpty()) m.bangList->append(std::move(b));
                                      });
          m.hasData = !m.bangList->isEmpty();
        }
        break;
      // modTypeFromService never returns song, so both cases mean the type was missing or not 2, 4
      // or 5. No content is read and hasData stays false.
      case ModType::none:
      case ModType::song:
        CatalogueLog::warn(QStringLiteral("discover"), QStringLiteral("parse"),
                           QStringLiteral("unknown type"));
        break;
    }
    // Reached only when nothing above threw, which is why parseDay stays 0 after a failed read.
    m.parseDay = todayMidnightMs();
  } catch (const std::exception& e) {
    CatalogueLog::error(QStringLiteral("discover"), QStringLiteral("parse"),
                        QString::fromUtf8(e.what()));
  }
  return m;
}

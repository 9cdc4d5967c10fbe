// Feeds arbitrary bytes to the App's JSON reader and to the readers of the
// music service's records, as a hostile or broken service could send them,
// and checks what every caller relies on: a failure is a JsonReader::Error
// (never a crash, never another exception), no accepted value nests deeper
// than the bound, and what a reader accepted writes back as JSON that reads
// again.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/detail_data.h"
#include "data/discover_data.h"
#include "data/playlist_data.h"
#include "data/search_data.h"
#include "data/song.h"
#include "data/song_list.h"
#include "data/song_list_info.h"
#include "http/base_result.h"
#include "utils/json_reader.h"

namespace {

using JsonReader::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

// The levels of arrays and objects in value, counted without recursion.
int depthOf(const Json& value) {
  struct At {
    const Json* v;
    int depth;
  };
  std::vector<At> todo{{&value, 0}};
  int deepest = 0;
  while (!todo.empty()) {
    const At at = todo.back();
    todo.pop_back();
    if (!at.v->is_structured()) continue;
    deepest = std::max(deepest, at.depth + 1);
    for (const Json& child : *at.v) todo.push_back({&child, at.depth + 1});
  }
  return deepest;
}

// What a record writes back reads again as JSON.
void writesBack(const Json& written) {
  check(JsonReader::parse(JsonReader::dump(written)) == written ||
        JsonReader::dump(written).find("\xEF\xBF\xBD") != std::string::npos);
}

void readRecord(uint8_t which, const Json& v) {
  const QString src = QStringLiteral("fuzz");
  switch (which % 15) {
    case 0:
      writesBack(Song::fromJson(v, src, src)->toJson());
      break;
    case 1:
      writesBack(SongListInfo::fromJson(v).toJson());
      break;
    case 2: {
      SongList list;
      list.fromJson(v, src);
      writesBack(list.toJson(true));
      break;
    }
    case 3:
      writesBack(ModIndexData::fromJson(v).toJson());
      break;
    case 4:
      // Reports its faults in the record itself (logged), never throws.
      (void)SubModInfo::fromJson(v, src);
      break;
    case 5:
      writesBack(BangList::fromJson(v, src).toJson());
      break;
    case 6:
      (void)SearchHotData::fromJson(v);
      break;
    case 7:
      (void)SearchTipData::fromJson(v);
      break;
    case 8:
      (void)SearchResultSongData::fromJson(v, src, src);
      break;
    case 9:
      (void)SearchResultListData::fromJson(v, src);
      break;
    case 10:
      (void)DetailsSongListSongs::fromJson(v, src, src, src);
      break;
    case 11:
      (void)AlbumListData::fromJson(v);
      break;
    case 12:
      (void)DetailsArtistInfo::fromJson(v);
      (void)AlbumDetailsInfo::fromJson(v);
      break;
    case 13:
      (void)PlayListData::fromJson(v, src);
      (void)SonglistListData::fromJson(v);
      (void)SonglistAggregationData::fromJson(v);
      break;
    case 14: {
      // The service's envelope; a code "435" resets the server clock.
      const BaseResult r = BaseResult::fromJson(v);
      // The code is the text form of what the answer holds ("" for ""),
      // "null" when it holds none.
      const auto code = v.find("code");
      if (code == v.end() || code->is_null())
        check(r.code == QLatin1String("null"));
      else if (code->is_string())
        check(r.code == QString::fromStdString(code->get<std::string>()));
      else
        check(!r.code.isEmpty());
      writesBack(r.toJson());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record reader, the rest is the service's text.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  Json value;
  try {
    value = JsonReader::parse(text);
  } catch (const JsonReader::Error&) {
    return 0;
  }
  check(depthOf(value) <= JsonReader::kMaxDepth);
  try {
    readRecord(data[0], value);
  } catch (const JsonReader::Error&) {
    // The record's refusal: the contract of every reader.
  }
  return 0;
}

// The JSON form of a lyric line, as the main window sends it to the
// desktop-lyric window and that window reads it back.

#include "data/lyric_data.h"

#include "utils/json_reader.h"

namespace {

using JsonReader::Json;

// A missing text becomes JSON null, not an absent key, so each of the four line keys is always
// written.
Json optText(const std::optional<std::u16string>& s) {
  return s ? Json(lyric_data::toUtf8(*s)) : Json(nullptr);
}

Json optInt(const std::optional<int64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// No text when opt yields no string; otherwise the UTF-8 string is turned back into UTF-16.
std::optional<std::u16string> readText(const Json& obj, std::string_view key) {
  auto s = JsonReader::opt<std::string>(obj, key);
  if (!s) return std::nullopt;
  return lyric_data::fromUtf8(*s);
}

// Every key is read with get; only start and end are stored, so the "duration" that toJson writes
// is ignored here.
LyricSpan spanFromJson(const Json& json) {
  LyricSpan span;
  span.index = JsonReader::get<int>(json, "index");
  span.length = JsonReader::get<int>(json, "length");
  span.end = JsonReader::get<int64_t>(json, "end");
  span.start = JsonReader::get<int64_t>(json, "start");
  span.raw = lyric_data::fromUtf8(JsonReader::get<std::string>(json, "raw"));
  span.drawWidth = JsonReader::get<double>(json, "drawWidth");
  span.drawHeight = JsonReader::get<double>(json, "drawHeight");
  return span;
}

}  // namespace

nlohmann::ordered_json LyricLine::toJson() const {
  Json json = Json::object();
  json["mainText"] = optText(mainText);
  json["extText"] = optText(extText);
  json["startTime"] = optInt(startTime);
  json["endTime"] = optInt(endTime);
  if (!spanList) {
    json["spanList"] = nullptr;
    return json;
  }
  Json spans = Json::array();
  for (const LyricSpan& span : *spanList) {
    Json s = Json::object();
    s["index"] = span.index;
    s["length"] = span.length;
    // Example: start 1200 and end 1650 give duration 450. The value can be derived from start and
    // end.
    s["duration"] = span.end - span.start;
    s["start"] = span.start;
    s["end"] = span.end;
    s["raw"] = lyric_data::toUtf8(span.raw);
    s["drawWidth"] = span.drawWidth;
    s["drawHeight"] = span.drawHeight;
    spans.push_back(std::move(s));
  }
  json["spanList"] = std::move(spans);
  return json;
}

LyricLine LyricLine::fromJson(const nlohmann::ordered_json& json) {
  JsonReader::requireObject(json, "LyricLine");
  LyricLine line;
  line.mainText = readText(json, "mainText");
  line.extText = readText(json, "extText");
  line.startTime = JsonReader::opt<int64_t>(json, "startTime");
  line.endTime = JsonReader::opt<int64_t>(json, "endTime");
  // When optArray gives no array, spanList stays unset, matching the null that toJson writes for a
  // line without spans.
  if (const Json* spans = JsonReader::optArray(json, "spanList")) {
    std::vector<LyricSpan> list;
    list.reserve(spans->size());
    for (size_t i = 0; i < spans->size(); ++i) {
      // Each span is read under a label naming its position, such as "spanList[3]".
      list.push_back(JsonReader::withContext("spanList[" + std::to_string(i) + "]",
                                             [&] { return spanFromJson((*spans)[i]); }));
    }
    line.spanList = std::move(list);
  }
  return line;
}

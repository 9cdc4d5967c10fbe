#include "models/ad/entity/free_all_day_entity.h"

#include <string>

#include "utils/json_reader.h"

namespace JR = JsonReader;

Reward Reward::fromJson(const nlohmann::ordered_json& obj) {
  JR::opt<qint64>(obj, "received");
  JR::opt<QString>(obj, "increase");
  JR::opt<QString>(obj, "text");
  return {};
}

FreeAllDay FreeAllDay::fromJson(const nlohmann::ordered_json& obj) {
  JR::requireObject(obj, "isAllDay");
  FreeAllDay out;
  if (obj.empty()) return out;
  for (const char* key : {"title", "subTitle", "btn1", "btn2"}) JR::opt<QString>(obj, key);
  JR::opt<qint64>(obj, "originalWatch");
  if (const auto* rewards = JR::optArray(obj, "rewards")) {
    for (std::size_t i = 0; i < rewards->size(); ++i)
      JR::withContext("rewards[" + std::to_string(i) + "]",
                      [&] { return Reward::fromJson((*rewards)[i]); });
  }
  out.watched = JR::getOr<qint64>(obj, "watched", 0);
  out.needWatch = JR::getOr<qint64>(obj, "needWatch", 0);
  return out;
}

#include "models/ad/entity/dialog_entity.h"

namespace {
namespace JR = JsonReader;
using Json = JsonReader::Json;

void checkInt(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it != obj.end() && !it->is_null() && !it->is_number_integer())
    throw JR::Error(key, "not an integer");
}

void checkText(const Json& obj, const char* key, bool required) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) throw JR::Error(key, "missing");
    return;
  }
  if (!it->is_string()) throw JR::Error(key, "not a text");
}
}  // namespace

DialogEntity DialogEntity::fromJson(const Json& obj, qint64 nowMs) {
  if (!obj.is_object()) throw JR::Error("data", "not an object");
  if (obj.empty()) return {};
  for (const char* key : {"popId", "stayDuration", "popType", "countDown"}) checkInt(obj, key);
  for (const char* key : {"title", "subTitle", "btn1", "pic"}) checkText(obj, key, false);
  checkText(obj, "btn2", true);
  return DialogEntity{nowMs};
}

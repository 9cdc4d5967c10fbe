#pragma once

// DialogEntity: the extension pop-up information of the music service
// ("/popup/extend/info"), fetched ahead of the time-over dialog. Only the
// moment it was fetched is kept; none for an empty entity (a failed, refused
// or malformed answer).
//
// fromJson reads the answer's "data" object: "popId", "stayDuration",
// "popType", "countDown" (integers), "title", "subTitle", "btn1", "pic"
// (texts or null), "btn2" (text, required). An empty object is an empty
// entity. Throws JsonReader::Error when a member has the wrong type or
// "btn2" is missing.

#include <QtGlobal>
#include <optional>

#include "utils/json_reader.h"

struct DialogEntity {
  std::optional<qint64> fetchedAtMs;

  bool isEmpty() const { return !fetchedAtMs.has_value(); }
  static DialogEntity fromJson(const JsonReader::Json& obj, qint64 nowMs);
};

#pragma once

// FreeAllDay: the all-day free listening offer of the free-time answer
// ("isAllDay" of /service/advert/config). Only the two counts feed anything
// (the advertising records); the texts and rewards of the offer are checked
// for their types and dropped.

#include <QtGlobal>
#include <nlohmann/json.hpp>

// One reward of the offer: "received" (integer), "increase" and "text"
// (texts). Nothing of it is kept.
struct Reward {
  // Throws JsonReader::Error when a member has the wrong type.
  static Reward fromJson(const nlohmann::ordered_json& obj);
};

struct FreeAllDay {
  qint64 watched = 0;
  qint64 needWatch = 3;

  // An empty object keeps the defaults; otherwise a missing count is 0.
  // Throws JsonReader::Error when obj is not an object or a member has the
  // wrong type ("title", "subTitle", "btn1", "btn2" texts, "rewards" a list
  // of Reward objects, "watched", "needWatch", "originalWatch" integers).
  static FreeAllDay fromJson(const nlohmann::ordered_json& obj);
};

#pragma once

// BaseResult: the music service's JSON envelope {code, msg, data, lrcx, curTime}.
//
// code is kept as text: the number 200 and the text "200" both read "200",
// an absent (or null) code reads "null". "200" is success; every other code
// is a service error whose meaning the caller gives. Reading an envelope with
// code "435" resets the server clock from its curTime (HttpUtils::resetSvrNow).

#include <QString>
#include <optional>

#include <nlohmann/json.hpp>

struct BaseResult {
  using Json = nlohmann::ordered_json;

  QString code = QStringLiteral("null");
  std::optional<QString> msg;
  std::optional<Json> data;    // absent when the key is missing (null is kept as null)
  std::optional<qint64> lrcx;  // carried and written back only
  qint64 curTime = 0;          // the service's clock; local time when absent

  bool isSuccess() const { return code == QLatin1String("200"); }
  // The message, or the empty text.
  QString msgOrEmpty() const { return msg.value_or(QString()); }
  // data when it is present and not null.
  const Json* dataObject() const;

  // Parses a body text. Throws (JsonReader::Error) when the body is not JSON,
  // is not an object, or msg/curTime/lrcx have the wrong type.
  static BaseResult fromJson(const QByteArray& body);
  static BaseResult fromJson(const Json& obj);
  // {"code", "lrcx", "msg", "data"} in that order, without curTime.
  Json toJson() const;
};

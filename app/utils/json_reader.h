#pragma once

// Strict typed reads over nlohmann::ordered_json: the one JSON helper of the App.
//
// Why ordered_json: every record the App reads from the music service is also
// written back (databases, history files, signatures, play records), and those
// forms keep the key order in which we write them and keep integers apart from
// reals. Do not read anything that is written back through QJsonObject: it
// sorts keys and turns every number into a double.
//
// Error contract: every failed read throws JsonReader::Error (a
// std::runtime_error). Nothing returns a half-read value. A record reader lets
// the exception leave, so that one wrong-typed field fails the whole record;
// the caller that reads a list decides whether to skip that entry or fail the
// list. Error::path() names where the fault is ("artists[2].id"), what() adds
// the problem ("artists[2].id: expected int, got string").
//
// Three forms per type T (std::string, QString, int, qint64/int64_t, double,
// bool):
//   get<T>(obj, key)         required: missing, null or wrong type throws
//   opt<T>(obj, key)         optional: missing or null gives std::nullopt,
//                            a present value of the wrong type still throws
//   getOr<T>(obj, key, def)  optional with a default: missing or null gives def,
//                            a present value of the wrong type still throws
//   as<T>(value, what)       the value itself (array elements), "what" names it
//
// Type rules:
//   int / int64_t  a JSON integer (signed or unsigned) that fits; 1.0 and "1"
//                  are refused. int is 32-bit: larger values are refused, not cut.
//   double         any JSON number (integers are widened). When the exact form
//                  must be written back, keep the value with getNumber().
//   bool           true or false only; 0/1 are refused.
//   string         a JSON string; QString forms decode UTF-8.
//   object, array  returned by reference into the document (no copy).
//
// Every function that takes an object first checks that it is an object.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <QString>
#include <nlohmann/json.hpp>

namespace JsonReader {

using Json = nlohmann::ordered_json;

class Error : public std::runtime_error {
 public:
  Error(std::string path, std::string problem);

  // Where the fault is: a key, an index or a dotted path; empty for the root.
  const std::string& path() const { return m_path; }
  // The problem alone, without the path.
  const std::string& problem() const { return m_problem; }

  // The same error seen from an enclosing value: "id" inside "artists[2]"
  // becomes "artists[2].id". Record readers use it through withContext().
  Error nested(std::string_view parent) const;

 private:
  std::string m_path;
  std::string m_problem;
};

// Arrays and objects nest at most this deep in a parsed text. Copying,
// comparing and writing a value recurse once per level, so a text from
// outside must not choose the depth: a deeper text is refused while it is
// parsed (the parser itself keeps its levels on the heap), before any value
// of that depth exists.
inline constexpr int kMaxDepth = 100;

// Parses a JSON text; a syntax error, or nesting deeper than kMaxDepth,
// throws Error (path empty).
Json parse(std::string_view text);
// Parses a JSON text that must be an object.
Json parseObject(std::string_view text);

// The JSON type name used in messages: "null", "bool", "int", "real", "string",
// "array", "object".
std::string typeName(const Json& value);

// Throws unless value is an object; "what" names it in the message.
const Json& requireObject(const Json& value, std::string_view what = {});
const Json& requireArray(const Json& value, std::string_view what = {});

// True when obj has key with a value other than null.
bool has(const Json& obj, std::string_view key);

template <typename T>
T as(const Json& value, std::string_view what = {});

template <typename T>
T get(const Json& obj, std::string_view key) {
  requireObject(obj);
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string(key), "missing");
  return as<T>(*it, key);
}

template <typename T>
std::optional<T> opt(const Json& obj, std::string_view key) {
  requireObject(obj);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return as<T>(*it, key);
}

template <typename T>
T getOr(const Json& obj, std::string_view key, T fallback) {
  auto v = opt<T>(obj, key);
  return v ? std::move(*v) : std::move(fallback);
}

// Objects and arrays by reference. opt forms give nullptr for missing or null.
const Json& getObject(const Json& obj, std::string_view key);
const Json& getArray(const Json& obj, std::string_view key);
const Json* optObject(const Json& obj, std::string_view key);
const Json* optArray(const Json& obj, std::string_view key);

// A number exactly as it was sent (integer or real), for fields that are
// written back in the form received.
Json getNumber(const Json& obj, std::string_view key);

// Runs fn(); an Error thrown inside gets "context" in front of its path.
// Use it around the reading of a nested record or an array element:
//   song.artists.push_back(withContext("artists[" + i + "]", [&] { return Artists::fromJson(e);
//   }));
template <typename Fn>
auto withContext(std::string_view context, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const Error& e) {
    throw e.nested(context);
  }
}

// Compact text (no spaces), keys in stored order, UTF-8 kept as is.
std::string dump(const Json& value);
QString dumpQString(const Json& value);

// QString <-> JSON string.
inline Json toJson(const QString& s) {
  return Json(s.toStdString());
}
// An optional text: none is written as null.
inline Json toJson(const std::optional<QString>& s) {
  return s ? toJson(*s) : Json(nullptr);
}

template <>
std::string as<std::string>(const Json& value, std::string_view what);
template <>
QString as<QString>(const Json& value, std::string_view what);
template <>
int as<int>(const Json& value, std::string_view what);
template <>
long as<long>(const Json& value, std::string_view what);  // int64_t
template <>
long long as<long long>(const Json& value, std::string_view what);  // qint64
template <>
double as<double>(const Json& value, std::string_view what);
template <>
bool as<bool>(const Json& value, std::string_view what);

}  // namespace JsonReader

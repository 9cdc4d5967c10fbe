/*
 * Implements JsonReader over nlohmann ordered_json. Each read checks the container and the value's
 * type before converting, and each failure is thrown as an Error that carries a path. withContext
 * and nested extend that path outward as a record is read. parse limits the nesting depth through
 * the parser callback and rewraps library exceptions as Error. The as<T> specializations hold the
 * type rules, with integer ranges checked in asInteger.
 */
#include "utils/json_reader.h"

#include <limits>

namespace JsonReader {

namespace {

// Paths are built from the inside out. Parent "artists" with child "[2].id" gives "artists[2].id",
// with no dot before a bracket. Parent "song" with child "id" gives "song.id". If either side is
// empty, the result is the other side.
std::string joinPath(std::string_view parent, const std::string& child) {
  if (parent.empty()) return child;
  if (child.empty()) return std::string(parent);
  if (child.front() == '[') return std::string(parent) + child;
  return std::string(parent) + "." + child;
}

// Always throws. The message names the expected type and, through typeName, the type found, as in
// "expected int, got string".
[[noreturn]] void wrongType(const Json& value, std::string_view what, const char* expected) {
  throw Error(std::string(what), std::string("expected ") + expected + ", got " + typeName(value));
}

template <typename I>
I asInteger(const Json& value, std::string_view what, const char* name) {
  // The unsigned case is handled first, so a large uint64 is never converted to int64. For
  // example, 3000000000 read as int is unsigned and above INT_MAX, so it throws "out of range". A
  // real such as 1.0 is neither kind of integer and falls through to wrongType.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max()))
      throw Error(std::string(what), std::string(name) + " out of range: " + value.dump());
    return static_cast<I>(u);
  }
  // Only negative integers reach this branch, because non-negative ones are stored as unsigned and
  // returned above.
  if (value.is_number_integer()) {
    auto v = value.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<I>::max()))
      throw Error(std::string(what), std::string(name) + " out of range: " + value.dump());
    return static_cast<I>(v);
  }
  // name also serves as the expected type in the message, so as<long> reports "expected int64".
  wrongType(value, what, name);
}

}  // namespace

// what() reads "path: problem", or just the problem when the path is empty, meaning the root.
Error::Error(std::string path, std::string problem)
    : std::runtime_error(path.empty() ? problem : path + ": " + problem),
      m_path(std::move(path)),
      m_problem(std::move(problem)) {}

// The problem is kept and only the path is joined, so nested withContext calls build the full path
// one level at a time.
Error Error::nested(std::string_view parent) const {
  return Error(joinPath(parent, m_path), m_problem);
}

Json parse(std::string_view text) {
  // The callback sees every array and object as it opens, with the number of
  // levels around it; throwing there stops the parse before the level exists.
  const Json::parser_callback_t bounded = [](int depth, Json::parse_event_t event, Json&) {
    // The depth of a top-level value is 0. With kMaxDepth at 100, levels 0 to 99 are accepted and
    // the 101st nested array or object is refused. Returning true keeps every value.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth)
      throw Error({}, "invalid JSON: nested deeper than " + std::to_string(kMaxDepth) + " levels");
    return true;
  };
  // An Error thrown from the callback is not a Json::exception, so it passes through the catch
  // below unchanged.
  try {
    return Json::parse(text.begin(), text.end(), bounded);
  } catch (const Json::exception& e) {
    // A syntax error, and also a number beyond a double ("1e400"), which
    // the parser reports as out of range.
    throw Error({}, std::string("invalid JSON: ") + e.what());
  }
}

Json parseObject(std::string_view text) {
  Json v = parse(text);
  // An empty name means a non-object throws with an empty path, naming the root.
  requireObject(v);
  return v;
}

std::string typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "real";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded";
  }
  // This is reached only for a type value outside the enumeration.
  return "unknown";
}

const Json& requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) wrongType(value, what, "object");
  return value;
}

const Json& requireArray(const Json& value, std::string_view what) {
  if (!value.is_array()) wrongType(value, what, "array");
  return value;
}

// A key set to null counts as absent, which matches opt and getOr.
bool has(const Json& obj, std::string_view key) {
  requireObject(obj);
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

const Json& getObject(const Json& obj, std::string_view key) {
  requireObject(obj);
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string(key), "missing");
  // Unlike optObject, a null here is a present value of the wrong type, so it throws "expected
  // object, got null".
  return requireObject(*it, key);
}

const Json& getArray(const Json& obj, std::string_view key) {
  requireObject(obj);
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string(key), "missing");
  return requireArray(*it, key);
}

const Json* optObject(const Json& obj, std::string_view key) {
  requireObject(obj);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &requireObject(*it, key);
}

const Json* optArray(const Json& obj, std::string_view key) {
  requireObject(obj);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &requireArray(*it, key);
}

// Returns a copy that keeps its integer or real kind, so writing it back gives the same form. Any
// number type passes.
Json getNumber(const Json& obj, std::string_view key) {
  requireObject(obj);
  auto it = obj.find(key);
  if (it == obj.end()) throw Error(std::string(key), "missing");
  if (!it->is_number()) wrongType(*it, key, "number");
  return *it;
}

std::string dump(const Json& value) {
  // Invalid UTF-8 in a value read from outside must not make writing throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString dumpQString(const Json& value) {
  return QString::fromStdString(dump(value));
}

template <>
std::string as<std::string>(const Json& value, std::string_view what) {
  if (!value.is_string()) wrongType(value, what, "string");
  return value.get<std::string>();
}

template <>
QString as<QString>(const Json& value, std::string_view what) {
  if (!value.is_string()) wrongType(value, what, "string");
  // get_ref reads the stored string without copying it first, and fromStdString decodes it as
  // UTF-8.
  return QString::fromStdString(value.get_ref<const std::string&>());
}

template <>
int as<int>(const Json& value, std::string_view what) {
  return asInteger<int>(value, what, "int");
}

template <>
long as<long>(const Json& value, std::string_view what) {
  return asInteger<long>(value, what, "int64");
}

template <>
long long as<long long>(const Json& value, std::string_view what) {
  return asInteger<long long>(value, what, "int64");
}

template <>
double as<double>(const Json& value, std::string_view what) {
  if (!value.is_number()) wrongType(value, what, "number");
  // Integers are widened, so 1 gives 1.0. An integer above 2^53 may not be exact as a double.
  return value.get<double>();
}

template <>
bool as<bool>(const Json& value, std::string_view what) {
  // 0 and 1 are numbers, not booleans, so they are refused here.
  if (!value.is_boolean()) wrongType(value, what, "bool");
  return value.get<bool>();
}

}  // namespace JsonReader

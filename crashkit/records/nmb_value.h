#pragma once

// The values that the kit's records, streams, key-value store and archives
// carry: none, a number (integer, float, double or bool, knowing which), a
// text (UTF-8), bytes, a list, a map (key to value, in insertion order) or a
// record.
//
// Lists and maps are held by shared, immutable storage: copying a Value is
// cheap and never copies the elements; changing one builds a new list.
//
// Maps keep their insertion order; that order is the "iteration order" in
// which the streams write entries (never sorted). Inserting a key already
// present replaces its value in place.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace crashkit {

class NMBVekObject;

struct NMBNumber {
  enum class Kind : uint8_t { Int, Float, Double, Bool };
  Kind kind = Kind::Int;
  int64_t i = 0;  // Int and Bool
  double d = 0;   // Float and Double

  static NMBNumber ofInt(int64_t v) { return {Kind::Int, v, 0}; }
  static NMBNumber ofBool(bool v) { return {Kind::Bool, v ? 1 : 0, 0}; }
  static NMBNumber ofFloat(float v) { return {Kind::Float, 0, v}; }
  static NMBNumber ofDouble(double v) { return {Kind::Double, 0, v}; }

  bool isReal() const { return kind == Kind::Float || kind == Kind::Double; }
  // The value as a signed 64-bit integer; reals are cut towards zero and
  // clamped to the int64 range (NaN gives 0).
  int64_t asInt64() const;
  double asDouble() const { return isReal() ? d : double(i); }
  // Equality by value, as the platform's numbers compare: 1 equals 1.0.
  bool operator==(const NMBNumber& o) const;
};

class NMBValue {
 public:
  enum class Type : uint8_t { Null, Number, Text, Bytes, List, Map, Record };
  using List = std::vector<NMBValue>;
  using Map = std::vector<std::pair<NMBValue, NMBValue>>;

  NMBValue() = default;
  static NMBValue number(NMBNumber n);
  static NMBValue integer(int64_t v) { return number(NMBNumber::ofInt(v)); }
  static NMBValue boolean(bool v) { return number(NMBNumber::ofBool(v)); }
  static NMBValue real(double v) { return number(NMBNumber::ofDouble(v)); }
  static NMBValue text(std::string s);
  static NMBValue bytes(std::string b);
  static NMBValue list(List items = {});
  static NMBValue map(Map entries = {});
  static NMBValue record(std::shared_ptr<NMBVekObject> r);

  Type type() const { return type_; }
  bool isNull() const { return type_ == Type::Null; }
  bool isNumber() const { return type_ == Type::Number; }
  bool isText() const { return type_ == Type::Text; }
  bool isBytes() const { return type_ == Type::Bytes; }
  bool isList() const { return type_ == Type::List; }
  bool isMap() const { return type_ == Type::Map; }
  bool isRecord() const { return type_ == Type::Record; }

  const NMBNumber& num() const { return num_; }
  // Text or bytes; the empty string for other types.
  const std::string& str() const;
  const List& items() const;
  const Map& entries() const;
  const std::shared_ptr<NMBVekObject>& rec() const { return rec_; }

  // Map lookup by key equality; null when absent or not a map.
  const NMBValue* find(const NMBValue& key) const;
  // A map with key set to value (replacing in place, or appended).
  static void put(Map& m, NMBValue key, NMBValue value);

  // Equality by value for numbers, texts, bytes, lists and maps (maps
  // regardless of order), by identity for records.
  bool operator==(const NMBValue& o) const;
  bool operator!=(const NMBValue& o) const { return !(*this == o); }

  // The debug text of the value ("null" for none).
  std::string describe(int level = 0) const;

 private:
  Type type_ = Type::Null;
  NMBNumber num_{};
  std::shared_ptr<const std::string> str_;
  std::shared_ptr<const List> list_;
  std::shared_ptr<const Map> map_;
  std::shared_ptr<NMBVekObject> rec_;
};

// A map of text keys to text values from plain pairs (the kit's
// "M09ONSStringONSString" maps).
NMBValue nmbTextMap(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace crashkit

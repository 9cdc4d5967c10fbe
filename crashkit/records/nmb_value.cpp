/*
 * Implements NMBValue: factories set the type tag and put text, lists and maps behind shared
 * pointers to const storage. Accessors fall back to shared empty objects, so reading the wrong
 * type never dereferences null. Maps are vectors of pairs searched linearly by value equality, so
 * lookups and puts cost time in proportion to the map's size. Equality and the indented debug text
 * recurse through nested values.
 */
#include "records/nmb_value.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "records/nmb_vek_object.h"

namespace crashkit {

namespace {

// Never destroyed: values are read on the kit's threads while the process
// exits.
const std::string& kNmbEmptyString = *new std::string();
const NMBValue::List& kNmbEmptyList = *new NMBValue::List();
const NMBValue::Map& kNmbEmptyMap = *new NMBValue::Map();

// Four spaces per level, the same width that record descriptions use.
std::string nmbIndent(int level) {
  return std::string(size_t(level) * 4, ' ');
}

std::string nmbNumberText(const NMBNumber& n) {
  if (!n.isReal()) return std::to_string(n.i);
  char buf[64];
  // %.17g gives enough digits to read back the same double; for example, 0.1 prints as
  // 0.10000000000000001.
  std::snprintf(buf, sizeof buf, "%.17g", n.d);
  return buf;
}

}  // namespace

int64_t NMBNumber::asInt64() const {
  if (!isReal()) return i;
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; values at or beyond it clamp.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

bool NMBNumber::operator==(const NMBNumber& o) const {
  // Two integers or bools compare exactly, so large int64 values are not rounded against each
  // other; only a real on either side sends both through double. ofBool(true) equals ofInt(1).
  if (!isReal() && !o.isReal()) return i == o.i;
  return asDouble() == o.asDouble();
}

NMBValue NMBValue::number(NMBNumber n) {
  NMBValue v;
  v.type_ = Type::Number;
  v.num_ = n;
  return v;
}

NMBValue NMBValue::text(std::string s) {
  NMBValue v;
  v.type_ = Type::Text;
  v.str_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

NMBValue NMBValue::bytes(std::string b) {
  NMBValue v;
  v.type_ = Type::Bytes;
  v.str_ = std::make_shared<const std::string>(std::move(b));
  return v;
}

NMBValue NMBValue::list(List items) {
  NMBValue v;
  v.type_ = Type::List;
  v.list_ = std::make_shared<const List>(std::move(items));
  return v;
}

NMBValue NMBValue::map(Map entries) {
  // Repeated keys keep the last value, at the first key's place.
  Map unique;
  unique.reserve(entries.size());
  // For example, entries (a,1), (b,2), (a,3) give (a,3), (b,2).
  for (auto& e : entries) put(unique, std::move(e.first), std::move(e.second));
  NMBValue v;
  v.type_ = Type::Map;
  v.map_ = std::make_shared<const Map>(std::move(unique));
  return v;
}

NMBValue NMBValue::record(std::shared_ptr<NMBVekObject> r) {
  // A null pointer gives the null value, never a record value with no object behind it.
  if (!r) return {};
  NMBValue v;
  v.type_ = Type::Record;
  v.rec_ = std::move(r);
  return v;
}

const std::string& NMBValue::str() const {
  // Numbers, lists, maps, records and null hold no string, so they read as the shared empty
  // string.
  return str_ ? *str_ : kNmbEmptyString;
}

const NMBValue::List& NMBValue::items() const {
  return list_ ? *list_ : kNmbEmptyList;
}

const NMBValue::Map& NMBValue::entries() const {
  return map_ ? *map_ : kNmbEmptyMap;
}

// On a non-map, entries() is empty, so the result is null.
const NMBValue* NMBValue::find(const NMBValue& key) const {
  for (const auto& e : entries())
    if (e.first == key) return &e.second;
  return nullptr;
}

// Keys compare by value, so integer 1 and real 1.0 count as the same key.
void NMBValue::put(Map& m, NMBValue key, NMBValue value) {
  for (auto& e : m) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  m.emplace_back(std::move(key), std::move(value));
}

bool NMBValue::operator==(const NMBValue& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::Null:
      return true;
    case Type::Number:
      return num_ == o.num_;
    case Type::Text:
    case Type::Bytes:
      return str() == o.str();
    case Type::List:
      return items() == o.items();
    case Type::Map: {
      // With equal sizes, each key here must be found in the other map with an equal value;
      // because map() keeps keys unique, this compares the maps regardless of order.
      if (entries().size() != o.entries().size()) return false;
      for (const auto& e : entries()) {
        const NMBValue* other = o.find(e.first);
        if (!other || *other != e.second) return false;
      }
      return true;
    }
    case Type::Record:
      // Records compare by pointer: two distinct records with the same fields are not equal.
      return rec_ == o.rec_;
  }
  return false;
}

std::string NMBValue::describe(int level) const {
  switch (type_) {
    case Type::Null:
      return "null";
    case Type::Number:
      return nmbNumberText(num_);
    case Type::Text:
      return str();
    case Type::Bytes: {
      static const char* hex = "0123456789abcdef";
      std::string out = "<";
      // Each byte becomes two lower-case hex digits; for example, 0x0A 0xFF gives <0aff>.
      for (unsigned char c : str()) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
      return out + ">";
    }
    case Type::List: {
      std::string out = "(";
      for (size_t i = 0; i < items().size(); ++i) {
        // Each element goes on its own line one level deeper, with commas between them; an empty
        // list gives "(" and ")" on separate lines.
        out += i ? ",\n" : "\n";
        out += nmbIndent(level + 1) + items()[i].describe(level + 1);
      }
      return out + "\n" + nmbIndent(level) + ")";
    }
    case Type::Map: {
      std::string out = "{";
      for (const auto& e : entries())
        out += "\n" + nmbIndent(level + 1) + e.first.describe(level + 1) + " = " +
               e.second.describe(level + 1) + ";";
      return out + "\n" + nmbIndent(level) + "}";
    }
    case Type::Record:
      return rec_->describeAt(level);
  }
  return {};
}

// A repeated key keeps the later text, at the place of its first appearance.
NMBValue nmbTextMap(const std::vector<std::pair<std::string, std::string>>& pairs) {
  NMBValue::Map m;
  for (const auto& [k, v] : pairs) NMBValue::put(m, NMBValue::text(k), NMBValue::text(v));
  return NMBValue::map(std::move(m));
}

}  // namespace crashkit

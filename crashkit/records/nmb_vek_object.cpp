/*
 * Implements the record machinery. NMBVekClass holds a record type's field slots, its base's slots
 * first and then its own, registers itself by name, and builds property infos lazily by parsing
 * each field's storage name. NMBVekObject holds one NMBValue per slot, coerces scalar fields when
 * they are set, and turns a record into Vek bytes and back through vekPack and vekUnpack.
 * NMBVekObjectV2 packs the VEK fields in tag order, skips optional fields that are null or equal
 * to a reference object's values, and unpacks the same fields back with kind checks. NMBVekDesc
 * describes an object field's element types from a short type string.
 */
#include "records/nmb_vek_object.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

#include "log/nmb_platform_log.h"

namespace crashkit {

namespace {

// Only storage names with this prefix are packed, unpacked and described; other fields live only
// in the object.
constexpr std::string_view kNmbVekPrefix = "vekv2_p_";
// The text after this marker in a storage name is the type string that NMBVekDesc::parse reads.
constexpr std::string_view kNmbExtMarker = "__b0x9i_";

// Never destroyed (nor are the record classes): records are packed on the
// kit's threads while the process exits.
std::mutex& nmbRegistryMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::map<std::string, const NMBVekClass*, std::less<>>& nmbRegistry() {
  static auto* r = new std::map<std::string, const NMBVekClass*, std::less<>>();
  return *r;
}

// Empty pieces are kept: "a__b" splits into a, an empty piece and b, and an empty input gives one
// empty piece.
std::vector<std::string> nmbSplit(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t at = s.find(sep, from);
    out.emplace_back(s.substr(from, at == std::string_view::npos ? s.size() - from : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

// A decimal tag as the platform's integerValue reads it: leading blanks and
// digits with an optional sign; no digits give 0.
int64_t nmbParseTag(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Stops reading digits as soon as one more could overflow, so an over-long tag keeps only its
    // leading digits.
    if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) break;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::string nmbIndentOf(int level) {
  return std::string(size_t(level) * 4, ' ');
}

// Every kind except Float, Double, UInt64 and Object counts as an integer here, Bool included.
bool nmbIsIntegerKind(NMBFieldKind k) {
  return k != NMBFieldKind::Float && k != NMBFieldKind::Double && k != NMBFieldKind::UInt64 &&
         k != NMBFieldKind::Object;
}

// The record class that every value read into an object field must be of,
// as a description of the declared class.
bool nmbValueFitsClass(const NMBValue& v, const std::string& declared) {
  // Any other declared name must be a registered record class, and the value must be a record of
  // that class or of one derived from it.
  if (declared == "NSString") return v.isText();
  if (declared == "NSData") return v.isBytes();
  if (declared == "NSNumber") return v.isNumber();
  if (declared == "NSArray") return v.isList();
  if (declared == "NSDictionary") return v.isMap();
  const NMBVekClass* cls = NMBVekClass::byName(declared);
  return cls && v.isRecord() && v.rec()->vekClass().isSubclassOf(cls);
}

}  // namespace

// ---- descriptions ----

NMBVekDesc NMBVekDesc::ofClassName(std::string_view name) {
  NMBVekDesc d;
  if (name == "NSString")
    d.kind = Kind::Text;
  else if (name == "NSData")
    d.kind = Kind::Bytes;
  else if (name == "NSNumber")
    d.kind = Kind::Number;
  else if (name == "NSArray")
    d.kind = Kind::Array;
  else if (name == "NSDictionary")
    d.kind = Kind::Dictionary;
  else if (const NMBVekClass* cls = NMBVekClass::byName(name)) {
    d.kind = Kind::Record;
    d.cls = cls;
  }
  return d;
}

// V is followed by a value description, with the key left unset. M is followed by two decimal
// digits giving the key description's length, then the key and the value. O is followed by a class
// name. For example, "M08ONSArrayONSData" gives <NSArray, NSData>. Malformed or unknown input
// gives a None description, not an error.
NMBVekDesc NMBVekDesc::parse(std::string_view ext) {
  NMBVekDesc d;
  if (ext.empty()) return d;
  switch (ext[0]) {
    case 'V':
      d.kind = Kind::Pair;
      d.value = std::make_shared<const NMBVekDesc>(parse(ext.substr(1)));
      return d;
    case 'M': {
      if (ext.size() < 3 || ext[1] < '0' || ext[1] > '9' || ext[2] < '0' || ext[2] > '9') return d;
      const size_t n = size_t((ext[1] - '0') * 10 + (ext[2] - '0'));
      // A key length that runs past the end of the string gives None.
      if (ext.size() < 3 + n) return d;
      d.kind = Kind::Pair;
      d.key = std::make_shared<const NMBVekDesc>(parse(ext.substr(3, n)));
      d.value = std::make_shared<const NMBVekDesc>(parse(ext.substr(3 + n)));
      return d;
    }
    case 'O':
      return ofClassName(ext.substr(1));
    default:
      return d;
  }
}

std::string NMBVekDesc::description() const {
  switch (kind) {
    case Kind::None:
      return "(null)";
    case Kind::Number:
      return "NSNumber";
    case Kind::Text:
      return "NSString";
    case Kind::Bytes:
      return "NSData";
    case Kind::Array:
      return "NSArray";
    case Kind::Dictionary:
      return "NSDictionary";
    case Kind::Record:
      return cls->name();
    case Kind::Pair:
      return "<" + (key ? key->description() : std::string("(null)")) + ", " +
             (value ? value->description() : std::string("(null)")) + ">";
  }
  return {};
}

// ---- classes ----

NMBVekClass::NMBVekClass(std::string name, const char* vekType, const NMBVekClass* base,
                         std::vector<NMBVekFieldDecl> fields, Factory make,
                         std::vector<const NMBVekClass* (*)()> nests)
    : name_(std::move(name)),
      vekType_(vekType),
      base_(base),
      make_(std::move(make)),
      nests_(std::move(nests)) {
  // Copying the base's slots makes each slot index name the same field in the base and in the
  // subclass; ownFrom_ marks where this class's own fields begin.
  if (base_) slots_ = base_->slots_;
  ownFrom_ = slots_.size();
  for (auto& f : fields) slots_.push_back(std::move(f));
  // A later class with the same name replaces the earlier one in byName lookups.
  std::lock_guard lock(nmbRegistryMutex());
  nmbRegistry()[name_] = this;
}

bool NMBVekClass::isSubclassOf(const NMBVekClass* other) const {
  for (const NMBVekClass* c = this; c; c = c->base_)
    if (c == other) return true;
  return false;
}

const NMBVekClass* NMBVekClass::byName(std::string_view name) {
  std::lock_guard lock(nmbRegistryMutex());
  auto it = nmbRegistry().find(name);
  return it == nmbRegistry().end() ? nullptr : it->second;
}

const std::vector<NMBVekPropertyInfo>& NMBVekClass::propertyInfos() const {
  // Built once per class, even with concurrent callers; if the declaration exception escapes,
  // call_once leaves the flag unset and the next call tries again.
  std::call_once(infosOnce_, [this] {
    // Nested record classes are set up first, so that their names resolve.
    for (auto nest : nests_) nest();
    std::vector<NMBVekPropertyInfo> infos;
    // The class's own fields, then each base's in turn.
    std::vector<const NMBVekClass*> chain;
    for (const NMBVekClass* c = this; c; c = c->base_) chain.push_back(c);
    for (const NMBVekClass* c : chain) {
      for (size_t slot = c->ownFrom_; slot < c->slots_.size(); ++slot) {
        const NMBVekFieldDecl& decl = c->slots_[slot];
        NMBVekPropertyInfo info;
        info.name = decl.storageName;
        info.kind = decl.kind;
        info.declaredClass = decl.declaredClass;
        info.slot = slot;
        info.isVEK =
            std::string_view(decl.storageName).substr(0, kNmbVekPrefix.size()) == kNmbVekPrefix;
        if (info.isVEK) {
          std::string_view head = decl.storageName;
          const size_t marker = head.find(kNmbExtMarker);
          if (marker != std::string_view::npos) {
            info.ext = std::make_shared<const NMBVekDesc>(
                NMBVekDesc::parse(head.substr(marker + kNmbExtMarker.size())));
            head = head.substr(0, marker);
          }
          // A VEK storage name needs at least five underscore-separated pieces: the third is the
          // tag and the fourth is "r" when the field is required. For example,
          // "vekv2_p_3_r_user_id" gives tag 3, required, and field name "user_id".
          const std::vector<std::string> pieces = nmbSplit(head, '_');
          if (pieces.size() < 5)
            throw NMBVekDeclException("Invalid VEK ext string: " + std::string(head));
          info.tag = nmbParseTag(pieces[2]);
          info.required = pieces[3] == "r";
          // The name is what follows the fourth "_" (it may hold more).
          size_t at = 0;
          // Each step jumps past the next underscore; with at least five pieces, four underscores
          // exist, so find never returns npos here.
          for (int k = 0; k < 4; ++k) at = head.find('_', at) + 1;
          info.fieldName = std::string(head.substr(at));
        } else {
          info.fieldName = decl.storageName;
        }
        info.getter = "vek_" + info.fieldName;
        info.setter = "setVek_" + info.fieldName + ":";
        infos.push_back(std::move(info));
      }
    }
    // Equal tags keep the order they were gathered in, the class's own fields before each base's.
    std::stable_sort(infos.begin(), infos.end(),
                     [](const auto& a, const auto& b) { return a.tag < b.tag; });
    infos_ = std::move(infos);
  });
  return infos_;
}

const NMBVekObject& NMBVekClass::refObject() const {
  // Its values are the defaults that optional fields are compared with in vekPack; it is made once
  // by the class's factory.
  std::call_once(refOnce_, [this] { ref_ = make_(); });
  return *ref_;
}

// ---- records ----

NMBNumber nmbConvertNumber(const NMBNumber& n, NMBFieldKind kind) {
  // Computed once for every kind; the narrow cases then cast it and keep the low bits, so 300 into
  // UInt8 gives 44 and -1 into UInt16 gives 65535.
  const int64_t i = n.asInt64();
  switch (kind) {
    case NMBFieldKind::Bool:
      // Bool tests the raw value, so 0.5 is true even though it would truncate to 0.
      return NMBNumber::ofBool(n.isReal() ? n.d != 0 : n.i != 0);
    case NMBFieldKind::Int8:
      return NMBNumber::ofInt(int8_t(i));
    case NMBFieldKind::UInt8:
      return NMBNumber::ofInt(uint8_t(i));
    case NMBFieldKind::Int16:
      return NMBNumber::ofInt(int16_t(i));
    case NMBFieldKind::UInt16:
      return NMBNumber::ofInt(uint16_t(i));
    case NMBFieldKind::Int32:
    case NMBFieldKind::Long32:
      return NMBNumber::ofInt(int32_t(i));
    case NMBFieldKind::UInt32:
      return NMBNumber::ofInt(uint32_t(i));
    case NMBFieldKind::Int64:
      return NMBNumber::ofInt(i);
    case NMBFieldKind::Float:
      return NMBNumber::ofFloat(float(n.asDouble()));
    case NMBFieldKind::Double:
      return NMBNumber::ofDouble(n.asDouble());
    case NMBFieldKind::UInt64:
    case NMBFieldKind::Object:
      break;
  }
  return n;
}

NMBVekObject::NMBVekObject(const NMBVekClass& cls) : cls_(&cls) {
  values_.reserve(cls.fieldSlots().size());
  for (const auto& decl : cls.fieldSlots()) values_.push_back(decl.def);
}

void NMBVekObject::set(size_t slot, NMBValue v) {
  // at() throws std::out_of_range for a slot beyond the class's fields.
  const NMBVekFieldDecl& decl = cls_->fieldSlots().at(slot);
  // Object and UInt64 fields store the value as given; for other fields a non-number becomes 0,
  // converted to the field's kind.
  if (decl.kind != NMBFieldKind::Object && decl.kind != NMBFieldKind::UInt64) {
    // A scalar field always holds a number of its own kind.
    const NMBNumber n = v.isNumber() ? v.num() : NMBNumber::ofInt(0);
    v = NMBValue::number(nmbConvertNumber(n, decl.kind));
  }
  values_.at(slot) = std::move(v);
}

// Field names here are the names after the prefix, tag and flag; an unknown name throws
// std::out_of_range.
size_t NMBVekObject::slotOf(std::string_view fieldName) const {
  for (const auto& info : cls_->propertyInfos())
    if (info.fieldName == fieldName) return info.slot;
  throw std::out_of_range("no field " + std::string(fieldName) + " in " + cls_->name());
}

const NMBValue& NMBVekObject::get(std::string_view fieldName) const {
  return values_.at(slotOf(fieldName));
}

void NMBVekObject::set(std::string_view fieldName, NMBValue v) {
  set(slotOf(fieldName), std::move(v));
}

// The plain record has no layout and fails its requirement on every call; NMBVekObjectV2 supplies
// its own packing and unpacking.
void NMBVekObject::vekPack(NMBVekOutputStreamV2&) const {
  NMB_VEK_REQUIRE(false, "0");
}

void NMBVekObject::vekUnpack(NMBVekInputStreamV2&) {
  NMB_VEK_REQUIRE(false, "0");
}

// Only NMBVekException is caught; it is logged and becomes none, which fails any archive that
// holds this record.
std::optional<std::string> NMBVekObject::toData() const {
  try {
    NMBVekOutputStreamV2 out;
    vekPack(out);
    return out.data();
  } catch (const NMBVekException& e) {
    nmbLogError(std::string("toData, ") + NMBVekException::name() + ": " + e.what());
    return std::nullopt;
  }
}

bool NMBVekObject::fromData(const std::string& bytes) {
  // Empty bytes fail without reading anything; fields unpacked before an exception keep their new
  // values.
  if (bytes.empty()) return false;
  try {
    NMBVekInputStreamV2 in(bytes);
    vekUnpack(in);
    return true;
  } catch (const NMBVekException& e) {
    nmbLogError(std::string("fromData:, ") + NMBVekException::name() + ": " + e.what());
    return false;
  }
}

std::shared_ptr<NMBVekObject> NMBVekObject::fromData(const NMBVekClass& cls,
                                                     const std::string& bytes) {
  // Unlike the member fromData, this returns null for a record whose bytes do not decode.
  if (bytes.empty()) return nullptr;
  std::shared_ptr<NMBVekObject> record = cls.make();
  if (!record->fromData(bytes)) return nullptr;
  return record;
}

std::string NMBVekObject::describeAt(int level) const {
  // Lines end in "\r"; only VEK fields appear, in tag order, as the getter name and the value's
  // debug text one level deeper.
  std::string out = "\r" + nmbIndentOf(level) + "{\r";
  for (const auto& info : cls_->propertyInfos()) {
    if (!info.isVEK) continue;
    out +=
        nmbIndentOf(level + 1) + info.getter + ": " + values_[info.slot].describe(level + 1) + "\r";
  }
  return out + nmbIndentOf(level) + "}\r";
}

const NMBVekClass& NMBVekObjectV2::staticClass() {
  // The root class, with no base and no fields; it is built once, never destroyed, and its factory
  // makes plain NMBVekObjectV2 records.
  static const NMBVekClass& cls = *new NMBVekClass("NMBVekObjectV2", nullptr, nullptr, {}, [] {
    return std::make_shared<NMBVekObjectV2>(staticClass());
  });
  return cls;
}

void NMBVekObjectV2::vekPack(NMBVekOutputStreamV2& out) const {
  const NMBVekObject& ref = cls_->refObject();
  for (const auto& info : cls_->propertyInfos()) {
    if (!info.isVEK) continue;
    const NMBValue& v = values_[info.slot];
    const auto tag = int32_t(info.tag);
    // An unsigned 64-bit field cannot travel at all, set or not.
    NMB_VEK_REQUIRE(info.kind != NMBFieldKind::UInt64, "0");
    // Required fields are always written. An optional field is left out when it is null or equal
    // to the reference value; for example, an optional Int32 left at its default is absent from
    // the bytes, and unpacking then keeps the default.
    if (!info.required) {
      if (v.isNull()) continue;
      if (v == ref.get(info.slot)) continue;
    }
    switch (info.kind) {
      case NMBFieldKind::Float:
        out.writeFloat(float(v.num().asDouble()), tag);
        break;
      case NMBFieldKind::Double:
        out.writeDouble(v.num().asDouble(), tag);
        break;
      case NMBFieldKind::Object:
        out.writeAnything(v, tag, info.required);
        break;
      default:
        // bool and the integers up to signed 64 bits, as a signed 64-bit
        // value: an unsigned 32-bit value of 2^31 or more goes as 8 bytes.
        out.writeInt(v.num().asInt64(), tag);
    }
  }
}

// Fields are read in the same tag order that vekPack writes them; a field that reads as null keeps
// the slot's current value.
void NMBVekObjectV2::vekUnpack(NMBVekInputStreamV2& in) {
  for (const auto& info : cls_->propertyInfos()) {
    if (!info.isVEK) continue;
    const auto tag = int32_t(info.tag);
    if (nmbIsIntegerKind(info.kind) || info.kind == NMBFieldKind::Float ||
        info.kind == NMBFieldKind::Double) {
      // The value read is converted to the field's kind, so an integer in the stream lands in a
      // Float field as a float.
      NMBValue v = in.readNumber(tag, info.required);
      if (!v.isNull()) values_[info.slot] = NMBValue::number(nmbConvertNumber(v.num(), info.kind));
      continue;
    }
    // Only number and object fields can be read; a UInt64 VEK field fails here, just as it does
    // when packing.
    NMB_VEK_REQUIRE(info.kind == NMBFieldKind::Object, "0");
    // The type string from the storage name takes precedence; without one, only the declared class
    // describes the value.
    const NMBVekDesc desc = info.ext ? *info.ext : NMBVekDesc::ofClassName(info.declaredClass);
    NMBValue v = in.readAnything(tag, info.required, desc);
    if (v.isNull()) continue;
    // A value of the wrong kind for the declared class fails the unpack instead of being stored.
    NMB_VEK_REQUIRE(nmbValueFitsClass(v, info.declaredClass),
                    "[value isKindOfClass:declaredClass]");
    values_[info.slot] = std::move(v);
  }
}

}  // namespace crashkit

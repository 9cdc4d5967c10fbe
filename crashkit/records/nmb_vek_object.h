#pragma once

// The kit's reflective record base. A record class holds no serialization
// code: it declares each wire field in a table, with the storage name
//
//   vekv2_p_<tag>_<flag>_<name>[__b0x9i_<element description>]
//
// (flag "r": required, anything else optional; a tag that is no number is
// tag 0; fewer than five "_" pieces before "__b0x9i_" is a declaration
// error, "Invalid VEK ext string: <pieces>", raised as NMBVekDeclException
// at the first use of the class's field list). The base orders the fields
// by tag once per class and packs, unpacks and describes every record of the
// class from that list.
//
// Element descriptions: "V<elem>" a list, "M<nn><key><value>" a map whose key
// description is the nn characters after the two digits, "O<class>" a class
// (NSString text, NSData bytes, NSNumber number, NSArray, NSDictionary, or a
// record class by name). They nest: "M09ONSStringM09ONSStringONSData".
//
// Packing writes, in tag order, every required field and every optional
// field whose value is set and differs from the class's default instance
// (numbers, texts, bytes, lists and maps by value, records by identity).
// Unpacking reads in tag order; an absent optional field keeps its value.
// Unsigned 64-bit fields cannot travel: packing and unpacking them fail.
//
// Thread rules: the per-class field list and default instance are made once,
// under a lock; a record is used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "records/nmb_value.h"
#include "records/nmb_vek_stream.h"

namespace crashkit {

// Declaration errors ("VEKBaseObjectException"); never caught by the base.
class NMBVekDeclException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static const char* name() { return "VEKBaseObjectException"; }
};

class NMBVekClass;

// An element description (NMBVEKPair and the classes it names).
struct NMBVekDesc {
  enum class Kind : uint8_t { None, Number, Text, Bytes, Array, Dictionary, Record, Pair };
  Kind kind = Kind::None;
  const NMBVekClass* cls = nullptr;         // Record
  std::shared_ptr<const NMBVekDesc> key;    // Pair: none for a list
  std::shared_ptr<const NMBVekDesc> value;  // Pair

  static NMBVekDesc ofClassName(std::string_view name);
  // parseExtString: / pairFromExtString:.
  static NMBVekDesc parse(std::string_view ext);
  bool isPair() const { return kind == Kind::Pair; }
  // "<key class, value class>" for a pair, the class name otherwise.
  std::string description() const;
};

// The declared kind of a field.
enum class NMBFieldKind : uint8_t {
  Bool,
  Int8,
  UInt8,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Long32,
  Int64,
  UInt64,
  Float,
  Double,
  Object,
};

struct NMBVekFieldDecl {
  std::string storageName;
  NMBFieldKind kind;
  // Object fields: the declared class ("NSString", "NSData", "NSNumber",
  // "NSArray", "NSDictionary" or a record class name).
  std::string declaredClass;
  // The value a new record holds (none when the class leaves it unset).
  NMBValue def;
};

// NMBVEKPropertyInfo.
struct NMBVekPropertyInfo {
  std::string name;  // the storage name
  NMBFieldKind kind;
  std::string declaredClass;
  int64_t tag = 0;
  bool required = false;
  bool isVEK = false;
  std::shared_ptr<const NMBVekDesc> ext;  // none without element description
  std::string fieldName;                  // the name piece
  std::string getter;                     // "vek_<name>"
  std::string setter;                     // "setVek_<name>:"
  size_t slot = 0;                        // index into the record's values
};

class NMBVekObject;

class NMBVekClass {
 public:
  using Factory = std::function<std::shared_ptr<NMBVekObject>()>;
  NMBVekClass(std::string name, const char* vekType, const NMBVekClass* base,
              std::vector<NMBVekFieldDecl> fields, Factory make,
              std::vector<const NMBVekClass* (*)()> nests = {});

  const std::string& name() const { return name_; }
  // The record's type name; none (nullptr) for the bases.
  const char* vekType() const { return vekType_; }
  const NMBVekClass* base() const { return base_; }
  bool isSubclassOf(const NMBVekClass* other) const;
  // Every field slot, bases first, in declaration order.
  const std::vector<NMBVekFieldDecl>& fieldSlots() const { return slots_; }
  // The field list ordered by tag (computed on first use).
  const std::vector<NMBVekPropertyInfo>& propertyInfos() const;
  // The class's default instance (vekRefObject), made once.
  const NMBVekObject& refObject() const;
  std::shared_ptr<NMBVekObject> make() const { return make_(); }

  // The record class of that name, or none. Every class registers itself on
  // construction; the kit's wire records are registered before any lookup.
  static const NMBVekClass* byName(std::string_view name);

 private:
  std::string name_;
  const char* vekType_;
  const NMBVekClass* base_;
  std::vector<NMBVekFieldDecl> slots_;
  size_t ownFrom_ = 0;
  Factory make_;
  std::vector<const NMBVekClass* (*)()> nests_;
  mutable std::once_flag infosOnce_;
  mutable std::vector<NMBVekPropertyInfo> infos_;
  mutable std::once_flag refOnce_;
  mutable std::shared_ptr<NMBVekObject> ref_;
};

// NMBVekObject: toData, fromData, description. Its own pack and unpack fail
// (the generic forms are NMBVekObjectV2's).
class NMBVekObject : public std::enable_shared_from_this<NMBVekObject> {
 public:
  explicit NMBVekObject(const NMBVekClass& cls);
  virtual ~NMBVekObject() = default;

  const NMBVekClass& vekClass() const { return *cls_; }
  const char* vekType() const { return cls_->vekType(); }

  // The record's Vek bytes, or none when packing fails (logged).
  std::optional<std::string> toData() const;
  // Fills this record from the bytes; false for empty bytes (nothing read)
  // or when decoding fails (logged; fields already read stay set).
  bool fromData(const std::string& bytes);
  // A new record of the class filled from the bytes, or none.
  static std::shared_ptr<NMBVekObject> fromData(const NMBVekClass& cls, const std::string& bytes);
  template <typename T>
  static std::shared_ptr<T> fromDataAs(const std::string& bytes) {
    return std::static_pointer_cast<T>(fromData(T::staticClass(), bytes));
  }

  virtual void vekPack(NMBVekOutputStreamV2& out) const;
  virtual void vekUnpack(NMBVekInputStreamV2& in);

  // The debug text: "\r{\r", one "<indent><getter>: <value>\r" per field,
  // "}\r", four spaces per level.
  std::string description() const { return describeAt(0); }
  std::string describeAt(int level) const;

  // Field access by slot (declaration order, bases first) or by the field
  // name piece ("sdkVer"). set() converts a number to the field's kind.
  const NMBValue& get(size_t slot) const { return values_.at(slot); }
  void set(size_t slot, NMBValue v);
  const NMBValue& get(std::string_view fieldName) const;
  void set(std::string_view fieldName, NMBValue v);

 protected:
  size_t slotOf(std::string_view fieldName) const;
  const NMBVekClass* cls_;
  std::vector<NMBValue> values_;
};

class NMBVekObjectV2 : public NMBVekObject {
 public:
  using NMBVekObject::NMBVekObject;
  void vekPack(NMBVekOutputStreamV2& out) const override;
  void vekUnpack(NMBVekInputStreamV2& in) override;
  static const NMBVekClass& staticClass();
};

// A number converted to a field's kind (a wider value cut to the width, a
// real cut towards zero).
NMBNumber nmbConvertNumber(const NMBNumber& n, NMBFieldKind kind);

}  // namespace crashkit

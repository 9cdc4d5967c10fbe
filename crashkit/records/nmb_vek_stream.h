#pragma once

// The kit's tagged streams: the Vek encoding written into a growable buffer
// and read back from a byte object.
//
// Wire form (big-endian throughout):
//   head    tag < 15: one byte (tag << 4) | type; else 0xF0 | type, tag byte
//   types   0 int8, 1 int16, 2 int32, 3 int64, 4 float, 5 double,
//           6 text (1-byte length), 7 text (4-byte length), 8 map, 9 list,
//           10 record begin, 11 record end (tag 0), 12 zero, 13 bytes
//   list    head 9, count as an integer field of tag 0, elements of tag 0
//   map     head 8, count as above, then key (tag 0) and value (tag 1) per
//           entry, in the map's own order (never sorted)
//   bytes   head 13, head (tag 0, type 0), length as an integer field of
//           tag 0, the raw bytes
//   record  head 10 with the field's tag, the record's fields, head 11
//
// How the reader differs from Meshload's Vek reader:
//   - fields are read strictly in the order asked for: when the next field
//     in the data has another tag, the wanted one counts as absent and the
//     cursor stays (no skipping forward);
//   - every numeric type (0-5, 12) is accepted for every number; the record
//     cuts the value to its field's width (so an unsigned field written as a
//     wider signed integer reads back whole);
//   - texts have no length limit; invalid UTF-8 reads as the empty text;
//   - a list or map count of 0 or less is an empty list or map;
//   - every failure is one exception type, NMBVekException
//     ("TolvSerializableException").
//
// Untrusted input: no read goes past the end of the data and nothing is
// allocated by a count or length before the bytes it names are known to be
// there (a list's elements are read one by one, each taking bytes).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "records/nmb_value.h"

namespace crashkit {

class NMBVekClass;
struct NMBVekDesc;

// The stream and record error ("TolvSerializableException"); its reason is
// "<operation>, <line>: assert(<condition>) fail!".
class NMBVekException : public std::runtime_error {
 public:
  NMBVekException(const char* op, long line, const char* condition);
  static const char* name() { return "TolvSerializableException"; }
};

#define NMB_VEK_REQUIRE(cond, text)                                           \
  do {                                                                        \
    if (!(cond)) throw ::crashkit::NMBVekException(__func__, __LINE__, text); \
  } while (0)

namespace vek {
enum Type : int32_t {
  kInt8 = 0,
  kInt16 = 1,
  kInt32 = 2,
  kInt64 = 3,
  kFloat = 4,
  kDouble = 5,
  kString1 = 6,
  kString4 = 7,
  kMap = 8,
  kList = 9,
  kStructBegin = 10,
  kStructEnd = 11,
  kZero = 12,
  kBytes = 13,
  kNoHead = 14,
};
}  // namespace vek

class NMBVekStream {
 public:
  int32_t streamSize() const { return size_; }
  int32_t cursor() const { return cursor_; }
  void setCursor(int32_t c) { cursor_ = c; }
  // "<bytes before the cursor as hex> ^cursor <bytes from it as hex>".
  std::string description() const;

 protected:
  virtual const uint8_t* buffer() const = 0;
  int32_t size_ = 0;
  int32_t cursor_ = 0;
};

class NMBVekOutputStreamV2 : public NMBVekStream {
 public:
  static constexpr int32_t kDefaultCapacity = 4096;
  NMBVekOutputStreamV2() : NMBVekOutputStreamV2(kDefaultCapacity) {}
  explicit NMBVekOutputStreamV2(int32_t capacity);
  static NMBVekOutputStreamV2 withCapability(int32_t n) { return NMBVekOutputStreamV2(n + 64); }

  // The bytes written so far.
  std::string data() const;

  void preventBufferOverflow(int64_t n);
  void writeTag(int32_t tag, int32_t type);
  void writeInt1(int8_t v);
  void writeInt2(int16_t v);
  void writeInt4(int32_t v);
  void writeInt8(int64_t v);
  void writeBytes(const void* p, int64_t n);

  void writeInt(int64_t v, int32_t tag);
  void writeFloat(float v, int32_t tag);
  void writeDouble(double v, int32_t tag);
  void writeNumber(const NMBValue& v, int32_t tag, bool required);
  void writeString(const NMBValue& v, int32_t tag, bool required);
  void writeData(const NMBValue& v, int32_t tag, bool required);
  void writeArray(const NMBValue& v, int32_t tag, bool required);
  void writeDictionary(const NMBValue& v, int32_t tag, bool required);
  void writeObject(const NMBValue& v, int32_t tag, bool required);
  void writeAnything(const NMBValue& v, int32_t tag, bool required);

 protected:
  const uint8_t* buffer() const override { return buf_.data(); }

 private:
  // Null values: false (nothing to write) when optional, a failure when
  // required.
  bool present(const NMBValue& v, bool required);
  std::basic_string<uint8_t> buf_;
};

class NMBVekInputStreamV2 : public NMBVekStream {
 public:
  // A stream over the bytes; data longer than 2147483647 bytes is refused
  // with the stream error.
  explicit NMBVekInputStreamV2(std::string data);

  const std::string& data() const { return *data_; }
  int32_t headType() const { return headType_; }
  int32_t headTag() const { return headTag_; }

  bool peakHead();
  bool readHead();
  int8_t readInt1();
  int16_t readInt2();
  int32_t readInt4();
  int64_t readInt8();
  float readFloat();
  double readDouble();
  std::string readBytes(uint32_t n);
  void skip(uint32_t n);

  int64_t readInt(int32_t tag);
  float readFloat(int32_t tag);
  double readDouble(int32_t tag);
  NMBValue readNumber(int32_t tag, bool required);
  NMBValue readString(int32_t tag, bool required);
  NMBValue readData(int32_t tag, bool required);
  NMBValue readObject(int32_t tag, bool required, const NMBVekClass* cls);
  NMBValue readArray(int32_t tag, bool required, const NMBVekDesc& element);
  NMBValue readDictionary(int32_t tag, bool required, const NMBVekDesc& pair);
  NMBValue readAnything(int32_t tag, bool required, const NMBVekDesc& desc);

 protected:
  const uint8_t* buffer() const override { return reinterpret_cast<const uint8_t*>(data_->data()); }

 private:
  // Whether the field of this tag is next; false (absent) when optional,
  // a failure when required.
  bool fieldPresent(int32_t tag, bool required);
  void need(int64_t n) const;
  void skipNested();
  int32_t readCount();

  std::shared_ptr<const std::string> data_;
  int32_t headType_ = vek::kNoHead;
  int32_t headTag_ = 0;
};

}  // namespace crashkit

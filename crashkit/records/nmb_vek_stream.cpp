/*
 * Implements the Vek binary encoding behind record pack and unpack. Every value starts with a
 * head: the tag in the high nibble and the type in the low nibble, with tags of 15 or more spilled
 * into a second byte. The output stream grows its buffer by doubling and writes big-endian
 * integers at the narrowest width. The input stream walks a shared byte string with a cursor and
 * checks every read against the bytes that remain. Typed write and read pairs mirror each other,
 * and skipNested consumes a nested record's unread fields up to its matching struct end.
 */
#include "records/nmb_vek_stream.h"

#include <cstring>
#include <limits>

#include "records/nmb_vek_object.h"

namespace crashkit {

namespace {

std::string nmbVekReason(const char* op, long line, const char* condition) {
  return std::string(op) + ", " + std::to_string(line) + ": assert(" + condition + ") fail!";
}

std::string nmbHex(const uint8_t* p, int64_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(size_t(n) * 2);
  for (int64_t i = 0; i < n; ++i) {
    // High nibble first, so byte 0x3c becomes "3c".
    out.push_back(hex[p[i] >> 4]);
    out.push_back(hex[p[i] & 15]);
  }
  return out;
}

// Strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool nmbValidUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned cp;
    // Lead bytes 0x80 to 0xC1 and 0xF5 and above are refused. 0xC0 and 0xC1 could only start
    // overlong two-byte forms, and 0xF5 and above would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the string is invalid.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms and UTF-16 surrogates are caught after assembly. For example, E0 80 80
    // assembles to 0, which is below 0x800, so it fails.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

NMBVekException::NMBVekException(const char* op, long line, const char* condition)
    : std::runtime_error(nmbVekReason(op, line, condition)) {}

std::string NMBVekStream::description() const {
  // The dump splits at the cursor: the bytes before it, then the rest up to size_. For an output
  // stream that rest is unused capacity.
  NMB_VEK_REQUIRE(cursor_ >= 0 && cursor_ <= size_, "cursor <= streamSize");
  return nmbHex(buffer(), cursor_) + " ^cursor " + nmbHex(buffer() + cursor_, size_ - cursor_);
}

// ---- output ----

NMBVekOutputStreamV2::NMBVekOutputStreamV2(int32_t capacity) {
  // A capacity below 1 is raised to 1 so the doubling in preventBufferOverflow can grow from it.
  size_ = capacity < 1 ? 1 : capacity;
  buf_.resize(size_t(size_));
}

std::string NMBVekOutputStreamV2::data() const {
  // Only the written prefix is returned; the buffer past the cursor is spare capacity.
  return std::string(reinterpret_cast<const char*>(buf_.data()), size_t(cursor_));
}

void NMBVekOutputStreamV2::preventBufferOverflow(int64_t n) {
  NMB_VEK_REQUIRE(size_ != 0, "streamSize != 0");
  NMB_VEK_REQUIRE(n >= 0, "n >= 0");
  // Sizes are signed 32-bit: a record beyond 2147483647 bytes fails here
  // instead of wrapping.
  NMB_VEK_REQUIRE(int64_t(cursor_) + n <= std::numeric_limits<int32_t>::max(),
                  "cursor + n <= INT32_MAX");
  int64_t size = size_;
  while (size - cursor_ < n) size *= 2;
  if (size > std::numeric_limits<int32_t>::max()) size = std::numeric_limits<int32_t>::max();
  if (size != size_) {
    buf_.resize(size_t(size));
    size_ = int32_t(size);
  }
}

void NMBVekOutputStreamV2::writeTag(int32_t tag, int32_t type) {
  // Tags 0 to 14 share one byte with the type, so tag 3 gives 0x30 | type. Larger tags write 0xF0
  // | type and then only the low byte of the tag.
  if (tag < 15) {
    preventBufferOverflow(1);
    buf_[size_t(cursor_++)] = uint8_t((tag << 4) | (type & 15));
  } else {
    preventBufferOverflow(2);
    buf_[size_t(cursor_++)] = uint8_t(0xF0 | (type & 15));
    buf_[size_t(cursor_++)] = uint8_t(tag & 0xFF);
  }
}

void NMBVekOutputStreamV2::writeInt1(int8_t v) {
  preventBufferOverflow(1);
  buf_[size_t(cursor_++)] = uint8_t(v);
}

void NMBVekOutputStreamV2::writeInt2(int16_t v) {
  preventBufferOverflow(2);
  // Big-endian: 0x1234 is written as 0x12 then 0x34.
  for (int s = 8; s >= 0; s -= 8) buf_[size_t(cursor_++)] = uint8_t(uint16_t(v) >> s);
}

void NMBVekOutputStreamV2::writeInt4(int32_t v) {
  preventBufferOverflow(4);
  for (int s = 24; s >= 0; s -= 8) buf_[size_t(cursor_++)] = uint8_t(uint32_t(v) >> s);
}

void NMBVekOutputStreamV2::writeInt8(int64_t v) {
  preventBufferOverflow(8);
  for (int s = 56; s >= 0; s -= 8) buf_[size_t(cursor_++)] = uint8_t(uint64_t(v) >> s);
}

void NMBVekOutputStreamV2::writeBytes(const void* p, int64_t n) {
  preventBufferOverflow(n);
  if (n > 0) std::memcpy(buf_.data() + cursor_, p, size_t(n));
  cursor_ += int32_t(n);
}

// Picks the narrowest width that holds v. 0 writes only the head, -1 writes the single byte 0xFF,
// 300 writes 0x01 0x2C, 70000 takes four bytes and anything outside int32 takes eight.
void NMBVekOutputStreamV2::writeInt(int64_t v, int32_t tag) {
  if (v == 0) {
    writeTag(tag, vek::kZero);
  } else if (v >= -128 && v <= 127) {
    writeTag(tag, vek::kInt8);
    writeInt1(int8_t(v));
  } else if (v >= -32768 && v <= 32767) {
    writeTag(tag, vek::kInt16);
    writeInt2(int16_t(v));
  } else if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
    writeTag(tag, vek::kInt32);
    writeInt4(int32_t(v));
  } else {
    writeTag(tag, vek::kInt64);
    writeInt8(v);
  }
}

void NMBVekOutputStreamV2::writeFloat(float v, int32_t tag) {
  writeTag(tag, vek::kFloat);
  uint32_t bits;
  // The raw float bits go out through writeInt4, so they are sent big-endian like any integer.
  std::memcpy(&bits, &v, 4);
  writeInt4(int32_t(bits));
}

void NMBVekOutputStreamV2::writeDouble(double v, int32_t tag) {
  writeTag(tag, vek::kDouble);
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  writeInt8(int64_t(bits));
}

bool NMBVekOutputStreamV2::present(const NMBValue& v, bool required) {
  // Null is the only absent value: an optional field is skipped and a required one fails the
  // requirement.
  if (!v.isNull()) return true;
  NMB_VEK_REQUIRE(!required, "required value != nil");
  return false;
}

void NMBVekOutputStreamV2::writeNumber(const NMBValue& v, int32_t tag, bool required) {
  if (!present(v, required)) return;
  NMB_VEK_REQUIRE(v.isNumber(), "[value isKindOfClass:NSNumber]");
  const NMBNumber& n = v.num();
  // Float-kind numbers hold their value in d and are narrowed back to float; all integer kinds go
  // through writeInt.
  if (n.kind == NMBNumber::Kind::Double)
    writeDouble(n.d, tag);
  else if (n.kind == NMBNumber::Kind::Float)
    writeFloat(float(n.d), tag);
  else
    writeInt(n.i, tag);
}

void NMBVekOutputStreamV2::writeString(const NMBValue& v, int32_t tag, bool required) {
  if (!present(v, required)) return;
  NMB_VEK_REQUIRE(v.isText(), "[value isKindOfClass:NSString]");
  const std::string& s = v.str();
  NMB_VEK_REQUIRE(s.size() <= size_t(std::numeric_limits<int32_t>::max()), "length <= INT32_MAX");
  const auto n = int32_t(s.size());
  // Texts of up to 255 bytes take a one-byte length. A 300-byte text uses the four-byte form 00 00
  // 01 2C. The length counts bytes, not characters.
  if (n < 256) {
    writeTag(tag, vek::kString1);
    writeInt1(int8_t(uint8_t(n)));
  } else {
    writeTag(tag, vek::kString4);
    writeInt4(n);
  }
  writeBytes(s.data(), n);
}

void NMBVekOutputStreamV2::writeData(const NMBValue& v, int32_t tag, bool required) {
  if (!present(v, required)) return;
  NMB_VEK_REQUIRE(v.isBytes(), "[value isKindOfClass:NSData]");
  const std::string& b = v.str();
  NMB_VEK_REQUIRE(b.size() <= size_t(std::numeric_limits<int32_t>::max()), "length <= INT32_MAX");
  writeTag(tag, vek::kBytes);
  // Bytes carry a second head (tag 0, Int8 type) before the length, and writeInt then adds its own
  // head. readData and skipNested expect exactly this sequence.
  writeTag(0, vek::kInt8);
  writeInt(int64_t(b.size()), 0);
  writeBytes(b.data(), int64_t(b.size()));
}

void NMBVekOutputStreamV2::writeArray(const NMBValue& v, int32_t tag, bool required) {
  if (!present(v, required)) return;
  NMB_VEK_REQUIRE(v.isList(), "[value isKindOfClass:NSArray]");
  writeTag(tag, vek::kList);
  // The count goes out as tag 0, then each element as a required tag-0 value, so a null element
  // fails.
  writeInt(int64_t(v.items().size()), 0);
  for (const auto& item : v.items()) writeAnything(item, 0, true);
}

void NMBVekOutputStreamV2::writeDictionary(const NMBValue& v, int32_t tag, bool required) {
  if (!present(v, required)) return;
  NMB_VEK_REQUIRE(v.isMap(), "[value isKindOfClass:NSDictionary]");
  writeTag(tag, vek::kMap);
  writeInt(int64_t(v.entries().size()), 0);
  for (const auto& [key, value] : v.entries()) {
    // Keys use tag 0 and values tag 1, the order readDictionary reads them back in.
    writeAnything(key, 0, true);
    writeAnything(value, 1, true);
  }
}

void NMBVekOutputStreamV2::writeObject(const NMBValue& v, int32_t tag, bool required) {
  if (!present(v, required)) return;
  NMB_VEK_REQUIRE(v.isRecord(), "[value isKindOfClass:NMBVekObject]");
  // The nested record packs into its own stream first, so its tags start afresh. Its bytes are
  // then copied between the struct begin and struct end heads.
  NMBVekOutputStreamV2 inner;
  v.rec()->vekPack(inner);
  writeTag(tag, vek::kStructBegin);
  writeBytes(inner.buf_.data(), inner.cursor_);
  writeTag(0, vek::kStructEnd);
}

void NMBVekOutputStreamV2::writeAnything(const NMBValue& v, int32_t tag, bool required) {
  switch (v.type()) {
    case NMBValue::Type::Map:
      return writeDictionary(v, tag, required);
    case NMBValue::Type::List:
      return writeArray(v, tag, required);
    case NMBValue::Type::Number:
      return writeNumber(v, tag, required);
    case NMBValue::Type::Record:
      return writeObject(v, tag, required);
    case NMBValue::Type::Text:
      return writeString(v, tag, required);
    case NMBValue::Type::Bytes:
      return writeData(v, tag, required);
    case NMBValue::Type::Null:
      NMB_VEK_REQUIRE(!required, "required value != nil");
      return;
  }
  NMB_VEK_REQUIRE(false, "0");
}

// ---- input ----

NMBVekInputStreamV2::NMBVekInputStreamV2(std::string data)
    : data_(std::make_shared<const std::string>(std::move(data))) {
  // Larger input is refused because the cursor and size are int32.
  NMB_VEK_REQUIRE(data_->size() <= size_t(std::numeric_limits<int32_t>::max()),
                  "data.length <= INT32_MAX");
  size_ = int32_t(data_->size());
}

void NMBVekInputStreamV2::need(int64_t n) const {
  // The comparison is done in 64 bits so n near INT32_MAX cannot overflow it.
  NMB_VEK_REQUIRE(n >= 0 && n <= int64_t(size_) - cursor_, "cursor + n <= streamSize");
}

// Reads the head at the cursor without moving it. It returns false only at the end of the data,
// and then headType_ and headTag_ keep their earlier values.
bool NMBVekInputStreamV2::peakHead() {
  if (cursor_ >= size_) return false;
  const uint8_t b = buffer()[cursor_];
  int32_t type = b & 15;
  int32_t tag = b >> 4;
  if (tag == 15) {
    // A spilled tag needs its second byte, so a head cut off after its first byte fails here.
    need(2);
    tag = buffer()[cursor_ + 1];
  }
  headType_ = type;
  headTag_ = tag;
  return true;
}

bool NMBVekInputStreamV2::readHead() {
  if (!peakHead()) return false;
  // Advances past the one or two head bytes peekHead just decoded.
  cursor_ += (buffer()[cursor_] >> 4) == 15 ? 2 : 1;
  return true;
}

int8_t NMBVekInputStreamV2::readInt1() {
  need(1);
  return int8_t(buffer()[cursor_++]);
}

int16_t NMBVekInputStreamV2::readInt2() {
  need(2);
  uint16_t v = uint16_t((buffer()[cursor_] << 8) | buffer()[cursor_ + 1]);
  cursor_ += 2;
  return int16_t(v);
}

int32_t NMBVekInputStreamV2::readInt4() {
  need(4);
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | buffer()[cursor_ + k];
  cursor_ += 4;
  return int32_t(v);
}

int64_t NMBVekInputStreamV2::readInt8() {
  need(8);
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v = (v << 8) | buffer()[cursor_ + k];
  cursor_ += 8;
  return int64_t(v);
}

float NMBVekInputStreamV2::readFloat() {
  const auto bits = uint32_t(readInt4());
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

double NMBVekInputStreamV2::readDouble() {
  const auto bits = uint64_t(readInt8());
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

std::string NMBVekInputStreamV2::readBytes(uint32_t n) {
  need(int64_t(n));
  std::string out(reinterpret_cast<const char*>(buffer()) + cursor_, n);
  cursor_ += int32_t(n);
  return out;
}

void NMBVekInputStreamV2::skip(uint32_t n) {
  const int64_t room = int64_t(size_) - cursor_;
  // The cursor never passes the end: an n beyond the remaining bytes moves it to size_.
  cursor_ += int32_t(int64_t(n) < room ? int64_t(n) : room);
}

// A head that the read needs must be there: at the end of the data the
// head of an earlier read would otherwise be compared again.
int64_t NMBVekInputStreamV2::readInt(int32_t tag) {
  NMB_VEK_REQUIRE(readHead(), "readHead");
  NMB_VEK_REQUIRE(headTag_ == tag, "headTag == tag");
  // Any integer width is accepted, whatever width the writer chose.
  switch (headType_) {
    case vek::kInt8:
      return readInt1();
    case vek::kInt16:
      return readInt2();
    case vek::kInt32:
      return readInt4();
    case vek::kInt64:
      return readInt8();
    case vek::kZero:
      return 0;
    default:
      NMB_VEK_REQUIRE(false, "0");
  }
  return 0;
}

float NMBVekInputStreamV2::readFloat(int32_t tag) {
  NMB_VEK_REQUIRE(readHead(), "readHead");
  NMB_VEK_REQUIRE(headTag_ == tag, "headTag == tag");
  if (headType_ == vek::kFloat) return readFloat();
  // A double on the wire is narrowed to float; any other type fails.
  NMB_VEK_REQUIRE(headType_ == vek::kDouble, "headType == 4 || headType == 5");
  return float(readDouble());
}

double NMBVekInputStreamV2::readDouble(int32_t tag) {
  NMB_VEK_REQUIRE(readHead(), "readHead");
  NMB_VEK_REQUIRE(headTag_ == tag, "headTag == tag");
  // A float on the wire is widened to double.
  if (headType_ == vek::kFloat) return readFloat();
  NMB_VEK_REQUIRE(headType_ == vek::kDouble, "headType == 4 || headType == 5");
  return readDouble();
}

bool NMBVekInputStreamV2::fieldPresent(int32_t tag, bool required) {
  // A different tag means the field is absent, and its head stays unread so a later field can
  // claim it. A required field fails instead.
  if (!peakHead() || headTag_ != tag) {
    NMB_VEK_REQUIRE(!required, "required field present");
    return false;
  }
  readHead();
  return true;
}

NMBValue NMBVekInputStreamV2::readNumber(int32_t tag, bool required) {
  if (!fieldPresent(tag, required)) return {};
  switch (headType_) {
    case vek::kInt8:
      return NMBValue::integer(readInt1());
    case vek::kInt16:
      return NMBValue::integer(readInt2());
    case vek::kInt32:
      return NMBValue::integer(readInt4());
    case vek::kInt64:
      return NMBValue::integer(readInt8());
    case vek::kFloat:
      return NMBValue::number(NMBNumber::ofFloat(readFloat()));
    case vek::kDouble:
      return NMBValue::real(readDouble());
    case vek::kZero:
      return NMBValue::integer(0);
    default:
      NMB_VEK_REQUIRE(false, "0");
  }
  return {};
}

NMBValue NMBVekInputStreamV2::readString(int32_t tag, bool required) {
  if (!fieldPresent(tag, required)) return {};
  uint32_t n;
  if (headType_ == vek::kString1) {
    n = uint8_t(readInt1());
  } else {
    NMB_VEK_REQUIRE(headType_ == vek::kString4, "headType == 6 || headType == 7");
    n = uint32_t(readInt4());
  }
  std::string s = readBytes(n);
  // Bytes that are not valid UTF-8 give an empty text rather than a failure; they are still
  // consumed.
  if (!nmbValidUtf8(s)) s.clear();
  return NMBValue::text(std::move(s));
}

NMBValue NMBVekInputStreamV2::readData(int32_t tag, bool required) {
  if (!fieldPresent(tag, required)) return {};
  NMB_VEK_REQUIRE(headType_ == vek::kBytes, "headType == 13");
  // This matches the second head that writeData puts before the length.
  NMB_VEK_REQUIRE(readHead() && headTag_ == 0 && headType_ == vek::kInt8,
                  "headTag == 0 && headType == 0");
  const int64_t n = readInt(0);
  // A negative length, or one past the remaining bytes, is refused before any copy.
  NMB_VEK_REQUIRE(n >= 0 && n <= int64_t(size_) - cursor_,
                  "length >= 0 && cursor + length <= size");
  return NMBValue::bytes(readBytes(uint32_t(n)));
}

int32_t NMBVekInputStreamV2::readCount() {
  const int64_t n = readInt(0);
  if (n <= 0) return 0;
  // Every element takes at least one byte: a count beyond what remains
  // cannot be met, and is refused before any element is read.
  NMB_VEK_REQUIRE(n <= int64_t(size_) - cursor_, "count <= remaining bytes");
  return int32_t(n);
}

NMBValue NMBVekInputStreamV2::readArray(int32_t tag, bool required, const NMBVekDesc& element) {
  if (!fieldPresent(tag, required)) return {};
  NMB_VEK_REQUIRE(headType_ == vek::kList, "headType == 9");
  const int32_t n = readCount();
  NMBValue::List items;
  // Each element is read as a required tag-0 value of the element description.
  for (int32_t i = 0; i < n; ++i) items.push_back(readAnything(0, true, element));
  return NMBValue::list(std::move(items));
}

NMBValue NMBVekInputStreamV2::readDictionary(int32_t tag, bool required, const NMBVekDesc& pair) {
  if (!fieldPresent(tag, required)) return {};
  NMB_VEK_REQUIRE(headType_ == vek::kMap, "headType == 8");
  // A map needs both descriptions; readAnything sends a pair without a key to readArray instead.
  NMB_VEK_REQUIRE(pair.key && pair.value, "pair.key && pair.value");
  const int32_t n = readCount();
  NMBValue::Map entries;
  for (int32_t i = 0; i < n; ++i) {
    NMBValue key = readAnything(0, true, *pair.key);
    NMBValue value = readAnything(1, true, *pair.value);
    NMBValue::put(entries, std::move(key), std::move(value));
  }
  return NMBValue::map(std::move(entries));
}

void NMBVekInputStreamV2::skipNested() {
  // depth starts at 1 for the struct begin already read. Every nested begin adds one and every end
  // subtracts one, so the loop stops just after the matching end. Fields the record's vekUnpack
  // did not read are passed over on the way.
  int64_t depth = 1;
  while (depth > 0) {
    NMB_VEK_REQUIRE(readHead(), "nested record ends with a struct end");
    switch (headType_) {
      case vek::kInt8:
        need(1), cursor_ += 1;
        break;
      case vek::kInt16:
        need(2), cursor_ += 2;
        break;
      case vek::kInt32:
      case vek::kFloat:
        need(4), cursor_ += 4;
        break;
      case vek::kInt64:
      case vek::kDouble:
        need(8), cursor_ += 8;
        break;
      case vek::kString1: {
        // String payloads are passed over by their one- or four-byte length, checked against the
        // remaining bytes first.
        const uint32_t n = uint8_t(readInt1());
        need(n), cursor_ += int32_t(n);
        break;
      }
      case vek::kString4: {
        const uint32_t n = uint32_t(readInt4());
        need(int64_t(n)), cursor_ += int32_t(n);
        break;
      }
      case vek::kMap:
      case vek::kList:
        // The entries follow as fields of their own and are skipped as such.
        readInt(0);
        break;
      case vek::kStructBegin:
        ++depth;
        break;
      case vek::kStructEnd:
        --depth;
        break;
      case vek::kZero:
        break;
      case vek::kBytes: {
        // Uses the same two-head layout as readData.
        NMB_VEK_REQUIRE(readHead() && headTag_ == 0 && headType_ == vek::kInt8,
                        "headTag == 0 && headType == 0");
        const int64_t n = readInt(0);
        NMB_VEK_REQUIRE(n >= 0, "length >= 0");
        need(n), cursor_ += int32_t(n);
        break;
      }
      default:
        NMB_VEK_REQUIRE(false, "0");
    }
  }
}

NMBValue NMBVekInputStreamV2::readObject(int32_t tag, bool required, const NMBVekClass* cls) {
  if (!fieldPresent(tag, required)) return {};
  NMB_VEK_REQUIRE(headType_ == vek::kStructBegin, "headType == 10");
  NMB_VEK_REQUIRE(cls != nullptr, "cls != nil");
  std::shared_ptr<NMBVekObject> record = cls->make();
  // For an empty body (struct end right after the begin), the end is consumed and the new record
  // keeps the values it was made with.
  if (peakHead() && headType_ == vek::kStructEnd && headTag_ == 0) {
    readHead();
    return NMBValue::record(std::move(record));
  }
  // vekUnpack reads the fields it knows; skipNested then consumes the rest and the struct end.
  record->vekUnpack(*this);
  skipNested();
  return NMBValue::record(std::move(record));
}

NMBValue NMBVekInputStreamV2::readAnything(int32_t tag, bool required, const NMBVekDesc& desc) {
  switch (desc.kind) {
    case NMBVekDesc::Kind::Pair:
      // A pair without a key is a list of its value description; with no value description an
      // empty NMBVekDesc is passed.
      if (!desc.key) return readArray(tag, required, desc.value ? *desc.value : NMBVekDesc{});
      return readDictionary(tag, required, desc);
    case NMBVekDesc::Kind::Number:
      return readNumber(tag, required);
    case NMBVekDesc::Kind::Text:
      return readString(tag, required);
    case NMBVekDesc::Kind::Record:
      return readObject(tag, required, desc.cls);
    case NMBVekDesc::Kind::Bytes:
      return readData(tag, required);
    default:
      NMB_VEK_REQUIRE(false, "0");
  }
  return {};
}

}  // namespace crashkit

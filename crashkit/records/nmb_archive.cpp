/*
 * Writes an NMBValue as a tagged, length-prefixed, big-endian byte archive and reads it back.
 * nmbArchive puts the header first, then calls nmbArchiveValue, which writes one type byte per
 * value and recurses into lists, maps and records; each record packs itself through its own
 * toData. nmbUnarchive runs an NMBArchiveReader over the bytes. magic() must succeed before
 * value() consumes exactly one value with a cursor that only moves forward, and atEnd() then
 * rejects leftover bytes. A short read, an unknown type byte, nesting that is too deep or an
 * unknown record class gives none.
 */
#include "records/nmb_archive.h"

#include <cstring>

#include "records/nmb_vek_object.h"
#include "records/nmb_wire_records.h"

namespace crashkit {

namespace {

// Four letters and a format byte; the reader compares all five bytes, so a different format byte
// fails the archive.
constexpr char kNmbArchiveMagic[] = {'N', 'M', 'B', 'A', 1};
// The top value is depth 0 and each list, map entry or element adds one; a value at depth 65
// fails, which bounds the reader's recursion.
constexpr int kNmbArchiveMaxDepth = 64;

// Writes the low `bytes` bytes of v, most significant first, and drops any higher bits; for
// example, v = 0x0102 with bytes = 4 gives 00 00 01 02.
void nmbPutBE(std::string& out, uint64_t v, int bytes) {
  for (int s = (bytes - 1) * 8; s >= 0; s -= 8) out.push_back(char(uint8_t(v >> s)));
}

// On false, out may already hold part of the value; nmbArchive then discards the whole buffer.
bool nmbArchiveValue(std::string& out, const NMBValue& v) {
  switch (v.type()) {
    case NMBValue::Type::Null:
      out.push_back('N');
      return true;
    case NMBValue::Type::Number: {
      const NMBNumber& n = v.num();
      if (n.kind == NMBNumber::Kind::Bool) {
        out.push_back('B');
        out.push_back(char(n.i ? 1 : 0));
      } else if (n.kind == NMBNumber::Kind::Int) {
        out.push_back('I');
        nmbPutBE(out, uint64_t(n.i), 8);
      } else if (n.kind == NMBNumber::Kind::Float) {
        out.push_back('F');
        // Float numbers are held as a double and narrowed back here, so they travel in 4 bytes and
        // read back as the Float kind.
        const float f = float(n.d);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        nmbPutBE(out, bits, 4);
      } else {
        out.push_back('D');
        uint64_t bits;
        std::memcpy(&bits, &n.d, 8);
        nmbPutBE(out, bits, 8);
      }
      return true;
    }
    case NMBValue::Type::Text:
    case NMBValue::Type::Bytes:
      // A length that does not fit in 32 bits fails the whole archive instead of being cut.
      if (v.str().size() > 0xFFFFFFFFu) return false;
      out.push_back(v.isText() ? 'S' : 'X');
      nmbPutBE(out, v.str().size(), 4);
      out += v.str();
      return true;
    case NMBValue::Type::List:
      out.push_back('L');
      nmbPutBE(out, v.items().size(), 4);
      for (const auto& item : v.items())
        if (!nmbArchiveValue(out, item)) return false;
      return true;
    case NMBValue::Type::Map:
      out.push_back('M');
      nmbPutBE(out, v.entries().size(), 4);
      for (const auto& [key, value] : v.entries())
        if (!nmbArchiveValue(out, key) || !nmbArchiveValue(out, value)) return false;
      return true;
    case NMBValue::Type::Record: {
      const std::string& name = v.rec()->vekClass().name();
      std::optional<std::string> data = v.rec()->toData();
      // A record whose toData fails, or whose class name needs more than the 2-byte length, fails
      // the archive.
      if (!data || name.size() > 0xFFFF) return false;
      out.push_back('R');
      nmbPutBE(out, name.size(), 2);
      out += name;
      nmbPutBE(out, data->size(), 4);
      out += *data;
      return true;
    }
  }
  return false;
}

class NMBArchiveReader {
 public:
  explicit NMBArchiveReader(const std::string& b) : b_(b) {}

  bool magic() {
    if (b_.size() < sizeof kNmbArchiveMagic ||
        std::memcmp(b_.data(), kNmbArchiveMagic, sizeof kNmbArchiveMagic) != 0)
      return false;
    at_ = sizeof kNmbArchiveMagic;
    return true;
  }
  bool atEnd() const { return at_ == b_.size(); }

  // On false, v and the cursor are left wherever the failure happened; the caller drops both.
  bool value(NMBValue& v, int depth) {
    if (depth > kNmbArchiveMaxDepth || at_ >= b_.size()) return false;
    const char type = b_[at_++];
    uint64_t n = 0;
    switch (type) {
      case 'N':
        v = {};
        return true;
      case 'B':
        if (!be(n, 1)) return false;
        v = NMBValue::boolean(n != 0);
        return true;
      case 'I':
        if (!be(n, 8)) return false;
        v = NMBValue::integer(int64_t(n));
        return true;
      case 'F': {
        if (!be(n, 4)) return false;
        const auto bits = uint32_t(n);
        float f;
        std::memcpy(&f, &bits, 4);
        v = NMBValue::number(NMBNumber::ofFloat(f));
        return true;
      }
      case 'D': {
        if (!be(n, 8)) return false;
        double d;
        std::memcpy(&d, &n, 8);
        v = NMBValue::real(d);
        return true;
      }
      case 'S':
      case 'X': {
        std::string s;
        if (!be(n, 4) || !take(n, s)) return false;
        v = type == 'S' ? NMBValue::text(std::move(s)) : NMBValue::bytes(std::move(s));
        return true;
      }
      case 'L': {
        // Every element takes at least its type byte, so a count above the bytes left cannot be
        // real. For example, a count of 10 with 3 bytes left fails before any allocation or loop.
        if (!be(n, 4) || n > remaining()) return false;
        NMBValue::List items;
        for (uint64_t i = 0; i < n; ++i) {
          NMBValue item;
          if (!value(item, depth + 1)) return false;
          items.push_back(std::move(item));
        }
        v = NMBValue::list(std::move(items));
        return true;
      }
      case 'M': {
        // Each entry needs at least two bytes, one type byte for the key and one for the value,
        // hence half of what remains.
        if (!be(n, 4) || n > remaining() / 2) return false;
        NMBValue::Map entries;
        for (uint64_t i = 0; i < n; ++i) {
          NMBValue key, value_;
          if (!value(key, depth + 1) || !value(value_, depth + 1)) return false;
          // put replaces a repeated key in place, so a map read back holds each key once.
          NMBValue::put(entries, std::move(key), std::move(value_));
        }
        v = NMBValue::map(std::move(entries));
        return true;
      }
      case 'R': {
        std::string name, data;
        if (!be(n, 2) || !take(n, name) || !be(n, 4) || !take(n, data)) return false;
        nmbRegisterWireRecords();
        const NMBVekClass* cls = NMBVekClass::byName(name);
        if (!cls) return false;
        std::shared_ptr<NMBVekObject> record = cls->make();
        // The result of fromData is not checked: fields unpacked before a decode failure stay, and
        // the rest keep what make() gave them.
        record->fromData(data);
        v = NMBValue::record(std::move(record));
        return true;
      }
      default:
        return false;
    }
  }

 private:
  uint64_t remaining() const { return b_.size() - at_; }
  // Reads an unsigned big-endian integer; when too few bytes remain it fails without moving the
  // cursor.
  bool be(uint64_t& out, int bytes) {
    if (remaining() < uint64_t(bytes)) return false;
    out = 0;
    for (int k = 0; k < bytes; ++k) out = (out << 8) | uint8_t(b_[at_++]);
    return true;
  }
  bool take(uint64_t n, std::string& out) {
    if (n > remaining()) return false;
    out.assign(b_, at_, size_t(n));
    at_ += size_t(n);
    return true;
  }
  // Held by reference, so the input must outlive the reader; nmbUnarchive uses it within a single
  // call.
  const std::string& b_;
  size_t at_ = 0;
};

}  // namespace

std::optional<std::string> nmbArchive(const NMBValue& value) {
  std::string out(kNmbArchiveMagic, sizeof kNmbArchiveMagic);
  if (!nmbArchiveValue(out, value)) return std::nullopt;
  return out;
}

std::optional<NMBValue> nmbUnarchive(const std::string& bytes) {
  NMBArchiveReader reader(bytes);
  NMBValue v;
  // value() runs only after a valid header, and atEnd() rejects bytes left after one complete
  // value.
  if (!reader.magic() || !reader.value(v, 0) || !reader.atEnd()) return std::nullopt;
  return v;
}

}  // namespace crashkit

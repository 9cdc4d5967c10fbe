// Vek encoding: golden bytes of every wire type, the narrowest-integer rule,
// nested records, skipping of unknown fields, and the exact decoding errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "framework/VekDisplayer.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"

namespace {

using Out = kor::VekOutputStream<kor::BufferWriter>;
using In = kor::VekInputStream<kor::BufferReader>;
using Bytes = std::vector<unsigned char>;

// Copies exactly the length() bytes written so far, so tests compare the encoding and nothing past
// it.
Bytes bytesOf(const Out& os) {
  return Bytes(os.data(), os.data() + os.length());
}

// Formats each byte as two upper-case hex digits separated by single spaces; for example, {0x01,
// 0x2C} gives "01 2C", matching the golden strings below.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Runs f against a fresh growable stream, so each golden row starts from an empty buffer.
template <class F>
Bytes encode(F&& f) {
  Out os;
  f(os);
  return bytesOf(os);
}

// Runs f and requires it to throw exactly Ex (not a subclass) with the text.
template <class Ex, class F>
void expectError(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const kor::VekException& e) {
    // Only VekException is caught; any other exception escapes to the test framework as an error.
    EXPECT_EQ(typeid(e), typeid(Ex)) << e.what();
    EXPECT_STREQ(e.what(), text.c_str());
  }
}

// Records used below. Inner is nested in Outer; OuterV2 is a later version of
// Outer with fields that Outer does not know (tags 2 and 9, and tag 7 inside
// the nested record).
struct Inner {
  int32_t a = 0;
  std::string s;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    // Zero and empty members are left out, so Inner{} encodes as the empty record "0A 0B" and
    // readers must treat both tags as optional.
    if (a) os.write(a, 0);
    if (!s.empty()) os.write(s, 1);
  }
  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    // Members are reset first because an absent optional field leaves its target untouched.
    a = 0;
    s.clear();
    is.read(a, 0, false);
    is.read(s, 1, false);
  }
  void display(kor::VekDisplayer& d) const {
    d.display(a, "a");
    d.display(s, "s");
  }
  bool operator==(const Inner&) const = default;
  // Only a takes part in ordering, so as a std::map key two Inners with the same a and different s
  // count as the same key.
  bool operator<(const Inner& o) const { return a < o.a; }
};

// Writes every member unconditionally, including tag 7, which Inner never reads; this lets the
// tests check that a nested record skips unknown fields before its end head.
struct InnerV2 {
  int32_t a = 0;
  std::string s;
  int64_t later = 0;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    os.write(a, 0);
    os.write(s, 1);
    os.write(later, 7);
  }
};

struct Outer {
  int64_t id = 0;
  Inner inner;
  std::vector<Inner> list;
  std::map<Inner, Inner> map;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    os.write(id, 1);
    os.write(inner, 3);
    os.write(list, 4);
    os.write(map, 5);
  }
  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    *this = Outer();
    // Tags are read in ascending order because the reader only searches forward; id and inner must
    // be present, while list and map may be missing.
    is.read(id, 1, true);
    is.read(inner, 3, true);
    is.read(list, 4, false);
    is.read(map, 5, false);
  }
  void display(kor::VekDisplayer& d) const {
    d.display(id, "id");
    d.display(inner, "inner");
    d.display(list, "list");
    d.display(map, "map");
  }
};

// Adds tag 2 between the known tags 1 and 3 and tag 9 after them, and has no tag 5, so Outer must
// skip both extra tags and find its map absent.
struct OuterV2 {
  int64_t id = 0;
  std::string note;
  InnerV2 inner;
  std::vector<Inner> list;
  std::vector<std::string> tail;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    os.write(id, 1);
    os.write(note, 2);
    os.write(inner, 3);
    os.write(list, 4);
    os.write(tail, 9);
  }
};

// A field head is one byte for tags 0 to 14, with the tag in the high nibble and the type in the
// low one. Tag 15 and above use 0xF followed by the tag in its own byte, as "FC 14" shows for tag
// 20. Types 0 to 3 carry 1, 2, 4 and 8 byte big-endian two's-complement integers, and type 12 is
// zero with no body. Each value takes the narrowest signed type that holds it: 128 needs type 1
// with body 00 80, and unsigned 2^31 needs type 3.
TEST(VekWrite, IntegersTakeTheNarrowestForm) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  std::vector<Row> rows = {
      {"int8 0 tag 3", encode([](Out& o) { o.write(int8_t(0), 3); }), "3C"},
      {"int16 0 tag 3", encode([](Out& o) { o.write(int16_t(0), 3); }), "3C"},
      {"int32 0 tag 3", encode([](Out& o) { o.write(int32_t(0), 3); }), "3C"},
      {"int64 0 tag 3", encode([](Out& o) { o.write(int64_t(0), 3); }), "3C"},
      {"int64 0 tag 20", encode([](Out& o) { o.write(int64_t(0), 20); }), "FC 14"},
      {"char A tag 1", encode([](Out& o) { o.write('A', 1); }), "10 41"},
      {"-1", encode([](Out& o) { o.write(int32_t(-1), 0); }), "00 FF"},
      {"127", encode([](Out& o) { o.write(int64_t(127), 0); }), "00 7F"},
      {"128", encode([](Out& o) { o.write(int64_t(128), 0); }), "01 00 80"},
      {"200", encode([](Out& o) { o.write(int16_t(200), 0); }), "01 00 C8"},
      {"-128", encode([](Out& o) { o.write(int32_t(-128), 0); }), "00 80"},
      {"-129", encode([](Out& o) { o.write(int32_t(-129), 0); }), "01 FF 7F"},
      {"32767", encode([](Out& o) { o.write(int32_t(32767), 0); }), "01 7F FF"},
      {"32768", encode([](Out& o) { o.write(int32_t(32768), 0); }), "02 00 00 80 00"},
      {"-32769", encode([](Out& o) { o.write(int64_t(-32769), 0); }), "02 FF FF 7F FF"},
      {"2147483647", encode([](Out& o) { o.write(int64_t(2147483647), 0); }), "02 7F FF FF FF"},
      {"2147483648", encode([](Out& o) { o.write(int64_t(2147483648LL), 0); }),
       "03 00 00 00 00 80 00 00 00"},
      {"-2147483649", encode([](Out& o) { o.write(int64_t(-2147483649LL), 0); }),
       "03 FF FF FF FF 7F FF FF FF"},
      {"uint8 127", encode([](Out& o) { o.write(uint8_t(127), 0); }), "00 7F"},
      {"uint8 128 takes type 1", encode([](Out& o) { o.write(uint8_t(128), 0); }), "01 00 80"},
      {"uint8 255", encode([](Out& o) { o.write(uint8_t(255), 1); }), "11 00 FF"},
      {"uint16 65535", encode([](Out& o) { o.write(uint16_t(65535), 0); }), "02 00 00 FF FF"},
      {"uint32 2^31 zero-extended", encode([](Out& o) { o.write(uint32_t(2147483648u), 0); }),
       "03 00 00 00 00 80 00 00 00"},
      {"uint32 max", encode([](Out& o) { o.write(uint32_t(4294967295u), 2); }),
       "23 00 00 00 00 FF FF FF FF"},
      {"tag 14 is one byte", encode([](Out& o) { o.write(int8_t(5), 14); }), "E0 05"},
      {"tag 15 is two bytes", encode([](Out& o) { o.write(int8_t(5), 15); }), "F0 0F 05"},
      {"tag 255", encode([](Out& o) { o.write(int16_t(-300), 255); }), "F1 FF FE D4"},
  };
  for (const auto& r : rows) EXPECT_EQ(hex(r.bytes), r.want) << r.name;
}

// Further wire types: 4 float and 5 double as big-endian IEEE bytes, 6 string with a one-byte
// length, 8 map, 9 list, 10 and 11 record begin and end, and 13 raw byte list. Counts and lengths
// are written as integer fields under tag 0, and list elements also take tag 0.
TEST(VekWrite, OtherTypes) {
  struct Row {
    const char* name;
    Bytes bytes;
    std::string want;
  };
  std::vector<Row> rows = {
      {"float", encode([](Out& o) { o.write(1.5f, 1); }), "14 3F C0 00 00"},
      {"double", encode([](Out& o) { o.write(-2.0, 2); }), "25 C0 00 00 00 00 00 00 00"},
      {"short string", encode([](Out& o) { o.write(std::string("ab"), 1); }), "16 02 61 62"},
      {"empty string", encode([](Out& o) { o.write(std::string(), 0); }), "06 00"},
      {"byte vector", encode([](Out& o) {
         // Byte vectors become type 13: an element head 00, then the count as an int8 field 00 03,
         // then the raw bytes with -1 as FF. For a char array, ("xyz", 2, 3) means length 2 under
         // tag 3, so only "xy" goes out.
         o.write(std::vector<char>{1, 2, -1}, 0);
       }),
       "0D 00 00 03 01 02 FF"},
      {"empty byte vector tag 1", encode([](Out& o) { o.write(std::vector<signed char>{}, 1); }),
       "1D 00 0C"},
      {"char array with length", encode([](Out& o) { o.write("xyz", 2, 3); }), "3D 00 00 02 78 79"},
      {"uint8 vector is a list of int16", encode([](Out& o) {
         // A uint8_t vector is not a byte list: each element goes out as a tag-0 integer in its
         // narrowest form, so 200 becomes 01 00 C8.
         o.write(std::vector<uint8_t>{0, 7, 200}, 2);
       }),
       "29 00 03 0C 00 07 01 00 C8"},
      {"list of strings", encode([](Out& o) {
         o.write(std::vector<std::string>{"a", ""}, 1);
       }),
       "19 00 02 06 01 61 06 00"},
      {"empty list", encode([](Out& o) { o.write(std::vector<int32_t>{}, 4); }), "49 0C"},
      {"map of int to string", encode([](Out& o) {
         // Keys take tag 0 and values tag 1: key 300 is 01 01 2C and the empty value is 16 00.
         o.write(std::map<int32_t, std::string>{{1, "x"}, {300, ""}}, 6);
       }),
       "68 00 02 00 01 16 01 78 01 01 2C 16 00"},
      {"nested record", encode([](Out& o) {
         // 1A opens a record under tag 1, the members follow with their own tags, and 0B is the
         // end head with tag 0.
         o.write(Inner{1, "q"}, 1);
       }),
       "1A 00 01 16 01 71 0B"},
      {"empty nested record", encode([](Out& o) { o.write(Inner{}, 0); }), "0A 0B"},
      {"map of records tag 5", encode([](Out& o) {
         // Key Inner{2, ""} omits its empty s and value Inner{0, "v"} omits its zero a, because
         // Inner::writeTo skips both.
         o.write(std::map<Inner, Inner>{{Inner{2, ""}, Inner{0, "v"}}}, 5);
       }),
       "58 00 01 0A 00 02 0B 1A 16 01 76 0B"},
  };
  for (const auto& r : rows) EXPECT_EQ(hex(r.bytes), r.want) << r.name;
}

// Up to 255 bytes a string is type 6 with a one-byte length; from 256 bytes it is type 7 with a
// four-byte big-endian length, here 00 00 01 00.
TEST(VekWrite, StringLengthDecidesTheType) {
  Bytes b255 = encode([](Out& o) { o.write(std::string(255, 'x'), 1); });
  ASSERT_EQ(b255.size(), 2u + 255);
  EXPECT_EQ(hex(Bytes(b255.begin(), b255.begin() + 2)), "16 FF");

  Bytes b256 = encode([](Out& o) { o.write(std::string(256, 'x'), 1); });
  ASSERT_EQ(b256.size(), 5u + 256);
  EXPECT_EQ(hex(Bytes(b256.begin(), b256.begin() + 5)), "17 00 00 01 00");

  // One byte over kVekMaxStringSize must be refused; the size 104857601 in the message is that
  // limit plus one.
  std::string big(kor::kVekMaxStringSize + 1, 'x');
  Out os;
  expectError<kor::VekDecodeInvalidValue>([&] { os.write(big, 7); },
                                          "invalid string size, tag: 7, size: 104857601");
  // Length 0 shows that the size check runs before the head is written.
  EXPECT_EQ(os.length(), 0u);
}

TEST(VekWrite, Sinks) {
  // BufferWriter reserves twice the length it needs whenever it grows: 3 bytes give capacity 6,
  // then 7 bytes no longer fit and give 14.
  kor::BufferWriter w;
  w.writeBuf("abc", 3);
  EXPECT_EQ(w.capacity(), 6u);
  w.writeBuf("defg", 4);
  EXPECT_EQ(w.capacity(), 14u);  // twice the needed length
  EXPECT_EQ(w.str(), "abcdefg");
  size_t n = 0;
  // release hands the buffer to the caller with its length in n and leaves the writer empty.
  auto data = w.release(n);
  EXPECT_EQ(std::string(data.get(), n), "abcdefg");
  EXPECT_EQ(w.length(), 0u);

  char fixed[4];
  // BufferWriterBuff writes into the caller's fixed array and cannot grow past its 4 bytes.
  kor::VekOutputStream<kor::BufferWriterBuff> os(fixed, sizeof fixed);
  os.write(int32_t(300), 1);  // 3 bytes
  // After the 3 bytes of 300, one byte is left: the string head 26 fits there, but its length and
  // body do not, so the write throws.
  expectError<kor::VekNotEnoughBuff>([&] { os.write(std::string("x"), 2); }, "not enough buffer");
  EXPECT_EQ(os.length(), 4u);  // the head fitted and stays
  EXPECT_EQ(hex(Bytes(fixed, fixed + 3)), "11 01 2C");
}

// A field can be read into any integer target at least as wide as its wire type and is refused by
// narrower ones. maxWidthRefused is compared with the target width in bytes, so the int16 case is
// refused only by int8 and the int64 case by widths up to 4.
TEST(VekRead, IntegerTargetsWidenButNeverNarrow) {
  // One field of each integer type under tag 1, read into every width.
  struct Case {
    const char* name;
    Bytes field;
    int64_t value;
    int maxWidthRefused;  // the widest target that refuses it, 0 for none
  };
  std::vector<Case> cases = {
      {"zero", {0x1C}, 0, 0},
      {"int8", {0x10, 0x80}, -128, 0},
      {"int16", {0x11, 0xFF, 0x7F}, -129, 1},
      {"int32", {0x12, 0x80, 0x00, 0x00, 0x00}, INT32_MIN, 2},
      {"int64", {0x13, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 4294967296LL, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wire type is the low nibble of the head byte, the number the mismatch message reports.
    int type = c.field[0] & 15;
    // target is taken by value, so every call reads into its own copy starting at 9, and each call
    // builds a fresh stream positioned at the first byte.
    auto readAs = [&](auto target, int width, const char* kind) {
      In is(c.field.data(), c.field.size());
      if (width <= c.maxWidthRefused) {
        expectError<kor::VekDecodeMismatch>(
            [&] { is.read(target, 1, true); },
            std::string("read '") + kind +
                "' type mismatch, tag: 1, get type: " + std::to_string(type) + ".");
      } else {
        is.read(target, 1, true);
        EXPECT_EQ(int64_t(target), c.value) << kind;
        // No bytes left means the whole field body was consumed.
        EXPECT_EQ(is.remaining(), 0u);
      }
    };
    readAs(int8_t(9), 1, "Char");
    readAs(int16_t(9), 2, "Short");
    readAs(int32_t(9), 4, "Int32");
    readAs(int64_t(9), 8, "Int64");
  }
}

// Holds one member of every supported kind under ascending tags, with tag 200 forcing a two-byte
// head; every read is required, so a missing field would throw.
struct All {
  int8_t i8 = 0;
  char c = 0;
  uint8_t u8 = 0;
  int16_t i16 = 0;
  uint16_t u16 = 0;
  int32_t i32 = 0;
  uint32_t u32 = 0;
  int64_t i64 = 0;
  float f = 0;
  double d = 0;
  std::string s1, s4;
  std::vector<char> bytes;
  std::vector<uint8_t> ubytes;
  std::vector<int64_t> longs;
  std::map<std::string, int32_t> m;
  Inner rec;
  std::vector<std::vector<std::string>> nested;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    os.write(i8, 0);
    os.write(c, 1);
    os.write(u8, 2);
    os.write(i16, 3);
    os.write(u16, 4);
    os.write(i32, 5);
    os.write(u32, 6);
    os.write(i64, 7);
    os.write(f, 8);
    os.write(d, 9);
    os.write(s1, 10);
    os.write(s4, 11);
    os.write(bytes, 12);
    os.write(ubytes, 13);
    os.write(longs, 14);
    os.write(m, 15);
    os.write(rec, 16);
    os.write(nested, 200);
  }
  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    is.read(i8, 0, true);
    is.read(c, 1, true);
    is.read(u8, 2, true);
    is.read(i16, 3, true);
    is.read(u16, 4, true);
    is.read(i32, 5, true);
    is.read(u32, 6, true);
    is.read(i64, 7, true);
    is.read(f, 8, true);
    is.read(d, 9, true);
    is.read(s1, 10, true);
    is.read(s4, 11, true);
    is.read(bytes, 12, true);
    is.read(ubytes, 13, true);
    is.read(longs, 14, true);
    is.read(m, 15, true);
    is.read(rec, 16, true);
    is.read(nested, 200, true);
  }
};

TEST(VekRead, RoundTripOfEveryKind) {
  All a;
  a.i8 = -5;
  a.c = 'z';
  // 250, 65000 and 4000000000 exceed the range of their signed counterparts, so they travel as the
  // next wider wire integer and must still come back unchanged.
  a.u8 = 250;
  a.i16 = -20000;
  a.u16 = 65000;
  a.i32 = -70000;
  a.u32 = 4000000000u;
  a.i64 = -(1LL << 40);
  a.f = 0.25f;
  a.d = 1e300;
  a.s1 = "short";
  // 1000 bytes force the four-byte string length of type 7.
  a.s4 = std::string(1000, 'L');
  a.bytes = {0, -1, 127};
  a.ubytes = {0, 255};
  a.longs = {0, 1, -1, 1LL << 62};
  a.m = {{"k", 1}, {"", -1}};
  a.rec = Inner{42, "inner"};
  a.nested = {{"x", "y"}, {}, {""}};

  Out os;
  a.writeTo(os);
  Bytes wire = bytesOf(os);
  In is(wire.data(), wire.size());
  All b;
  b.readFrom(is);
  // Zero remaining shows that writeTo and readFrom consume the same bytes in the same order.
  EXPECT_EQ(is.remaining(), 0u);
  EXPECT_EQ(b.i8, a.i8);
  EXPECT_EQ(b.c, a.c);
  EXPECT_EQ(b.u8, a.u8);
  EXPECT_EQ(b.i16, a.i16);
  EXPECT_EQ(b.u16, a.u16);
  EXPECT_EQ(b.i32, a.i32);
  EXPECT_EQ(b.u32, a.u32);
  EXPECT_EQ(b.i64, a.i64);
  EXPECT_EQ(b.f, a.f);
  EXPECT_EQ(b.d, a.d);
  EXPECT_EQ(b.s1, a.s1);
  EXPECT_EQ(b.s4, a.s4);
  EXPECT_EQ(b.bytes, a.bytes);
  EXPECT_EQ(b.ubytes, a.ubytes);
  EXPECT_EQ(b.longs, a.longs);
  EXPECT_EQ(b.m, a.m);
  EXPECT_EQ(b.rec, a.rec);
  EXPECT_EQ(b.nested, a.nested);
}

TEST(VekRead, NestedRecordsSkipUnknownFields) {
  // The V2 record carries fields Outer never reads, including tag 7 inside the nested record with
  // a value, 2^50, that needs the widest integer body.
  OuterV2 v2;
  v2.id = 7;
  v2.note = "unknown to Outer";
  v2.inner = InnerV2{5, "s", 1LL << 50};
  v2.list = {Inner{1, "a"}, Inner{}};
  v2.tail = {"after", "all"};
  Out os;
  v2.writeTo(os);
  Bytes wire = bytesOf(os);

  In is(wire.data(), wire.size());
  Outer o;
  o.readFrom(is);
  EXPECT_EQ(o.id, 7);
  EXPECT_EQ(o.inner, (Inner{5, "s"}));  // tag 7 above all known skipped up to the end head
  ASSERT_EQ(o.list.size(), 2u);
  EXPECT_EQ(o.list[0], (Inner{1, "a"}));
  EXPECT_EQ(o.list[1], Inner{});
  EXPECT_TRUE(o.map.empty());  // tag 5 absent: skipToTag stopped at tag 9

  // A nested record read from the middle of a stream leaves the cursor right
  // after its end head.
  Bytes two = encode([](Out& w) {
    // The record is followed by another field here, so skipping its unknown tag 7 must stop at its
    // own end head and leave tag 1 for the next read.
    w.write(InnerV2{1, "x", 9}, 0);
    w.write(int32_t(77), 1);
  });
  In is2(two.data(), two.size());
  Inner in;
  int32_t after = 0;
  is2.read(in, 0, true);
  is2.read(after, 1, true);
  EXPECT_EQ(in, (Inner{1, "x"}));
  EXPECT_EQ(after, 77);
}

TEST(VekRead, AbsentAndOutOfOrderFields) {
  Bytes wire = encode([](Out& o) {
    o.write(int32_t(1), 1);
    o.write(int32_t(3), 3);
  });
  In is(wire.data(), wire.size());
  int32_t v = 55;
  // The search for tag 2 does not consume tag 3, since the later read still finds it.
  is.read(v, 2, false);
  EXPECT_EQ(v, 55);  // optional and absent: unchanged
  // The same absent tag is an error once the field is required.
  expectError<kor::VekDecodeRequireNotExist>([&] { is.read(v, 2, true); },
                                             "require field not exist, tag: 2");
  is.read(v, 3, true);
  EXPECT_EQ(v, 3);
  // Tag 1 lies behind the cursor now: asking for it late finds nothing.
  is.read(v, 1, false);
  EXPECT_EQ(v, 3);
}

TEST(VekRead, DecodingErrors) {
  // type points at the exact exception class expected; a subclass fails because typeid values are
  // compared.
  struct Case {
    const char* name;
    Bytes data;
    std::function<void(In&)> read;
    std::string text;
    const std::type_info* type;
  };
  auto readInt32 = [](In& is) {
    int32_t v;
    is.read(v, 1, true);
  };
  auto readString = [](In& is) {
    std::string v;
    is.read(v, 1, true);
  };
  auto readBytes = [](In& is) {
    std::vector<char> v;
    is.read(v, 1, true);
  };
  auto readList = [](In& is) {
    std::vector<int32_t> v;
    is.read(v, 1, true);
  };
  auto readMap = [](In& is) {
    std::map<int32_t, int32_t> v;
    is.read(v, 1, true);
  };
  auto readRecord = [](In& is) {
    Inner v;
    is.read(v, 1, true);
  };
  using M = kor::VekDecodeMismatch;
  using R = kor::VekDecodeRequireNotExist;
  using I = kor::VekDecodeInvalidValue;
  using D = kor::VekDecodeException;
  // Byte-vector reads report mismatches in a shorter message than the named string, struct, vector
  // and map reads. Sizes are integer fields, so 0xFF reads as -1, a list count of 0x7FFFFFFF or a
  // map count of 9 exceeds what remains, and the long string length 0x06400001 is one over the
  // limit. readBytes also accepts a type-9 list whose elements must be tag-0 int8 fields. An empty
  // input reports the field as absent, not as an overflow.
  std::vector<Case> cases = {
      {"Int32 refuses int64",
       {0x13, 0, 0, 0, 0, 0, 0, 0, 1},
       readInt32,
       "read 'Int32' type mismatch, tag: 1, get type: 3.",
       &typeid(M)},
      {"Int32 refuses a string",
       {0x16, 0},
       readInt32,
       "read 'Int32' type mismatch, tag: 1, get type: 6.",
       &typeid(M)},
      {"string refuses an int",
       {0x10, 1},
       readString,
       "read 'string' type mismatch, tag: 1, get type: 0.",
       &typeid(M)},
      {"struct refuses a list",
       {0x19, 0x0C},
       readRecord,
       "read 'struct' type mismatch, tag: 1, get type: 9.",
       &typeid(M)},
      {"vector refuses a string",
       {0x16, 0},
       readList,
       "read 'vector' type mismatch, tag: 1, get type: 6.",
       &typeid(M)},
      {"map refuses a list",
       {0x19, 0x0C},
       readMap,
       "read 'map' type mismatch, tag: 1, get type: 9.",
       &typeid(M)},
      {"byte vector refuses a string",
       {0x16, 0},
       readBytes,
       "type mismatch, tag: 1, type: 6",
       &typeid(M)},
      {"byte list element type",
       {0x1D, 0x01, 0x00, 0x01},
       readBytes,
       "type mismatch, tag: 1, type: 13, 1",
       &typeid(M)},
      {"byte list negative length",
       {0x1D, 0x00, 0x00, 0xFF},
       readBytes,
       "invalid size, tag: 1, type: 13, 0, size: -1",
       &typeid(I)},
      {"byte list longer than the data",
       {0x1D, 0x00, 0x00, 0x05, 1, 2},
       readBytes,
       "invalid size, tag: 1, type: 13, 0, size: 5",
       &typeid(I)},
      {"byte vector as list, element with tag 1",
       {0x19, 0x00, 0x01, 0x10, 0x05},
       readBytes,
       "require field not exist, tag: 0.",
       &typeid(R)},
      {"byte vector as list, wide element",
       {0x19, 0x00, 0x01, 0x01, 0x01, 0x00},
       readBytes,
       "read 'Char' type mismatch, tag: 0, get type: 1.",
       &typeid(M)},
      {"list negative count",
       {0x19, 0x00, 0xFF},
       readList,
       "invalid size, tag: 1, type: 9, size: -1",
       &typeid(I)},
      {"list count beyond the data",
       {0x19, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x0C},
       readList,
       "invalid size, tag: 1, type: 9, size: 2147483647",
       &typeid(I)},
      {"map count beyond the data",
       {0x18, 0x00, 0x09, 0x0C, 0x1C},
       readMap,
       "invalid size, tag: 1, type: 8, size: 9",
       &typeid(I)},
      {"list element with another tag",
       {0x19, 0x00, 0x01, 0x10, 0x05},
       readList,
       "require field not exist, tag: 0",
       &typeid(R)},
      {"long string over the limit",
       {0x17, 0x06, 0x40, 0x00, 0x01},
       readString,
       "invalid string size, tag: 1, size: 104857601",
       &typeid(I)},
      {"truncated int body",
       {0x12, 0x00, 0x01},
       readInt32,
       "buffer overflow when peekBuf, over 3.",
       &typeid(D)},
      {"truncated string body",
       {0x17, 0x00, 0x00, 0x00, 0x09, 'a'},
       readString,
       "buffer overflow when peekBuf, over 6.",
       &typeid(D)},
      {"truncated head: field absent",
       {},
       readInt32,
       "require field not exist, tag: 1",
       &typeid(R)},
      {"record without end head",
       {0x1A, 0x00, 0x01},
       readRecord,
       "buffer overflow when peekBuf, over 3.",
       &typeid(D)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stream per case, so no cursor position carries over between cases.
    In is(c.data.data(), c.data.size());
    try {
      c.read(is);
      ADD_FAILURE() << "no exception";
    } catch (const kor::VekException& e) {
      EXPECT_EQ(typeid(e), *c.type) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

TEST(VekRead, CharArrayWithCapacity) {
  // "hello" goes out as a five-byte byte list under tag 1.
  Bytes wire = encode([](Out& o) { o.write("hello", 5, 1); });
  char buf[8] = {};
  uint32_t len = 0;
  {
    In is(wire.data(), wire.size());
    // The second argument is the buffer capacity; len receives the byte count actually read.
    is.read(buf, sizeof buf, len, 1, true);
    EXPECT_EQ(std::string(buf, len), "hello");
  }
  {
    In is(wire.data(), wire.size());
    // A length of 5 over a capacity of 4 is refused with the same message as a byte-vector size
    // error.
    expectError<kor::VekDecodeInvalidValue>([&] { is.read(buf, 4, len, 1, true); },
                                            "invalid size, tag: 1, type: 13, 0, size: 5");
  }
  {
    Bytes neg = {0x1D, 0x00, 0x00, 0xFF};  // -1 read as unsigned is over any capacity
    In is(neg.data(), neg.size());
    expectError<kor::VekDecodeInvalidValue>([&] { is.read(buf, sizeof buf, len, 1, true); },
                                            "invalid size, tag: 1, type: 13, 0, size: -1");
  }
  {
    Bytes str = {0x16, 0x00};
    In is(str.data(), str.size());
    expectError<kor::VekDecodeMismatch>([&] { is.read(buf, sizeof buf, len, 1, true); },
                                        "type mismatch, tag: 1, type: 6");
  }
}

TEST(VekSkip, EveryTypeAndItsErrors) {
  // One field of every wire type under tags 0..13, then an int under tag 14:
  // skipToTag(14) must step over all of them.
  Bytes wire = {
      0x00, 0x01,                                      // int8
      0x11, 0x01, 0x02,                                // int16
      0x22, 0,    0,    0,    1,                       // int32
      0x33, 0,    0,    0,    0,    0,    0,    0, 1,  // int64
      0x44, 0x3F, 0x80, 0,    0,                       // float
      0x55, 0x3F, 0xF0, 0,    0,    0,    0,    0, 0,  // double
      0x66, 0x02, 'h',  'i',                           // short string
      0x77, 0,    0,    0,    0x01, 'x',               // long string
      0x88, 0x00, 0x01, 0x0C, 0x1A, 0x0B,              // map {0: {}}
      0x99, 0x00, 0x02, 0x0A, 0x0B, 0x06, 0x00,        // list [{}, ""]
      0xAA, 0x00, 0x05, 0x19, 0x0C, 0x0B,              // record with a nested list
      0xBC,                                            // zero with tag 11
      0xCD, 0x00, 0x00, 0x03, 1,    2,    3,           // byte list
      0xDC,                                            // zero
      0xE0, 0x2A,                                      // tag 14: 42
  };
  // Asking for tag 14 makes the reader skip every earlier field by its type; zero remaining proves
  // each skip consumed exactly its own bytes, nested ones included.
  In is(wire.data(), wire.size());
  int32_t v = 0;
  is.read(v, 14, true);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(is.remaining(), 0u);

  struct Case {
    Bytes data;
    uint8_t type;
    std::string text;
    const std::type_info* ex;
  };
  // skipField is given the type directly and starts at the byte after the head. It must refuse
  // type 14, a byte list whose element head is int32, and a length of -1. A string length of 9
  // with one byte left runs out of data.
  std::vector<Case> cases = {
      {{}, 14, "skipField with invalid type, type value:14.", &typeid(kor::VekDecodeMismatch)},
      {{0x02, 0x00, 0x01, 0x00},
       kor::kVekBytes,
       "skipField with invalid type, type value: 13, 2.",
       &typeid(kor::VekDecodeMismatch)},
      {{0x00, 0x00, 0xFF},
       kor::kVekBytes,
       "skipField with invalid size, type value: 13, size: -1.",
       &typeid(kor::VekDecodeInvalidValue)},
      {{0x06, 0x09, 'a'},
       kor::kVekString1,
       "buffer overflow when peekBuf, over 3.",
       &typeid(kor::VekDecodeException)},
  };
  for (auto& c : cases) {
    In s(c.data.data(), c.data.size());
    size_t before = s.cursor();
    try {
      s.skipField(c.type);
      ADD_FAILURE() << c.text;
    } catch (const kor::VekException& e) {
      EXPECT_EQ(typeid(e), *c.ex) << e.what();
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    // Whatever the failure, the cursor only moves forward.
    EXPECT_GE(s.cursor(), before);  // never backwards
  }

  // An invalid type met while looking for a tag ends the search: absent.
  Bytes bad = {0x0E, 0x10, 0x01};
  In s(bad.data(), bad.size());
  EXPECT_FALSE(s.skipToTag(1));
}

// A record that can contain itself, to drive nesting from the data.
struct Tree {
  std::vector<Tree> kids;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    // kids is a list of Tree records, so each tree level adds both a list and a record to the
    // nesting.
    os.write(kids, 0);
  }
  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    kids.clear();
    is.read(kids, 0, false);
  }
};

// Every case reports the limit as depth 100, and depth() back at 0 after the exception shows the
// counter is restored as the recursion unwinds.
TEST(VekRead, NestingIsBounded) {
  // 100000 nested record heads: reading and skipping both stop at the limit
  // instead of recursing through the whole input.
  Bytes deep(100000, 0x0A);
  {
    In is(deep.data(), deep.size());
    kor::VekInputStream<kor::BufferReader>* p = &is;
    expectError<kor::VekDecodeInvalidValue>([&] { p->skipField(kor::kVekStructBegin); },
                                            "nesting too deep, depth: 100");
    EXPECT_EQ(is.depth(), 0);
  }
  {
    In is(deep.data(), deep.size());
    EXPECT_FALSE(is.skipToTag(1));  // the error is swallowed by the search
    EXPECT_EQ(is.depth(), 0);
  }
  // Lists of lists: [ [ [ ... ] ] ] read into a recursive record.
  Bytes lists;
  lists.push_back(0x0A);
  for (int i = 0; i < 5000; ++i) {
    // Each step appends a list head with tag 0, a count of 1 as 00 01, and a record head, so one
    // Tree level costs two nesting levels.
    lists.insert(lists.end(), {0x09, 0x00, 0x01, 0x0A});
  }
  In is(lists.data(), lists.size());
  Tree t;
  expectError<kor::VekDecodeInvalidValue>([&] { is.read(t, 0, true); },
                                          "nesting too deep, depth: 100");
  EXPECT_EQ(is.depth(), 0);

  // 48 nested trees (96 levels) decode fine.
  Tree ok;
  Tree* cur = &ok;
  for (int i = 0; i < 48; ++i) {
    cur->kids.emplace_back();
    cur = &cur->kids.back();
  }
  Out os;
  os.write(ok, 0);
  Bytes w = bytesOf(os);
  In is2(w.data(), w.size());
  Tree back;
  // The round trip must succeed and consume every byte, so the depth limit lies above the 96
  // levels used here.
  is2.read(back, 0, true);
  EXPECT_EQ(is2.remaining(), 0u);
}

// Records print as braces with one more tab per level, and lists and maps show their element count
// before the brackets. Each map pair is wrapped in parentheses with the key before the value, and
// empty containers close on the same line.
TEST(VekDisplay, TextDump) {
  Outer o;
  o.id = -3;
  o.inner = Inner{1, "in"};
  o.map = {{Inner{2, ""}, Inner{0, "v"}}};
  std::ostringstream text;
  kor::VekDisplayer d(text);
  d.display(o, "o");
  d.display(std::vector<int32_t>{5, 6}, "nums");
  d.display(std::map<int32_t, int32_t>{}, "empty");
  d.display('c', "ch");
  EXPECT_EQ(text.str(),
            "o: {\n"
            "\tid: -3\n"
            "\tinner: {\n"
            "\t\ta: 1\n"
            "\t\ts: in\n"
            "\t}\n"
            "\tlist: 0, []\n"
            "\tmap: 1, {\n"
            "\t\t(\n"
            "\t\t\t{\n"
            "\t\t\t\ta: 2\n"
            "\t\t\t\ts: \n"
            "\t\t\t}\n"
            "\t\t\t{\n"
            "\t\t\t\ta: 0\n"
            "\t\t\t\ts: v\n"
            "\t\t\t}\n"
            "\t\t)\n"
            "\t}\n"
            "}\n"
            "nums: 2, [\n"
            "\t5\n"
            "\t6\n"
            "]\n"
            "empty: 0, {}\n"
            "ch: c\n");
}

}  // namespace

// The kit's tagged streams, record model, wire records and archive: golden
// bytes both ways, the reader rules that differ from Meshload's Vek reader
// (strict order, any numeric type widened or cut to the field, negative
// counts, map order), malformed input, and a cross-check with Meshload's
// writer on the shapes both encode alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/VekOutputStream.h"
#include "records/nmb_archive.h"
#include "records/nmb_vek_object.h"
#include "records/nmb_vek_stream.h"
#include "records/nmb_wire_records.h"

using namespace crashkit;

namespace {

std::string hexOf(const std::string& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string bytesOf(const std::string& hex) {
  std::string out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(char(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

std::string written(const std::function<void(NMBVekOutputStreamV2&)>& f) {
  NMBVekOutputStreamV2 out;
  f(out);
  return hexOf(out.data());
}

NMBValue T(const std::string& s) {
  return NMBValue::text(s);
}

// Test records: every scalar kind, and one with an unsigned 64-bit field.
class ScalarRecord : public NMBVekObjectV2 {
 public:
  ScalarRecord() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass() {
    static const NMBVekClass cls(
        "ScalarRecord", "test.Scalar", &NMBVekObjectV2::staticClass(),
        {{"vekv2_p_0_o_u32", NMBFieldKind::UInt32, "", NMBValue::integer(0)},
         {"vekv2_p_1_o_i32", NMBFieldKind::Int32, "", NMBValue::integer(0)},
         {"vekv2_p_2_o_u8", NMBFieldKind::UInt8, "", NMBValue::integer(0)},
         {"vekv2_p_3_o_flag", NMBFieldKind::Bool, "", NMBValue::boolean(false)},
         {"vekv2_p_4_o_d", NMBFieldKind::Double, "", NMBValue::real(0)},
         {"vekv2_p_5_o_i8", NMBFieldKind::Int8, "", NMBValue::integer(0)}},
        [] { return std::make_shared<ScalarRecord>(); });
    return cls;
  }
};

class U64Record : public NMBVekObjectV2 {
 public:
  U64Record() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass() {
    static const NMBVekClass cls(
        "U64Record", "test.U64", &NMBVekObjectV2::staticClass(),
        {{"vekv2_p_0_o_big", NMBFieldKind::UInt64, "", NMBValue::integer(0)}},
        [] { return std::make_shared<U64Record>(); });
    return cls;
  }
};

class EmptyRecord : public NMBVekObjectV2 {
 public:
  EmptyRecord() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass() {
    static const NMBVekClass cls("EmptyRecord", "test.Empty", &NMBVekObjectV2::staticClass(), {},
                                 [] { return std::make_shared<EmptyRecord>(); });
    return cls;
  }
};

// A record whose declarations are given by the test (one class per name).
const NMBVekClass& declared(const std::string& name, std::vector<NMBVekFieldDecl> fields) {
  static std::map<std::string, std::unique_ptr<NMBVekClass>> classes;
  auto& slot = classes[name];
  if (!slot) {
    auto* holder = &slot;
    slot = std::make_unique<NMBVekClass>(
        name, "test.Declared", &NMBVekObjectV2::staticClass(), std::move(fields),
        [holder] { return std::make_shared<NMBVekObjectV2>(**holder); });
  }
  return *slot;
}

// Meshload's form of a nested record, for the cross-check.
struct MeshInner {
  int32_t a = 0;
  std::string b;
  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    os.write(a, 0);
    os.write(b, 1);
  }
};

}  // namespace

// ---- streams ----

TEST(KitStreams, GoldenHeadsIntegersAndReals) {
  struct Case {
    const char* what;
    std::function<void(NMBVekOutputStreamV2&)> write;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"tag 14 in one byte", [](auto& o) { o.writeTag(14, 0); }, "E0"},
      {"tag 15 in two bytes", [](auto& o) { o.writeTag(15, 2); }, "F2 0F"},
      {"tag 200", [](auto& o) { o.writeTag(200, 9); }, "F9 C8"},
      {"zero", [](auto& o) { o.writeInt(0, 3); }, "3C"},
      {"-128 int8", [](auto& o) { o.writeInt(-128, 0); }, "00 80"},
      {"127 int8", [](auto& o) { o.writeInt(127, 1); }, "10 7F"},
      {"128 int16", [](auto& o) { o.writeInt(128, 0); }, "01 00 80"},
      {"-32769 int32", [](auto& o) { o.writeInt(-32769, 0); }, "02 FF FF 7F FF"},
      {"2147483647 int32", [](auto& o) { o.writeInt(2147483647, 0); }, "02 7F FF FF FF"},
      {"2147483648 int64", [](auto& o) { o.writeInt(2147483648LL, 0); },
       "03 00 00 00 00 80 00 00 00"},
      {"float 1.5", [](auto& o) { o.writeFloat(1.5f, 1); }, "14 3F C0 00 00"},
      {"double -2", [](auto& o) { o.writeDouble(-2.0, 2); }, "25 C0 00 00 00 00 00 00 00"},
      {"number bool", [](auto& o) { o.writeNumber(NMBValue::boolean(true), 0, true); }, "00 01"},
      {"number double", [](auto& o) { o.writeNumber(NMBValue::real(0.5), 0, true); },
       "05 3F E0 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.write), c.hex) << c.what;
}

TEST(KitStreams, GoldenTextsBytesListsMapsAndRecords) {
  EXPECT_EQ(written([](auto& o) { o.writeString(T("ab"), 1, true); }), "16 02 61 62");
  EXPECT_EQ(written([](auto& o) { o.writeString(T(""), 0, true); }), "06 00");
  // 255 UTF-8 bytes: one length byte; 256: four.
  EXPECT_EQ(written([](auto& o) { o.writeString(T(std::string(255, 'x')), 0, true); }).substr(0, 5),
            "06 FF");
  EXPECT_EQ(
      written([](auto& o) { o.writeString(T(std::string(256, 'x')), 0, true); }).substr(0, 14),
      "07 00 00 01 00");
  EXPECT_EQ(written([](auto& o) { o.writeData(NMBValue::bytes(""), 2, true); }), "2D 00 0C");
  EXPECT_EQ(written([](auto& o) { o.writeData(NMBValue::bytes("\x01\x02"), 7, true); }),
            "7D 00 00 02 01 02");
  EXPECT_EQ(written([](auto& o) {
              o.writeArray(NMBValue::list({T("a"), NMBValue::integer(0)}), 3, true);
            }),
            "39 00 02 06 01 61 0C");
  // Maps go in their own order, not sorted by key.
  EXPECT_EQ(written([](auto& o) {
              o.writeDictionary(nmbTextMap({{"b", "1"}, {"a", "2"}}), 0, true);
            }),
            "08 00 02 06 01 62 16 01 31 06 01 61 16 01 32");
  auto security = NMBKvtSecurity::make();
  security->setVek_encKey("k1");
  security->setVek_encPubKey("k2");
  EXPECT_EQ(written([&](auto& o) { o.writeObject(NMBValue::record(security), 5, true); }),
            "5A 06 02 6B 31 16 02 6B 32 0B");
  // Optional nulls write nothing; required nulls and wrong kinds fail.
  EXPECT_EQ(written([](auto& o) { o.writeAnything(NMBValue(), 0, false); }), "");
  NMBVekOutputStreamV2 out;
  EXPECT_THROW(out.writeAnything(NMBValue(), 0, true), NMBVekException);
  EXPECT_THROW(out.writeString(NMBValue::integer(1), 0, true), NMBVekException);
}

TEST(KitStreams, FieldsAreReadStrictlyInOrder) {
  // Tag 5 is next: tag 3 counts as absent, the cursor stays, tag 5 reads.
  NMBVekInputStreamV2 in(bytesOf("50 07 60 01"));
  EXPECT_TRUE(in.readNumber(3, false).isNull());
  EXPECT_EQ(in.cursor(), 0);
  EXPECT_EQ(in.readNumber(5, false).num().i, 7);
  // Tag 6 follows, so asking for 7 then 6 gives absent then the value; the
  // reader never skips forward.
  EXPECT_TRUE(in.readNumber(7, false).isNull());
  EXPECT_EQ(in.readNumber(6, false).num().i, 1);
  // At the end: optional gives none, required fails.
  EXPECT_TRUE(in.readString(8, false).isNull());
  EXPECT_THROW(in.readString(8, true), NMBVekException);
  // A required field whose tag is not next fails.
  NMBVekInputStreamV2 other(bytesOf("50 07"));
  EXPECT_THROW(other.readNumber(3, true), NMBVekException);
}

TEST(KitStreams, EveryNumericTypeReadsIntoEveryNumberField) {
  struct Case {
    const char* hex;  // the wire field (tag 0 = the uint32 field)
    int64_t u32;      // what the unsigned 32-bit field holds
  };
  // Unsigned values of 2^31 and more travel as signed 64-bit integers and
  // read back whole; an int32 on the wire is widened to the unsigned field
  // (Meshload's reader refuses a wider type than its target).
  const std::vector<Case> cases = {
      {"03 00 00 00 00 B2 D0 5E 00", 3000000000LL},
      {"02 B2 D0 5E 00", 3000000000LL},
      {"00 FF", 4294967295LL},
      {"0C", 0},
      {"05 40 59 00 00 00 00 00 00", 100},  // double 100.0 cut to 100
      {"04 C2 C8 00 00", 4294967196LL},     // float -100 into unsigned
  };
  for (const auto& c : cases) {
    ScalarRecord r;
    ASSERT_TRUE(r.fromData(bytesOf(c.hex))) << c.hex;
    EXPECT_EQ(r.get(size_t(0)).num().i, c.u32) << c.hex;
  }
  // A wider value is cut to the field's width; a real towards zero.
  ScalarRecord r;
  ASSERT_TRUE(
      r.fromData(bytesOf("13 00 00 00 01 2A 05 F2 00 21 01 2C 35 BF F8 00 00 00 00 00 00 "
                         "53 00 00 00 00 00 00 01 00")));
  EXPECT_EQ(r.get(size_t(1)).num().i, 705032704);  // 5000000000 as int32
  EXPECT_EQ(r.get(size_t(2)).num().i, 44);         // 300 as uint8
  EXPECT_EQ(r.get(size_t(3)).num().i, 1);          // -1.5 as bool
  EXPECT_EQ(r.get(size_t(5)).num().i, 0);          // 256 as int8

  // Packing: uint32 3e9 goes as eight bytes, and the round trip is whole.
  ScalarRecord w;
  w.set(size_t(0), NMBValue::integer(3000000000LL));
  EXPECT_EQ(hexOf(*w.toData()), "03 00 00 00 00 B2 D0 5E 00");
  auto back = NMBVekObject::fromDataAs<ScalarRecord>(*w.toData());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get(size_t(0)).num().i, 3000000000LL);
}

TEST(KitStreams, CountsSkipsAndNestedRecords) {
  const NMBVekDesc textList = NMBVekDesc::parse("VONSString");
  // Count -1 and 0: empty lists; maps likewise.
  NMBVekInputStreamV2 neg(bytesOf("09 00 FF"));
  NMBValue l = neg.readArray(0, true, textList);
  ASSERT_TRUE(l.isList());
  EXPECT_TRUE(l.items().empty());
  NMBVekInputStreamV2 negMap(bytesOf("08 00 80"));
  EXPECT_TRUE(
      negMap.readDictionary(0, true, NMBVekDesc::parse("M09ONSStringONSString")).entries().empty());
  // A repeated key keeps the last value.
  NMBVekInputStreamV2 dup(bytesOf("08 00 02 06 01 61 16 01 31 06 01 61 16 01 32"));
  NMBValue m = dup.readDictionary(0, true, NMBVekDesc::parse("M09ONSStringONSString"));
  ASSERT_EQ(m.entries().size(), 1u);
  EXPECT_EQ(m.find(T("a"))->str(), "2");
  // skip: stops at the end.
  NMBVekInputStreamV2 s(bytesOf("01 02 03"));
  s.skip(10);
  EXPECT_EQ(s.cursor(), 3);
  // A nested record with two undeclared fields after its declared ones
  // (a list of one text and a nested record) skips them up to its end, and
  // the outer record's next field still reads.
  const std::string nested = "5A 06 02 6B 31 16 02 6B 32 29 00 01 06 01 7A 3A 0C 0B 0B 70 05";
  NMBVekInputStreamV2 in(bytesOf(nested));
  NMBValue rec = in.readObject(5, true, &NMBKvtSecurity::staticClass());
  ASSERT_TRUE(rec.isRecord());
  auto sec = std::static_pointer_cast<NMBKvtSecurity>(rec.rec());
  EXPECT_EQ(sec->vek_encKey(), "k1");
  EXPECT_EQ(sec->vek_encPubKey(), "k2");
  EXPECT_EQ(in.readNumber(7, true).num().i, 5);
  // An empty nested record is its struct end alone.
  NMBVekInputStreamV2 empty(bytesOf("0A 0B"));
  EXPECT_TRUE(empty.readObject(0, true, &EmptyRecord::staticClass()).isRecord());
  // Invalid UTF-8 reads as the empty text.
  NMBVekInputStreamV2 bad(bytesOf("06 02 C3 28"));
  EXPECT_EQ(bad.readString(0, true).str(), "");
}

TEST(KitStreams, MalformedInputIsRefusedWithTheStreamError) {
  struct Case {
    const char* what;
    const char* hex;
    std::function<void(NMBVekInputStreamV2&)> read;
  };
  const NMBVekDesc textList = NMBVekDesc::parse("VONSString");
  const NMBVekDesc textMap = NMBVekDesc::parse("M09ONSStringONSString");
  const std::vector<Case> cases = {
      {"short int32", "02 01 02", [](auto& in) { in.readNumber(0, true); }},
      {"two-byte head cut", "F0", [](auto& in) { in.readNumber(15, true); }},
      {"wrong type for text", "00 01", [](auto& in) { in.readString(0, true); }},
      {"wrong type for number", "06 00", [](auto& in) { in.readNumber(0, true); }},
      {"type 14", "0E", [](auto& in) { in.readNumber(0, true); }},
      {"text past the end", "06 05 61", [](auto& in) { in.readString(0, true); }},
      {"huge text length", "07 7F FF FF FF 61", [](auto& in) { in.readString(0, true); }},
      {"negative text length", "07 FF FF FF FF", [](auto& in) { in.readString(0, true); }},
      {"bytes element head wrong", "0D 10 01", [](auto& in) { in.readData(0, true); }},
      {"bytes negative length", "0D 00 00 FF", [](auto& in) { in.readData(0, true); }},
      {"bytes huge length", "0D 00 02 7F FF FF FF", [](auto& in) { in.readData(0, true); }},
      {"list count beyond the data", "09 02 7F FF FF FF 0C",
       [&](auto& in) { in.readArray(0, true, textList); }},
      {"list count of wrong tag", "09 10 01 06 00",
       [&](auto& in) { in.readArray(0, true, textList); }},
      {"list elements cut", "09 00 03 06 00", [&](auto& in) { in.readArray(0, true, textList); }},
      {"map count beyond the data", "08 02 40 00 00 00",
       [&](auto& in) { in.readDictionary(0, true, textMap); }},
      {"count head missing", "09", [&](auto& in) { in.readArray(0, true, textList); }},
      {"record without end", "0A 06 01 61 16 01 62",
       [](auto& in) { in.readObject(0, true, &NMBKvtSecurity::staticClass()); }},
      {"record skip past the end", "0A 06 01 61 16 01 62 27 7F 00 00 00",
       [](auto& in) { in.readObject(0, true, &NMBKvtSecurity::staticClass()); }},
      {"record of wrong type", "09 00 00",
       [](auto& in) { in.readObject(0, true, &NMBKvtSecurity::staticClass()); }},
      {"no description", "06 00", [](auto& in) { in.readAnything(0, true, NMBVekDesc{}); }},
  };
  for (const auto& c : cases) {
    NMBVekInputStreamV2 in(bytesOf(c.hex));
    try {
      c.read(in);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const NMBVekException& e) {
      EXPECT_NE(std::string(e.what()).find(": assert("), std::string::npos) << c.what;
    }
  }
}

TEST(KitStreams, SameBytesAsMeshloadWriterOnSharedShapes) {
  // Sorted keys (Meshload writes maps sorted; ours follow the map's order,
  // which is sorted here), signed integers, texts, bytes, lists, records.
  kor::VekOutputStream<kor::BufferWriter> mesh;
  mesh.write(int64_t(-5), 0);
  mesh.write(int64_t(70000), 1);
  mesh.write(int64_t(1) << 40, 2);
  mesh.write(std::string(300, 'q'), 3);
  mesh.write(std::vector<std::string>{"x", "yy"}, 4);
  mesh.write(std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}, 5);
  mesh.write("\x00\x01", 2, 6);
  mesh.write(MeshInner{42, "in"}, 20);
  const std::string meshBytes(reinterpret_cast<const char*>(mesh.data()), mesh.length());

  const NMBVekClass& inner =
      declared("CrossInner", {{"vekv2_p_0_r_a", NMBFieldKind::Int32, "", NMBValue::integer(0)},
                              {"vekv2_p_1_r_b", NMBFieldKind::Object, "NSString", T("")}});
  auto innerRec = inner.make();
  innerRec->set("a", NMBValue::integer(42));
  innerRec->set("b", T("in"));
  NMBVekOutputStreamV2 ours;
  ours.writeInt(-5, 0);
  ours.writeInt(70000, 1);
  ours.writeInt(int64_t(1) << 40, 2);
  ours.writeString(T(std::string(300, 'q')), 3, true);
  ours.writeArray(NMBValue::list({T("x"), T("yy")}), 4, true);
  ours.writeDictionary(nmbTextMap({{"a", "1"}, {"b", "2"}}), 5, true);
  ours.writeData(NMBValue::bytes(std::string("\x00\x01", 2)), 6, true);
  ours.writeObject(NMBValue::record(innerRec), 20, true);
  EXPECT_EQ(hexOf(ours.data()), hexOf(meshBytes));
}

// ---- record model ----

TEST(KitRecordModel, DeclarationsParse) {
  struct Case {
    const char* storage;
    int64_t tag;
    bool required;
    const char* ext;  // description of the element description, or ""
    const char* getter;
  };
  const std::vector<Case> cases = {
      {"vekv2_p_10_o_reserved__b0x9i_M09ONSStringONSString", 10, false, "<NSString, NSString>",
       "vek_reserved"},
      {"vekv2_p_3_r_name", 3, true, "", "vek_name"},
      {"vekv2_p_4_R_upper", 4, false, "", "vek_upper"},
      {"vekv2_p_x_r_letters", 0, true, "", "vek_letters"},
      {"vekv2_p_7_o_two_parts", 7, false, "", "vek_two_parts"},
      {"vekv2_p_1_o_l__b0x9i_VONMBAppInfo", 1, false, "<(null), NMBAppInfo>", "vek_l"},
      {"vekv2_p_2_o_n__b0x9i_M09ONSStringM09ONSStringONSData", 2, false,
       "<NSString, <NSString, NSData>>", "vek_n"},
  };
  nmbRegisterWireRecords();
  int n = 0;
  for (const auto& c : cases) {
    const NMBVekClass& cls = declared("Decl" + std::to_string(n++),
                                      {{c.storage, NMBFieldKind::Object, "NSString", NMBValue()}});
    ASSERT_EQ(cls.propertyInfos().size(), 1u);
    const auto& info = cls.propertyInfos()[0];
    EXPECT_EQ(info.tag, c.tag) << c.storage;
    EXPECT_EQ(info.required, c.required) << c.storage;
    EXPECT_EQ(info.ext ? info.ext->description() : "", c.ext) << c.storage;
    EXPECT_EQ(info.getter, c.getter) << c.storage;
  }
  // Four pieces: a declaration error at the first use of the class.
  const NMBVekClass& bad =
      declared("DeclBad", {{"vekv2_p_1_r", NMBFieldKind::Int32, "", NMBValue::integer(0)}});
  try {
    bad.propertyInfos();
    ADD_FAILURE() << "no declaration error";
  } catch (const NMBVekDeclException& e) {
    EXPECT_STREQ(e.what(), "Invalid VEK ext string: vekv2_p_1_r");
  }
  // Properties without the prefix are no fields: never packed.
  const NMBVekClass& plain =
      declared("DeclPlain", {{"helper", NMBFieldKind::Int32, "", NMBValue::integer(9)},
                             {"vekv2_p_0_r_x", NMBFieldKind::Int32, "", NMBValue::integer(1)}});
  EXPECT_EQ(hexOf(*plain.make()->toData()), "00 01");
}

TEST(KitRecordModel, DefaultsDecideWhatOptionalFieldsWrite) {
  const NMBVekClass& cls =
      declared("Defaults",
               {{"vekv2_p_0_o_optText", NMBFieldKind::Object, "NSString", T("")},
                {"vekv2_p_1_r_reqText", NMBFieldKind::Object, "NSString", T("")},
                {"vekv2_p_2_o_list__b0x9i_VONSString", NMBFieldKind::Object, "NSArray", NMBValue()},
                {"vekv2_p_3_o_num", NMBFieldKind::Int32, "", NMBValue::integer(1)}});
  auto r = cls.make();
  // Empty optional text at its default: not written; required: length 0.
  EXPECT_EQ(hexOf(*r->toData()), "16 00");
  // An empty list where the default is none is written; a number at its
  // default is not, another value is.
  r->set("list", NMBValue::list());
  EXPECT_EQ(hexOf(*r->toData()), "16 00 29 0C");
  r->set("num", NMBValue::integer(2));
  EXPECT_EQ(hexOf(*r->toData()), "16 00 29 0C 30 02");
  // Records without fields pack to nothing and unpack anything to defaults.
  EmptyRecord e;
  EXPECT_EQ(*e.toData(), "");
  EXPECT_TRUE(e.fromData(bytesOf("00 05 16 01 61")));
}

TEST(KitRecordModel, FailuresGiveNull) {
  U64Record big;
  EXPECT_FALSE(big.toData().has_value());
  EXPECT_FALSE(U64Record().fromData(bytesOf("00 01")));
  EXPECT_EQ(NMBVekObject::fromData(NMBExceptionUpload::staticClass(), ""), nullptr);
  // A required field missing from the data.
  EXPECT_EQ(NMBVekObject::fromData(NMBExceptionUpload::staticClass(), bytesOf("06 01 31")),
            nullptr);
  // A value of the wrong class read into an object field (a list where a
  // record is declared, through a list-of-texts description).
  const NMBVekClass& wrong = declared(
      "WrongClass",
      {{"vekv2_p_0_o_x__b0x9i_VONSString", NMBFieldKind::Object, "NMBAppInfo", NMBValue()}});
  EXPECT_EQ(NMBVekObject::fromData(wrong, bytesOf("09 00 01 06 01 61")), nullptr);
}

TEST(KitRecordModel, DescriptionIndentsNestedRecords) {
  auto strategy = NMBKvtStrategy::make();
  auto security = NMBKvtSecurity::make();
  security->setVek_encKey("a");
  strategy->setVek_security(NMBValue::record(security));
  const std::string d = strategy->description();
  EXPECT_EQ(d.substr(0, 3), "\r{\r");
  EXPECT_NE(d.find("\r    vek_enable: 1\r"), std::string::npos) << d;
  EXPECT_NE(d.find("    vek_security: \r    {\r        vek_encKey: a\r"), std::string::npos) << d;
  EXPECT_NE(d.find("        vek_encPubKey: \r    }\r\r"), std::string::npos) << d;
  EXPECT_EQ(d.substr(d.size() - 2), "}\r");
}

// ---- wire records ----

TEST(KitWireRecords, GoldenBytesBothWays) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<NMBVekObject>()> make;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"ExceptionUpload, required fields only",
       [] {
         auto e = NMBExceptionUpload::make();
         e->setVek_type("100");
         e->setVek_crashTime(1700000000000LL);
         e->setVek_expName("SIGSEGV");
         return e;
       },
       "06 03 31 30 30 13 00 00 01 8B CF E5 68 00 26 07 53 49 47 53 45 47 56"},
      {"ExceptionUpload, crash count and cold start off their defaults",
       [] {
         auto e = NMBExceptionUpload::make();
         e->setVek_crashCount(2);
         e->setVek_coldStart(false);
         e->setVek_session(NMBValue::record(NMBAppSession::make()));
         return e;
       },
       "06 00 1C 26 00 9A 06 00 0B A0 02 FC 14"},
      {"ExceptionUploadPackage, empty list", [] { return NMBExceptionUploadPackage::make(); },
       "09 0C"},
      {"SummaryInfo, cold start",
       [] {
         auto s = NMBSummaryInfo::make();
         s->setVek_startTime(1700000000000LL);
         s->setVek_startType(1);
         return s;
       },
       "03 00 00 01 8B CF E5 68 00 10 01"},
      {"SummaryInfo, warm start writes coldStart 0",
       [] {
         auto s = NMBSummaryInfo::make();
         s->setVek_startTime(1);
         s->setVek_startType(2);
         s->setVek_coldStart(false);
         return s;
       },
       "00 01 10 02 7C"},
      {"RequestPkg with reserved map and a two-byte tag",
       [] {
         auto p = NMBRequestPkg::make();
         p->setVek_platformId(4);
         p->setVek_prodId("p");
         p->setVek_bundleId("b");
         p->setVek_version("1");
         p->setVek_sdkVer("s");
         p->setVek_cmd(631);
         p->setVek_sBuffer(NMBValue::bytes("\x01\x02"));
         p->setVek_reserved(nmbTextMap({{"F12", "y"}, {"A21", "x"}}));
         p->setVek_uploadTime(1700000000000LL);
         return p;
       },
       "00 04 16 01 70 26 01 62 36 01 31 56 01 73 61 02 77 7D 00 00 02 01 02 "
       "A8 00 02 06 03 46 31 32 16 01 79 06 03 41 32 31 16 01 78 "
       "F3 10 00 00 01 8B CF E5 68 00"},
      {"UserInfoPackage with one summary",
       [] {
         auto u = NMBUserInfoPackage::make();
         u->setVek_type(1);
         auto s = NMBSummaryInfo::make();
         s->setVek_startType(1);
         u->setVek_list(NMBValue::list({NMBValue::record(s)}));
         return u;
       },
       "00 01 39 00 01 0A 0C 10 01 0B"},
      {"KvtStrategy defaults", [] { return NMBKvtStrategy::make(); }, "00 01 10 01 20 01"},
      {"Attachment",
       [] {
         auto a = NMBAttachment::make();
         a->setVek_type(11);
         a->setVek_fileName("crash.log");
         a->setVek_data(NMBValue::bytes("hi"));
         return a;
       },
       "00 0B 16 09 63 72 61 73 68 2E 6C 6F 67 2D 00 00 02 68 69"},
  };
  for (const auto& c : cases) {
    auto record = c.make();
    auto data = record->toData();
    ASSERT_TRUE(data) << c.what;
    EXPECT_EQ(hexOf(*data), c.hex) << c.what;
    // Back: a new record of the class from the golden bytes packs to them.
    auto back = NMBVekObject::fromData(record->vekClass(), bytesOf(c.hex));
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(hexOf(*back->toData()), c.hex) << c.what;
  }
}

TEST(KitWireRecords, ReadsPartialAnswersAndKeepsMapOrder) {
  auto rsp = NMBVekObject::fromDataAs<NMBResponsePkg>(bytesOf("0C 11 01 FE"));
  ASSERT_TRUE(rsp);
  EXPECT_EQ(rsp->vek_result(), 0);
  EXPECT_EQ(rsp->vek_cmd(), 510);
  EXPECT_EQ(rsp->vek_gatewayIp(), "");
  EXPECT_EQ(rsp->vek_status(), "");
  EXPECT_EQ(rsp->vek_zuvi(), "");
  EXPECT_EQ(rsp->vek_serverTime(), 0);
  EXPECT_TRUE(rsp->vek_sBuffer().isNull());
  // Read maps keep the order of the data; written back in that order.
  auto app = NMBVekObject::fromDataAs<NMBAppInfo>(
      bytesOf("06 01 6E 58 00 02 06 01 7A 16 01 31 06 01 61 16 01 32"));
  ASSERT_TRUE(app);
  ASSERT_EQ(app->vek_valueMap().entries().size(), 2u);
  EXPECT_EQ(app->vek_valueMap().entries()[0].first.str(), "z");
  EXPECT_EQ(hexOf(*app->toData()), "06 01 6E 58 00 02 06 01 7A 16 01 31 06 01 61 16 01 32");
  // Strategies compare by identity.
  const std::string bytes = *NMBKvtStrategy::make()->toData();
  auto a = NMBVekObject::fromDataAs<NMBKvtStrategy>(bytes);
  auto b = NMBVekObject::fromDataAs<NMBKvtStrategy>(bytes);
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(*a == *a);
}

TEST(KitArchive, RoundTripAndRefusals) {
  auto e = NMBExceptionUpload::make();
  e->setVek_type("103");
  NMBValue::Map m;
  NMBValue::put(m, T("z"), NMBValue::integer(-3));
  NMBValue::put(m, T("a"),
                NMBValue::list({NMBValue::boolean(true), NMBValue::real(2.5),
                                NMBValue::bytes(std::string("\0x", 2)), NMBValue()}));
  NMBValue::put(m, T("r"), NMBValue::record(e));
  const std::string archive = *nmbArchive(NMBValue::map(m));
  auto back = nmbUnarchive(archive);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->entries().size(), 3u);
  EXPECT_EQ(back->entries()[0].first.str(), "z");
  EXPECT_EQ(*back->find(T("z")), NMBValue::integer(-3));
  EXPECT_EQ(*back->find(T("a")), m[1].second);
  const NMBValue* r = back->find(T("r"));
  ASSERT_TRUE(r && r->isRecord());
  EXPECT_EQ(std::static_pointer_cast<NMBExceptionUpload>(r->rec())->vek_type(), "103");
  // Every prefix of the archive and trailing bytes are refused.
  for (size_t n = 0; n < archive.size(); ++n) EXPECT_FALSE(nmbUnarchive(archive.substr(0, n))) << n;
  EXPECT_FALSE(nmbUnarchive(archive + "N"));
  EXPECT_FALSE(nmbUnarchive(bytesOf("4E 4D 42 41 01 4C FF FF FF FF")));
  EXPECT_FALSE(nmbUnarchive(bytesOf("4E 4D 42 41 01 52 00 03 58 59 5A 00 00 00 00")));
  std::string deep = bytesOf("4E 4D 42 41 01");
  for (int i = 0; i < 100; ++i) deep += bytesOf("4C 00 00 00 01");
  deep += "N";
  EXPECT_FALSE(nmbUnarchive(deep));
}

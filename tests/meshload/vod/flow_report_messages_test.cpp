// The flow report's records on the wire: golden bytes of the request
// records (defaults left out, the unsigned rule, framed map entries, key
// order) and the answer's decoding.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/VekBuffer.h"
#include "framework/VekException.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"
#include "vod/ReporterProto.h"

namespace {

using bytes = std::vector<unsigned char>;

// writeTo serializes the record into a 64 KiB buffer, and only the os.length() bytes actually
// written are returned. A record that does not fit throws VekNotEnoughBuff, as the long-string
// test shows.
template <class R>
bytes encode(const R& record) {
  std::vector<char> buf(65536);
  kor::VekOutputStream<kor::BufferWriterBuff> os(buf.data(), buf.size());
  record.writeTo(os);
  return bytes(buf.begin(), buf.begin() + static_cast<long>(os.length()));
}

// Each byte becomes two lowercase hex digits, high nibble first; for example 172 (0xac) becomes
// "ac".
std::string hex(const bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Each row builds one record and compares its hex encoding with a fixed string. EXPECT_EQ lets
// every row run after a mismatch and prints the failing row's name.
TEST(FlowReportMessages, GoldenBytes) {
  struct Row {
    const char* name;
    bytes (*make)();
    const char* expected;
  };
  const Row rows[] = {
      {"empty lists and a default Global: the Base record alone",
       [] { return encode(proto_report::FlowReq{}); }, "0a0b"},
      {"Base fields in tag order, tags from 15 with the second head byte, bytes as type 13",
       [] {
         proto_report::FlowReq r;
         r.stBase.strAppID = "a";
         r.stBase.iPlatform = 3;
         r.stBase.iP2PUpSwitch = 1;
         // The cast is needed because 172 does not fit a signed char. Braced initialization of a
         // vector<char> would reject it as a narrowing conversion where char is signed.
         r.stBase.vecIntranetIP = {static_cast<char>(172), 20};
         r.stBase.lTaskUsedFlow = 70000;
         return encode(r);
       },
       // 0a | 16 01 'a' | 70 03 | f0 10 01 | fd 15 00 00 02 ac 14 | f2 18 00 01 11 70 | 0b
       "0a160161700"
       "3f01001fd15000002ac14f21800011170"
       "0b"},
      {"uint32 of 2^31 as an eight-byte field, 100 as one byte",
       [] {
         proto_report::PunchCount c;
         // 2147483648 is 2^31, one past the largest int32, while 100 fits one byte. The two
         // counters are encoded at different widths.
         c.uSuccCount = 2147483648u;
         c.uFailCount = 100;
         return encode(c);
       },
       "030000000080000000"
       "1064"},
      {"a Scene entry of zeros stays framed; mapSceneDesc absent when empty",
       [] {
         proto_report::Resource r;
         r.strResId = "r";
         // The map entry holds a Scene left entirely at its defaults. It is still written out, as
         // the row name says.
         r.mapSceneDesc["1"] = proto_report::Scene{};
         return encode(r);
       },
       // 06 01 'r' | f8 1d 00 01 | 06 01 '1' | 1a 0b
       "060172f81d0001060131"
       "1a0b"},
      {"a Resource of zero counters carries its id and strings only",
       [] {
         proto_report::Resource r;
         r.strResId = "r";
         r.strResMime = "audio/mpeg";
         return encode(r);
       },
       "060172360a617564696f2f6d706567"},
      {"Global: a punch map ordered by operator code, then signed location hash",
       [] {
         proto_report::FlowReq r;
         auto& m = r.stGlobal.stPunchV4.mapDetail;
         // Keys are inserted out of order. The expected bytes follow the map's key order (operator
         // code, then the signed value) rather than insertion order.
         m[{2, -1}] = {1, 0};
         m[{1, 5}] = {0, 2};
         m[{1, -7}] = {3, 0};
         return encode(r);
       },
       // 0a 0b | 4a | 0a (v4) | 58 00 03 | (1,-7)->(3) | (1,5)->(fail 2) | (2,-1)->(1) | 0b | 0b
       "0a0b4a0a58"
       "0003"
       "0a0001"
       "10f9"
       "0b"
       "1a0003"
       "0b"
       "0a0001"
       "1005"
       "0b"
       "1a"
       "1002"
       "0b"
       "0a0002"
       "10ff"
       "0b"
       "1a0001"
       "0b"
       "0b0b"},
      {"Global with extras only",
       [] {
         proto_report::FlowReq r;
         r.stGlobal.strExtra = "{}";
         return encode(r);
       },
       "0a0b4a26027b7d0b"},
  };
  for (const Row& row : rows) EXPECT_EQ(hex(row.make()), row.expected) << row.name;
}

TEST(FlowReportMessages, NeverWrittenFieldsAndLongStrings) {
  proto_report::FlowReq r;
  proto_report::Resource res;
  // A 300-character id is longer than 255, so its length cannot fit in a single byte.
  res.strResId = std::string(300, 'x');
  r.vecResources.push_back(res);
  const bytes b = encode(r);
  // 0a 0b | 19 (list, tag 1) 00 01 | 0a 07 00 00 01 2c ... 0b
  ASSERT_GE(b.size(), 9u);
  EXPECT_EQ(hex(bytes(b.begin(), b.begin() + 11)), "0a0b1900010a070000012c");
  // Each term matches one group of the comment above, with the 300 id bytes in the middle.
  EXPECT_EQ(b.size(), 2 + 3 + 1 + 5 + 300 + 1u);

  // A record that does not fit raises the stream's out-of-space error.
  std::vector<char> small(64);
  kor::VekOutputStream<kor::BufferWriterBuff> os(small.data(), small.size());
  EXPECT_THROW(r.writeTo(os), kor::VekNotEnoughBuff);
}

// Each row decodes a hand-made body into FlowRsp, and ok false means readFrom threw
// VekDecodeException. The fields are compared only for rows that decoded and were meant to.
TEST(FlowReportMessages, AnswerDecoding) {
  struct Row {
    const char* name;
    bytes body;
    bool ok;
    int32_t code;
    std::string message;
    std::vector<std::string> resids;
  };
  const Row rows[] = {
      {"empty body: all defaults", {}, true, 0, "", {}},
      {"code and message", {0x00, 0x05, 0x16, 0x02, 'n', 'o'}, true, 5, "no", {}},
      {"two tasks",
       {0x0C, 0x29, 0x00, 0x02, 0x0A, 0x00, 0x01, 0x36, 0x02, 'r',
        '1',  0x0B, 0x0A, 0x36, 0x02, 'r',  '2',  0x70, 0x05, 0x0B},
       true,
       0,
       "",
       {"r1", "r2"}},
      {"a list count past the data", {0x29, 0x00, 0x7F}, false, 0, "", {}},
      {"text where the code should be", {0x06, 0x02, 'o', 'k'}, false, 0, "", {}},
  };
  for (const Row& row : rows) {
    proto_report::FlowRsp rsp;
    bool ok = true;
    try {
      kor::VekInputStream<kor::MapBufferReader> is(row.body.data(), row.body.size());
      rsp.readFrom(is);
    } catch (const kor::VekDecodeException&) {
      ok = false;
    }
    EXPECT_EQ(ok, row.ok) << row.name;
    if (!ok || !row.ok) continue;
    EXPECT_EQ(rsp.iCode, row.code) << row.name;
    EXPECT_EQ(rsp.strMessage, row.message) << row.name;
    std::vector<std::string> ids;
    // Only the resource ids of the decoded tasks are compared here.
    for (const auto& t : rsp.vecTasks) ids.push_back(t.strResID);
    EXPECT_EQ(ids, row.resids) << row.name;
  }
}

}  // namespace

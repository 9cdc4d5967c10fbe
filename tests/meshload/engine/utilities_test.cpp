/*
 * Table-driven tests for the utility helpers: split, random guids, genUUID, time conversion and
 * formatting, base64, HMAC-SHA256, and the case-insensitive ordering used for header maps. Each
 * table row pairs an input with its expected output and prints the input when it fails.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework/utilities.h"

namespace {

using Pieces = std::vector<std::string>;

// Splitting rules shown by the rows: a leading or inner separator gives an empty piece, a trailing
// one adds nothing, empty text gives no pieces, and matches do not overlap ("aaa" by "aa" gives ""
// and "a").
TEST(Split, Table) {
  struct Row {
    std::string text, sep;
    Pieces pieces;
  } rows[] = {
      {"a//b/", "/", {"a", "", "b"}},
      {"/a", "/", {"", "a"}},
      {"", "/", {}},
      {"abc", "/", {"abc"}},
      {"rado;;http;", ";", {"rado", "", "http"}},
      {"a, b, c", ", ", {"a", "b", "c"}},
      {"aaa", "aa", {"", "a"}},  // occurrences do not overlap
  };
  for (const Row& r : rows) {
    EXPECT_EQ(p2p::util::split(r.text, r.sep), r.pieces) << "'" << r.text << "'";
  }
}

TEST(GenGUID, Is32LowercaseHexAndFresh) {
  const std::string a = p2p::util::genGUID();
  const std::string b = p2p::util::genGUID();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls in a row must produce different values.
  EXPECT_NE(a, b);
}

// The number fills bytes 0-7 and the first 16 hex characters fill bytes 8-15; the 16 bytes encode
// to 22 URL-safe characters with no padding. The number is parsed leniently: "  +1xyz" reads as 1
// and "abc" as 0. Hex shorter than 16 characters leaves bytes 8-15 at zero.
TEST(GenUUID, Vectors) {
  struct Row {
    const char* number;
    std::string hex;
    std::string expected;
  } rows[] = {
      {"0", "", std::string(22, 'A')},
      {"1", "", std::string(10, 'A') + "E" + std::string(11, 'A')},
      {"  +1xyz", "", std::string(10, 'A') + "E" + std::string(11, 'A')},
      {"abc", "", std::string(22, 'A')},
      // -1 is all ones in bytes 0-7: 10 full '_' sextets, then 1111 00 -> '8'.
      {"-1", "", std::string(10, '_') + "8" + std::string(11, 'A')},
      // Bytes 8-15 all 0xff: bits 64-127 set.
      {"0", "ffffffffffffffff", std::string(10, 'A') + "D" + std::string(10, '_') + "w"},
      // Only the first 16 hex characters count.
      {"0", "ffffffffffffffff0123", std::string(10, 'A') + "D" + std::string(10, '_') + "w"},
      // Shorter than 16: bytes 8-15 are zero.
      {"0", "fffffffffffffff", std::string(22, 'A')},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(p2p::util::genUUID(r.number, r.hex), r.expected) << r.number << "/" << r.hex;
  }
  EXPECT_EQ(p2p::util::genUUID("123", p2p::util::genGUID()).size(), 22u);
}

TEST(Time, FormsOfAMoment) {
  timeval tv{1, 900};  // 1.0009 s after the epoch
  // 1 s plus 900 us is 1000.9 ms, which toMilliSecond truncates to 1000.
  EXPECT_EQ(p2p::time::toMilliSecond(tv), 1000);
  EXPECT_DOUBLE_EQ(p2p::time::toSecond(tv), 1.0009);
  const std::string text = p2p::time::formatTime(timeval{86400 * 365, 123});
  ASSERT_EQ(text.size(), 26u);  // YYYY-MM-DD HH:MM:SS.uuuuuu
  // The microseconds part is zero-padded to six digits, so 123 prints as .000123.
  EXPECT_EQ(text.substr(19), ".000123");
  const int64_t now = p2p::time::currentMilliSecond();
  // A lower bound on the clock, to catch a result in seconds or a zero.
  EXPECT_GT(now, 1700000000000LL);
  EXPECT_NEAR(p2p::time::currentSecond(), static_cast<double>(now) / 1000.0, 5.0);
  EXPECT_EQ(p2p::time::currentTime().size(), 26u);
}

TEST(Base64, Encode) {
  EXPECT_EQ(p2p::base64::encode("abc"), "YWJj");
  // Two input bytes give three characters plus one '='.
  EXPECT_EQ(p2p::base64::encode("ab"), "YWI=");
  // These bytes produce '+' and '/', so the standard alphabet is used here, not the URL-safe one.
  EXPECT_EQ(p2p::base64::encode(std::string("\xfb\xff", 2)), "+/8=");
  EXPECT_EQ(p2p::base64::encode(""), "");
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first, then low nibble, as lowercase hex.
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(Hmac, Sha256MatchesRfc4231) {
  // RFC 4231 test case 2.
  const std::string key = "Jefe";
  const std::string data = "what do ya want for nothing?";
  const std::string mac =
      p2p::hmac::SHA256Bytes(reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // SHA-256 always yields a 32-byte MAC.
  ASSERT_EQ(mac.size(), 32u);
  EXPECT_EQ(hex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(NoCaseCompare, OrdersHeaderNamesRegardlessOfCase) {
  p2p::NoCaseCompare less;
  EXPECT_FALSE(less("Content-Range", "content-range"));
  EXPECT_FALSE(less("content-range", "Content-Range"));
  // Ignoring case, "Content" is a prefix of "content-RANGE", so the shorter string orders first.
  EXPECT_TRUE(less("Content", "content-RANGE"));
  EXPECT_TRUE(less("CONTENT", "Content-Range"));
  EXPECT_FALSE(less("Content-Range", "content"));
  // A non-empty string is never less than an empty one, and equal strings are never less than each
  // other.
  EXPECT_FALSE(less("a", ""));
  EXPECT_FALSE(less("", ""));

  std::map<std::string, int, p2p::NoCaseCompare> headers;
  headers["Content-Type"] = 1;
  // The two keys are equal under the comparator and hit one entry. The stored key keeps the first
  // spelling while the value becomes 2.
  headers["content-type"] = 2;
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers.begin()->first, "Content-Type");  // first insertion's case kept
  EXPECT_EQ(headers.at("CONTENT-TYPE"), 2);
}

}  // namespace

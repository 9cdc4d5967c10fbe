/*
 * Checks the JsonReader helpers against one shared parsed object, doc. Required reads (get,
 * getObject, getArray) must return the value or throw Error with a path and a message. Optional
 * reads (opt, getOr, optObject, optArray, has) treat a missing key and null alike. withContext
 * adds its names to the path of a nested read. The file also checks that dump keeps key order and
 * the integer/real split, and that parse turns syntax errors, excess nesting and number overflow
 * into Error.
 */
#include "utils/json_reader.h"

#include <gtest/gtest.h>

using namespace JsonReader;

namespace {

// doc holds one member per kind the reader tells apart. u exceeds int but fits int64, and big is
// 2^53 + 1, which a double cannot hold exactly, so reading it back shows integers are kept as
// integers.
const Json doc = parseObject(R"({"s":"文字","i":-7,"u":4000000000,"r":1.0,"b":true,"n":null,)"
                             R"("o":{"k":1},"a":[1,"x"],"big":9007199254740993})");

// Expects fn to throw Error whose path and message are as given.
template <typename Fn>
void expectError(Fn fn, const std::string& path, const std::string& what) {
  // A missing throw reaches ADD_FAILURE. Only Error is caught, so any other exception type escapes
  // and fails the test on its own.
  try {
    fn();
    ADD_FAILURE() << "no error for " << path;
  } catch (const Error& e) {
    // path() is checked apart from what(). The message repeats a non-empty path followed by a
    // colon, as the cases below show.
    EXPECT_EQ(e.path(), path);
    EXPECT_EQ(std::string(e.what()), what);
  }
}

}  // namespace

TEST(JsonReader, RequiredReadsGiveTheValue) {
  EXPECT_EQ(get<std::string>(doc, "s"), "文字");
  EXPECT_EQ(get<QString>(doc, "s"), QStringLiteral("文字"));
  EXPECT_EQ(get<int>(doc, "i"), -7);
  // 4000000000 is above INT32_MAX (2147483647), so it is read as int64_t here, and get<int> on it
  // fails as out of range below.
  EXPECT_EQ(get<int64_t>(doc, "u"), 4000000000LL);
  EXPECT_EQ(get<qint64>(doc, "big"), 9007199254740993LL);  // beyond double precision
  EXPECT_DOUBLE_EQ(get<double>(doc, "r"), 1.0);
  EXPECT_DOUBLE_EQ(get<double>(doc, "i"), -7.0);  // integers widen to double
  EXPECT_TRUE(get<bool>(doc, "b"));
  EXPECT_EQ(getObject(doc, "o").size(), 1u);
  EXPECT_EQ(getArray(doc, "a").size(), 2u);
}

TEST(JsonReader, WrongTypesMissingAndNullFailRequiredReads) {
  struct Case {
    const char* name;
    std::function<void()> read;
    std::string path, what;
  };
  // Each case pairs a read with the path and full message of the Error it must throw. A real 1.0
  // is refused as int, even though an int widens to double. opt, getOr and optObject still throw
  // for a present value of the wrong type, because only missing and null are excused. Reading a
  // key from a non-object gives an empty path and no prefix.
  const std::vector<Case> cases = {
      {"string from int", [] { get<std::string>(doc, "i"); }, "i", "i: expected string, got int"},
      {"int from real 1.0", [] { get<int>(doc, "r"); }, "r", "r: expected int, got real"},
      {"int from string", [] { get<int>(doc, "s"); }, "s", "s: expected int, got string"},
      {"int from bool", [] { get<int>(doc, "b"); }, "b", "b: expected int, got bool"},
      {"int out of range", [] { get<int>(doc, "u"); }, "u", "u: int out of range: 4000000000"},
      {"bool from int", [] { get<bool>(doc, "i"); }, "i", "i: expected bool, got int"},
      {"double from string", [] { get<double>(doc, "s"); }, "s", "s: expected number, got string"},
      {"missing", [] { get<int>(doc, "nope"); }, "nope", "nope: missing"},
      {"null", [] { get<QString>(doc, "n"); }, "n", "n: expected string, got null"},
      {"object from array", [] { getObject(doc, "a"); }, "a", "a: expected object, got array"},
      {"array from object", [] { getArray(doc, "o"); }, "o", "o: expected array, got object"},
      {"not an object", [] { get<int>(Json::array(), "x"); }, "", "expected object, got array"},
      {"optional of wrong type", [] { opt<int>(doc, "s"); }, "s", "s: expected int, got string"},
      {"default of wrong type", [] { getOr<bool>(doc, "i", false); }, "i",
       "i: expected bool, got int"},
      {"optional object of wrong type", [] { optObject(doc, "s"); }, "s",
       "s: expected object, got string"},
  };
  // SCOPED_TRACE tags any failure raised inside expectError with the case name, which the loop
  // body alone would not show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(c.read, c.path, c.what);
  }
}

TEST(JsonReader, OptionalReadsTreatMissingAndNullAlike) {
  // opt gives nullopt both for a key that is absent and for an explicit null, and gives the value
  // otherwise.
  EXPECT_EQ(opt<int>(doc, "nope"), std::nullopt);
  EXPECT_EQ(opt<int>(doc, "n"), std::nullopt);
  EXPECT_EQ(opt<int>(doc, "i"), -7);
  EXPECT_EQ(getOr<QString>(doc, "n", QStringLiteral("d")), QStringLiteral("d"));
  EXPECT_EQ(getOr<int>(doc, "i", 3), -7);
  EXPECT_EQ(optObject(doc, "nope"), nullptr);
  EXPECT_EQ(optArray(doc, "n"), nullptr);
  ASSERT_NE(optArray(doc, "a"), nullptr);
  // has is false for a key whose value is null, in line with the optional reads.
  EXPECT_FALSE(has(doc, "n"));
  EXPECT_TRUE(has(doc, "i"));
}

TEST(JsonReader, ContextBuildsThePathOfNestedFaults) {
  // Context names join as dotted keys and bracketed indexes. The outer "a" and the inner "[1]"
  // give "a[1]", and the read's own key "k" after "o" gives "o.k".
  const Json& a = getArray(doc, "a");
  expectError(
      [&] { withContext("a", [&] { return withContext("[1]", [&] { return as<int>(a[1]); }); }); },
      "a[1]", "a[1]: expected int, got string");
  expectError([&] { withContext("o", [&] { return get<QString>(getObject(doc, "o"), "k"); }); },
              "o.k", "o.k: expected string, got int");
}

TEST(JsonReader, WritingKeepsKeyOrderAndIntegerVersusReal) {
  const std::string text =
      R"({"z":1,"a":1.0,"m":[2,2.5,-0.0],"b":{"y":null,"c":"é"},"u":18446744073709551615})";
  // Parse then dump must give back the same text. z stays before a, 1.0 stays a real, -0.0 keeps
  // its sign and 18446744073709551615 (2^64 - 1) survives.
  EXPECT_EQ(dump(parse(text)), text);
  // getNumber returns the Json node rather than a converted value, so its float kind is kept and
  // it dumps as 1.0, not 1.
  Json j = getNumber(doc, "r");
  EXPECT_TRUE(j.is_number_float());
  EXPECT_EQ(dump(j), "1.0");
  EXPECT_TRUE(getNumber(doc, "i").is_number_integer());
  EXPECT_THROW(getNumber(doc, "s"), Error);
}

TEST(JsonReader, SyntaxErrorsAreErrors) {
  // A truncated object and an empty string both throw. parseObject also throws on valid JSON whose
  // top level is not an object.
  EXPECT_THROW(parse("{\"a\":"), Error);
  EXPECT_THROW(parse(""), Error);
  EXPECT_THROW(parseObject("[1]"), Error);
}

TEST(JsonReader, InvalidUtf8DoesNotBreakWriting) {
  Json j = Json::object();
  // \xff is not valid UTF-8. The test only requires dump not to throw, whatever it writes for that
  // byte.
  j["x"] = std::string("a\xff");
  EXPECT_NO_THROW(dump(j));
}

namespace {

// `levels` arrays or objects inside each other around a 1.
std::string nested(int levels, bool objects = false) {
  // With levels = 2 this gives [[1]] for arrays and {"k":{"k":1}} for objects.
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    open += objects ? "{\"k\":" : "[";
    close += objects ? "}" : "]";
  }
  return open + "1" + close;
}

}  // namespace

TEST(JsonReader, NestingIsBoundedWhileParsing) {
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    // kMaxDepth levels must parse and one more must throw. The expected message names 100 levels,
    // so this also fixes kMaxDepth at 100.
    const Json deepest = parse(nested(kMaxDepth, objects));
    // The accepted depth is a whole value: copying and writing it work.
    const Json copy = deepest;
    EXPECT_EQ(dump(copy), nested(kMaxDepth, objects));
    expectError([&] { parse(nested(kMaxDepth + 1, objects)); }, "",
                "invalid JSON: nested deeper than 100 levels");
  }
  // What a hostile hot-word answer sent: 200,000 levels, refused without a
  // stack that grows with them.
  std::string body = R"({"code":200,"data":)" + nested(200000) + "}";
  // The limit holds for nesting under an object member as well as at top level, and the message
  // stays the same.
  expectError([&] { parseObject(body); }, "", "invalid JSON: nested deeper than 100 levels");
  // Brackets inside strings are text, not levels.
  EXPECT_NO_THROW(parse("[\"" + std::string(500, '[') + "\"]"));
}

// 1e400 exceeds the largest double. The parser's out_of_range text must come back wrapped in Error
// with the "invalid JSON" prefix, not as another exception type.
TEST(JsonReader, ANumberBeyondADoubleIsASyntaxError) {
  // Found by the records fuzzer: the parser reports it as out of range,
  // which is no parse error, and it left the reader's contract.
  expectError([] { parse(R"({"id":1e400})"); }, "",
              "invalid JSON: [json.exception.out_of_range.406] number overflow parsing '1e400'");
}

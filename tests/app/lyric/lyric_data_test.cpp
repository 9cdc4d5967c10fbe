// Lyric parsing: time tags, headers, display lines, word spans, the JSON of a
// line and the time formatters, over the fixtures the lyric fake serves.

#include "data/lyric_data.h"

#include "utils/json_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include "testing_dirs.h"

using namespace std::string_literals;
using lyric_data::kInvalidTime;
using lyric_data::parseTime;

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(lirra::testing::sourceDir() + "/testing/fakes/fixtures/lyrics/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string u8(const std::optional<std::u16string>& s) {
  return s ? lyric_data::toUtf8(*s) : "<none>";
}

// "startTime text" per raw line, for compact comparisons.
std::vector<std::string> rawLines(const LyricData& lyric) {
  std::vector<std::string> out;
  for (const LyricLine& l : lyric.lines) {
    std::string s = std::to_string(*l.startTime) + " " + u8(l.mainText);
    if (l.endTime) s += " ->" + std::to_string(*l.endTime);
    out.push_back(s);
  }
  return out;
}

// "startTime main | ext" per display line.
std::vector<std::string> shown(const std::vector<LyricLine>& lines) {
  std::vector<std::string> out;
  for (const LyricLine& l : lines) {
    std::string s = std::to_string(*l.startTime) + " " + u8(l.mainText);
    if (l.extText) s += " | " + u8(l.extText);
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> g_log;

void captureLog(lyric_data::LogLevel level, std::string_view message) {
  g_log.push_back((level == lyric_data::LogLevel::Error ? "E "s : "D "s) + std::string(message));
}

class LyricLog : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    lyric_data::setLogSink(captureLog);
  }
  void TearDown() override { lyric_data::setLogSink(nullptr); }
};

}  // namespace

TEST(LyricParseTime, Table) {
  struct Case {
    std::u16string text;
    int64_t ms;
  } cases[] = {
      {u"00:12.34", 12340},
      {u"01:02", 62000},
      {u"1:2.5", 62500},
      {u"-00:01.00", -1000},
      {u"00:01.05", 1050},    // a fraction is padded on the right
      {u"00:01.1234", 1123},  // and cut to three digits
      {u"00:01:500", 1500},   // ":" separates the fraction as well
      {u"00:75", 75000},      // seconds are not limited to 59
      {u"0:0:0", 0},
      {u"aa:bb", kInvalidTime},
      {u"00:01.00.00", kInvalidTime},
      {u"12", kInvalidTime},
      {u"00:", kInvalidTime},
      {u"", kInvalidTime},
      {u"--00:01", kInvalidTime},
      {u" 00:01", kInvalidTime},
      {u"00:01.0x", kInvalidTime},
      {u"０0:01", kInvalidTime},  // only ASCII digits
      {u"99999999999999999999:00", kInvalidTime},
      {u"153722867280913:00", kInvalidTime},  // fits 64 bits, times 60000 does not
      {u"153722867280912:59", kInvalidTime},  // the sum does not
  };
  for (const Case& c : cases) EXPECT_EQ(parseTime(c.text), c.ms) << lyric_data::toUtf8(c.text);
}

TEST(LyricLoad, TimeTagsPerLine) {
  struct Case {
    const char* name;
    std::u16string text;
    std::vector<std::string> raw;
  } cases[] = {
      {"one tag", u"[00:12.34]Hello", {"12340 Hello"}},
      {"two tags", u"[00:10.00][01:20.00]Chorus", {"10000 Chorus ->80000", "80000 Chorus"}},
      {"third tag stays in the text",
       u"[00:10.00][01:20.00][02:00.00]Chorus",
       {"10000 [02:00.00]Chorus ->80000", "80000 [02:00.00]Chorus"}},
      {"second tag invalid becomes a space", u"[00:01.00][xx]a", {"1000 a"}},
      {"brackets inside the text", u"[00:01.00]a[x]b [y]", {"1000 a b"}},
      {"short and negative tags",
       u"[01:02]x\n[1:2.5]y\n[-00:01.00]z",
       {"-1000 z", "62000 x", "62500 y"}},
      {"not a time", u"[aa:bb]x\nplain text\n[00:01.00 no close\n[]x", {}},
      {"trimmed, carriage return", u"  [00:01.00]  spaced  \r\n", {"1000 spaced"}},
      {"empty text kept raw", u"[00:01.00]", {"1000 "}},
      {"header anywhere wins", u"[00:01.00]hello [ar:someone]", {}},
      {"equal times keep text order",
       u"[00:02.00]b\n[00:01.00]a\n[00:02.00]c\n[00:01.00]d",
       {"1000 a", "1000 d", "2000 b", "2000 c"}},
  };
  for (const Case& c : cases) {
    LyricData lyric;
    EXPECT_TRUE(lyric.loadFromString(c.text, false));
    EXPECT_EQ(rawLines(lyric), c.raw) << c.name;
  }
}

TEST(LyricLoad, HeaderTags) {
  {
    LyricData lyric;
    lyric.loadFromString(u"[ti:Song][offset:500]\n[00:01.00]x", false);
    EXPECT_EQ(lyric.offset, 500);
    EXPECT_EQ(rawLines(lyric), std::vector<std::string>{"500 x"});
  }
  {
    // An offset tag on its own line is no header and no time: ignored.
    LyricData lyric;
    lyric.loadFromString(u"[offset:500]\n[00:01.00]x", false);
    EXPECT_EQ(lyric.offset, 0);
    EXPECT_EQ(rawLines(lyric), std::vector<std::string>{"1000 x"});
  }
  {
    // The offset applies to the lines after it; a chain of three tags.
    LyricData lyric;
    lyric.loadFromString(u"[00:01.00]before\n[ti:A][ar:B C][offset:-250]\n[00:01.00]after", false);
    EXPECT_EQ(rawLines(lyric), (std::vector<std::string>{"1000 before", "1250 after"}));
  }
  struct MlCase {
    std::u16string tag;
    bool translated;
  } ml[] = {{u"[ml:1]", true},  {u"[ml:2.5]", true}, {u"[ml: 1 ]", true}, {u"[ml:0.5]", false},
            {u"[ml:0]", false}, {u"[ml:x]", false},  {u"[ml:1x]", false}};
  for (const MlCase& c : ml) {
    LyricData lyric;
    lyric.hasTranslation = !c.translated;
    lyric.loadFromString(c.tag, false);
    EXPECT_EQ(lyric.hasTranslation, c.translated) << lyric_data::toUtf8(c.tag);
  }
  struct KeyCase {
    std::u16string tag;
    int64_t start, length;
  } keys[] = {
      {u"[morvu:147]", 10, 3}, {u"[morvu:7]", 0, 7}, {u"[morvu:-17]", -1, 5}, {u"[morvu:9]", 0, 0}};
  for (const KeyCase& c : keys) {
    LyricData lyric;
    lyric.loadFromString(c.tag, false);
    EXPECT_TRUE(lyric.isLrcx);
    EXPECT_EQ(lyric.startFactor, c.start) << lyric_data::toUtf8(c.tag);
    EXPECT_EQ(lyric.lengthFactor, c.length) << lyric_data::toUtf8(c.tag);
  }
}

TEST(LyricLoad, SecondLoadKeepsHeaderFields) {
  LyricData lyric;
  lyric.loadFromString(u"[ti:A][offset:100]\n[ml:1]\n[00:01.00]x", false);
  lyric.loadFromString(u"[00:02.00]y", false);
  EXPECT_EQ(lyric.offset, 100);
  EXPECT_TRUE(lyric.hasTranslation);
  EXPECT_EQ(rawLines(lyric), std::vector<std::string>{"1900 y"});
}

TEST(LyricLoad, PlainFixture) {
  LyricData lyric;
  lyric.loadFromUtf8(fixture("plain.lrc"), false);
  EXPECT_EQ(lyric.offset, 0);  // "[offset:300]" stands alone
  EXPECT_FALSE(lyric.hasTranslation);
  EXPECT_EQ(shown(lyric.lyricData()), (std::vector<std::string>{
                                          "0 夏夜的风 - 林小禾",
                                          "1200 词：林小禾",
                                          "2400 曲：陈远",
                                          "15320 风吹过老街的路口",
                                          "19870 路灯一盏一盏亮起",
                                          "24100 我在等一个夏天",
                                          "33080 你说星星会记得",
                                          "90550 我在等一个夏天",
                                          "95900 我们走过的那条河",
                                      }));
}

TEST(LyricLoad, BrokenFixture) {
  LyricData lyric;
  lyric.loadFromUtf8(fixture("broken.lrc"), false);
  EXPECT_EQ(shown(lyric.lyricData()), (std::vector<std::string>{
                                          "-500 before the start",
                                          "1000 Windows line ending",
                                          "4000 text   brackets",
                                          "5000 bad utf8 \xEF\xBF\xBD\xEF\xBF\xBD here",
                                          "6000 three tags",
                                          "7000 three tags",
                                          "9000 <12,34",
                                      }));
}

TEST_F(LyricLog, DisplayLinesPairTranslations) {
  // Each translation is timed at the start of the next line.
  LyricData lyric;
  lyric.loadFromString(u"[00:01.00]A\n[00:05.00]A2\n[00:05.00]B\n[00:09.00]B2", false);
  EXPECT_EQ(shown(lyric.lyricData()),
            (std::vector<std::string>{"1000 A | A2", "5000 B", "9000 B2"}));
  for (const LyricLine& l : lyric.lyricData()) EXPECT_FALSE(l.endTime.has_value());

  // Two lines at the very start share a time: the first has no line to
  // translate, so it is shown as a line of its own rather than lost.
  lyric.loadFromString(u"[00:00.00]X\n[00:00.00]Y\n[00:03.00]Z", false);
  EXPECT_EQ(shown(lyric.lyricData()), (std::vector<std::string>{"0 X", "0 Y", "3000 Z"}));

  LyricData empty;
  EXPECT_TRUE(empty.lyricData().empty());
  EXPECT_THAT(g_log, ::testing::Contains("D 未解析到歌词"));
}

TEST(LyricDisplay, TranslatedFixtureWithAndWithoutFilter) {
  LyricData lyric;
  lyric.loadFromUtf8(fixture("translated.lrc"), false);
  EXPECT_TRUE(lyric.hasTranslation);
  const std::vector<std::string> all{
      "5100 Paper boats on a silver stream | 纸船漂在银色的溪流上",
      "9420 Carry every word I couldn't say | 载着我说不出口的每一句话",
      "14000 【间奏】",
      "20310 And the river knows my name",
      "25000 河流知道我的名字",
  };
  EXPECT_EQ(shown(lyric.lyricData()), all);
  std::vector<std::string> filtered = all;
  filtered.erase(filtered.begin() + 2);
  EXPECT_EQ(shown(lyric.lyricData(true)), filtered);
}

TEST(LyricDisplay, CreditFilterTable) {
  struct Case {
    std::u16string text;
    bool note;
  } cases[] = {
      {u"『作词』", true}, {u"「伴奏」", true}, {u"【间奏】", true}, {u"（合）", true},
      {u"/rap/", true},    {u"-end-", true},    {u"/", true},        {u"【开头", false},
      {u"a【b】", false},  {u"", false},        {u"(ascii)", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lyric_filter_strings::isLyricNotes(c.text), c.note) << lyric_data::toUtf8(c.text);

  LyricData lyric;
  lyric.loadFromString(u"[00:01.00]【间奏】\n[00:02.00]words", false);
  EXPECT_EQ(shown(lyric.lyricData(false)),
            (std::vector<std::string>{"1000 【间奏】", "2000 words"}));
  EXPECT_EQ(shown(lyric.lyricData(true)), (std::vector<std::string>{"2000 words"}));
}

TEST(LyricSpans, WordTimedFixture) {
  LyricData lyric;
  lyric.loadFromUtf8(fixture("wordtimed.lrcx"), false);
  ASSERT_TRUE(lyric.isLrcx);
  ASSERT_EQ(lyric.startFactor, 10);
  ASSERT_EQ(lyric.lengthFactor, 3);

  const std::vector<LyricLine> lines = lyric.lyricData();
  ASSERT_EQ(shown(lines), (std::vector<std::string>{"1000 灯火阑珊", "5200 Lights in the rain",
                                                    "9500 【作曲：许安】"}));

  auto spans = [](const LyricLine& l) {
    std::vector<std::string> out;
    for (const LyricSpan& s : *l.spanList)
      out.push_back(lyric_data::toUtf8(s.raw) + "@" + std::to_string(s.index) + "+" +
                    std::to_string(s.length) + " " + std::to_string(s.start) + ".." +
                    std::to_string(s.end));
    return out;
  };
  // A word <0,0> starts at the line and lasts 0 ms; 2333 = 2000 + 2000 / 6
  // with the division cut to a whole number.
  EXPECT_EQ(spans(lines[0]), (std::vector<std::string>{"灯@0+1 1000..1000", "火@1+1 1500..1800",
                                                       "阑@2+1 2000..2333", "珊@3+1 2500..3000"}));
  // "in" would last until 6800, past the start of "the": it ends there.
  EXPECT_EQ(spans(lines[1]),
            (std::vector<std::string>{"Lights @0+7 5200..5200", "in @7+3 5700..6200",
                                      "the @10+4 6200..6866", "rain@14+4 7200..7500"}));
  // The credit line is word-timed too: its tags are stripped before the check.
  EXPECT_EQ(shown(lyric.lyricData(true)),
            (std::vector<std::string>{"1000 灯火阑珊", "5200 Lights in the rain"}));
}

TEST(LyricSpans, EdgeCases) {
  LyricData lyric;
  lyric.startFactor = 10;
  lyric.lengthFactor = 3;
  // Rounding toward zero, empty words skipped, text before the first tag
  // belongs to no word.
  auto s = lyric.getSpanList(u"lead<-5,-6><1,1>a<-30,-0>b", 100);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].raw, u"a");
  EXPECT_EQ(s[0].start, 100);  // (1+1)/20 = 0
  EXPECT_EQ(s[1].raw, u"b");
  EXPECT_EQ(s[1].index, 1);
  EXPECT_EQ(s[1].start, 99);  // -30/20 = -1
  EXPECT_EQ(s[1].end, 94);    // -30/6 = -5: raw spans keep the sign

  // Display lines never have a word ending before it starts, and a word
  // that starts after the next one is moved back with its end.
  lyric.loadFromString(u"[morvu:147]\n[00:01.000]<60000,0>late<20000,0>early<-600,600>neg", false);
  const auto lines = lyric.lyricData();
  ASSERT_EQ(lines.size(), 1u);
  const auto& spans = *lines[0].spanList;
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].start, 2000);
  EXPECT_EQ(spans[0].end, 2000);
  for (const LyricSpan& span : spans) EXPECT_LE(span.start, span.end);

  // Without both factors there are no spans, but the tags still go.
  LyricData lineTimed;
  lineTimed.loadFromString(u"[00:01.00]<1,2>x<3,4>y", true);
  const auto plain = lineTimed.lyricData();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(u8(plain[0].mainText), "xy");
  EXPECT_TRUE(plain[0].spanList->empty());
}

TEST(LyricLineJson, RoundTripAndStrictRead) {
  LyricData lyric;
  lyric.loadFromUtf8(fixture("wordtimed.lrcx"), false);
  LyricLine line = lyric.lyricData()[0];
  line.extText = u"灯火";
  const JsonReader::Json json = line.toJson();
  const std::string text = JsonReader::dump(json);
  EXPECT_THAT(text, ::testing::StartsWith(
                        "{\"mainText\":\"灯火阑珊\",\"extText\":\"灯火\",\"startTime\":1000,"
                        "\"endTime\":null,\"spanList\":[{\"index\":0,"));
  EXPECT_EQ(JsonReader::dump(json["spanList"][1]),
            "{\"index\":1,\"length\":1,\"duration\":300,\"start\":1500,\"end\":1800,\"raw\":\"火\","
            "\"drawWidth\":0.0,\"drawHeight\":0.0}");
  EXPECT_EQ(LyricLine::fromJson(JsonReader::parse(text)), line);

  LyricLine bare;
  EXPECT_EQ(
      JsonReader::dump(bare.toJson()),
      "{\"mainText\":null,\"extText\":null,\"startTime\":null,\"endTime\":null,\"spanList\":null}");
  EXPECT_EQ(LyricLine::fromJson(bare.toJson()), bare);

  auto missingKey =
      JsonReader::parse(R"({"mainText":"x","spanList":[{"index":0,"length":1,"start":0,"end":1,)"
                        R"("raw":"x","drawWidth":0.0}]})");
  try {
    LyricLine::fromJson(missingKey);
    ADD_FAILURE() << "a span without drawHeight was read";
  } catch (const JsonReader::Error& e) {
    EXPECT_EQ(e.path(), "spanList[0].drawHeight");
  }
  EXPECT_THROW(LyricLine::fromJson(JsonReader::parse(R"({"startTime":"12"})")), JsonReader::Error);
}

TEST_F(LyricLog, SafeParseInt) {
  EXPECT_EQ(lyric_data::safeParseInt(u"12"), 12);
  EXPECT_EQ(lyric_data::safeParseInt(u" -42 "), -42);
  EXPECT_EQ(lyric_data::safeParseInt(u"+7"), 7);
  EXPECT_EQ(lyric_data::safeParseInt(u"-17", 8), -15);
  EXPECT_EQ(lyric_data::safeParseInt(u"-9223372036854775808"), INT64_MIN);
  EXPECT_TRUE(g_log.empty());
  EXPECT_EQ(lyric_data::safeParseInt(u"8", 8), 0);
  EXPECT_EQ(lyric_data::safeParseInt(u"x"), 0);
  EXPECT_EQ(lyric_data::safeParseInt(u""), 0);
  EXPECT_EQ(lyric_data::safeParseInt(u"9223372036854775808"), 0);
  ASSERT_EQ(g_log.size(), 4u);
  EXPECT_THAT(g_log[1], ::testing::StartsWith("E int.parse("));
  EXPECT_THAT(g_log[1], ::testing::EndsWith(") exception!!!!"));
}

TEST(LyricFormatTime, Table) {
  using namespace std::chrono;
  EXPECT_EQ(lyric_data::formatTime(61000), "01:01");
  EXPECT_EQ(lyric_data::formatTime(61000, 3), "001:01");
  EXPECT_EQ(lyric_data::formatTime(0), "00:00");
  EXPECT_EQ(lyric_data::formatTime(3599999), "59:59");
  EXPECT_EQ(lyric_data::formatTime(6000000), "100:00");
  EXPECT_EQ(lyric_data::formatTime(7505000, 3), "125:05");
  EXPECT_EQ(lyric_data::formatTimeDur(microseconds(61999999)), "01:01");
  EXPECT_EQ(lyric_data::formatTimeDur(minutes(62) + seconds(10), 3), "062:10");
}

TEST(LyricText, Utf8Conversion) {
  EXPECT_EQ(lyric_data::fromUtf8("a\xC3\xA9\xE6\x98\x9F\xF0\x9F\x8E\xB5"), u"aé星🎵");
  EXPECT_EQ(lyric_data::fromUtf8("\xFF"
                                 "a\xE6\x98"
                                 "b\xED\xA0\x80"),
            u"\uFFFDa\uFFFDb\uFFFD");
  EXPECT_EQ(lyric_data::toUtf8(u"aé星🎵"), "a\xC3\xA9\xE6\x98\x9F\xF0\x9F\x8E\xB5");
  EXPECT_EQ(lyric_data::toUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

#include <gtest/gtest.h>
#include <QRegularExpression>

#include "utils/format_error.h"
#include "utils/generate_utils.h"
#include "utils/string_extension.h"
#include "utils/utils.h"

namespace {

TEST(StringExt, EmptinessDigitsAndCapitals) {
  EXPECT_TRUE(StringExt::isEmptyOrNull(QString()));
  EXPECT_TRUE(StringExt::isEmptyOrNull(""));
  EXPECT_TRUE(StringExt::isEmptyOrNull("null"));
  EXPECT_FALSE(StringExt::isEmptyOrNull("NULL"));
  EXPECT_FALSE(StringExt::isEmptyOrNull(" null"));
  EXPECT_EQ(StringExt::validate("null"), "");
  EXPECT_EQ(StringExt::toInt("0042"), 42);
  for (const char* bad : {"4a", "-1", "", "null", " 1"}) EXPECT_EQ(StringExt::toInt(bad), 0) << bad;
  EXPECT_EQ(StringExt::toInt(QString()), 0);
  EXPECT_EQ(StringExt::capitalizeEachWord("hELLO  wORLD"), "Hello  World");
  EXPECT_EQ(StringExt::capitalizeEachWord("null"), "");
}

TEST(Utils, TextHelpers) {
  const QString zw(QChar(0x200B));
  EXPECT_EQ(Utils::breakWord("ab\nc"), "a" + zw + "b" + zw + "\nc" + zw);
  EXPECT_EQ(Utils::breakWord(""), "");
  EXPECT_EQ(Utils::getRomeNum(0), "");
  EXPECT_EQ(Utils::getRomeNum(1), QString(QChar(0x2160)));
  EXPECT_EQ(Utils::getRomeNum(10), QString(QChar(0x2169)));
  const struct {
    qint64 s;
    const char* text;
  } rows[] = {
      {0, "00:00"}, {59, "00:59"}, {3599, "59:59"}, {3600, "01:00:00"}, {86399, "23:59:59"}};
  for (const auto& r : rows) EXPECT_EQ(Utils::formatHHMMSS(r.s), r.text) << r.s;
  EXPECT_FALSE(Utils::isAsset("HTTPS://cdn.test/a.png"));
  EXPECT_FALSE(Utils::isAsset(""));
  EXPECT_TRUE(Utils::isAsset("logo/logo.webp"));
}

TEST(Utils, HexToInt) {
  EXPECT_EQ(hexToInt(""), 0);
  EXPECT_EQ(hexToInt("ff"), 255);
  EXPECT_EQ(hexToInt("FF"), 255);
  EXPECT_EQ(hexToInt("7fffffffffffffff"), INT64_MAX);
  EXPECT_EQ(hexToInt("8000000000000000"), INT64_MIN);
  // An MD5 text counts by its last 16 digits.
  EXPECT_EQ(hexToInt("d41d8cd98f00b204e9800998ecf8427e"), hexToInt("e9800998ecf8427e"));
  EXPECT_EQ(hexToInt("e9800998ecf8427e"), static_cast<qint64>(0xe9800998ecf8427eULL));
  try {
    hexToInt("12g4");
    FAIL() << "expected a format error";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), "Invalid hexadecimal value");
  }
  EXPECT_THROW(hexToInt("-1"), FormatError);
}

TEST(GenerateUtils, DigestBase64AndDeviceId) {
  EXPECT_EQ(generateMd5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(generateMd5("莉拉"), "73fa61b853b9456bd5677ea294b74261");
  EXPECT_EQ(base64Encode("莉拉 music"), "6I6J5ouJIG11c2lj");
  EXPECT_EQ(base64Decode("6I6J5ouJIG11c2lj"), "莉拉 music");
  EXPECT_THROW(base64Decode("not base64!"), FormatError);
  EXPECT_THROW(base64Decode("/w=="), FormatError);  // byte 0xFF is not UTF-8
  const QRegularExpression v4(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const QString a = generateRandomDeviceId();
  EXPECT_TRUE(v4.match(a).hasMatch()) << a.toStdString();
  EXPECT_NE(a, generateRandomDeviceId());
}

}  // namespace

TEST(StringExt, ShownTextCutsLongTextsToOneLinesWorth) {
  const QString shortText(StringExt::kMaxShownChars, QLatin1Char('a'));
  EXPECT_EQ(StringExt::shownText(shortText), shortText) << "what fits stays whole";
  const QString title(100000, QChar(0x6674));  // a 100,000-character title
  const QString shown = StringExt::shownText(title);
  EXPECT_EQ(shown.size(), StringExt::kMaxShownChars + 1);
  EXPECT_EQ(shown.back(), QChar(0x2026));
  // A cut never splits a character outside the BMP.
  QString emoji;
  while (emoji.size() < 2 * StringExt::kMaxShownChars) emoji += QString::fromUcs4(U"😀");
  const QString cut = StringExt::shownText(emoji);
  EXPECT_FALSE(cut.at(cut.size() - 2).isHighSurrogate());
  EXPECT_EQ(cut.size() % 2, 1) << "whole pairs and the ellipsis";
}

// The native helpers: tolerant map reads, JSON and URL texts, and the
// holder of the version, build number and device id.

#include <cmath>
#include <limits>

#include <QSettings>

#include <gtest/gtest.h>

#include "native_helpers.h"
#include "utils/sp_util.h"

namespace {

using namespace host;

TEST(NativeHelpers, SafeGettersTakeDefaultsForMissingOrMistypedValues) {
  const QVariant m = QVariantMap{{"n", 12},
                                 {"t", "12"},
                                 {"tx", "12abc"},
                                 {"b", true},
                                 {"s", "yes"},
                                 {"map", QVariantMap{{"a", 1}}},
                                 {"list", QVariantList{1}}};
  EXPECT_EQ(pv::integerValueForKey(m, "t"), 12);
  EXPECT_EQ(pv::integerValueForKey(m, "tx"), 12);
  EXPECT_EQ(pv::integerValueForKey(m, "map"), 0);
  EXPECT_EQ(pv::integerValueForKey(m, "missing"), 0);
  EXPECT_EQ(pv::integerValueForKey(QVariant("not a map"), "n"), 0);
  EXPECT_TRUE(pv::boolValueForKey(m, "b"));
  EXPECT_TRUE(pv::boolValueForKey(m, "n"));
  EXPECT_TRUE(pv::boolValueForKey(m, "s"));
  EXPECT_FALSE(pv::boolValueForKey(m, "map"));
  EXPECT_EQ(pv::stringValueForKey(m, "n").toString(), "12");
  EXPECT_FALSE(pv::stringValueForKey(m, "t").isValid()) << "a text value itself gives nothing";
  EXPECT_EQ(pv::stringForKey(m, "n", "def"), "def") << "a number is not a text";
  EXPECT_EQ(pv::stringForKey(m, "t", "def"), "12");
  EXPECT_EQ(pv::dictForKey(m, "t").size(), 0);
  EXPECT_EQ(pv::dictForKey(m, "map").value("a").toInt(), 1);
  EXPECT_EQ(pv::arrayForKey(m, "list").size(), 1);
  EXPECT_EQ(pv::objectForKey(m, "n", QMetaType::UnknownType, 5).toInt(), 5)
      << "no class: the default even when the key holds a value";

  QVariantMap w{{"k", 1}};
  pv::safeSetObject(w, QVariant(), "k");
  EXPECT_EQ(w.value("k").toInt(), 1) << "an absent value sets nothing";
  pv::safeReplaceObject(w, QVariant(), "missing");
  EXPECT_EQ(w.size(), 1);
  pv::safeReplaceObject(w, QVariant(), "k");
  EXPECT_TRUE(w.isEmpty()) << "an absent value removes the key";
}

// The boolean and integer readings of numbers and texts: a text's leading
// digit decides, an integer keeps every digit, and what a double cannot
// give as an integer has a fixed answer.
TEST(NativeHelpers, BooleanAndIntegerReadingsOfNumbersAndTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const qint64 max = std::numeric_limits<qint64>::max();
  const qint64 min = std::numeric_limits<qint64>::min();
  struct Case {
    QVariant value;
    bool asBool;
    qint64 asInteger;
  } cases[] = {
      {"1x", true, 1},
      {"007", true, 7},
      {"00x", false, 0},
      {"0", false, 0},
      {"-1", true, -1},
      {" +3 ", true, 3},
      {"Yes", true, 0},
      {"true", true, 0},
      {"no", false, 0},
      {"", false, 0},
      {"x1", false, 0},
      {"9223372036854775807", true, max},
      {"99999999999999999999", true, max},
      {"-99999999999999999999", true, min},
      {QVariant(qint64(9007199254740993)), true, 9007199254740993},
      {QVariant(max), true, max},
      {QVariant(min), true, min},
      {QVariant(qulonglong(18446744073709551615ull)), true, max},
      {QVariant(2.9), true, 2},
      {QVariant(-2.9), true, -2},
      {QVariant(0.5), true, 0},
      {QVariant(std::nan("")), true, 0},
      {QVariant(inf), true, max},
      {QVariant(-inf), true, min},
      {QVariant(1e300), true, max},
      {QVariant(false), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toString().toStdString() + " (" + c.value.typeName() + ")");
    const QVariant m = QVariantMap{{"k", c.value}};
    EXPECT_EQ(pv::boolValueForKey(m, "k"), c.asBool);
    EXPECT_EQ(pv::integerValueForKey(m, "k"), c.asInteger);
  }
}

TEST(NativeHelpers, JsonAndUrlTexts) {
  EXPECT_EQ(convertToJSONData(QVariant()), "{}");
  EXPECT_EQ(convertToJSONData(QVariantMap()), "{}");
  EXPECT_EQ(convertToJSONData(QVariant("a text")), "a text");
  EXPECT_EQ(convertToJSONData(QVariantMap{{"a", "x\ny"}, {"b", 2}}), R"({"a":"x\ny","b":2})");
  EXPECT_EQ(dictionaryWithJsonString(R"({"a":[1]})").toMap().value("a").toList().size(), 1);
  EXPECT_FALSE(dictionaryWithJsonString("{bad").isValid());
  EXPECT_EQ(urlStringByAppendingQueryString("http://h/p?a=1", "rand=5"), "http://h/p?a=1&rand=5");
  EXPECT_EQ(urlStringByAppendingQueryString("http://h/p", "rand=5"), "http://h/p?rand=5");
  EXPECT_EQ(urlStringByAppendingQueryString("http://h/p", ""), "http://h/p");
  EXPECT_EQ(encodeString("a b/c?d=é"), "a%20b%2Fc%3Fd%3Dé");
  EXPECT_EQ(encodeString("?!@#$^&%*+,:;='\"`<>()[]{}/\\| ").count('%'), 29);
  EXPECT_EQ(urlEncodeString("a b&c"), "a%20b&c");
}

TEST(NativeHelpers, VersionBuildAndDeviceId) {
  EXPECT_FALSE(LRApiUrlManager::version().isEmpty());
  EXPECT_EQ(LRApiUrlManager::buildNumber(), "54") << "the build number of the settings";
  QSettings prefs(SpUtil::storeFilePath(), QSettings::IniFormat);
  prefs.remove("velmo.dev_id");
  prefs.sync();
  LRApiUrlManager::setDevId(QString());
  EXPECT_EQ(LRApiUrlManager::devId(), "") << "not stored yet";
  prefs.setValue("velmo.dev_id", "dev-0001");
  prefs.sync();
  EXPECT_EQ(LRApiUrlManager::devId(), "dev-0001") << "picked up on a later call";
  LRApiUrlManager::setH5Url("https://h5.test/m/");
  LRApiUrlManager::setIsDev(true);
  EXPECT_EQ(LRApiUrlManager::h5Url(), "https://h5.test/m/uat_");
  LRApiUrlManager::setIsDev(false);
  EXPECT_EQ(LRApiUrlManager::lrPassWord().size(), 32);
  EXPECT_TRUE(LRApiUrlManager::apiUrl().endsWith("/api/"));
}

}  // namespace

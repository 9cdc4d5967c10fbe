/*
 * Reads typed values out of channel maps without failing, converts texts for URLs and JSON, and
 * keeps LRApiUrlManager's process-wide values. Every pv getter starts from safeObjectForValue,
 * which treats a non-map as empty. The getter then either converts what it finds (the bool,
 * integer and string readings) or returns it only when its type matches (objectForKey and its four
 * wrappers). LRApiUrlManager's getters and setters share one static Values record behind one
 * mutex. Several getters fall back to the application, the build settings or the App's preference
 * file while their field is empty.
 */
#include "native_helpers.h"

#include <cmath>
#include <limits>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QMutex>
#include <QSettings>
#include <QUrl>

#include "utils/build_settings.h"
#include "utils/sp_util.h"

namespace host {

namespace pv {

// The map is copied out of the QVariant; a missing key and a non-map argument both give an invalid
// QVariant, which every getter below treats as absent.
QVariant safeObjectForValue(const QVariant& map, const QString& key) {
  if (map.typeId() != QMetaType::QVariantMap) return QVariant();
  const QVariantMap m = map.toMap();
  auto it = m.constFind(key);
  return it == m.constEnd() ? QVariant() : *it;
}

namespace {

// Float, Short, Char and other numeric ids are not listed, so they count as no number; Bool does,
// so true reads as 1 in integerValueForKey.
bool isNumber(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {

// The text's leading integer: spaces, a sign, then digits, stopping at the
// first other character; 0 without digits, clamped to the range on overflow.
qint64 leadingInteger(const QString& text) {
  const QString t = text.trimmed();
  int at = 0;
  bool negative = false;
  // Only one sign is taken: "--5" stops at the second '-' with no digits and gives 0.
  if (at < t.size() && (t[at] == QLatin1Char('-') || t[at] == QLatin1Char('+')))
    negative = t[at++] == QLatin1Char('-');
  // Gathered as a negative number, whose range holds the lowest value.
  qint64 value = 0;
  bool overflow = false;
  for (; at < t.size() && t[at] >= QLatin1Char('0') && t[at] <= QLatin1Char('9'); ++at) {
    const int digit = t[at].unicode() - '0';
    // value*10 - digit must stay >= min; because the division truncates towards zero, this test is
    // exact. For "9223372036854775808" the last step has value -922337203685477580 and digit 8,
    // and (min+8)/10 is the same number, so it is not less and value becomes exactly min.
    if (value < (std::numeric_limits<qint64>::min() + digit) / 10) {
      overflow = true;
      break;
    }
    value = value * 10 - digit;
  }
  // Overflow clamps by sign: twenty nines give max, and the same with a leading '-' give min.
  if (overflow)
    return negative ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
  if (negative) return value;
  // -min does not fit in qint64, so a positive text that reached exactly min (2^63) clamps to max,
  // as in the example above.
  return value == std::numeric_limits<qint64>::min() ? std::numeric_limits<qint64>::max() : -value;
}

// A number's integer: whole numbers exactly, others cut towards zero, NaN 0
// and what lies beyond the range clamped to it.
qint64 integerOfNumber(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
      return v.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::LongLong:
      return v.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
      // Unsigned values above 2^63-1 clamp to max instead of wrapping to a negative number.
      const qulonglong u = v.toULongLong();
      return u > static_cast<qulonglong>(std::numeric_limits<qint64>::max())
                 ? std::numeric_limits<qint64>::max()
                 : static_cast<qint64>(u);
    }
    default: {
      const double d = v.toDouble();
      if (std::isnan(d)) return 0;
      // 2^63 is the first double above the range.
      if (d >= 9223372036854775808.0) return std::numeric_limits<qint64>::max();
      // -2^63 itself fits, so only values below it clamp; the cast then truncates towards zero, so
      // -2.7 gives -2 and 2.7 gives 2.
      if (d < -9223372036854775808.0) return std::numeric_limits<qint64>::min();
      return static_cast<qint64>(d);
    }
  }
}

}  // namespace

bool boolValueForKey(const QVariant& map, const QString& key) {
  const QVariant v = safeObjectForValue(map, key);
  // A double is compared with 0 directly, so 0.5 reads true where integerOfNumber would cut it to
  // 0, and NaN also reads true; the other number types are true when their integer is non-zero.
  if (isNumber(v)) return v.typeId() == QMetaType::Double ? v.toDouble() != 0 : integerOfNumber(v);
  if (v.typeId() == QMetaType::QString) {
    // A text reads true for "t"/"y" in either case or a non-zero digit,
    // after spaces, an optional sign and leading zeros; what follows is
    // ignored ("1x", "007", "-1", "Yes" are true; "0", "00x", "no" false).
    const QString t = v.toString().trimmed();
    int at = 0;
    if (at < t.size() && (t[at] == QLatin1Char('-') || t[at] == QLatin1Char('+'))) ++at;
    while (at < t.size() && t[at] == QLatin1Char('0')) ++at;
    // A text of only a sign and zeros, or an empty text, reads false: "", "-", "000".
    if (at >= t.size()) return false;
    const QChar c = t[at];
    return c == QLatin1Char('t') || c == QLatin1Char('T') || c == QLatin1Char('y') ||
           c == QLatin1Char('Y') || (c >= QLatin1Char('1') && c <= QLatin1Char('9'));
  }
  // Lists, maps, invalid values and non-listed numeric types read false.
  return false;
}

qint64 integerValueForKey(const QVariant& map, const QString& key) {
  const QVariant v = safeObjectForValue(map, key);
  if (isNumber(v)) return integerOfNumber(v);
  // The leading integer of the text ("12", "12abc"), 0 without one.
  if (v.typeId() == QMetaType::QString) return leadingInteger(v.toString());
  // Anything else, including an absent key or a list, gives 0.
  return 0;
}

QVariant stringValueForKey(const QVariant& map, const QString& key) {
  const QVariant v = safeObjectForValue(map, key);
  // Integers give their digits (42 gives "42") and Bool gives "true" or "false"; text values are
  // deliberately not passed through.
  if (isNumber(v)) return v.toString();
  return QVariant();
}

QVariant objectForKey(const QVariant& map, const QString& key, int typeId, const QVariant& def) {
  // A non-map or an unknown type id returns def before any lookup.
  if (map.typeId() != QMetaType::QVariantMap || typeId == QMetaType::UnknownType) return def;
  const QVariant v = safeObjectForValue(map, key);
  if (!v.isValid()) return def;
  // Double stands for any number type, so an Int or Bool is returned as it is, not converted to a
  // double. The other ids need an exact match, so an Int asked for as LongLong returns def.
  if (typeId == QMetaType::Double) return isNumber(v) ? v : def;
  return v.typeId() == typeId ? v : def;
}

QString stringForKey(const QVariant& map, const QString& key, const QString& def) {
  // A present value that is not a string, such as a number, gives def and not its text form.
  return objectForKey(map, key, QMetaType::QString, def).toString();
}

QVariant numberForKey(const QVariant& map, const QString& key, const QVariant& def) {
  return objectForKey(map, key, QMetaType::Double, def);
}

QVariantMap dictForKey(const QVariant& map, const QString& key, const QVariantMap& def) {
  // Objects parsed by dictionaryWithJsonString arrive as QVariantMap and so match here.
  return objectForKey(map, key, QMetaType::QVariantMap, def).toMap();
}

QVariantList arrayForKey(const QVariant& map, const QString& key, const QVariantList& def) {
  // JSON arrays parsed by dictionaryWithJsonString arrive as QVariantList and so match here.
  return objectForKey(map, key, QMetaType::QVariantList, def).toList();
}

void safeSetObject(QVariantMap& map, const QVariant& value, const QString& key) {
  // A null key is refused but an empty, non-null key is inserted; an existing key is overwritten.
  if (!value.isValid() || key.isNull()) return;
  map.insert(key, value);
}

void safeReplaceObject(QVariantMap& map, const QVariant& value, const QString& key) {
  // This never adds a key: it can only change or remove an entry that is already there.
  if (!map.contains(key)) return;
  if (value.isValid())
    map.insert(key, value);
  else
    map.remove(key);
}

}  // namespace pv

QString urlEncodeString(const QString& text) {
  // What a URL query may hold as it is (RFC 3986 query characters).
  return QString::fromLatin1(QUrl::toPercentEncoding(text, "!$&'()*+,;=:@/?"));
}

QString encodeString(const QString& text) {
  // Only these characters are encoded, each as '%' and its code in two upper-case hex digits:
  // space gives %20, '?' gives %3F, '%' gives %25. Non-ASCII characters pass through as they are,
  // not as UTF-8 bytes.
  static const QString kEncoded = QStringLiteral("?!@#$^&%*+,:;='\"`<>()[]{}/\\| ");
  QString out;
  for (const QChar c : text) {
    if (kEncoded.contains(c))
      out += QStringLiteral("%%1").arg(c.unicode(), 2, 16, QLatin1Char('0')).toUpper();
    else
      out += c;
  }
  return out;
}

QVariant dictionaryWithJsonString(const QString& text) {
  if (text.isNull()) return QVariant();
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  // A parse error anywhere discards the whole text, so callers cannot tell a failure from a null
  // input.
  if (error.error != QJsonParseError::NoError) return QVariant();
  return doc.toVariant();
}

QString convertToJSONData(const QVariant& object) {
  if (!object.isValid()) return QStringLiteral("{}");
  const int t = object.typeId();
  // A plain string comes back unquoted, not as a JSON string literal, and a number comes back as
  // its toString.
  if (t != QMetaType::QVariantMap && t != QMetaType::QVariantList) return object.toString();
  const QJsonDocument doc = QJsonDocument::fromVariant(object);
  if (doc.isNull()) return QStringLiteral("{}");
  QString text = QString::fromUtf8(doc.toJson(QJsonDocument::Compact)).trimmed();
  // Compact JSON escapes line feeds inside strings, so this removal never alters string contents.
  text.remove(QLatin1Char('\n'));
  return text;
}

QString urlStringByAppendingQueryString(const QString& url, const QString& query) {
  if (query.isEmpty()) return url;
  // Only the presence of '?' is checked: "a?x=1" with "y=2" gives "a?x=1&y=2", and "a" gives
  // "a?y=2".
  return url + (url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?')) + query;
}

// ---------------------------------------------------------------- LRApiUrlManager

namespace {

// Holds all LRApiUrlManager state, read and written only under mutex; empty strings and beginTime
// <= 0 mean not set yet.
struct Values {
  QMutex mutex;
  qint64 beginTime = 0;
  QString apiUrl, h5Url, version, buildNumber, devId;
  bool isDev = false;
};

Values& values() {
  // A function-local static is initialised on first call in a thread-safe way, so the mutex exists
  // before any getter locks it.
  static Values v;
  return v;
}

}  // namespace

qint64 LRApiUrlManager::beginTime() {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  // The first read fixes the time; setBeginTime(0) or a negative value re-arms it, so the next
  // read stamps the current time.
  if (v.beginTime <= 0) v.beginTime = QDateTime::currentMSecsSinceEpoch();
  return v.beginTime;
}

void LRApiUrlManager::setBeginTime(qint64 ms) {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  v.beginTime = ms;
}

QString LRApiUrlManager::apiUrl() {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  // Nothing is cached here: while unset, every read asks the build settings again, so
  // setApiUrl("") returns to the built-in address.
  return v.apiUrl.isEmpty() ? BuildSettings::value(QStringLiteral("native/apiUrl")) : v.apiUrl;
}

void LRApiUrlManager::setApiUrl(const QString& url) {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  v.apiUrl = url;
}

QString LRApiUrlManager::h5Url() {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  if (v.h5Url.isEmpty()) return BuildSettings::value(QStringLiteral("native/h5Url"));
  // The suffix goes only on a set base; the build-settings fallback comes back without "uat_" even
  // while isDev. With base "x/" and isDev, the result is "x/uat_".
  return v.isDev ? v.h5Url + QStringLiteral("uat_") : v.h5Url;
}

void LRApiUrlManager::setH5Url(const QString& url) {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  v.h5Url = url;
}

bool LRApiUrlManager::isDev() {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  return v.isDev;
}

void LRApiUrlManager::setIsDev(bool dev) {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  v.isDev = dev;
}

QString LRApiUrlManager::version() {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  // Filled once and cached; setVersion("") makes the next read fill it again.
  if (v.version.isEmpty()) {
    v.version = QCoreApplication::applicationVersion();
    if (v.version.isEmpty()) v.version = QStringLiteral("1.0.0");
  }
  return v.version;
}

void LRApiUrlManager::setVersion(const QString& version) {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  v.version = version;
}

QString LRApiUrlManager::buildNumber() {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  if (v.buildNumber.isEmpty())
    v.buildNumber =
        BuildSettings::value(QStringLiteral("package/buildNumber"), QStringLiteral("54"));
  return v.buildNumber;
}

void LRApiUrlManager::setBuildNumber(const QString& number) {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  v.buildNumber = number;
}

QString LRApiUrlManager::devId() {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  // storedPreference opens the file while the lock is held, so readers of every other value wait
  // for that file read.
  if (v.devId.isEmpty()) v.devId = storedPreference(QStringLiteral("dev_id"));
  return v.devId;
}

void LRApiUrlManager::setDevId(const QString& id) {
  Values& v = values();
  QMutexLocker lock(&v.mutex);
  v.devId = id;
}

QString LRApiUrlManager::lrPassWord() {
  // Read from the build settings on every call, with no cache and no setter.
  return BuildSettings::value(QStringLiteral("native/lrPassWord"));
}

QString LRApiUrlManager::lrSubscriptionGroupIdentifier() {
  return BuildSettings::value(QStringLiteral("native/subscriptionGroupIdentifier"));
}

QString LRApiUrlManager::storedPreference(const QString& key) {
  // The App writes its store on its own thread; a fresh reader sees the
  // file as it is now.
  QSettings file(SpUtil::storeFilePath(), QSettings::IniFormat);
  // Keys carry the "velmo." prefix, so devId reads "velmo.dev_id"; a missing entry gives an empty
  // text.
  return file.value(QStringLiteral("velmo.") + key).toString();
}

}  // namespace host

#pragma once

// Small helpers of the native channel ends: tolerant typed reads of channel
// maps (a missing key or a value of another type never fails a call), text
// helpers for JSON and URLs, and LRApiUrlManager, the holder of the app's
// version, build number and device id.
//
// The map and text helpers keep no state and run on any thread.
// LRApiUrlManager's values are process-wide, behind one lock.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace host {

// The program's version text (host_version.cpp).
const char* version();

// Safe getters on a channel map (a non-map value reads as an empty map).
namespace pv {

// The raw value, or an invalid QVariant when absent.
QVariant safeObjectForValue(const QVariant& map, const QString& key);
// Numbers and texts with a boolean / integer reading; else false / 0.
bool boolValueForKey(const QVariant& map, const QString& key);
qint64 integerValueForKey(const QVariant& map, const QString& key);
// The text form of a number; a text value itself (and anything else) gives
// an invalid QVariant.
QVariant stringValueForKey(const QVariant& map, const QString& key);
// The value when it has the type (QMetaType id) asked for, else def.
QVariant objectForKey(const QVariant& map, const QString& key, int typeId,
                      const QVariant& def = QVariant());
QString stringForKey(const QVariant& map, const QString& key, const QString& def = QString());
QVariant numberForKey(const QVariant& map, const QString& key, const QVariant& def = QVariant());
QVariantMap dictForKey(const QVariant& map, const QString& key,
                       const QVariantMap& def = QVariantMap());
QVariantList arrayForKey(const QVariant& map, const QString& key,
                         const QVariantList& def = QVariantList());

// Sets only when both value and key are given.
void safeSetObject(QVariantMap& map, const QVariant& value, const QString& key);
// Nothing for an absent key; sets a given value, removes for an absent one.
void safeReplaceObject(QVariantMap& map, const QVariant& value, const QString& key);

}  // namespace pv

// Every character outside those allowed in a URL query, percent-encoded.
QString urlEncodeString(const QString& text);
// The 29 characters ?!@#$^&%*+,:;='"`<>()[]{}/\| and space percent-encoded.
QString encodeString(const QString& text);
// The JSON text parsed (any container); invalid on a parse failure.
QVariant dictionaryWithJsonString(const QString& text);
// Compact JSON of a map or list, trimmed and without line feeds; "{}" for an
// invalid value; the text form of anything else (a text gives itself).
QString convertToJSONData(const QVariant& object);
// url, then "&" (url holds "?") or "?", then query; url unchanged for an
// empty query.
QString urlStringByAppendingQueryString(const QString& url, const QString& query);

// The app's version, build number, device id and base addresses.
class LRApiUrlManager {
 public:
  // Milliseconds since the epoch of the first read (or the value set).
  static qint64 beginTime();
  static void setBeginTime(qint64 ms);
  static QString apiUrl();
  static void setApiUrl(const QString& url);
  // The stored base with "uat_" appended while isDev.
  static QString h5Url();
  static void setH5Url(const QString& url);
  static bool isDev();
  static void setIsDev(bool dev);
  // The application's version (the program's, "1.0.0" when it has none).
  static QString version();
  static void setVersion(const QString& v);
  // The build number of the settings ("54" when none).
  static QString buildNumber();
  static void setBuildNumber(const QString& v);
  // The App's preference dev_id as stored; looked up again while empty.
  static QString devId();
  static void setDevId(const QString& id);
  static QString lrPassWord();
  static QString lrSubscriptionGroupIdentifier();
  // The App's stored preference (the "velmo." entries of its preference
  // file), read as stored; empty when absent.
  static QString storedPreference(const QString& key);
};

// A weak box around one object.
class LRBoxCallClient {
 public:
  explicit LRBoxCallClient(QObject* object) : object(object) {}
  QPointer<QObject> object;
};

}  // namespace host

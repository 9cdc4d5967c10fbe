/*
 * Keeps preferences as text in an in-memory hash mirrored by a QSettings INI file. getInstance
 * loads the file once and sets aside a file that does not parse. Only a successful load installs
 * the shared store, and every read and write checks for it. Each write updates both the hash and
 * QSettings, and the first write of an event-loop turn arms a zero-delay timer so that one flush
 * syncs all of that turn's changes.
 */
#include "utils/sp_util.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <memory>

#include "utils/debug_print.h"

namespace {

// values holds keys with the prefix removed, and file holds the same entries under their full
// keys.
struct PrefStore {
  std::unique_ptr<QSettings> file;
  QHash<QString, QString> values;
};

// The store stays null until a load succeeds, so a failed load lets a later getInstance try again.
std::unique_ptr<PrefStore> gStore;

QString fullKey(const QString& key) {
  return QString::fromLatin1(SpUtil::kPrefix) + key;
}

// The writes of one loop turn reach the file together: the first write of a
// turn schedules one flush on the next turn.
bool gFlushScheduled = false;

// A missing text means the key is removed. The result is none only when there is no store.
std::optional<bool> writeThrough(const QString& key, const std::optional<QString>& text) {
  if (!gStore) return std::nullopt;
  if (text)
    gStore->values.insert(key, *text);
  else
    gStore->values.remove(key);
  QSettings& f = *gStore->file;
  if (text)
    f.setValue(fullKey(key), *text);
  else
    f.remove(fullKey(key));
  if (!gFlushScheduled) {
    gFlushScheduled = true;
    // The flag is cleared inside flush, so after each flush the next write schedules a new one.
    QTimer::singleShot(0, [] { SpUtil::flush(); });
  }
  return true;
}

const QString* lookup(const QString& key) {
  if (!gStore) return nullptr;
  auto it = gStore->values.constFind(key);
  // The pointer points into the hash and is valid only until the next write or removal.
  return it == gStore->values.cend() ? nullptr : &it.value();
}

// What the last load found damaged and kept aside (empty: nothing).
QString gDamagedNote;

// Renames the file to "<path>.damaged-<time>" (a free name); the new name,
// empty when the rename failed.
QString keepAside(const QString& path) {
  const QString base =
      path + ".damaged-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  QString aside = base;
  // Candidate names run base, base-1 and so on up to base-99. If all of them exist, the last one
  // is still tried and the rename reports the failure.
  for (int n = 1; QFileInfo::exists(aside) && n < 100; ++n) aside = base + "-" + QString::number(n);
  QFile file(path);
  if (!file.rename(aside)) {
    lrLogError("SpUtil", "getInstance",
               "cannot rename the damaged preferences file " + path + ": " + file.errorString());
    return QString();
  }
  return aside;
}

}  // namespace

QString SpUtil::damagedFileNote() {
  return gDamagedNote;
}

QString SpUtil::storeFilePath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         "/LirraMusic/LirraMusic.ini";
}

QCoro::Task<> SpUtil::getInstance() {
  if (gStore) co_return;
  const QString path = storeFilePath();
  const QFileInfo info(path);
  QString error;
  if (!QDir().mkpath(info.absolutePath()))
    error = "cannot create " + info.absolutePath();
  else if (info.exists() && (!info.isFile() || !info.isReadable()))
    error = "cannot read " + path;
  auto store = std::make_unique<PrefStore>();
  if (error.isEmpty()) {
    store->file = std::make_unique<QSettings>(path, QSettings::IniFormat);
    // Some damage shows only once the whole file was read.
    store->file->allKeys();
    if (store->file->status() == QSettings::FormatError) {
      // A damaged file: kept aside for a look, and the App goes on with a
      // fresh store.
      store->file.reset();
      const QString aside = keepAside(path);
      if (aside.isEmpty()) {
        error = "cannot parse " + path + " and cannot rename it";
      } else {
        gDamagedNote = "the preferences file " + path + " did not parse; kept as " + aside +
                       ", starting with fresh preferences";
        lrLogError("SpUtil", "getInstance", gDamagedNote);
        store->file = std::make_unique<QSettings>(path, QSettings::IniFormat);
      }
    }
    // This also catches an access error on the fresh file opened after the rename.
    if (error.isEmpty() && store->file->status() != QSettings::NoError)
      error = "cannot parse " + path;
  }
  if (!error.isEmpty()) {
    lrLogError("SpUtil", "getInstance", "SpUtil.getInstance error : " + error);
    co_return;
  }
  const QString prefix = QString::fromLatin1(kPrefix);
  // Keys without the prefix are skipped, and the prefix is removed from the rest. For example,
  // "velmo.dev_id" is stored as "dev_id".
  for (const QString& k : store->file->allKeys()) {
    if (k.startsWith(prefix))
      store->values.insert(k.mid(prefix.size()), store->file->value(k).toString());
  }
  // The store is installed only after the full load, so a failed path leaves isLoaded false.
  gStore = std::move(store);
}

bool SpUtil::isLoaded() {
  return gStore != nullptr;
}

QString SpUtil::getString(const QString& key, const QString& defValue) {
  const QString* v = lookup(key);
  return v ? *v : defValue;
}

qint64 SpUtil::getInt(const QString& key, qint64 defValue) {
  const QString* v = lookup(key);
  if (!v) return defValue;
  bool ok = false;
  // The text must parse as a whole integer, so "5.0" or text past qint64's range gives the
  // default.
  const qint64 n = v->toLongLong(&ok);
  return ok ? n : defValue;
}

bool SpUtil::getBool(const QString& key, bool defValue) {
  const QString* v = lookup(key);
  // Only the exact texts "true" and "false" count; "True" or "1" give the default.
  if (v && *v == QLatin1String("true")) return true;
  if (v && *v == QLatin1String("false")) return false;
  return defValue;
}

double SpUtil::getDouble(const QString& key, double defValue) {
  const QString* v = lookup(key);
  if (!v) return defValue;
  bool ok = false;
  const double d = v->toDouble(&ok);
  return ok ? d : defValue;
}

bool SpUtil::containsKey(const QString& key) {
  return lookup(key) != nullptr;
}

QCoro::Task<std::optional<bool>> SpUtil::setString(const QString& key, const QString& value) {
  co_return writeThrough(key, value);
}

QCoro::Task<std::optional<bool>> SpUtil::setInt(const QString& key, qint64 value) {
  co_return writeThrough(key, QString::number(value));
}

QCoro::Task<std::optional<bool>> SpUtil::setBool(const QString& key, bool value) {
  co_return writeThrough(key, value ? QStringLiteral("true") : QStringLiteral("false"));
}

QCoro::Task<std::optional<bool>> SpUtil::setDouble(const QString& key, double value) {
  // FloatingPointShortest writes the shortest text that reads back to the same double.
  co_return writeThrough(key, QString::number(value, 'g', QLocale::FloatingPointShortest));
}

QCoro::Task<std::optional<bool>> SpUtil::remove(const QString& key) {
  co_return writeThrough(key, std::nullopt);
}

bool SpUtil::flush() {
  // The flag is cleared before the store check, so a timer that fires with no store still rearms
  // scheduling.
  gFlushScheduled = false;
  if (!gStore) return false;
  QSettings& f = *gStore->file;
  // QSettings writes the file through a temporary file and a rename: a
  // crash in the middle leaves the old file, never half of a new one.
  f.sync();
  // Permissions are set to owner read and write after every sync, including on a newly created
  // file.
  QFile::setPermissions(f.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  const bool ok = f.status() == QSettings::NoError;
  if (!ok) lrLogError("SpUtil", "flush", "SpUtil write failed: " + f.fileName());
  return ok;
}

void SpUtil::resetForTesting() {
  flush();
  // Dropping the store makes the next getInstance load the file again.
  gStore.reset();
  gDamagedNote.clear();
}

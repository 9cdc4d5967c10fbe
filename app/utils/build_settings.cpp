/*
 * Loads the build settings file lazily on the first query, under one mutex, into a flat
 * key-to-string table that later calls read. reload() only clears the table, so the next query
 * locates and reads the file again.
 */
#include "utils/build_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSettings>

namespace {

struct Loaded {
  bool done = false;
  QString path;
  QHash<QString, QString> values;
};

QMutex gMutex;
Loaded gLoaded;

QString locate() {
  const QByteArray env = qgetenv("LIRRA_SETTINGS");
  if (!env.isEmpty()) return QString::fromLocal8Bit(env);
  QString dir;
  if (QCoreApplication::instance()) dir = QCoreApplication::applicationDirPath();
  // Without the environment variable or an application instance, no file is found.
  if (dir.isEmpty()) return {};
  const QStringList candidates{dir + "/lirra-settings.ini",
                               dir + "/../share/lirra/lirra-settings.ini"};
  for (const QString& c : candidates) {
    if (QFileInfo(c).isFile()) return QDir::cleanPath(c);
  }
  return {};
}

// Caller holds gMutex.
void ensureLoaded() {
  if (gLoaded.done) return;
  // done is set before the search, so a missing file is not searched for again until reload().
  gLoaded = Loaded{};
  gLoaded.done = true;
  const QString path = locate();
  if (path.isEmpty() || !QFileInfo(path).isFile()) {
    qWarning("BuildSettings: no settings file found (set LIRRA_SETTINGS)");
    return;
  }
  QSettings file(path, QSettings::IniFormat);
  gLoaded.path = path;
  // Values are turned into strings at load time, and keys keep QSettings' "group/name" form.
  for (const QString& key : file.allKeys()) gLoaded.values.insert(key, file.value(key).toString());
}

}  // namespace

QString BuildSettings::value(const QString& key, const QString& def) {
  QMutexLocker lock(&gMutex);
  ensureLoaded();
  auto it = gLoaded.values.constFind(key);
  return it == gLoaded.values.cend() ? def : it.value();
}

bool BuildSettings::contains(const QString& key) {
  QMutexLocker lock(&gMutex);
  ensureLoaded();
  return gLoaded.values.contains(key);
}

QStringList BuildSettings::keys() {
  QMutexLocker lock(&gMutex);
  ensureLoaded();
  QStringList out = gLoaded.values.keys();
  // Sorted, because QHash order is unspecified.
  out.sort();
  return out;
}

QString BuildSettings::filePath() {
  QMutexLocker lock(&gMutex);
  ensureLoaded();
  return gLoaded.path;
}

void BuildSettings::reload() {
  QMutexLocker lock(&gMutex);
  gLoaded = Loaded{};
}

/*
 * Implements FileUtil: it derives the App's folders from Qt's generic cache and data locations
 * plus a fixed folder name, creates them when asked, and does small file operations. The derived
 * paths build on each other through co_await. The lyric folder goes through cacheBasePath, which
 * goes through requestCachePath. The stat file and the data-file operations go through
 * getFolderPath, which goes through getLocalPath. The cache base path is kept in a file-scope
 * optional once it has been created. Failures are logged through debugPrint and returned as empty
 * strings, nullopt or false; a few cases throw.
 */
#include "utils/file_util.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <stdexcept>

#include "utils/build_settings.h"
#include "utils/debug_print.h"
#include "utils/string_extension.h"

namespace {

// This name is appended to both standard locations. getLocalPath also uses it to notice an empty
// base location.
constexpr const char* kAppDir = "LirraMusic";
// FileUtil::cacheBasePath, once computed.
std::optional<QString> gCacheBase;

// Creates the folder and all missing parents. An existing folder returns true at once. The final
// isDir check makes a path taken by a plain file count as a failure, which is logged.
bool mkpath(const QString& path) {
  QFileInfo info(path);
  if (info.isDir()) return true;
  if (path.isEmpty() || !QDir().mkpath(path) || !QFileInfo(path).isDir()) {
    debugPrint("makeDir: " + path + " failed");
    return false;
  }
  return true;
}

// Sums sizes recursively as a double, including hidden and system entries. A broken link and
// anything that is neither a file nor a folder count as 0.
double sizeOf(const QFileInfo& info) {
  if (info.isSymLink() && !info.exists()) return 0;
  if (info.isFile()) return static_cast<double>(info.size());
  if (!info.isDir()) return 0;
  double sum = 0;
  QDir dir(info.absoluteFilePath());
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  for (const QFileInfo& e : entries) {
    // Sub-folders are followed, but a link back up would never end.
    if (e.isSymLink() && e.isDir()) continue;
    sum += sizeOf(e);
  }
  return sum;
}

// For example, "a/b/song.mp3?x=1" gives "song.mp3". With no slash, lastIndexOf returns -1, so the
// whole text is kept.
QString afterLastSlashBeforeQuery(const QString& u) {
  QString name = u.mid(u.lastIndexOf(QLatin1Char('/')) + 1);
  const qsizetype q = name.indexOf(QLatin1Char('?'));
  if (q >= 0) name = name.left(q);
  return name;
}

}  // namespace

// The instance is a function-local static, built on the first call. The kept cache base lives in
// gCacheBase, not in the instance.
FileUtil& FileUtil::getInstance() {
  static FileUtil instance;
  return instance;
}

QString FileUtil::appCacheDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + "/" + kAppDir;
}

QString FileUtil::appDataDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/" + kAppDir;
}

QCoro::Task<bool> FileUtil::makeDir(const QString& path) {
  co_return mkpath(path);
}

// With the default argument this yields the log folder. It yields an empty string when the folder
// cannot be made.
QCoro::Task<QString> FileUtil::requestAppCachePath(const QString& suffixDir) {
  const QString path = appCacheDirectory() + "/" + suffixDir;
  co_return mkpath(path) ? path : QString("");
}

QCoro::Task<std::optional<QString>> FileUtil::requestCachePath() {
  const QString path = appCacheDirectory() + "/cache";
  if (!mkpath(path)) co_return std::nullopt;
  co_return path;
}

// The first success is stored in gCacheBase, and later calls return it without touching the disk.
// A failure stores nothing, so the next call tries again.
QCoro::Task<QString> FileUtil::cacheBasePath() {
  // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
  if (gCacheBase) co_return QString(*gCacheBase);
  const std::optional<QString> path = co_await requestCachePath();
  if (!path) throw std::runtime_error("cache base folder cannot be created");
  gCacheBase = *path;
  co_return *path;
}

void FileUtil::forgetCacheBaseForTesting() {
  gCacheBase.reset();
}

// With ensureExist false, only the path is built. It still goes through cacheBasePath, which may
// create the cache base or throw.
QCoro::Task<QString> FileUtil::requestCacheSubDir(bool ensureExist) {
  const QString base = co_await cacheBasePath();
  const QString path = base + "/lyric";
  if (!ensureExist) co_return path;
  co_return mkpath(path) ? path : QString("");
}

QCoro::Task<std::optional<QString>> FileUtil::getLocalPath() {
  const QString dir = appCacheDirectory();
  // writableLocation returns an empty string when it cannot determine a location, which leaves
  // just "/LirraMusic". That case counts as having no cache folder.
  if (dir.startsWith(QLatin1String("/LirraMusic"))) {
    debugPrint("getLocalPath: no cache directory");
    co_return std::nullopt;
  }
  // The path keeps a trailing slash here, so getFolderPath appends "stat" with no separator.
  co_return dir + "/";
}

QCoro::Task<std::optional<QString>> FileUtil::getTempPath() {
  co_return co_await getLocalPath();
}

QCoro::Task<QString> FileUtil::getFolderPath() {
  const auto local = co_await getLocalPath();
  if (!local) co_return QString("");
  const QString path = *local + "stat";
  co_return mkpath(path) ? path : QString("");
}

QCoro::Task<std::optional<QString>> FileUtil::getPathFile() {
  const QString folder = co_await getFolderPath();
  if (folder.isEmpty()) co_return std::nullopt;
  const QString path = folder + "/statInfo.json";
  // The existence check comes first because opening an existing file WriteOnly would truncate it.
  // Only an absent file is created, and it is created empty.
  if (!QFileInfo::exists(path)) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
      debugPrint("getPathFile: " + f.errorString());
      co_return std::nullopt;
    }
  }
  co_return path;
}

QCoro::Task<std::optional<QString>> FileUtil::writeDataToFile(const QString& text) {
  const auto path = co_await getPathFile();
  if (!path) co_return std::nullopt;
  QFile f(*path);
  // Truncate replaces the whole content. A negative return from write counts as failure.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text.toUtf8()) < 0) {
    debugPrint("writeDataToFile: " + f.errorString());
    co_return std::nullopt;
  }
  co_return *path;
}

QCoro::Task<std::optional<QString>> FileUtil::readDataFromFile() {
  const auto path = co_await getPathFile();
  if (!path) co_return std::nullopt;
  QFile f(*path);
  if (!f.open(QIODevice::ReadOnly)) {
    debugPrint("readDataFromFile: " + f.errorString());
    co_return std::nullopt;
  }
  co_return QString::fromUtf8(f.readAll());
}

QCoro::Task<std::optional<bool>> FileUtil::deleteDataFile() {
  const auto path = co_await getPathFile();
  if (!path) co_return std::nullopt;
  co_return co_await deleteFile(*path);
}

QCoro::Task<bool> FileUtil::deleteFile(const QString& path) {
  QFileInfo info(path);
  // A missing path counts as already deleted. isSymLink covers a dangling link, which exists()
  // reports as absent because it follows the link.
  if (!info.exists() && !info.isSymLink()) co_return true;
  QFile f(path);
  if (!f.remove()) {
    debugPrint("deleteFile: " + path + " " + f.errorString());
    co_return false;
  }
  co_return true;
}

QCoro::Task<> FileUtil::delDir(const QString& path) {
  QDir dir(path);
  // A failure is only logged, and the task completes either way.
  if (dir.exists() && !dir.removeRecursively()) debugPrint("delDir: " + path + " failed");
  co_return;
}

QCoro::Task<double> FileUtil::calDirSize(const QString& path) {
  QFileInfo info(path);
  // This uses mkdir, not mkpath, so a missing parent folder also makes it throw.
  if (!info.exists() && !QDir().mkdir(path))
    throw std::runtime_error(("calDirSize: cannot create " + path).toStdString());
  co_return co_await getTotalSizeOfFilesInDir(path);
}

QCoro::Task<double> FileUtil::getTotalSizeOfFilesInDir(const QString& path) {
  co_return sizeOf(QFileInfo(path));
}

qint64 FileUtil::fileLength(const QString& path) {
  QFileInfo info(path);
  return info.isFile() ? info.size() : 0;
}

QString FileUtil::getRollupSize(qint64 bytes) {
  static const char* units[] = {"GB", "MB", "KB", "B"};
  if (bytes < 0) bytes = 0;
  int index = 3;
  qint64 carried = 0;
  qint64 n = bytes;
  qint64 s = 0;
  // The loop divides by 1024 while the quotient stays non-zero, moving one unit up each time.
  // carried keeps the remainder from the step below, and that remainder becomes the two-digit
  // fraction.
  while (true) {
    if (index == 0) {
      // Stays in GB: whatever is left is whole gigabytes.
      s = n;
      break;
    }
    s = n % 1024;
    n /= 1024;
    if (n == 0) break;
    carried = s;
    --index;
  }
  // For example, 1536 bytes give s=512, n=1, carried=512 and index 2, then s=1 and n=0. So
  // f=512*100/1024=50, which gives "1.50KB". The fraction is truncated: 1034 bytes give
  // carried=10, f=0 and "1KB".
  const qint64 f = carried * 100 / 1024;
  QString text = QString::number(s);
  // A single-digit fraction gets a leading zero. For example, carried=20 gives f=1 and ".01".
  if (f >= 1 && f <= 9)
    text += ".0" + QString::number(f);
  else if (f >= 10)
    text += "." + QString::number(f);
  return text + units[index];
}

QString FileUtil::getFileSuffix(const QString& url) {
  if (StringExt::isEmptyOrNull(url)) return QString("");
  const QString name = afterLastSlashBeforeQuery(url);
  // With no dot, lastIndexOf returns -1 and the whole name is returned, lower-cased. For example,
  // "a/Track.MP3?x=1" gives "mp3" and "a/readme" gives "readme".
  return name.mid(name.lastIndexOf(QLatin1Char('.')) + 1).toLower();
}

QString FileUtil::getCorrectFileName(const QString& url) {
  if (StringExt::isEmptyOrNull(url)) return QString("");
  return checkoutFileName(afterLastSlashBeforeQuery(url));
}

// Each listed character is replaced one for one with an underscore, so the length is kept. All
// other characters pass unchanged.
QString FileUtil::checkoutFileName(const QString& name) {
  if (StringExt::isEmptyOrNull(name)) return QString("");
  QString out = name;
  for (QChar& c : out) {
    switch (c.unicode()) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
      case '\n':
        c = QLatin1Char('_');
        break;
      default:
        break;
    }
  }
  return out;
}

QByteArray FileUtil::readDataFromAssets() {
  const QString name = BuildSettings::value("feedback/rsaPublicKeyAsset");
  // A slash is refused, so the setting can only name a file directly inside the keys folder of the
  // Qt resource tree.
  if (name.isEmpty() || name.contains(QLatin1Char('/')))
    throw std::runtime_error("feedback key asset not configured");
  QFile f(":/lirra/assets/keys/" + name);
  if (!f.open(QIODevice::ReadOnly))
    throw std::runtime_error(("asset missing: assets/keys/" + name).toStdString());
  return f.readAll();
}

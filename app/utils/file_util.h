#pragma once

// FileUtil: the one place where the App derives its folders and files from the
// application cache directory, creates them, measures, names, reads, writes
// and deletes them.
//
// Folders (all under the application cache directory
// $XDG_CACHE_HOME/LirraMusic):
//   <cache>/lrlog            log folder            requestAppCachePath()
//   <cache>/database         SQLite databases      requestAppCachePath("database")
//   <cache>/cache            cache base            requestCachePath()
//   <cache>/cache/lyric      lyric cache           requestCacheSubDir()
//   <cache>/stat             unsent log records    getFolderPath()
//   <cache>/stat/statInfo.json                     getPathFile()
//   <cache>/                 temporary folder      getTempPath()
// and $XDG_DATA_HOME/LirraMusic for data that is not a cache (appDataDirectory).
//
// Folder paths carry no trailing "/" except getLocalPath()/getTempPath().
// Every operation catches its own errors, writes them through debugPrint()
// and yields its failure value; only calDirSize() (folder cannot be made) and
// readDataFromAssets() (asset missing) throw. Call from the App thread.

#include <QByteArray>
#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

class FileUtil {
 public:
  static FileUtil& getInstance();

  // Immediate: the folders the others derive from (not created here).
  static QString appCacheDirectory();
  static QString appDataDirectory();

  QCoro::Task<bool> makeDir(const QString& path);
  QCoro::Task<QString> requestAppCachePath(const QString& suffixDir = QStringLiteral("lrlog"));
  QCoro::Task<std::optional<QString>> requestCachePath();
  // requestCachePath computed once per process (GlobalConfig::lrCacheBasePath
  // answers it). Throws std::runtime_error (and keeps nothing) when the
  // folder cannot be made.
  QCoro::Task<QString> cacheBasePath();
  // Forgets the kept cache base (tests, through GlobalConfig::resetForTesting).
  static void forgetCacheBaseForTesting();
  QCoro::Task<QString> requestCacheSubDir(bool ensureExist = true);
  QCoro::Task<std::optional<QString>> getLocalPath();
  QCoro::Task<std::optional<QString>> getTempPath();
  QCoro::Task<QString> getFolderPath();
  QCoro::Task<std::optional<QString>> getPathFile();
  QCoro::Task<std::optional<QString>> writeDataToFile(const QString& text);
  QCoro::Task<std::optional<QString>> readDataFromFile();
  QCoro::Task<std::optional<bool>> deleteDataFile();
  QCoro::Task<bool> deleteFile(const QString& path);
  QCoro::Task<> delDir(const QString& path);
  // Throws std::runtime_error when the folder is missing and cannot be made.
  QCoro::Task<double> calDirSize(const QString& path);
  QCoro::Task<double> getTotalSizeOfFilesInDir(const QString& path);

  // Immediate helpers.
  static qint64 fileLength(const QString& path);
  // "1023B", "1KB", "1.50KB", "3.50MB"; counts of 1024 GB and more stay in
  // GB, negative counts give "0B".
  static QString getRollupSize(qint64 bytes);
  static QString getFileSuffix(const QString& url);
  static QString getCorrectFileName(const QString& url);
  static QString checkoutFileName(const QString& name);
  // The feedback service's RSA public key (PEM) from the asset folder
  // "assets/keys/" (file name from the build setting
  // feedback/rsaPublicKeyAsset). Throws std::runtime_error when missing.
  QByteArray readDataFromAssets();

 private:
  FileUtil() = default;
};

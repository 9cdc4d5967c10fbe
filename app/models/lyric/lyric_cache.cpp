/*
 * Caches lyric text per song id as files in the cache folder, with all file I/O on a worker thread
 * through runOnWorker. write checks the size bound, gets the folder (creating it), encodes to
 * UTF-8 and hands the worker a QSaveFile job. load gets the folder without creating it and tries
 * the ".lrcx" path before the ".lrc" path through getLyricCacheItem. A counter tracks writes from
 * their start to their end so tests can wait for them.
 */
#include "models/lyric/lyric_cache.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include "utils/app_clock.h"
#include "utils/call_gate.h"
#include "utils/debug_print.h"
#include "utils/file_util.h"

namespace {

// Raised only after the size check passes and lowered on every later exit of write, so a refused
// write is never counted.
int g_writesInFlight = 0;

// The path from its last "/" on, as the log lines name a file.
QString fileTail(const QString& path) {
  // Example: "/c/lyric/42.lrc" gives "/42.lrc", keeping the slash; a path without "/" comes back
  // whole.
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? path : path.mid(slash);
}

// Any exception from requestCacheSubDir is logged and turned into an empty string, which every
// caller treats as failure.
QCoro::Task<QString> cacheDir(bool create) {
  // No co_return inside the try block: g++ 12 miscompiles that.
  QString dir;
  try {
    dir = co_await FileUtil::getInstance().requestCacheSubDir(create);
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("LyricCache cache folder: ") + QString::fromUtf8(e.what()));
    dir.clear();
  }
  co_return dir;
}

// The outcome of a worker's file operation.
struct FileResult {
  bool ok = false;
  QString text;   // the text read
  QString error;  // why it failed
};

// QSaveFile writes to a temporary file and only commit() replaces the target, so a short or failed
// write leaves the old file as it was.
FileResult writeFile(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {false, {}, file.errorString()};
  if (file.write(bytes) != bytes.size()) {
    const QString error = file.errorString();
    file.cancelWriting();
    return {false, {}, error};
  }
  if (!file.commit()) return {false, {}, file.errorString()};
  return {true, {}, {}};
}

// The decoding is strict: bytes that are not valid UTF-8 fail the read rather than turning into
// replacement characters.
FileResult readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {false, {}, file.errorString()};
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return {false, {}, file.errorString()};
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString text = decoder(bytes);
  if (decoder.hasError())
    return {false, {}, QStringLiteral("FormatException: the file is not UTF-8")};
  return {true, std::move(text), {}};
}

// The worker jobs, made outside the coroutines (g++ 12 destroys the captures
// of a lambda written inside a coroutine body twice).
std::function<FileResult()> writeJob(const QString& path, const QByteArray& bytes) {
  return [path, bytes] { return writeFile(path, bytes); };
}

std::function<FileResult()> readJob(const QString& path) {
  return [path] { return readFile(path); };
}

}  // namespace

bool LyricCacheItem::expired() const {
  // Integer division truncates: 6 days 23 hours count as 6 whole days (not expired), while exactly
  // 7 days expire. A modification time in the future gives a negative count and never expires.
  const qint64 wholeDays = (AppClock::nowMs() - modifiedMs) / (24LL * 60 * 60 * 1000);
  return wholeDays >= 7;
}

// Example: dir "/c/lyric", id 42 and isLrcx true give "/c/lyric/42.lrcx".
QString LyricCache::filePath(const QString& dir, qint64 musicId, bool isLrcx) {
  return dir + QLatin1Char('/') + QString::number(musicId) +
         (isLrcx ? QStringLiteral(".lrcx") : QStringLiteral(".lrc"));
}

int LyricCache::writesInFlight() {
  return g_writesInFlight;
}

QCoro::Task<> LyricCache::write(qint64 musicId, QString text, bool isLrcx) {
  // The UTF-16 length is tested first, so a huge string is refused without being encoded; the
  // UTF-8 size is the one that matches the file bound.
  if (text.size() > kMaxBytes || text.toUtf8().size() > kMaxBytes) {
    debugPrint(QStringLiteral("LyricCache.write(%1) refused: more than %2 bytes")
                   .arg(musicId)
                   .arg(kMaxBytes));
    co_return;
  }
  ++g_writesInFlight;
  const QString dir = co_await cacheDir(true);
  if (dir.isEmpty()) {
    debugPrint(QStringLiteral("LyricCache.write requestTemporarySubDir failed"));
    --g_writesInFlight;
    co_return;
  }
  const QString path = filePath(dir, musicId, isLrcx);
  const QByteArray bytes = text.toUtf8();
  const FileResult result = co_await runOnWorker<FileResult>(writeJob(path, bytes));
  if (result.ok)
    debugPrint(QStringLiteral("LyricCache.write(%1) complete").arg(musicId));
  else
    debugPrint(QStringLiteral("LyricCache.write(%1) error, %2").arg(musicId).arg(result.error));
  --g_writesInFlight;
}

QCoro::Task<std::optional<LyricCacheItem>> LyricCache::load(qint64 musicId) {
  // A load must not create the folder; an empty answer means no cached lyric.
  const QString dir = co_await cacheDir(false);
  if (dir.isEmpty()) co_return std::nullopt;
  // The ".lrc" file is read only when the ".lrcx" one is missing, too large, unreadable or empty.
  if (auto item = co_await getLyricCacheItem(filePath(dir, musicId, true))) co_return item;
  co_return co_await getLyricCacheItem(filePath(dir, musicId, false));
}

QCoro::Task<std::optional<LyricCacheItem>> LyricCache::getLyricCacheItem(QString path) {
  const QFileInfo info(path);
  if (!info.isFile()) {
    debugPrint(QStringLiteral("LyricCache %1 error: no such file").arg(fileTail(path)));
    co_return std::nullopt;
  }
  // Tested before reading, so an oversized file is never loaded into memory.
  if (info.size() > kMaxBytes) {
    debugPrint(QStringLiteral("LyricCache %1 error: %2 bytes, more than %3")
                   .arg(fileTail(path))
                   .arg(info.size())
                   .arg(kMaxBytes));
    co_return std::nullopt;
  }
  const qint64 modified = info.lastModified().toMSecsSinceEpoch();
  const FileResult result = co_await runOnWorker<FileResult>(readJob(path));
  if (!result.ok) {
    debugPrint(QStringLiteral("LyricCache %1 error: %2").arg(fileTail(path), result.error));
    co_return std::nullopt;
  }
  // An empty file counts as a miss, so load falls back to ".lrc" and fetchLyric asks the service.
  if (result.text.isEmpty()) co_return std::nullopt;
  debugPrint(QStringLiteral("LyricCache.load%1 hit").arg(fileTail(path)));
  LyricCacheItem item;
  item.modifiedMs = modified;
  item.text = result.text;
  item.isLrcx = path.endsWith(QLatin1String(".lrcx"));
  co_return item;
}

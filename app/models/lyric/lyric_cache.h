#pragma once

// The lyric cache: one file per song and kind under the cache base,
//   <cache base>/lyric/<music id>.lrcx   a word-timed lyric
//   <cache base>/lyric/<music id>.lrc    a line-timed lyric
// holding the lyric text as the lyric service sent it (after its base64
// decoding), in UTF-8. The file's modification time is its age; there is no
// index and no eviction. File names come from the integer id only. A lyric
// of more than kMaxBytes is no lyric (a real one is a few KiB): it is never
// written, and a file that large is not read.
//
// A write goes to a temporary file that replaces the old one when complete,
// so a reader sees the old text or the new one, never a part, also when the
// App stops in the middle.
//
// Reading and writing run on a worker thread; the calls complete on the App
// thread. Thread rule: call from the App thread.

#include <QString>
#include <optional>

#include <QCoroTask>

// One cached lyric.
struct LyricCacheItem {
  static constexpr qint64 kLifetimeMs = 7LL * 24 * 60 * 60 * 1000;

  qint64 modifiedMs = 0;  // the file's modification time, ms since the epoch
  QString text;
  bool isLrcx = false;  // read from a ".lrcx" file

  // 7 whole days or more since the modification time (AppClock).
  bool expired() const;
};

class LyricCache {
 public:
  static constexpr qint64 kMaxBytes = 512 * 1024;

  // The file of musicId's lyric in dir.
  static QString filePath(const QString& dir, qint64 musicId, bool isLrcx);

  // Writes the lyric, creating the cache folder when needed. Failures (and a
  // text above kMaxBytes) are logged, never thrown.
  static QCoro::Task<> write(qint64 musicId, QString text, bool isLrcx);
  // The song's cached lyric: the ".lrcx" file when it gives one, else the
  // ".lrc" file; none when neither does (missing, empty or unreadable). The
  // cache folder is not created.
  static QCoro::Task<std::optional<LyricCacheItem>> load(qint64 musicId);
  // One file as a cache item, or none.
  static QCoro::Task<std::optional<LyricCacheItem>> getLyricCacheItem(QString path);

  // Tests: writes started and not yet complete.
  static int writesInFlight();
};

#pragma once

// SpUtil: the App's preferences, one string-keyed store shared by every
// subsystem (each key belongs to the subsystem that writes it).
//
// Storage: QSettings in INI format at
//   $XDG_CONFIG_HOME/LirraMusic/LirraMusic.ini   (mode 0600)
// every key stored as "velmo." + key ("dev_id" is "velmo.dev_id"; the host
// reads velmo.dev_id, velmo.OSV and velmo.brand itself). Entries without the
// prefix are not visible here.
//
// Life cycle: getInstance() loads the whole store into memory once (start-up
// step 6). A file that does not parse is renamed to
// "LirraMusic.ini.damaged-<time>" and the store starts empty
// (damagedFileNote() says so for the App's log, which opens later). Before
// the load, and for ever when it failed (no folder, no readable file), every
// read yields its default and every write or removal is skipped and yields
// std::nullopt.
//
// Reads are synchronous, from memory. A write changes memory at once (the
// next read sees it) and its task completes at once: true when the store is
// loaded (the write was taken), none when it is not. The writes of one loop
// turn then reach the file together, in one atomic rewrite on the next turn
// (or at flush()); a rewrite that fails is logged. The start-up flushes at
// exit, so nothing written is lost.
//
// Types: every value is kept in the text form it has in the file, so a value
// reads the same before and after a restart. Typed getters parse that text
// and yield the default when it does not parse as their type:
//   getInt    a decimal integer ("5"; "5.0" and "x" give the default)
//   getBool   "true" or "false"
//   getDouble any number ("5" reads as 5.0)
//   getString any value's text
// Call only from the App thread.

#include <QString>
#include <optional>

#include <qcoro/qcorotask.h>

class SpUtil {
 public:
  static QCoro::Task<> getInstance();
  // True once a load succeeded.
  static bool isLoaded();

  static QString getString(const QString& key, const QString& defValue = QString());
  static qint64 getInt(const QString& key, qint64 defValue = 0);
  static bool getBool(const QString& key, bool defValue = false);
  static double getDouble(const QString& key, double defValue);
  // True when the key holds a value.
  static bool containsKey(const QString& key);

  static QCoro::Task<std::optional<bool>> setString(const QString& key, const QString& value);
  static QCoro::Task<std::optional<bool>> setInt(const QString& key, qint64 value);
  static QCoro::Task<std::optional<bool>> setBool(const QString& key, bool value);
  static QCoro::Task<std::optional<bool>> setDouble(const QString& key, double value);
  static QCoro::Task<std::optional<bool>> remove(const QString& key);

  // Writes the pending changes now; false when there is no store or the
  // write failed (logged).
  static bool flush();

  // What the load found damaged and kept aside, for the App's log; empty
  // when the file read.
  static QString damagedFileNote();
  // The file of the store (computed from XDG_CONFIG_HOME).
  static QString storeFilePath();
  // Flushes, then forgets the in-memory copy so that getInstance() loads
  // again (tests).
  static void resetForTesting();

  static constexpr const char* kPrefix = "velmo.";
};

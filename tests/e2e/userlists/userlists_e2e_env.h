#pragma once

// Environment of the liked-songs end-to-end tests.
//
// The test process owns the fakes (svc::startEnv) and the temporary XDG
// folders. startApp() runs the App's real main-window start-up in this
// process; runAppChild() runs it in a child process on the same folders and
// settings file (a "restart"), which prints what it showed as one JSON line.

#include <QString>
#include <QStringList>
#include <functional>

#include <nlohmann/json.hpp>

namespace e2e {

using json = nlohmann::json;

constexpr qint64 kUid = 1001;
constexpr qint64 kFavId = 9001;

// The stored login of the account model (what a login before left behind).
void storeLogin(qint64 uid, const QString& token);

// The main window's start-up with the service's fetch of the server
// configuration, no window shown.
void startApp();

// Runs the loop until pred holds; false after timeoutMs of real time.
bool waitFor(const std::function<bool()>& pred, int timeoutMs = 90000);

// Ids of the App's liked songs, newest first.
QList<qint64> likedIds();

// The folder of the App's databases and the liked-songs file of a user.
QString likedDatabase(qint64 uid);

// The sqlite3 command line tool on a file: one entry per output line.
QStringList sqliteQuery(const QString& file, const QString& sql);

// What the child prints: {"login", "liked", "database"}.
struct ChildResult {
  int exitCode = -1;
  json result;     // null when the child printed none
  QString output;  // everything it wrote, for failure messages
};
// Starts this binary as a second App on the same folders; it waits until the
// liked list holds expectLiked songs (at most about 90 s) and reports.
ChildResult runAppChild(int expectLiked);

// The child's main; returns its exit code.
int childMain();
bool isChild();

}  // namespace e2e

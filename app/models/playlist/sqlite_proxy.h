#pragma once

// sqlite_proxy: the App's asynchronous SQLite access layer.
//
// One SqliteConnection per database file. Each connection owns one worker
// thread that holds the sqlite3 handle; every statement runs there, one after
// another, and its result is posted back to the App loop, where the awaiting
// coroutine resumes. The worker is a plain thread with its own job queue, not
// a Qt event loop: its last job (closing the handle) must run even when the
// application object is already gone, and Qt delivers no events then.
// Statements take bound parameters only ("?" placeholders); table names are
// constants of the callers.
//
// SqliteFactory::open(path) yields the connection already open for that path
// while its file exists; a connection whose file disappeared is closed and a
// new one opened (the file is created when missing). The factory keeps every
// connection it opened: one long-lived connection (and worker thread) per
// database file, until close() or closeAll().
//
// Closing: close() runs sqlite3_close_v2 on the worker and awaits it. A
// connection that is destroyed while open tells its worker to finish: the
// worker runs the jobs it holds, closes the handle and ends, without
// blocking the caller. closeAll() (at exit: the start-up connects it to
// aboutToQuit; the factory's own destruction calls it again) closes every
// connection, joins every worker thread and resumes the callers of the
// statements the workers answered before ending.
//
// Failures throw SqliteError carrying SQLite's primary result code.

#include <QHash>
#include <QObject>
#include <QString>
#include <QVariant>
#include <coroutine>
#include <functional>
#include <memory>
#include <stdexcept>

#include <qcoro/qcorotask.h>

struct sqlite3;
class SqliteWorker;

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const QString& message)
      : std::runtime_error(message.toStdString()), m_code(code) {}
  int code() const { return m_code; }  // primary result code (11 = SQLITE_CORRUPT)
  // The file is damaged or no database at all (SQLITE_CORRUPT, SQLITE_NOTADB).
  bool isCorrupt() const { return m_code == 11 || m_code == 26; }

 private:
  int m_code;
};

using SqlRow = QVariantMap;
using SqlRows = QList<SqlRow>;

struct SqlStatement {
  QString sql;
  QVariantList params;
};

struct SqlResult {
  SqlRows rows;             // query rows, column name -> value
  qint64 changes = 0;       // rows changed by the last statement
  qint64 lastInsertId = 0;  // row id of the last insert
};

class SqliteConnection : public std::enable_shared_from_this<SqliteConnection> {
 public:
  ~SqliteConnection();
  const QString& path() const { return m_path; }
  bool isOpen() const { return m_open; }

  QCoro::Task<SqlRows> query(const QString& sql, QVariantList params = {});
  QCoro::Task<SqlResult> execute(const QString& sql, QVariantList params = {});
  // INSERT INTO table (keys...) VALUES (?...); answers the new row id.
  QCoro::Task<qint64> insert(const QString& table, const QVariantMap& values);
  // DELETE FROM table [WHERE where]; answers the number of deleted rows.
  QCoro::Task<qint64> remove(const QString& table, const QString& where = {},
                             QVariantList params = {});
  // Runs every statement inside one transaction (rolled back on a failure);
  // answers the result of each statement.
  QCoro::Task<QList<SqlResult>> transaction(QList<SqlStatement> statements);
  QCoro::Task<> close();

  // Builds the values of an insert statement for a row map.
  static SqlStatement insertStatement(const QString& table, const QVariantMap& values);

 private:
  friend class SqliteFactory;
  struct Job;
  struct Awaiter;
  SqliteConnection() = default;
  // Closes the handle and ends the worker thread, waiting for both.
  void stopWorker();
  // Runs fn on the worker; resumes the caller on the App loop.
  Awaiter run(std::function<QList<SqlResult>(sqlite3*&)> fn);

  QString m_path;
  bool m_open = false;  // App thread's view: the handle is open
  std::shared_ptr<SqliteWorker> m_worker;
};

using SqliteConnectionPtr = std::shared_ptr<SqliteConnection>;

class SqliteFactory {
 public:
  static SqliteFactory& instance();
  ~SqliteFactory();
  void setDatabasesPath(const QString& path) { m_dir = path; }
  QString databasesPath() const { return m_dir; }
  // Throws SqliteError when the file cannot be opened.
  QCoro::Task<SqliteConnectionPtr> open(const QString& path);
  void forget(const SqliteConnection* conn);
  // Closes every connection and waits for every worker thread to end
  // (blocking: for the end of the process). Later opens work again.
  void closeAll();
  // Statements sent to a worker whose callers have not resumed yet.
  static int jobsInFlight();

 private:
  friend class SqliteConnection;
  // Joins the workers of destroyed connections that have ended.
  void reapEnded();

  QString m_dir;
  QHash<QString, SqliteConnectionPtr> m_open;
  // Connections whose handle is still being opened (not in m_open yet).
  QList<SqliteConnectionPtr> m_opening;
  // Workers told to finish whose threads were not joined yet.
  QList<std::shared_ptr<SqliteWorker>> m_ending;
};

// Sets the factory's folder to "<cache>/database" (created when missing) and
// answers the factory; nullptr when the folder cannot be made.
QCoro::Task<SqliteFactory*> initSqlite3();

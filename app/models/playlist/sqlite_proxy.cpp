#include "models/playlist/sqlite_proxy.h"

#include <sqlite3.h>
#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QPointer>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "utils/file_util.h"

namespace {

[[noreturn]] void fail(sqlite3* db, int rc) {
  const QString msg =
      db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
  throw SqliteError(rc & 0xff, msg);
}

void bindValue(sqlite3* db, sqlite3_stmt* st, int i, const QVariant& v) {
  int rc = SQLITE_OK;
  switch (v.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
      rc = sqlite3_bind_null(st, i);
      break;
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      rc = sqlite3_bind_int64(st, i, v.toLongLong());
      break;
    case QMetaType::Double:
    case QMetaType::Float:
      rc = sqlite3_bind_double(st, i, v.toDouble());
      break;
    case QMetaType::QByteArray: {
      const QByteArray b = v.toByteArray();
      rc = sqlite3_bind_blob64(st, i, b.constData(), sqlite3_uint64(b.size()), SQLITE_TRANSIENT);
      break;
    }
    default: {
      const QByteArray t = v.toString().toUtf8();
      rc = sqlite3_bind_text64(st, i, t.constData(), sqlite3_uint64(t.size()), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
    }
  }
  if (rc != SQLITE_OK) fail(db, rc);
}

SqlResult runOne(sqlite3* db, const SqlStatement& s) {
  if (!db) throw SqliteError(SQLITE_MISUSE, QString::fromUtf8("database is closed"));
  sqlite3_stmt* st = nullptr;
  const QByteArray sql = s.sql.toUtf8();
  int rc = sqlite3_prepare_v2(db, sql.constData(), int(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    fail(db, rc);
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  if (sqlite3_bind_parameter_count(st) != s.params.size())
    throw SqliteError(SQLITE_RANGE, QString::fromUtf8("parameter count does not match: ") + s.sql);
  for (int i = 0; i < s.params.size(); ++i) bindValue(db, st, i + 1, s.params[i]);
  SqlResult r;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    SqlRow row;
    const int n = sqlite3_column_count(st);
    for (int c = 0; c < n; ++c) {
      const QString name = QString::fromUtf8(sqlite3_column_name(st, c));
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          row.insert(name, qint64(sqlite3_column_int64(st, c)));
          break;
        case SQLITE_FLOAT:
          row.insert(name, sqlite3_column_double(st, c));
          break;
        case SQLITE_BLOB:
          row.insert(name, QByteArray(static_cast<const char*>(sqlite3_column_blob(st, c)),
                                      sqlite3_column_bytes(st, c)));
          break;
        case SQLITE_NULL:
          row.insert(name, QVariant());
          break;
        default:
          row.insert(name,
                     QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                       sqlite3_column_bytes(st, c)));
      }
    }
    r.rows.append(row);
  }
  if (rc != SQLITE_DONE) fail(db, rc);
  r.changes = sqlite3_changes64(db);
  r.lastInsertId = sqlite3_last_insert_rowid(db);
  return r;
}

// Statements posted whose caller has not resumed yet (App thread).
int gJobsInFlight = 0;

}  // namespace

// The worker thread of one connection: runs its jobs in order and, once
// told to finish, the jobs it still holds, then closes the handle and ends.
// It needs no Qt event loop, so that closing works at any point of the exit.
class SqliteWorker {
 public:
  SqliteWorker() : m_thread([this] { loop(); }) {}
  ~SqliteWorker() {
    finish();
    join();
  }
  SqliteWorker(const SqliteWorker&) = delete;
  SqliteWorker& operator=(const SqliteWorker&) = delete;

  // Queues a job; false once the worker was told to finish.
  bool post(std::function<void(sqlite3*&)> job) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_finishing) return false;
      m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
  }
  void finish() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finishing = true;
    }
    m_wake.notify_one();
  }
  void join() {
    if (m_thread.joinable()) m_thread.join();
  }
  bool ended() const { return m_ended.load(); }

 private:
  void loop() {
    for (;;) {
      std::function<void(sqlite3*&)> job;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return !m_jobs.empty() || m_finishing; });
        if (m_jobs.empty()) break;
        job = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      job(m_db);
    }
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_ended = true;
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void(sqlite3*&)>> m_jobs;
  bool m_finishing = false;
  std::atomic<bool> m_ended{false};
  sqlite3* m_db = nullptr;  // used on the worker thread only
  std::thread m_thread;     // last: starts once the members above exist
};

struct SqliteConnection::Job {
  QList<SqlResult> results;
  std::exception_ptr error;
  std::coroutine_handle<> handle;
};

struct SqliteConnection::Awaiter {
  std::shared_ptr<SqliteConnection> conn;
  std::function<QList<SqlResult>(sqlite3*&)> fn;
  std::shared_ptr<Job> job = std::make_shared<Job>();

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    job->handle = h;
    auto j = job;
    auto f = fn;
    // The awaiter (in the caller's frame) keeps the connection alive; the
    // job holds no reference to it.
    QPointer<QObject> home = QCoreApplication::instance();
    ++gJobsInFlight;
    const bool queued = conn->m_worker && conn->m_worker->post([j, f, home](sqlite3*& db) {
      try {
        j->results = f(db);
      } catch (...) {
        j->error = std::current_exception();
      }
      if (home)
        QMetaObject::invokeMethod(
            home,
            [j] {
              --gJobsInFlight;
              j->handle.resume();
            },
            Qt::QueuedConnection);
    });
    if (queued) return true;
    --gJobsInFlight;
    // Stopped by closeAll(): fail at once.
    job->error = std::make_exception_ptr(
        SqliteError(SQLITE_MISUSE, QString::fromUtf8("database is closed")));
    return false;
  }
  QList<SqlResult> await_resume() {
    if (job->error) std::rethrow_exception(job->error);
    return std::move(job->results);
  }
};

SqliteConnection::~SqliteConnection() {
  if (!m_worker) return;
  if (!QCoreApplication::instance()) {
    // After the application object (static destruction): close and join
    // here.
    stopWorker();
    return;
  }
  // The worker closes the handle after the jobs it holds and ends by
  // itself; nobody waits here. closeAll() joins it.
  m_worker->finish();
  SqliteFactory::instance().m_ending.append(std::move(m_worker));
}

void SqliteConnection::stopWorker() {
  if (!m_worker) return;
  // Blocking on purpose: the process is ending and the handle must be
  // closed before it does.
  m_worker->finish();
  m_worker->join();
  m_worker.reset();
  m_open = false;
}

SqliteConnection::Awaiter SqliteConnection::run(std::function<QList<SqlResult>(sqlite3*&)> fn) {
  return Awaiter{shared_from_this(), std::move(fn)};
}

QCoro::Task<SqlRows> SqliteConnection::query(const QString& sql, QVariantList params) {
  SqlStatement s{sql, std::move(params)};
  auto aw = run([s](sqlite3* db) { return QList<SqlResult>{runOne(db, s)}; });
  auto r = co_await aw;
  co_return r.first().rows;
}

QCoro::Task<SqlResult> SqliteConnection::execute(const QString& sql, QVariantList params) {
  SqlStatement s{sql, std::move(params)};
  auto aw = run([s](sqlite3* db) { return QList<SqlResult>{runOne(db, s)}; });
  auto r = co_await aw;
  co_return r.first();
}

SqlStatement SqliteConnection::insertStatement(const QString& table, const QVariantMap& values) {
  QStringList cols, marks;
  QVariantList params;
  for (auto it = values.cbegin(); it != values.cend(); ++it) {
    cols << it.key();
    marks << QString::fromUtf8("?");
    params << it.value();
  }
  return {QString::fromUtf8("INSERT INTO ") + table + QString::fromUtf8(" (") + cols.join(',') +
              QString::fromUtf8(") VALUES (") + marks.join(',') + QString::fromUtf8(")"),
          params};
}

QCoro::Task<qint64> SqliteConnection::insert(const QString& table, const QVariantMap& values) {
  const SqlStatement s = insertStatement(table, values);
  auto aw = run([s](sqlite3* db) { return QList<SqlResult>{runOne(db, s)}; });
  auto r = co_await aw;
  co_return r.first().lastInsertId;
}

QCoro::Task<qint64> SqliteConnection::remove(const QString& table, const QString& where,
                                             QVariantList params) {
  SqlStatement s{QString::fromUtf8("DELETE FROM ") + table +
                     (where.isEmpty() ? QString() : QString::fromUtf8(" WHERE ") + where),
                 std::move(params)};
  auto aw = run([s](sqlite3* db) { return QList<SqlResult>{runOne(db, s)}; });
  auto r = co_await aw;
  co_return r.first().changes;
}

QCoro::Task<QList<SqlResult>> SqliteConnection::transaction(QList<SqlStatement> statements) {
  auto aw = run([statements](sqlite3* db) {
    runOne(db, {QString::fromUtf8("BEGIN"), {}});
    QList<SqlResult> out;
    try {
      for (const auto& s : statements) out.append(runOne(db, s));
      runOne(db, {QString::fromUtf8("COMMIT"), {}});
    } catch (...) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
    return out;
  });
  co_return co_await aw;
}

QCoro::Task<> SqliteConnection::close() {
  if (!m_open) co_return;
  SqliteFactory::instance().forget(this);
  auto aw = run([](sqlite3*& db) {
    sqlite3_close_v2(db);
    db = nullptr;
    return QList<SqlResult>{};
  });
  co_await aw;
  m_open = false;
}

SqliteFactory& SqliteFactory::instance() {
  static SqliteFactory f;
  return f;
}

SqliteFactory::~SqliteFactory() {
  closeAll();
}

void SqliteFactory::forget(const SqliteConnection* conn) {
  for (auto it = m_open.begin(); it != m_open.end();) {
    if (it->get() == conn)
      it = m_open.erase(it);
    else
      ++it;
  }
}

int SqliteFactory::jobsInFlight() {
  return gJobsInFlight;
}

void SqliteFactory::closeAll() {
  // A caller resumed at the end of a round may open a file again (the next
  // step of its write): that connection ends in the next round, and its
  // opener fails there. A few rounds at most.
  for (int round = 0; round < 8; ++round) {
    {
      const QList<SqliteConnectionPtr> open = m_open.values();
      m_open.clear();
      for (const SqliteConnectionPtr& conn : open) conn->stopWorker();
      // A connection still opening its handle ends too: left running, its
      // opener would resume on a loop turn that never comes at exit, and
      // every statement after it would wait there. Its opener fails instead
      // ("database is closed") when it resumes below.
      const QList<SqliteConnectionPtr> opening = m_opening;
      for (const SqliteConnectionPtr& conn : opening) conn->stopWorker();
    }
    // Connections destroyed earlier end their workers by themselves; wait
    // for those too.
    QList<std::shared_ptr<SqliteWorker>> ending;
    ending.swap(m_ending);
    for (const auto& worker : ending) worker->join();
    // The workers ran what they held before ending; the callers of those
    // statements resume now, not on a later turn of a loop that may never
    // run again (at exit): a pending write finishes with its result or its
    // error, and a statement it sends next fails at once ("database is
    // closed").
    if (QCoreApplication* app = QCoreApplication::instance())
      QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
    if (m_open.isEmpty() && m_opening.isEmpty() && m_ending.isEmpty()) return;
  }
  qWarning() << "SqliteFactory::closeAll: connections were still open after its rounds";
}

void SqliteFactory::reapEnded() {
  for (auto it = m_ending.begin(); it != m_ending.end();) {
    if ((*it)->ended()) {
      (*it)->join();
      it = m_ending.erase(it);
    } else {
      ++it;
    }
  }
}

QCoro::Task<SqliteConnectionPtr> SqliteFactory::open(const QString& path) {
  reapEnded();
  if (SqliteConnectionPtr existing = m_open.value(path)) {
    if (existing->isOpen() && QFileInfo::exists(path)) co_return existing;
    co_await existing->close();
  }
  SqliteConnectionPtr conn(new SqliteConnection());
  conn->m_path = path;
  conn->m_worker = std::make_shared<SqliteWorker>();
  const QByteArray file = QFile::encodeName(path);
  auto aw = conn->run([file](sqlite3*& handle) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      const QString msg =
          db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(rc));
      sqlite3_close_v2(db);
      throw SqliteError(rc & 0xff, msg);
    }
    sqlite3_extended_result_codes(db, 0);
    // Another reader of the file (a second connection, the sqlite3 tool)
    // must not make a write fail at once with SQLITE_BUSY: the rewrite
    // would be lost. Waiting blocks only this worker.
    sqlite3_busy_timeout(db, 5000);
    handle = db;
    return QList<SqlResult>{};
  });
  m_opening.append(conn);
  try {
    co_await aw;
  } catch (...) {
    m_opening.removeOne(conn);
    throw;
  }
  m_opening.removeOne(conn);
  // closeAll() ran meanwhile and closed the handle just opened.
  if (!conn->m_worker) throw SqliteError(SQLITE_MISUSE, QString::fromUtf8("database is closed"));
  conn->m_open = true;
  m_open.insert(path, conn);
  co_return conn;
}

QCoro::Task<SqliteFactory*> initSqlite3() {
  const QString dir =
      co_await FileUtil::getInstance().requestAppCachePath(QString::fromUtf8("database"));
  if (dir.isEmpty()) co_return nullptr;
  SqliteFactory::instance().setDatabasesPath(dir);
  co_return &SqliteFactory::instance();
}

#include "userlists_e2e_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "engine/engine_instance.h"
#include "http/http_utils.h"
#include "main/app_main.h"
#include "models/playlist/my_playlist_source.h"
#include "models/playlist/playlist_sqlite_db.h"
#include "models/playlist/sqlite_proxy.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "service_env.h"
#include "utils/encrypt.h"
#include "utils/sp_util.h"

namespace e2e {

namespace {
constexpr const char* kChildVar = "LIRRA_E2E_USERLISTS_CHILD";
}  // namespace

void storeLogin(qint64 uid, const QString& token) {
  svc::syncAwait(SpUtil::getInstance());
  const json user{{"id", uid}, {"token", token.toStdString()}};
  const QString cipher = svc::syncAwait(Encrypt::aesEncrypt(QString::fromStdString(user.dump())));
  svc::syncAwait(SpUtil::setString("encryptedUser", cipher));
  svc::syncAwait(SpUtil::setBool("isLogin", true));
  svc::syncAwait(SpUtil::setBool("isOfflineLogin", false));
  svc::syncAwait(SpUtil::setString("net", "wifi"));
  // The writes of this loop turn reach the file on the next turn; a child
  // process started before that would not see them.
  SpUtil::flush();
}

void startApp() {
  StartupEnvironment env;  // the real server configuration fetch
  env.primaryScreenWidth = []() -> std::optional<double> { return 1280; };
  env.deviceInfo = [] { return toolkit::DeviceInfo{"guid-e2e", "12", "Test Model"}; };
  env.showWindow = false;
  setStartupEnvironment(env);
  toolkit::EngineHost::setEntryPoint(
      [](toolkit::EngineInstance& i, const QStringList& a) { appMain(i, a); });
  toolkit::EngineHost::createInstance({});
}

bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  QTimer tick;
  tick.start(10);  // wakes the loop while it waits for network events
  while (!pred() && elapsed.elapsed() < timeoutMs)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  return pred();
}

QList<qint64> likedIds() {
  QList<qint64> out;
  const SongListPtr& l = MyPlaylistSource::getInstance().myCollectSongList;
  if (!l) return out;
  for (const SongPtr& s : *l->songs) out.append(s->id);
  return out;
}

QString likedDatabase(qint64 uid) {
  SqliteFactory* f = svc::syncAwait(initSqlite3());
  return f ? f->databasesPath() + "/" + SelfCollectSongDatabase::nameFor(uid) : QString();
}

QStringList sqliteQuery(const QString& file, const QString& sql) {
  QProcess p;
  // The App may be writing: wait up to 5 s for its lock, as it does.
  p.start("sqlite3", {"-cmd", ".timeout 5000", "-readonly", file, sql});
  if (!p.waitForFinished(30000) || p.exitCode() != 0)
    return {"error: " + QString::fromUtf8(p.readAllStandardError())};
  return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

bool isChild() {
  return qEnvironmentVariableIsSet(kChildVar);
}

ChildResult runAppChild(int expectLiked) {
  ChildResult r;
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kChildVar, QString::number(expectLiked));
  p.setProcessEnvironment(env);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QCoreApplication::applicationFilePath(), {});
  if (!p.waitForFinished(200000)) {
    p.kill();
    p.waitForFinished();
  }
  r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  r.output = QString::fromUtf8(p.readAll());
  for (const QString& line : r.output.split('\n'))
    if (line.startsWith("RESULT "))
      r.result = json::parse(line.mid(7).toStdString(), nullptr, false);
  return r;
}

int childMain() {
  const int expect = qEnvironmentVariableIntValue(kChildVar);
  HttpUtils::setStaticHosts({{QString::fromLatin1(svc::kApiHost), QStringLiteral("127.0.0.1")}});
  startApp();
  const bool reached = waitFor([&] {
    return Store::userModel && Store::userModel->isLogin() && likedIds().size() == expect;
  });
  // The liked list may only be replaced after the stored copy showed;
  // give a fetch that is still under way the time to end.
  waitFor([] { return false; }, 2000);
  json liked = json::array();
  for (qint64 id : likedIds()) liked.push_back(id);
  const json result{{"login", Store::userModel && Store::userModel->isLogin()},
                    {"liked", liked},
                    {"database", likedDatabase(kUid).toStdString()}};
  std::printf("RESULT %s\n", result.dump().c_str());
  std::fflush(stdout);
  // The App's models live until the process ends, as in the program.
  std::_Exit(reached ? 0 : 3);
}

}  // namespace e2e

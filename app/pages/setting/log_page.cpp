/*
 * Backs the debug page. It reads and switches the service environment, finds the cache and log
 * folders asynchronously and opens them in the desktop's file manager, flips the stored debug-log
 * flag, and checks and stores the proxy rule. start() runs once per initialised state and launches
 * loadFolders, which publishes each folder as soon as its path arrives; stop() disposes the state.
 * Each setter, and each theme rebuild, emits changed so that the bound properties are read again
 * through their getters.
 */
#include "pages/setting/log_page.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include "config/global_config.h"
#include "config/host_config.h"
#include "extensions/guarded_zone.h"
#include "http/http_utils.h"
#include "log/lr_log.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "utils/build_settings.h"
#include "utils/file_util.h"
#include "utils/sp_util.h"
#include "utils/utils.h"

namespace {
// The position in this array is the environment's index in the picker, in the same order as
// envLabels.
const Env kEnvs[] = {Env::test, Env::vsite, Env::release};

void openFolder(const QString& path) {
  // An empty path means the folder is not known yet, or the cache lookup failed, so a tap does
  // nothing.
  if (path.isEmpty()) return;
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
    LRLog::logError(QStringLiteral("debugHelp"), QStringLiteral("open"),
                    QStringLiteral("could not open ") + path);
}
}  // namespace

LogPageModel::LogPageModel(QObject* parent) : ThemeState(parent) {
  connect(this, &ThemeState::rebuild, this, &LogPageModel::changed);
}

void LogPageModel::start() {
  // A second start while the state is set up is ignored, so loadFolders runs once per start/stop
  // cycle.
  if (initialised()) return;
  initState();
  GuardedZone::guarded(loadFolders());
}

void LogPageModel::stop() {
  dispose();
}

QCoro::Task<> LogPageModel::loadFolders() {
  // The model may be destroyed while a path is awaited; the guarded pointer is then null, and each
  // resume checks it before touching members.
  QPointer<LogPageModel> self(this);
  QString cache;
  try {
    // If the cache path fails, the error is logged and the cache path stays empty, but the log
    // folder is still looked up.
    cache = co_await GlobalConfig::lrCacheBasePath();
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("debugHelp"), QStringLiteral("cache"),
                    QString::fromUtf8(e.what()));
  }
  if (!self) co_return;
  self->m_cacheDir = cache;
  emit self->changed();
  // Each path is published on its own, so the cache row can show before the log path arrives.
  const QString log = co_await FileUtil::getInstance().requestAppCachePath();
  if (!self) co_return;
  self->m_logDir = log;
  emit self->changed();
}

QStringList LogPageModel::envLabels() const {
  return {QStringLiteral("测试"), QStringLiteral("预发布"), QStringLiteral("生产")};
}

int LogPageModel::envIndex() const {
  const Env env = HostConfig::env();
  // An environment that is not in kEnvs falls back to index 2, production.
  for (int i = 0; i < 3; ++i)
    if (kEnvs[i] == env) return i;
  return 2;
}

void LogPageModel::selectEnv(int index) {
  // Out-of-range indexes and a repeat of the current environment are ignored, so setEnv and
  // changed follow only a real switch.
  if (index < 0 || index > 2 || index == envIndex()) return;
  HostConfig::setEnv(kEnvs[index]);
  emit changed();
}

void LogPageModel::openCacheDir() {
  openFolder(m_cacheDir);
}

void LogPageModel::openLogDir() {
  openFolder(m_logDir);
}

bool LogPageModel::debugLog() const {
  return HostConfig::debugLog();
}

QString LogPageModel::debugLogButton() const {
  return debugLog() ? QStringLiteral("关闭墨沃日志调试") : QStringLiteral("开启墨沃日志调试");
}

QString LogPageModel::debugServer() const {
  return BuildSettings::value(QStringLiteral("log/testBaseUrl"));
}

void LogPageModel::toggleDebugLog() {
  // Stores the inverse of the current flag; changed fires at once, not after the write.
  GuardedZone::guarded(SpUtil::setBool(QStringLiteral("debug_log"), !debugLog()));
  emit changed();
}

QString LogPageModel::proxyText() const {
  const QString rule = GlobalConfig::proxyData();
  // Strips the six-character prefix; for example, "PROXY host:8888" gives "host:8888", while
  // DIRECT or any other rule gives an empty text.
  return rule.startsWith(QLatin1String("PROXY ")) ? rule.mid(6) : QString();
}

bool LogPageModel::setProxy(const QString& typed) {
  const QString text = typed.trimmed();
  // Blank or whitespace-only input clears the proxy. The rule becomes DIRECT, the stored key is
  // removed, and this always counts as a change.
  if (text.isEmpty()) {
    GlobalConfig::setProxyData(QStringLiteral("DIRECT"));
    GuardedZone::guarded(SpUtil::remove(QStringLiteral("proxy")));
    Utils::showToast(QStringLiteral("取消代理成功"));
    emit changed();
    return true;
  }
  // Only what the App's HTTP clients read as a proxy is taken.
  const QString rule = QStringLiteral("PROXY ") + text;
  // A refused text leaves both the live rule and the stored rule as they were, and emits no
  // changed.
  if (!HttpUtils::proxyOfRule(rule)) {
    LRLog::logError(QStringLiteral("debugHelp"), QStringLiteral("proxy"),
                    QStringLiteral("not host:port: ") + text);
    Utils::showToast(QStringLiteral("设置代理失败"));
    return false;
  }
  // The live rule is set first; the stored copy follows through the guarded write.
  GlobalConfig::setProxyData(rule);
  GuardedZone::guarded(SpUtil::setString(QStringLiteral("proxy"), rule));
  Utils::showToast(QStringLiteral("设置代理成功"));
  emit changed();
  return true;
}

QString LogPageModel::devId() const {
  return SpUtil::getString(QStringLiteral("dev_id"));
}

QString LogPageModel::userId() const {
  // Gives -1 while there is no user model.
  return QString::number(Store::userModel ? Store::userModel->userId() : -1);
}

/*
 * Keeps the App's process-wide configuration in file-local globals behind GlobalConfig's static
 * methods. The package information is assembled on each call from the build settings and
 * appVersion(). init() checks that information and copies the version and build number into the
 * preferences. The proxy rule is read from the preferences once and is then changed only in
 * memory. Page queries forward to the installed providers, and the area sizes are computed from
 * the registered home-window items. resetForTesting() puts all of this back to its first-use
 * state.
 */
#include "config/global_config.h"

#include <optional>
#include <stdexcept>

#include "app_version.h"
#include "extensions/dialog_utils.h"
#include "utils/build_settings.h"
#include "utils/debug_print.h"
#include "utils/file_util.h"
#include "utils/sp_util.h"

namespace {

// Empty until the first proxyData() or setProxyData(). Once it is set, the preference "proxy" is
// not read again in this process.
std::optional<QString> gProxy;
PageStateProviders gPages;
QPointer<QQuickItem> gMainPage;
qint64 gStartTime = 0;

}  // namespace

PackageInfo GlobalConfig::packageInfo() {
  PackageInfo info;
  info.appName = BuildSettings::value("package/name");
  info.packageName = BuildSettings::value("package/identifier");
  info.version = QString::fromLatin1(lirra::appVersion());
  info.buildNumber = BuildSettings::value("package/buildNumber");
  return info;
}

QCoro::Task<> GlobalConfig::init() {
  const PackageInfo info = packageInfo();
  // The version is not checked because it comes from appVersion() and not from the build settings.
  if (info.appName.isEmpty() || info.packageName.isEmpty() || info.buildNumber.isEmpty())
    throw std::runtime_error("package information missing from the settings of the build");
  SpUtil::setString("version", info.version);
  SpUtil::setString("buildNumber", info.buildNumber);
  debugPrint("appName:" + info.appName + "---packageName:" + info.packageName +
             "----version:" + info.version + "---buildNumber:" + info.buildNumber);
  co_return;
}

QString GlobalConfig::proxyData() {
  // setProxyData() only replaces gProxy, so a rule set there does not reach the preference
  // "proxy".
  if (!gProxy) gProxy = SpUtil::getString("proxy", "DIRECT");
  return *gProxy;
}

void GlobalConfig::setProxyData(const QString& rule) {
  gProxy = rule;
}

qint64 lrStartTime() {
  return gStartTime;
}

void setLrStartTime(qint64 ms) {
  gStartTime = ms;
}

QCoro::Task<QString> GlobalConfig::lrCacheBasePath() {
  co_return co_await FileUtil::getInstance().cacheBasePath();
}

QString GlobalConfig::curPageName() {
  // Without a provider the name is empty, which also makes isRecommendPage() false.
  return gPages.curPageName ? gPages.curPageName() : QString("");
}

QString GlobalConfig::lastPageName() {
  return gPages.lastPageName ? gPages.lastPageName() : QString("");
}

bool GlobalConfig::isRecommendPage() {
  // A missing provider counts as an empty stream, so the recommend page is never reported before
  // the stream installs its provider.
  const bool empty = gPages.recommendStreamIsEmpty ? gPages.recommendStreamIsEmpty() : true;
  return curPageName() == QLatin1String("recommendPage") && !empty;
}

bool GlobalConfig::isFullPage() {
  // A missing homeShowsPlayPage provider counts as false.
  return isRecommendPage() || (gPages.homeShowsPlayPage && gPages.homeShowsPlayPage());
}

QQuickItem* GlobalConfig::rootContext() {
  return DialogBody::item();
}

void GlobalConfig::setHomeBodyItem(QQuickItem* item) {
  DialogBody::set(item);
}

void GlobalConfig::setMainPageItem(QQuickItem* item) {
  // gMainPage is a QPointer, so it turns null when the item is destroyed and getLeftMenuAreaSize()
  // then throws instead of reading a freed item.
  gMainPage = item;
}

QSizeF GlobalConfig::getLeftMenuAreaSize() {
  if (!gMainPage) throw std::logic_error("getLeftMenuAreaSize: the main page is not shown");
  // Example: a main page 720 high gives 202 x (720 - 86 - 80) = 202 x 554.
  return {202, gMainPage->height() - 86 - 80};
}

QSizeF GlobalConfig::getNavRightBodySize() {
  QQuickItem* body = DialogBody::item();
  if (!body) throw std::logic_error("getNavRightBodySize: the home body is not shown");
  // Example: a body of 1280 x 720 gives 1078 x 554.
  return {body->width() - 202, body->height() - 86 - 80};
}

void GlobalConfig::setPageStateProviders(PageStateProviders providers) {
  gPages = std::move(providers);
}

// Afterwards proxyData() reads the preference again, the page queries give their defaults and both
// size queries throw.
void GlobalConfig::resetForTesting() {
  gProxy.reset();
  FileUtil::forgetCacheBaseForTesting();
  gPages = {};
  DialogBody::set(nullptr);
  gMainPage = nullptr;
}

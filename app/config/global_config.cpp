#include "config/global_config.h"

#include <optional>
#include <stdexcept>

#include "app_version.h"
#include "config/build_settings.h"
#include "main/debug_print.h"
#include "utils/file_util.h"
#include "utils/sp_util.h"

namespace {

std::optional<QString> gProxy;
std::optional<QString> gCacheBase;
PageStateProviders gPages;
QPointer<QQuickItem> gHomeBody;
QPointer<QQuickItem> gMainPage;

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
  if (info.appName.isEmpty() || info.packageName.isEmpty() || info.buildNumber.isEmpty())
    throw std::runtime_error("package information missing from the settings of the build");
  SpUtil::setString("version", info.version);
  SpUtil::setString("buildNumber", info.buildNumber);
  debugPrint("appName:" + info.appName + "---packageName:" + info.packageName +
             "----version:" + info.version + "---buildNumber:" + info.buildNumber);
  co_return;
}

QString GlobalConfig::proxyData() {
  if (!gProxy) gProxy = SpUtil::getString("proxy", "DIRECT");
  return *gProxy;
}

void GlobalConfig::setProxyData(const QString& rule) {
  gProxy = rule;
}

QCoro::Task<QString> GlobalConfig::lrCacheBasePath() {
  // A copy: QCoro 0.8 moves from a non-const lvalue given to co_return.
  if (gCacheBase) co_return QString(*gCacheBase);
  const std::optional<QString> path = co_await FileUtil::getInstance().requestCachePath();
  if (!path) throw std::runtime_error("cache base folder cannot be created");
  gCacheBase = *path;
  co_return *path;
}

QString GlobalConfig::curPageName() {
  return gPages.curPageName ? gPages.curPageName() : QString("");
}

QString GlobalConfig::lastPageName() {
  return gPages.lastPageName ? gPages.lastPageName() : QString("");
}

bool GlobalConfig::isRecommendPage() {
  const bool empty = gPages.recommendStreamIsEmpty ? gPages.recommendStreamIsEmpty() : true;
  return curPageName() == QLatin1String("recommendPage") && !empty;
}

bool GlobalConfig::isFullPage() {
  return isRecommendPage() || (gPages.homeShowsPlayPage && gPages.homeShowsPlayPage());
}

QQuickItem* GlobalConfig::rootContext() {
  return gHomeBody.data();
}

void GlobalConfig::setHomeBodyItem(QQuickItem* item) {
  gHomeBody = item;
}

void GlobalConfig::setMainPageItem(QQuickItem* item) {
  gMainPage = item;
}

QSizeF GlobalConfig::getLeftMenuAreaSize() {
  if (!gMainPage) throw std::logic_error("getLeftMenuAreaSize: the main page is not shown");
  return {202, gMainPage->height() - 86 - 80};
}

QSizeF GlobalConfig::getNavRightBodySize() {
  if (!gHomeBody) throw std::logic_error("getNavRightBodySize: the home body is not shown");
  return {gHomeBody->width() - 202, gHomeBody->height() - 86 - 80};
}

void GlobalConfig::setPageStateProviders(PageStateProviders providers) {
  gPages = std::move(providers);
}

void GlobalConfig::resetForTesting() {
  gProxy.reset();
  gCacheBase.reset();
  gPages = {};
  gHomeBody = nullptr;
  gMainPage = nullptr;
}

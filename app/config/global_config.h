#pragma once

// GlobalConfig: app-wide configuration that most of the App reads: the
// package information (copied into the preferences at start-up), the HTTP
// proxy rule, the cache base folder, the current and previous page names and
// the sizes of the home window's areas. All members are static; call from the
// App thread after the preferences were loaded.
//
// The page state comes from code that is built later (route history, recommend
// stream, home window); each installs its provider with setPageStateProviders()
// and the home window registers its items with setHomeBodyItem() and
// setMainPageItem().

#include <QPointer>
#include <QQuickItem>
#include <QSizeF>
#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

struct PackageInfo {
  QString appName;
  QString packageName;
  QString version;
  QString buildNumber;
};

struct PageStateProviders {
  std::function<QString()> curPageName;          // route history's current page
  std::function<QString()> lastPageName;         // and the previous one
  std::function<bool()> recommendStreamIsEmpty;  // the recommend stream's list
  std::function<bool()> homeShowsPlayPage;       // kHomeIndex == playpage
};

// The cold-start time of the main window (ms since the epoch): the start-up
// sets it from the preference "lrStartTime" or the clock; 0 before.
qint64 lrStartTime();
void setLrStartTime(qint64 ms);

class GlobalConfig {
 public:
  // Reads the package information, stores "version" and "buildNumber" and
  // prints one line. Throws std::runtime_error when it cannot be read.
  static QCoro::Task<> init();
  static PackageInfo packageInfo();

  // "DIRECT" or "PROXY host:port"; initially the preference "proxy".
  static QString proxyData();
  static void setProxyData(const QString& rule);

  // <cache directory>/cache, computed once per process. Throws
  // std::runtime_error (and keeps nothing) when the folder cannot be made.
  static QCoro::Task<QString> lrCacheBasePath();

  static QString curPageName();
  static QString lastPageName();
  static bool isRecommendPage();
  static bool isFullPage();
  static bool isAppForeground() { return true; }

  // The home window's body, or nullptr when it is not shown.
  static QQuickItem* rootContext();
  static void setHomeBodyItem(QQuickItem* item);
  static void setMainPageItem(QQuickItem* item);
  // Throw std::logic_error when the page concerned is not shown.
  static QSizeF getLeftMenuAreaSize();
  static QSizeF getNavRightBodySize();

  static void setPageStateProviders(PageStateProviders providers);
  // Forgets the cached values (tests).
  static void resetForTesting();
};

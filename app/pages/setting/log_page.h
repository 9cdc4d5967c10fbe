#pragma once

// LogPageModel: the hidden debug page ("debugHelp", reached from the
// settings page's "测试入口" while the test entry is on): the service
// environment ("k_env"), the cache and log folders, the statistics records
// to the log-debugging server ("debug_log"), the HTTP proxy of the App's
// requests, and the device and user ids.
//
// Proxy: setProxy(text) with a host:port makes the rule "PROXY host:port"
// (stored in "proxy"); an empty text makes it "DIRECT" (the key removed).
// The App's HTTP clients read the rule for every request, so the next
// request goes the new way. A text that is not host:port (port 1..65535)
// is refused with "设置代理失败" and the rule stays.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include "theme/theme_state.h"

class LogPageModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(QStringList envLabels READ envLabels CONSTANT)
  Q_PROPERTY(int envIndex READ envIndex NOTIFY changed)
  Q_PROPERTY(QString cacheDir READ cacheDir NOTIFY changed)
  Q_PROPERTY(QString logDir READ logDir NOTIFY changed)
  Q_PROPERTY(bool debugLog READ debugLog NOTIFY changed)
  Q_PROPERTY(QString debugLogButton READ debugLogButton NOTIFY changed)
  Q_PROPERTY(QString debugServer READ debugServer CONSTANT)
  Q_PROPERTY(QString proxyText READ proxyText NOTIFY changed)
  Q_PROPERTY(QString devId READ devId NOTIFY changed)
  Q_PROPERTY(QString userId READ userId NOTIFY changed)
 public:
  explicit LogPageModel(QObject* parent = nullptr);

  QStringList envLabels() const;
  int envIndex() const;
  QString cacheDir() const { return m_cacheDir; }
  QString logDir() const { return m_logDir; }
  bool debugLog() const;
  QString debugLogButton() const;
  QString debugServer() const;
  // The part after "PROXY " of the current rule; empty for DIRECT.
  QString proxyText() const;
  QString devId() const;
  QString userId() const;

  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  Q_INVOKABLE void selectEnv(int index);
  Q_INVOKABLE void openCacheDir();
  Q_INVOKABLE void openLogDir();
  Q_INVOKABLE void toggleDebugLog();
  // The typed proxy text; answers whether the rule changed.
  Q_INVOKABLE bool setProxy(const QString& text);

  QCoro::Task<> loadFolders();

 signals:
  void changed();

 private:
  QString m_cacheDir;
  QString m_logDir;
};

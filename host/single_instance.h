#pragma once

// One LirraMusic per user: the first process listens on a local socket in
// the user's runtime folder (XDG_RUNTIME_DIR, only the user may connect); a
// later launch connects, asks the first to show its windows ("show\n") and
// ends. The first one shows every application window that is not marked to
// stay hidden on reopen (showWindowsForReopen), which is what a reopen of
// the application does.
//
// A socket file left behind by a process that died is removed when nobody
// answers on it.

#include <QLocalServer>
#include <QObject>
#include <QString>

class QWindow;

namespace host {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // name: the socket's file name under the runtime folder.
  explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
  ~SingleInstance() override;

  static QString defaultName();
  // The socket's full path.
  QString socketPath() const { return m_path; }

  // True when another process of this user runs and was asked to show its
  // windows: this one should end. False when this process now listens.
  // Failing to listen is logged; the process then runs on its own.
  bool notifyRunningOrListen(int timeoutMs = 1000);
  bool isListening() const { return m_server.isListening(); }

 Q_SIGNALS:
  // A later launch asked this one to show its windows.
  void reopenRequested();

 private:
  void onConnection();
  QString m_path;
  QLocalServer m_server;
};

// Shows, raises and activates the window of every engine instance in the
// order of their ids (the home window first), except those marked with
// toolkit::kIgnoreOnReopenProperty; other top-level windows (menus,
// tooltips) stay as they are. Answers how many it showed.
int showWindowsForReopen();

}  // namespace host

#include "single_instance.h"

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QWindow>
#include <cstdio>

#include "engine/engine_instance.h"

namespace host {

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent) {
  QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (dir.isEmpty()) dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  m_path = QDir(dir).filePath(name);
  m_server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
}

SingleInstance::~SingleInstance() {
  if (m_server.isListening()) m_server.close();
}

QString SingleInstance::defaultName() {
  return QStringLiteral("lirra-music-%1.sock").arg(::getuid());
}

bool SingleInstance::notifyRunningOrListen(int timeoutMs) {
  {
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (socket.waitForConnected(timeoutMs)) {
      socket.write("show\n");
      socket.waitForBytesWritten(timeoutMs);
      socket.disconnectFromServer();
      if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(timeoutMs);
      return true;
    }
  }
  // Nobody answers: a socket file left by a process that ended goes.
  if (QFile::exists(m_path)) QLocalServer::removeServer(m_path);
  if (!m_server.listen(m_path))
    std::fprintf(stderr, "LirraMusic: cannot listen on %s: %s\n", qPrintable(m_path),
                 qPrintable(m_server.errorString()));
  return false;
}

void SingleInstance::onConnection() {
  while (QLocalSocket* socket = m_server.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      while (socket->canReadLine()) {
        if (socket->readLine().trimmed() == "show") Q_EMIT reopenRequested();
      }
    });
  }
}

int showWindowsForReopen() {
  int shown = 0;
  // The application's windows are the engine instances' windows. Qt's other
  // top-level windows (the tray icon's menu, tooltips, popups) are no
  // application windows: showing a closed tray menu again would leave it
  // open and its entries dead.
  for (int id : toolkit::EngineHost::windowIds()) {
    toolkit::EngineInstance* instance = toolkit::EngineHost::instance(id);
    QWindow* w = instance ? instance->window() : nullptr;
    if (!w || w->property(toolkit::kIgnoreOnReopenProperty).toBool()) continue;
    if (!w->isVisible()) w->show();
    w->raise();
    w->requestActivate();
    ++shown;
  }
  return shown;
}

}  // namespace host

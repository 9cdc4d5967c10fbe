/*
 * Adapts one QWindow into a WindowManager by filtering its events and emitting the named
 * windowEvent signals listed in the header. The constructor installs the filter and records the
 * starting window states, and each state change is compared against the last recorded states to
 * pick transition names. Close is swallowed while prevention is on, except during destroy, which
 * sets a flag first. A null or destroyed window makes every method a no-op or return a default.
 */
#include "window/window_manager.h"

#include <QEvent>
#include <QWindowStateChangeEvent>

namespace toolkit {

WindowManager::WindowManager(QWindow* window, QObject* parent) : QObject(parent), m_window(window) {
  if (window) {
    // Seeded so the first state change is compared with the real starting states.
    m_lastStates = window->windowStates();
    window->installEventFilter(this);
  }
}

WindowManager::~WindowManager() {
  // m_window is a QPointer, so a window already gone is null and skipped here.
  if (m_window) m_window->removeEventFilter(this);
}

bool WindowManager::eventFilter(QObject* watched, QEvent* event) {
  if (watched != m_window) return false;
  switch (event->type()) {
    case QEvent::Close:
      // destroy sets m_destroying before closing, so its own close passes even while close is
      // prevented.
      if (m_preventClose && !m_destroying) {
        event->ignore();
        emit windowEvent(QStringLiteral("close"));
        return true;
      }
      break;
    case QEvent::FocusIn:
      emit windowEvent(QStringLiteral("focus"));
      break;
    case QEvent::FocusOut:
      emit windowEvent(QStringLiteral("blur"));
      break;
    case QEvent::Resize:
      emit windowEvent(QStringLiteral("resize"));
      break;
    case QEvent::Move:
      emit windowEvent(QStringLiteral("move"));
      break;
    case QEvent::WindowStateChange: {
      // Names are emitted in this order; for example, going from minimised to maximised emits
      // "maximize" then "restore".
      const Qt::WindowStates was = m_lastStates;
      const Qt::WindowStates now = m_window->windowStates();
      m_lastStates = now;
      if ((was & Qt::WindowFullScreen) && !(now & Qt::WindowFullScreen))
        emit windowEvent(QStringLiteral("leave-full-screen"));
      if (!(was & Qt::WindowFullScreen) && (now & Qt::WindowFullScreen))
        emit windowEvent(QStringLiteral("enter-full-screen"));
      if (!(was & Qt::WindowMaximized) && (now & Qt::WindowMaximized))
        emit windowEvent(QStringLiteral("maximize"));
      if ((was & Qt::WindowMaximized) && !(now & Qt::WindowMaximized))
        emit windowEvent(QStringLiteral("unmaximize"));
      if (!(was & Qt::WindowMinimized) && (now & Qt::WindowMinimized))
        emit windowEvent(QStringLiteral("minimize"));
      if ((was & Qt::WindowMinimized) && !(now & Qt::WindowMinimized))
        emit windowEvent(QStringLiteral("restore"));
      break;
    }
    default:
      break;
  }
  // Always false, so the window still receives every event, apart from a prevented close.
  return false;
}

void WindowManager::show() {
  if (!m_window) return;
  // Clearing the minimised bit first brings a minimised window back before it is raised.
  if (m_window->windowStates() & Qt::WindowMinimized)
    m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
  m_window->show();
  m_window->raise();
  m_window->requestActivate();
}

void WindowManager::hide() {
  if (m_window) m_window->hide();
}

bool WindowManager::isVisible() const {
  return m_window && m_window->isVisible();
}

bool WindowManager::isFullScreen() const {
  return m_window && (m_window->windowStates() & Qt::WindowFullScreen);
}

void WindowManager::setFullScreen(bool on) {
  if (!m_window) return;
  Qt::WindowStates s = m_window->windowStates();
  // Only the full-screen bit changes; the other state bits are kept.
  m_window->setWindowStates(on ? (s | Qt::WindowFullScreen) : (s & ~Qt::WindowFullScreen));
}

bool WindowManager::isMaximized() const {
  return m_window && (m_window->windowStates() & Qt::WindowMaximized);
}

void WindowManager::maximize() {
  if (m_window) m_window->showMaximized();
}

void WindowManager::unmaximize() {
  if (m_window) m_window->showNormal();
}

bool WindowManager::isMinimized() const {
  return m_window && (m_window->windowStates() & Qt::WindowMinimized);
}

void WindowManager::minimize() {
  if (m_window) m_window->showMinimized();
}

QSize WindowManager::size() const {
  return m_window ? m_window->size() : QSize();
}

bool WindowManager::startDragging() {
  // False without a window or when the platform can't start a system move.
  return m_window && m_window->startSystemMove();
}

void WindowManager::destroy() {
  if (!m_window) return;
  m_destroying = true;
  // Closes and then frees the native window; m_destroying stays set afterwards.
  m_window->close();
  m_window->destroy();
}

}  // namespace toolkit

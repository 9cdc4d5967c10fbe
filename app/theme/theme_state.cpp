/*
 * Connects a page model to the event bus, the route history and its window's first frame in
 * initState(), and undoes all of that in dispose(). The m_initialised flag makes both calls
 * idempotent, and the destructor disposes.
 */
#include "theme/theme_state.h"

#include <QQuickWindow>

#include "eventbus/events.h"
#include "route/route_control_manager.h"
#include "utils/app_clock.h"

ThemeState::ThemeState(QObject* parent) : QObject(parent) {}

ThemeState::~ThemeState() {
  dispose();
}

void ThemeState::initState(QQuickWindow* window, RouteControlManager* history) {
  // A second call is ignored, so subscriptions and connections are never doubled.
  if (m_initialised) return;
  m_initialised = true;
  addSubscription(
      eventBus().on<ThemeChangeEvent>(this, [this](const ThemeChangeEvent&) { requestRebuild(); }));
  addSubscription(eventBus().on<LoginChangeEvent>(this, [this](const LoginChangeEvent& e) {
    onLoginChanged(e.isLogin);
    requestRebuild();
  }));
  addSubscription(eventBus().on<PageRefreshEvent>(this, [](const PageRefreshEvent&) {}));
  RouteControlManager* h = history ? history : RouteControlManager::instance();
  m_routeListener = connect(h, &RouteControlManager::changed, this, [this] { onPageChanged(); });
  if (window) {
    m_frameListener = connect(window, &QQuickWindow::frameSwapped, this, [this] {
      // Disconnecting inside the handler makes the callback run once, although frameSwapped fires
      // on every frame.
      disconnect(m_frameListener);
      firstFrameCallBack();
    });
    window->update();
  } else {
    // The QPointer and the flag check skip the callback when the object was deleted or disposed
    // before the zero-delay shot runs.
    QPointer<ThemeState> self(this);
    AppClock::singleShot(0, this, [self] {
      if (self && self->m_initialised) self->firstFrameCallBack();
    });
  }
}

void ThemeState::dispose() {
  if (!m_initialised) return;
  m_initialised = false;
  disconnect(m_routeListener);
  disconnect(m_frameListener);
  for (Subscription& s : m_subscriptions) s.cancel();
  m_subscriptions.clear();
}

void ThemeState::addSubscription(Subscription s) {
  m_subscriptions.push_back(std::move(s));
}

void ThemeState::requestRebuild() {
  if (!m_initialised || !isShown()) return;
  onRebuild();
  emit rebuild();
}

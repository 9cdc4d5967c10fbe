#pragma once

// ThemeState: the base of the screen logic of the main window's pages and
// panels. Between initState() and dispose() it
//   - asks for a rebuild (rebuild()) on every ThemeChangeEvent, while shown;
//   - calls onLoginChanged() and then asks for a rebuild on every
//     LoginChangeEvent;
//   - subscribes to PageRefreshEvent (nothing in the base; pages that refresh
//     on it subscribe for themselves);
//   - calls onPageChanged() on every change of the route history;
//   - calls firstFrameCallBack() once after the next frame of its window
//     (one loop turn later when it has no window).
// Pages keep their further subscriptions with addSubscription(); dispose()
// ends all of them. A view binds to the model's properties, which the model
// re-announces in rebuild.
//
// Thread rule: App thread only.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <vector>

#include "eventbus/event_bus.h"

class QQuickWindow;
class RouteControlManager;

class ThemeState : public QObject {
  Q_OBJECT
 public:
  explicit ThemeState(QObject* parent = nullptr);
  ~ThemeState() override;

  void initState(QQuickWindow* window = nullptr, RouteControlManager* history = nullptr);
  void dispose();

  void addSubscription(Subscription s);
  std::size_t subscriptionCount() const { return m_subscriptions.size(); }
  bool initialised() const { return m_initialised; }

  // Whether the page is still shown; a rebuild is asked for only then.
  virtual bool isShown() const { return true; }

 signals:
  void rebuild();

 protected:
  virtual void onLoginChanged(bool isLogin) { Q_UNUSED(isLogin); }
  virtual void onPageChanged() {}
  virtual void firstFrameCallBack() {}
  // What a rebuild does besides announcing it (models refresh their state).
  virtual void onRebuild() {}

 private:
  void requestRebuild();

  std::vector<Subscription> m_subscriptions;
  QMetaObject::Connection m_routeListener;
  QMetaObject::Connection m_frameListener;
  bool m_initialised = false;
};

#include "home/screen_grabber.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtDebug>
#include <memory>
#include <utility>

#include "desktop_lyric/desktop_lyric_page.h"
#include "engine/engine_instance.h"
#include "extensions/guarded_zone.h"
#include "extensions/toast.h"
#include "home/home_page.h"
#include "models/home_state_model.h"
#include "models/provider_store.h"
#include "route/page_routers.h"
#include "route/route_control_manager.h"
#include "theme/skin_color.h"
#include "window/window_manager.h"

namespace {
// The window of the next picture when it is not the main window.
std::function<QWindow*()> gNextSource;

QQuickItem* visibleItem(QQuickItem* root, const QString& name) {
  if (!root || !root->isVisible()) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = visibleItem(child, name)) return hit;
  return nullptr;
}

QHash<QString, ScreenGrabber::AsyncAction>& asyncActions() {
  static QHash<QString, ScreenGrabber::AsyncAction> a;
  return a;
}

QHash<QString, ScreenGrabber::Action>& actions() {
  static QHash<QString, ScreenGrabber::Action> a = [] {
    QHash<QString, ScreenGrabber::Action> m;
    m.insert("tab", [](const QString& route) {
      if (!Store::homeStateModel) return false;
      Store::homeStateModel->selectName(route);
      return true;
    });
    m.insert("page", [](const QString& route) {
      pushInnerNamed(route);
      return true;
    });
    m.insert("back", [](const QString&) {
      RouteControlManager::instance()->back();
      return true;
    });
    m.insert("home", [](const QString& index) {
      home_page::changeKHomeIndex(index == "1" ? HomeIndexEnums::playpage : HomeIndexEnums::home);
      return true;
    });
    m.insert("theme", [](const QString& which) {
      if (which != "dark" && which != "light") return false;
      SkinColors::changeTheme(which == "dark");
      return true;
    });
    m.insert("size", [](const QString& size) {
      const QStringList wh = size.split('x');
      HomePage* home = HomePage::current();
      if (wh.size() != 2 || !home || !home->windowManager() || !home->windowManager()->window())
        return false;
      // A maximised window first returns to its normal state.
      if (home->windowManager()->isMaximized()) home->windowManager()->unmaximize();
      home->windowManager()->window()->resize(wh[0].toInt(), wh[1].toInt());
      return true;
    });
    m.insert("maximize", [](const QString&) {
      HomePage* home = HomePage::current();
      if (!home || !home->windowManager()) return false;
      home->windowManager()->maximize();
      return true;
    });
    // The desktop-lyric window, shown (the player bar's button) and taken
    // as this screen's picture; "deskLyricClose" hides it again.
    m.insert("deskLyric", [](const QString&) {
      if (!DesktopLyricLink::isLyricWindowShown())
        GuardedZone::guarded(
            []() -> QCoro::Task<> { co_await DesktopLyricLink::toggleLyricWindow(); }());
      gNextSource = [] {
        toolkit::EngineInstance* lyric = DesktopLyricLink::controller();
        return lyric ? lyric->window() : nullptr;
      };
      return true;
    });
    m.insert("deskLyricClose", [](const QString&) {
      if (DesktopLyricLink::isLyricWindowShown())
        GuardedZone::guarded(
            []() -> QCoro::Task<> { co_await DesktopLyricLink::toggleLyricWindow(); }());
      return true;
    });
    // Moves the system pointer over the centre of the visible item of that
    // name in the main window (hover states such as the volume popup).
    m.insert("pointer", [](const QString& name) {
      HomePage* home = HomePage::current();
      QWindow* w = home && home->windowManager() ? home->windowManager()->window() : nullptr;
      auto* quick = qobject_cast<QQuickWindow*>(w);
      QQuickItem* it = quick ? visibleItem(quick->contentItem(), name) : nullptr;
      if (!it) return false;
      const QPointF centre = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
      QCursor::setPos(quick->mapToGlobal(centre.toPoint()));
      return true;
    });
    m.insert("toast", [](const QString& text) {
      // Long enough to outlast the wait before the picture.
      ToastOptions options;
      options.durationSeconds = 30;
      Toast::show(text, options);
      return true;
    });
    return m;
  }();
  return a;
}
}  // namespace

ScreenGrabber* ScreenGrabber::instance() {
  static ScreenGrabber* g = new ScreenGrabber();
  return g;
}

ScreenGrabber::ScreenGrabber() {
  m_dir = qEnvironmentVariable("LIRRA_SCREENS_DIR");
  m_screens = parse(qEnvironmentVariable("LIRRA_SCREENS"));
  bool ok = false;
  const int settle = qEnvironmentVariableIntValue("LIRRA_SCREENS_SETTLE_MS", &ok);
  if (ok && settle >= 0) m_settleMs = settle;
}

void ScreenGrabber::registerAction(const QString& name, Action action) {
  actions().insert(name, std::move(action));
}

void ScreenGrabber::registerAsyncAction(const QString& name, AsyncAction action) {
  asyncActions().insert(name, std::move(action));
}

QList<ScreenGrabber::Screen> ScreenGrabber::parse(const QString& spec) {
  QList<Screen> out;
  for (const QString& part : spec.split(';', Qt::SkipEmptyParts)) {
    Screen s;
    const int eq = part.indexOf('=');
    s.name = (eq < 0 ? part : part.left(eq)).trimmed();
    if (eq >= 0)
      for (const QString& a : part.mid(eq + 1).split(',', Qt::SkipEmptyParts))
        s.actions.append(a.trimmed());
    if (!s.name.isEmpty()) out.append(s);
  }
  return out;
}

void ScreenGrabber::start(QQuickWindow* window) {
  if (!enabled() || m_started || !window) return;
  m_started = true;
  m_window = window;
  QDir().mkpath(m_dir);
  qInfo().noquote() << "screens:" << m_screens.size() << "to" << m_dir;
  QTimer::singleShot(m_settleMs, this, &ScreenGrabber::runNext);
}

void ScreenGrabber::runNext() {
  if (m_next >= m_screens.size()) {
    finish(m_failed ? 3 : 0);
    return;
  }
  runAction(m_screens[m_next++], 0);
}

// Runs the screen's actions from index on, one after another, then takes
// the picture once the window has settled.
void ScreenGrabber::runAction(const Screen& s, int index) {
  if (index >= s.actions.size()) {
    QTimer::singleShot(m_settleMs, this, [this, s] {
      grab(s);
      runNext();
    });
    return;
  }
  const QString& a = s.actions[index];
  const int colon = a.indexOf(':');
  const QString name = colon < 0 ? a : a.left(colon);
  const QString arg = colon < 0 ? QString() : a.mid(colon + 1);
  const auto failed = [this, a, s] {
    qWarning().noquote() << "screens: action failed:" << a << "of" << s.name;
    m_failed = true;
  };
  if (const auto async = asyncActions().constFind(name); async != asyncActions().cend()) {
    auto called = std::make_shared<bool>(false);
    QPointer<ScreenGrabber> self(this);
    (*async)(arg, [self, called, failed, s, index](bool ok) {
      if (!self || std::exchange(*called, true)) return;
      if (!ok) failed();
      // Not inside the action's own call stack.
      QTimer::singleShot(0, self, [self, s, index] {
        if (self) self->runAction(s, index + 1);
      });
    });
    return;
  }
  const auto it = actions().constFind(name);
  if (it == actions().cend() || !(*it)(arg)) failed();
  runAction(s, index + 1);
}

void ScreenGrabber::grab(const Screen& screen) {
  if (!m_window) return;
  QQuickWindow* source = m_window;
  if (gNextSource) {
    source = qobject_cast<QQuickWindow*>(gNextSource());
    gNextSource = nullptr;
    if (!source) {
      qWarning().noquote() << "screens: no window for" << screen.name;
      m_failed = true;
      return;
    }
  }
  const QImage image = source->grabWindow();
  const QString path = QDir(m_dir).filePath(screen.name + ".png");
  if (image.isNull() || !image.save(path)) {
    qWarning().noquote() << "screens: cannot write" << path;
    m_failed = true;
    return;
  }
  qInfo().noquote() << "screens: wrote" << path;
}

void ScreenGrabber::finish(int status) {
  qInfo().noquote() << "screens: done, status" << status;
  if (HomePage* home = HomePage::current()) {
    auto t = [](HomePage* h, int st) -> QCoro::Task<> {
      co_await h->appDestroy();
      QCoreApplication::exit(st);
    }(home, status);
    Q_UNUSED(t);
  } else {
    QCoreApplication::exit(status);
  }
}

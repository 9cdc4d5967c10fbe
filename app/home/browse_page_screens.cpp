/*
 * Registers screen actions that drive the main window's discover, playlist square and search pages
 * through named QML items. Each action finds its item by objectName under the content item of the
 * visible Quick window that holds a "homeWindow" item, counting only visible items. It then writes
 * a QML property, moves focus, sends key events or calls a page model. discScroll is the one
 * asynchronous action: it waits until the discover page's loader state has left Loading, or gives
 * up after 30 seconds, before it scrolls and reports through done.
 */
#include "home/browse_page_screens.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <functional>
#include <utility>

#include "extensions/toast.h"
#include "home/screen_grabber.h"
#include "pages/disc/disc_main_page_model.h"
#include "pages/search/result/search_result_models.h"
#include "widget/loader.h"

namespace {

QQuickItem* findItem(QQuickItem* root, const QString& name, bool visibleOnly) {
  // With visibleOnly set, an invisible item hides its whole subtree; the search is depth-first and
  // returns the first match.
  if (!root || (visibleOnly && !root->isVisible())) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = findItem(child, name, visibleOnly)) return hit;
  return nullptr;
}

QQuickWindow* browseWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (auto* q = qobject_cast<QQuickWindow*>(w);
        q && q->isVisible() && findItem(q->contentItem(), "homeWindow", false))
      return q;
  return nullptr;
}

// The visible item of that name in the main window.
QQuickItem* shown(const QString& name) {
  QQuickWindow* w = browseWindow();
  return w ? findItem(w->contentItem(), name, true) : nullptr;
}

bool sendKey(int key) {
  QQuickWindow* w = browseWindow();
  QQuickItem* field = shown(QStringLiteral("searchField"));
  // Keys are sent only while the search field is shown; press and release both go to the window,
  // which hands them to its item with active focus.
  if (!w || !field) return false;
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QGuiApplication::sendEvent(w, &press);
  QGuiApplication::sendEvent(w, &release);
  return true;
}

bool typeIntoBox(const QString& text) {
  QQuickItem* field = shown(QStringLiteral("searchField"));
  if (!field) return false;
  // Focus comes first, so the box that receives the text is also the one that later key events
  // reach.
  field->forceActiveFocus();
  // False when the field has no writable text property.
  return QQmlProperty::write(field, QStringLiteral("text"), text);
}

// The shown discover page's model once its loading state has left
// "Loading": at once when it has, else on the state's change or on a frame
// of the main window that shows the page (it may not be built yet). nullptr
// when nothing settled within the bound.
void whenDiscoverPageSettled(std::function<void(DiscMainPageModel*)> then) {
  // A Wait keeps the callback and the page whose state it watches; it lives until finish deletes
  // it, whether a check or the 30-second timer calls finish.
  struct Wait : QObject {
    std::function<void(DiscMainPageModel*)> then;
    QPointer<DiscMainPageModel> watched;
    void check() {
      QQuickItem* item = shown(QStringLiteral("discMainPage"));
      auto* page = item ? item->findChild<DiscMainPageModel*>() : nullptr;
      if (!page) return;
      // A page already past Loading ends the wait at once, whether it succeeded or failed.
      if (page->loaderState()->state() != ViewLoaderState::Loading) {
        finish(page);
        return;
      }
      // Connecting only when the page differs keeps one state connection per page; QPointer clears
      // itself when the page is destroyed, so a rebuilt page gets connected anew.
      if (watched != page) {
        watched = page;
        connect(page->loaderState(), &ViewLoaderState::stateChanged, this, &Wait::check);
      }
    }
    void finish(DiscMainPageModel* page) {
      // then is emptied on the first call, so a later frame, state change or the timer does
      // nothing more.
      if (!then) return;
      auto f = std::exchange(then, nullptr);
      // deleteLater rather than delete, because finish may be running inside one of this object's
      // own slots.
      deleteLater();
      f(page);
    }
  };
  auto* wait = new Wait;
  wait->then = std::move(then);
  if (QQuickWindow* w = browseWindow())
    QObject::connect(w, &QQuickWindow::frameSwapped, wait, &Wait::check, Qt::QueuedConnection);
  // A bound for a page that never settles, not a wait for it.
  QTimer::singleShot(30000, wait, [wait] {
    qWarning("screens: the discover page did not load");
    wait->finish(nullptr);
  });
  // The first check covers a page that is already shown and settled.
  wait->check();
}

}  // namespace

void installBrowsePageScreenActions() {
  // The discover page's blocks come from the service: the scroll waits
  // until its page has loaded them (or failed to).
  ScreenGrabber::registerAsyncAction(
      QStringLiteral("discScroll"), [](const QString& y, ScreenGrabber::Done done) {
        whenDiscoverPageSettled([y, done](DiscMainPageModel* page) {
          QQuickItem* scroll = shown(QStringLiteral("discScroll"));
          // done gets true only when the page loaded successfully, the scroll item is shown and
          // contentY was written; a timeout (null page) or a failed load reports false.
          done(page && page->loaderState()->state() == ViewLoaderState::Succeed && scroll &&
               QQmlProperty::write(scroll, QStringLiteral("contentY"), y.toDouble()));
        });
      });
  ScreenGrabber::registerAction(QStringLiteral("squareTab"), [](const QString& n) {
    QQuickItem* bar = shown(QStringLiteral("squareTabBar"));
    // The tab comes from toInt, so text that is not a number selects tab 0.
    return bar && QQmlProperty::write(bar, QStringLiteral("current"), n.toInt());
  });
  ScreenGrabber::registerAction(QStringLiteral("searchFocus"), [](const QString&) {
    QQuickItem* field = shown(QStringLiteral("searchField"));
    if (!field) return false;
    field->forceActiveFocus();
    return true;
  });
  ScreenGrabber::registerAction(QStringLiteral("searchType"), typeIntoBox);
  ScreenGrabber::registerAction(QStringLiteral("searchKey"), [](const QString& key) {
    // Any other key name fails the action without sending anything.
    if (key == QLatin1String("down")) return sendKey(Qt::Key_Down);
    if (key == QLatin1String("up")) return sendKey(Qt::Key_Up);
    if (key == QLatin1String("enter")) return sendKey(Qt::Key_Return);
    if (key == QLatin1String("escape")) return sendKey(Qt::Key_Escape);
    return false;
  });
  ScreenGrabber::registerAction(QStringLiteral("search"), [](const QString& text) {
    // Enter is sent only when the typing succeeded.
    return typeIntoBox(text) && sendKey(Qt::Key_Return);
  });
  ScreenGrabber::registerAction(QStringLiteral("searchTab"), [](const QString& n) {
    QQuickItem* page = shown(QStringLiteral("searchResultPage"));
    // The tab is set on the result page's model object rather than on a QML item.
    auto* model = page ? page->findChild<SearchResultPageModel*>() : nullptr;
    if (!model) return false;
    model->setCurrentTab(n.toInt());
    return true;
  });
  ScreenGrabber::registerAction(QStringLiteral("toastOff"), [](const QString&) {
    Toast::cancel();
    return true;
  });
}

#include "home/left_menu/left_menu_screens.h"

#include <QDateTime>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include "extensions/dialog_utils.h"
#include "home/screen_grabber.h"
#include "log/lr_log.h"
#include "pages/login/login_page.h"
#include "pages/login/phone_login_page.h"

namespace {

QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && root->isVisible()) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = findItem(child, name)) return hit;
  return nullptr;
}

QQuickWindow* mainWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (auto* q = qobject_cast<QQuickWindow*>(w);
        q && q->isVisible() && findItem(q->contentItem(), QStringLiteral("homeWindow")))
      return q;
  return nullptr;
}

QQuickItem* rootItem(QQuickWindow* w) {
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  return top;
}

bool click(const QString& name) {
  QQuickWindow* w = mainWindow();
  QQuickItem* item = w ? findItem(rootItem(w), name) : nullptr;
  if (!item) return false;
  const QPointF local(item->width() / 2, item->height() / 2);
  const QPointF scene = item->mapToScene(local);
  const QPointF global = w->mapToGlobal(scene.toPoint());
  // As the pointer gives it: a move onto the item, then press and release,
  // each with its own time stamp.
  const ulong t = ulong(QDateTime::currentMSecsSinceEpoch());
  QMouseEvent move(QEvent::MouseMove, scene, scene, global, Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  move.setTimestamp(t);
  QGuiApplication::sendEvent(w, &move);
  QMouseEvent press(QEvent::MouseButtonPress, scene, scene, global, Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  press.setTimestamp(t + 20);
  QGuiApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, scene, scene, global, Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  release.setTimestamp(t + 80);
  QGuiApplication::sendEvent(w, &release);
  return true;
}

}  // namespace

void installLeftMenuScreenActions() {
  ScreenGrabber::registerAction(QStringLiteral("click"),
                                [](const QString& name) { return click(name); });
  ScreenGrabber::registerAction(QStringLiteral("phoneFill"), [](const QString& arg) {
    LoginPage* dialog = LoginPage::current();
    const QStringList parts = arg.split(QLatin1Char('/'));
    if (!dialog || parts.size() != 2) return false;
    dialog->selectTab(1);
    PhoneLoginPage* phone = dialog->phonePage();
    if (!phone) return false;
    phone->setPhone(parts[0]);
    phone->setCode(parts[1]);
    if (!phone->agreement()) phone->toggleAgreement();
    return true;
  });
  ScreenGrabber::registerAction(QStringLiteral("popupClose"), [](const QString& name) {
    QQuickWindow* w = mainWindow();
    QObject* popup = w ? rootItem(w)->findChild<QObject*>(name) : nullptr;
    return popup && QMetaObject::invokeMethod(popup, "close");
  });
  ScreenGrabber::registerAction(QStringLiteral("dialogsClose"), [](const QString&) {
    SafeDialogHost* host = SafeDialogHost::instance();
    const QVariantList open = host->dialogs();
    for (auto it = open.crbegin(); it != open.crend(); ++it)
      host->close(it->toMap().value(QStringLiteral("name")).toString());
    return true;
  });
}

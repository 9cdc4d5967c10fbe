#include "home/song_view_screens.h"

#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "extensions/dialog_utils.h"
#include "extensions/guarded_zone.h"
#include "home/screen_grabber.h"
#include "widget/dialog/create_play_list_widget.h"
#include "widget/dialog/del_playlist_dialog.h"

namespace {

QQuickItem* findSongViewItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = findSongViewItem(child, name)) return hit;
  return nullptr;
}

QQuickWindow* songViewWindow() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (auto* q = qobject_cast<QQuickWindow*>(w);
        q && q->isVisible() && findSongViewItem(q->contentItem(), "homeWindow"))
      return q;
  return nullptr;
}

QQuickItem* inWindow(const QString& name) {
  QQuickWindow* w = songViewWindow();
  if (!w) return nullptr;
  QQuickItem* top = w->contentItem();
  while (top->parentItem()) top = top->parentItem();
  return findSongViewItem(top, name);
}

bool callHome(const char* method) {
  QQuickItem* frame = inWindow(QStringLiteral("homeWindow"));
  QQmlEngine* engine = frame ? qmlEngine(frame) : nullptr;
  QObject* home =
      engine ? engine->rootContext()->contextProperty(QStringLiteral("homePage")).value<QObject*>()
             : nullptr;
  return home && QMetaObject::invokeMethod(home, method);
}

}  // namespace

void installSongViewScreenActions() {
  ScreenGrabber::registerAction(QStringLiteral("queue"),
                                [](const QString&) { return callHome("openEndDrawer"); });
  ScreenGrabber::registerAction(QStringLiteral("queueClose"),
                                [](const QString&) { return callHome("closeEndDrawer"); });
  ScreenGrabber::registerAction(QStringLiteral("songMenu"), [](const QString& row) {
    QQuickItem* item = inWindow(QStringLiteral("drawerRow_") + row);
    QQuickItem* more = item ? findSongViewItem(item, QStringLiteral("popMore")) : nullptr;
    return more && QMetaObject::invokeMethod(more, "open");
  });
  ScreenGrabber::registerAction(QStringLiteral("subMenu"), [](const QString&) {
    QQuickItem* row = inWindow(QStringLiteral("menuRow_addTo"));
    return row && QMetaObject::invokeMethod(row, "tapped");
  });
  ScreenGrabber::registerAction(QStringLiteral("flyoutClose"), [](const QString&) {
    QQuickItem* page = inWindow(QStringLiteral("flyoutPage"));
    return page && QMetaObject::invokeMethod(page, "close");
  });
  ScreenGrabber::registerAction(QStringLiteral("createDialog"), [](const QString&) {
    GuardedZone::guarded(CreatePlayListWidget::showDialog({}));
    return true;
  });
  ScreenGrabber::registerAction(QStringLiteral("deleteDialog"), [](const QString&) {
    auto list = std::make_shared<SongList>(1, QString::fromUtf8("跑步"));
    GuardedZone::guarded([](SongListPtr list) -> QCoro::Task<> {
      co_await DelPlaylistDialog::jumpToCurPage(list);
    }(list));
    return true;
  });
  ScreenGrabber::registerAction(QStringLiteral("dialogClose"), [](const QString&) {
    SafeDialogHost* host = SafeDialogHost::instance();
    bool closed = false;
    for (const char* name : {CreatePlayListWidget::kRouteName, DelPlaylistDialog::kRouteName})
      if (host->isOpen(QString::fromLatin1(name))) {
        host->close(QString::fromLatin1(name));
        closed = true;
      }
    return closed;
  });
}

#include "home/setting_screens.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>

#include "config/test_entry_switch.h"
#include "extensions/guarded_zone.h"
#include "home/screen_grabber.h"
#include "models/provider_store.h"
#include "models/upgrade_model.h"
#include "pages/dialog/upgrade_dialog.h"
#include "pages/setting/setting_page.h"
#include "pages/web/web_page.h"
#include "web/web_view_window.h"

#include <QDir>
#include <QPointer>
#include <QTimer>

namespace {

QQuickItem* findVisible(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && root->isVisible()) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = findVisible(child, name)) return hit;
  return nullptr;
}

QQuickItem* settingBody() {
  for (QWindow* w : QGuiApplication::topLevelWindows())
    if (auto* q = qobject_cast<QQuickWindow*>(w); q && q->isVisible())
      if (QQuickItem* body = findVisible(q->contentItem(), QStringLiteral("settingBody")))
        return body;
  return nullptr;
}

}  // namespace

// Opens a feedback page in the web-page window and writes the window's
// own picture once the page had a moment to show the bridge's answers.
void webWindow(const QString& which, ScreenGrabber::Done done) {
  GuardedZone::guarded([](QString page, ScreenGrabber::Done finish) -> QCoro::Task<> {
    const QString url =
        co_await SettingPageModel::getNestValeFeedbackURL(SettingPageModel::feedbackPage(page));
    QPointer<toolkit::WebViewWindow> w = co_await WebPage::openUrl(
        url,
        page == QLatin1String("submit") ? QStringLiteral("联系客服") : QStringLiteral("反馈历史"));
    if (!w) {
      finish(false);
      co_return;
    }
    QObject::connect(
        w, &toolkit::WebViewWindow::loadFinished, w,
        [w, page, finish](bool ok) {
          QTimer::singleShot(1500, w, [w, page, finish, ok] {
            const QString path =
                QDir(qEnvironmentVariable("LIRRA_SCREENS_DIR"))
                    .filePath(QStringLiteral("web_window_") + page + QStringLiteral(".png"));
            finish(ok && w && w->picture().save(path));
          });
        },
        Qt::SingleShotConnection);
  }(which, std::move(done)));
}

void installSettingScreenActions() {
  ScreenGrabber::registerAsyncAction(QStringLiteral("webWindow"), &webWindow);
  ScreenGrabber::registerAction(QStringLiteral("testEntry"), [](const QString&) {
    TestEntrySwitch::instance()->turnOn();
    return true;
  });
  ScreenGrabber::registerAction(QStringLiteral("settingScroll"), [](const QString& y) {
    QQuickItem* body = settingBody();
    return body && body->setProperty("contentY", y.toDouble());
  });
  ScreenGrabber::registerAction(QStringLiteral("upgradeDialog"), [](const QString& must) {
    UpdateInfo info;
    info.id = 1;
    info.version = QStringLiteral("2.2.0");
    info.intro = QStringLiteral(
        "1. 新增桌面歌词字号与颜色设置\n2. 优化缓存清理，下载中的歌曲不受影响\n"
        "3. 修复若干已知问题");
    info.fileUrl = QStringLiteral("https://download.invalid/LirraMusic-2.2.0.deb");
    info.fileSize = 1;
    info.must = must.toInt();
    info.update = 1;
    UpgradeDialog::show(Store::upgradeModel, info, /*byUser=*/true);
    return true;
  });
}

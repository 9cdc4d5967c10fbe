// The settings screens' views load with their models without QML errors or
// warnings (bindings that fail at run time show up as warnings), and show
// what their models say.

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

#include "home/app_root.h"
#include "home/home_view_types.h"
#include "models/music_model.h"
#include "models/provider_store.h"
#include "models/upgrade_model.h"
#include "pages/dialog/upgrade_dialog.h"
#include "pages/setting/setting_common.h"
#include "settings_env.h"
#include "widget/common_widget.h"
#include "widget/widget_types.h"

using namespace settings_test;

namespace {

QStringList gWarnings;
QtMessageHandler gPrevious = nullptr;

void collect(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (msg.contains("qrc:/lirra/") || type == QtCriticalMsg || type == QtFatalMsg) gWarnings << msg;
  if (gPrevious) gPrevious(type, ctx, msg);
}

class ViewLoader {
 public:
  ViewLoader() {
    registerWidgetTypes();
    registerAllViewTypes();
    engine.rootContext()->setContextProperty("appRoot", &appRoot);
    engine.rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
    root.setSize(QSizeF(878, 584));
    gWarnings.clear();
    gPrevious = qInstallMessageHandler(collect);
  }
  ~ViewLoader() { qInstallMessageHandler(gPrevious); }
  QQuickItem* load(const char* url, const QVariantMap& props = {}) {
    QQmlComponent c(&engine, QUrl(QString::fromLatin1(url)));
    QObject* o = c.createWithInitialProperties(props);
    if (!o) {
      for (const auto& e : c.errors()) gWarnings << e.toString();
      return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(o);
    item->setParentItem(&root);
    item->setSize(root.size());
    items.emplace_back(item);
    QCoreApplication::processEvents();
    return item;
  }
  DodUrUvara appRoot;
  QQmlEngine engine;
  QQuickItem root;
  std::vector<std::unique_ptr<QQuickItem>> items;
};

QString textOf(QQuickItem* root, const char* name) {
  auto* item = root->findChild<QQuickItem*>(name);
  return item ? item->property("text").toString() : QStringLiteral("<none>");
}

}  // namespace

class SettingViewsTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    music = std::make_unique<MusicModel>(MediaPlayer::Options{QStringLiteral("null")});
    Store::musicModel = music.get();
  }
  void TearDown() override {
    Store::musicModel = nullptr;
    music.reset();
    SettingsTest::TearDown();
  }
  std::unique_ptr<MusicModel> music;
};

TEST_F(SettingViewsTest, PagesLoadWithoutWarnings) {
  ViewLoader v;
  for (const char* url :
       {"qrc:/lirra/pages/setting/SettingPage.qml", "qrc:/lirra/pages/setting/SettingPageAbout.qml",
        "qrc:/lirra/pages/setting/LogPage.qml", "qrc:/lirra/pages/web/WebBasePage.qml"}) {
    SCOPED_TRACE(url);
    EXPECT_NE(v.load(url), nullptr);
  }
  QQuickItem* about = v.items[1].get();
  EXPECT_TRUE(textOf(about, "aboutVersion").startsWith("Version "));
  EXPECT_TRUE(gWarnings.isEmpty()) << gWarnings.join("\n").toStdString();
}

TEST_F(SettingViewsTest, PopupAndUpgradeDialogLoadWithoutWarnings) {
  // The models outlive the views that bind to them.
  UpgradeModel model;
  UpdateInfo info;
  info.version = "2.0.0";
  info.intro = "说明";
  UpgradeDialog dialog(&model, info, /*byUser=*/true);
  ViewLoader v;
  SettingPopupMenu::show({"16", "20"}, 1, {"playlistIcon/icon_playlist_vip.svg"}, QPointF(0, 300),
                         [](int) {});
  ASSERT_TRUE(spinUntil([] { return SettingPopupMenu::current() != nullptr; }));
  EXPECT_NE(v.load("qrc:/lirra/pages/setting/SettingPopupMenu.qml",
                   {{"menu", QVariant::fromValue<QObject*>(SettingPopupMenu::current())}}),
            nullptr);
  QQuickItem* view = v.load("qrc:/lirra/pages/dialog/UpgradeDialog.qml",
                            {{"dialog", QVariant::fromValue<QObject*>(&dialog)}});
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(textOf(view, "upgradeTitle"), "发现新版本 2.0.0");
  EXPECT_TRUE(gWarnings.isEmpty()) << gWarnings.join("\n").toStdString();
}

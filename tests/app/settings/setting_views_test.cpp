// The settings screens' views load with their models without QML errors or
// warnings (bindings that fail at run time show up as warnings), and show
// what their models say.

#include <QColor>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>

#include "extensions/dialog_utils.h"
#include "home/app_root.h"
#include "home/home_view_types.h"
#include "models/music_model.h"
#include "models/provider_store.h"
#include "models/upgrade_model.h"
#include "pages/dialog/upgrade_dialog.h"
#include "pages/setting/setting_common.h"
#include "pages/setting/setting_page.h"
#include "pages/setting/setting_page_about.h"
#include "route/content_navigator.h"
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

// Searches the visual tree (delegates and loaded views are not always
// QObject children of their view).
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* hit = findItem(child, name)) return hit;
  return nullptr;
}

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

// The white lyric colour's shadow is on both lines of the preview, the
// gradient line too; the other colours have none.
TEST_F(SettingViewsTest, TheWhitePreviewShadowsBothLines) {
  ViewLoader v;
  QQuickItem* view = v.load("qrc:/lirra/pages/setting/SettingPage.qml");
  ASSERT_NE(view, nullptr) << gWarnings.join("\n").toStdString();
  auto* page = view->findChild<SettingPageModel*>();
  ASSERT_NE(page, nullptr);
  QQuickItem* first = findItem(view, "previewFirstLine");
  QQuickItem* second = findItem(view, "previewSecondLine");
  ASSERT_TRUE(first && second);
  struct Case {
    int index;  // 活力白, 动感灰, 百搭黑
    bool shadow;
  } cases[] = {{1, false}, {0, true}, {2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    page->selectFontColor(c.index);
    QCoreApplication::processEvents();
    const QColor firstShadow = first->property("shadowColor").value<QColor>();
    EXPECT_EQ(firstShadow.alpha(), c.shadow ? 0x80 : 0);
    if (c.shadow) {
      EXPECT_EQ(firstShadow.rgb() & 0xFFFFFF, 0u) << "black";
    }
    EXPECT_EQ(second->property("style").toInt(), c.shadow ? 2 : 0) << "Text.Raised or Normal";
  }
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

// The popup opens in its fade route over the dialog layer: it fades in from
// 0.1 to 1. A tap on an option ends the route at once (the callback runs,
// the route below is the top route again, no dialog is open), while the view
// fades out taking no input; then it goes, and its menu with it.
TEST_F(SettingViewsTest, ThePopupFadesInAndAfterItsCloseFadesOutTakingNoInput) {
  ViewLoader v;
  v.engine.rootContext()->setContextProperty("dialogHost", SafeDialogHost::instance());
  QQuickItem* layer = v.load("qrc:/lirra/home/DialogLayer.qml");
  ASSERT_TRUE(layer);
  // Views of earlier dialogs that closed with no layer to show them leave
  // as soon as there is one.
  ASSERT_TRUE(spinUntil([] { return SafeDialogHost::instance()->views()->rowCount() == 0; }));
  TopRoute::set(QStringLiteral("settingPage"));
  int chosen = -1;
  SettingPopupMenu::show({"16", "20"}, 0, {}, QPointF(0, 300), [&](int i) { chosen = i; });
  ASSERT_TRUE(spinUntil([&] { return findItem(layer, "settingPopupMenu") != nullptr; }));
  QQuickItem* view = findItem(layer, "settingPopupMenu");
  EXPECT_LE(view->opacity(), 0.2) << "it starts faint";
  EXPECT_TRUE(spinUntil([&] { return view->opacity() > 0.99; })) << "and fades in";
  EXPECT_EQ(TopRoute::name(), "SettingPopupMenu");

  QPointer<SettingPopupMenu> menu = SettingPopupMenu::current();
  ASSERT_TRUE(menu);
  menu->select(1);
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(SettingPopupMenu::current(), nullptr);
  EXPECT_EQ(TopRoute::name(), "settingPage") << "the route ended at the close";
  EXPECT_TRUE(openDialogs().empty());
  QCoreApplication::processEvents();
  QPointer<QQuickItem> leaving = findItem(layer, "settingPopupMenu");
  ASSERT_TRUE(leaving) << "the view stays for its fade";
  EXPECT_FALSE(leaving->isEnabled()) << "a leaving popup takes no input";
  double faintest = 1;
  EXPECT_TRUE(spinUntil([&] {
    if (leaving && leaving->isVisible()) faintest = std::min(faintest, leaving->opacity());
    return findItem(layer, "settingPopupMenu") == nullptr;
  })) << "and goes once faded";
  EXPECT_LT(faintest, 0.99) << "it faded out";
  EXPECT_EQ(SafeDialogHost::instance()->views()->rowCount(), 0);
  EXPECT_TRUE(spinUntil([&] { return menu.isNull(); })) << "its menu goes after the view";
  EXPECT_TRUE(gWarnings.isEmpty()) << gWarnings.join("\n").toStdString();
}

// The about page slides in from the right over the settings page, which
// stays drawn below it (the about route is not opaque) but takes no input;
// popped, it leaves the stack at once and slides out before its row goes.
TEST_F(SettingViewsTest, TheAboutPageSlidesInOverTheSettingsPageAndOutWhenPopped) {
  ViewLoader v;
  ContentNavigator nav([](const QString& type) {
    return type.startsWith("SettingPage") ? "qrc:/lirra/pages/setting/" + type + ".qml" : QString();
  });
  v.engine.rootContext()->setContextProperty("contentNavigator", &nav);
  PageRouters::setContentPusher(
      [&nav](const QString& name, const RouteArgs& args) { nav.push(name, args); });
  struct Unhook {
    ~Unhook() { PageRouters::setContentPusher({}); }
  } unhook;
  QQuickItem* view = v.load("qrc:/lirra/route/ContentNavigatorView.qml");
  ASSERT_TRUE(view);
  nav.push("settingPage");
  QQuickItem* settings = nullptr;
  ASSERT_TRUE(spinUntil([&] { return (settings = findItem(view, "route_settingPage")); }));
  ASSERT_TRUE(spinUntil([&] { return settings->isVisible() && settings->isEnabled(); }));

  SettingPageAbout::show();
  QQuickItem* route = nullptr;
  QQuickItem* about = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    route = findItem(view, "route_SettingPageAbout");
    return (about = findItem(route, "settingPageAbout")) != nullptr;
  }));
  const double width = view->width();
  const auto aboutX = [&] { return about->mapToItem(view, QPointF(0, 0)).x(); };
  EXPECT_GT(aboutX(), width / 2) << "it starts at the right";
  EXPECT_TRUE(settings->isVisible()) << "the settings page stays drawn below";
  EXPECT_FALSE(settings->isEnabled()) << "but takes no input";
  EXPECT_TRUE(route->isEnabled());
  EXPECT_TRUE(spinUntil([&] { return aboutX() == 0; })) << "and slides in";
  EXPECT_TRUE(settings->isVisible());
  EXPECT_EQ(TopRoute::name(), "SettingPageAbout");

  ASSERT_TRUE(nav.pop());
  EXPECT_EQ(nav.depth(), 2) << "the route left the stack at once";
  EXPECT_EQ(TopRoute::name(), "settingPage");
  EXPECT_EQ(nav.leavingCount(), 1);
  QCoreApplication::processEvents();
  EXPECT_TRUE(settings->isEnabled());
  EXPECT_FALSE(route->isEnabled()) << "a leaving page takes no input";
  double furthest = 0;
  QPointer<QQuickItem> leaving = about;
  EXPECT_TRUE(spinUntil([&] {
    if (leaving) furthest = std::max(furthest, leaving->mapToItem(view, QPointF(0, 0)).x());
    return nav.leavingCount() == 0;
  })) << "its row goes once it slid out";
  EXPECT_GT(furthest, width / 2) << "it slid out to the right";
  EXPECT_EQ(nav.rowCount(), 2);
  EXPECT_TRUE(spinUntil([&] { return findItem(view, "route_SettingPageAbout") == nullptr; }));
  EXPECT_TRUE(gWarnings.isEmpty()) << gWarnings.join("\n").toStdString();
}

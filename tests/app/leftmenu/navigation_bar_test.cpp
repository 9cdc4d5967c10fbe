// The navigation bar's user button and menu against the account model:
// logged out, logged in with and without a nickname, the menu's three rows,
// and the refresh and settings buttons.
#include <gtest/gtest.h>

#include "eventbus/events.h"
#include "home/navigation_bar/window_navigation_bar.h"
#include "home_test_support.h"
#include "models/user_model.h"
#include "utils/sp_util.h"

namespace {

using hometest::drain;

User user(qint64 id, const QString& nickname) {
  User u;
  u.id = id;
  u.token = QStringLiteral("tok");
  UserInfo info;
  info.nickname = nickname;
  info.headImg = QStringLiteral("https://img.lirra.test/head.jpg");
  u.userInfo = info;
  return u;
}

// A bar on its own account model; the login dialog, the pushes and the
// purchase dialog are counted.
struct Bar {
  UserModel account;
  int loginDialogs = 0;
  QStringList pushes;
  int vipCenters = 0;
  std::unique_ptr<WindowNavigationBarModel> model;
  Bar() {
    hometest::await(SpUtil::setBool("isLogin", true));
    account.setLoginDialog([this]() -> QCoro::Task<> {
      ++loginDialogs;
      co_return;
    });
    WindowNavigationBarModel::Hooks hooks;
    hooks.pushRoute = [this](const QString& r) {
      pushes << r;
      return true;
    };
    hooks.openVipCenter = [this]() -> QCoro::Task<> {
      ++vipCenters;
      co_return;
    };
    model = std::make_unique<WindowNavigationBarModel>(&account, hooks);
    model->initState();
  }
};

TEST(NavigationBar, LoggedOutTheButtonReadsNotLoggedInAndATapOpensTheLoginDialog) {
  Bar b;
  EXPECT_FALSE(b.model->loggedIn());
  EXPECT_EQ(b.model->nickname(), "未登录");
  EXPECT_EQ(b.model->userButtonWidth(), 100);
  EXPECT_TRUE(b.model->avatarUrl().isEmpty());
  EXPECT_TRUE(b.model->vipIcon().isEmpty());
  EXPECT_FALSE(b.model->userButtonTapped()) << "the menu stays closed";
  drain();
  EXPECT_EQ(b.loginDialogs, 1);
  // The menu is disabled: its rows do nothing.
  hometest::await(b.model->chooseMenuTask(1));
  EXPECT_EQ(b.vipCenters, 0);
}

TEST(NavigationBar, AnEmptyNicknameStillReadsNotLoggedInButTheMenuWorks) {
  Bar b;
  b.account.setUserForTesting(user(1001, QString()));
  EXPECT_TRUE(b.model->loggedIn());
  EXPECT_EQ(b.model->nickname(), "未登录");
  EXPECT_EQ(b.model->userButtonWidth(), 150);
  EXPECT_EQ(b.model->avatarUrl(), "https://img.lirra.test/head.jpg");
  EXPECT_EQ(b.model->vipIcon(), "qrc:/lirra/assets/images/not_vip_icon.svg");
  EXPECT_TRUE(b.model->userButtonTapped()) << "the menu opens";
  drain();
  EXPECT_EQ(b.loginDialogs, 0);
}

TEST(NavigationBar, TheUserMenuOpensMyPageThePurchaseDialogAndLogsOut) {
  Bar b;
  b.account.setUserForTesting(user(1001, "小明"));
  EXPECT_EQ(b.model->nickname(), "小明");
  const QVariantList rows = b.model->menuRows();
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0].toMap()["label"], "我的");
  EXPECT_EQ(rows[1].toMap()["label"], "会员中心");
  EXPECT_EQ(rows[2].toMap()["label"], "退出登录");

  hometest::await(b.model->chooseMenuTask(0));
  EXPECT_EQ(b.pushes, QStringList{"myHomePage"});
  hometest::await(b.model->chooseMenuTask(1));
  EXPECT_EQ(b.vipCenters, 1);

  int rebuilds = 0;
  QObject::connect(b.model.get(), &ThemeState::rebuild, [&] { ++rebuilds; });
  bool loggedOutEvent = false;
  Subscription s = eventBus().on<LoginChangeEvent>(
      nullptr, [&](const LoginChangeEvent& e) { loggedOutEvent = !e.isLogin; });
  hometest::await(b.model->chooseMenuTask(2));
  drain();
  EXPECT_TRUE(loggedOutEvent) << "logged out at once, without a question";
  EXPECT_GE(rebuilds, 1) << "the button follows the account model";
  EXPECT_FALSE(b.model->loggedIn());
  EXPECT_EQ(b.model->nickname(), "未登录");
  EXPECT_EQ(b.model->userButtonWidth(), 100);
}

TEST(NavigationBar, RefreshFiresThePageRefreshAndSettingsPushesItsPage) {
  Bar b;
  int refreshes = 0;
  Subscription s =
      eventBus().on<PageRefreshEvent>(nullptr, [&](const PageRefreshEvent&) { ++refreshes; });
  b.model->refresh();
  drain();
  EXPECT_EQ(refreshes, 1);
  b.model->openSettings();
  EXPECT_EQ(b.pushes, QStringList{"settingPage"});
}

}  // namespace

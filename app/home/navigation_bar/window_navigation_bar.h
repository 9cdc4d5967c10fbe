#pragma once

// WindowNavigationBarModel: the navigation bar over the content navigator
// (WindowNavigationBar.qml binds to it as `bar`): back and forward, refresh,
// search box, free-time indicator, the user button with its menu, settings.
// The bar is the window's drag handle; the view forwards drags and double
// clicks of its empty parts to homePage.
//
// The user button follows UserModel: logged in it is 150 wide with the
// avatar, the nickname ("未登录" when empty) and the VIP icon, and a tap opens
// the user menu; logged out it is 100 wide, reads "未登录", and a tap runs the
// login step (UserModel::isLoginAndLogin) instead of opening the menu.
//
// The user menu (chooseMenu): 0 "我的" pushes "myHomePage", 1 "会员中心"
// opens the membership purchase dialog, 2 "退出登录" logs out at once.
// Refresh fires PageRefreshEvent; settings pushes "settingPage". Pushes do
// nothing when that page is already the current entry of the route history.
//
// Thread rule: App thread only.

#include <QColor>
#include <QPointer>
#include <QVariantList>
#include <functional>

#include <QCoroTask>

#include "theme/theme_state.h"

class UserModel;

class WindowNavigationBarModel : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(bool darkLook READ darkLook NOTIFY rebuild)
  Q_PROPERTY(bool loggedIn READ loggedIn NOTIFY rebuild)
  Q_PROPERTY(QString nickname READ nickname NOTIFY rebuild)
  Q_PROPERTY(QString avatarUrl READ avatarUrl NOTIFY rebuild)
  Q_PROPERTY(QString vipIcon READ vipIcon NOTIFY rebuild)
  Q_PROPERTY(double userButtonWidth READ userButtonWidth NOTIFY rebuild)
  Q_PROPERTY(QColor userButtonColor READ userButtonColor NOTIFY rebuild)
  Q_PROPERTY(QColor nicknameColor READ nicknameColor NOTIFY rebuild)
  // Refresh icon and the dropdown arrow: 50 % white or black.
  Q_PROPERTY(QColor iconTint READ iconTint NOTIFY rebuild)
  Q_PROPERTY(bool menuEnabled READ loggedIn NOTIFY rebuild)
  // Each row: {value, icon, label, height, top, bottom}.
  Q_PROPERTY(QVariantList menuRows READ menuRows CONSTANT)
 public:
  struct Hooks {
    // Pushes a route into the content navigator; false when nothing moved.
    std::function<bool(const QString& route)> pushRoute;
    // The membership purchase dialog ("会员中心").
    std::function<QCoro::Task<>()> openVipCenter;
  };

  explicit WindowNavigationBarModel(QObject* parent = nullptr);
  WindowNavigationBarModel(UserModel* user, Hooks hooks, QObject* parent = nullptr);
  ~WindowNavigationBarModel() override;

  bool darkLook() const;
  bool loggedIn() const;
  QString nickname() const;
  QString avatarUrl() const;
  QString vipIcon() const;
  double userButtonWidth() const { return loggedIn() ? 150 : 100; }
  QColor userButtonColor() const;
  QColor nicknameColor() const;
  QColor iconTint() const;
  QVariantList menuRows() const;

  // "refresh.webp" -> the packaged picture's URL.
  Q_INVOKABLE static QString asset(const QString& name);

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void openSettings();
  // A tap on the user button: true when the view opens the menu.
  Q_INVOKABLE bool userButtonTapped();
  Q_INVOKABLE void chooseMenu(int value);
  QCoro::Task<> chooseMenuTask(int value);

 protected:
  // The dark look and the selection follow the current route.
  void onPageChanged() override { emit rebuild(); }

 private:
  QPointer<UserModel> m_user;
  Hooks m_hooks;
};

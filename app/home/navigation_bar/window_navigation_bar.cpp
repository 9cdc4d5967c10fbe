#include "home/navigation_bar/window_navigation_bar.h"

#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "pages/dialog/qr_buy_vip_dialog.h"
#include "route/page_routers.h"
#include "theme/skin_color.h"
#include "widget/song_item/song_view_theme.h"

namespace {

WindowNavigationBarModel::Hooks navigationBarHooks() {
  WindowNavigationBarModel::Hooks h;
  h.pushRoute = [](const QString& route) { return pushInnerNamed(route); };
  h.openVipCenter = []() -> QCoro::Task<> { co_await QrBuyVipDialog::show(); };
  return h;
}

QVariantMap menuRow(int value, const char* icon, const char* label, int height, int top,
                    int bottom) {
  return {{"value", value},
          {"icon", WindowNavigationBarModel::asset(QString::fromLatin1(icon))},
          {"label", QString::fromUtf8(label)},
          {"height", height},
          {"top", top},
          {"bottom", bottom}};
}

}  // namespace

WindowNavigationBarModel::WindowNavigationBarModel(QObject* parent)
    : WindowNavigationBarModel(Store::userModel, navigationBarHooks(), parent) {
  initState();
}

WindowNavigationBarModel::WindowNavigationBarModel(UserModel* user, Hooks hooks, QObject* parent)
    : ThemeState(parent), m_user(user), m_hooks(std::move(hooks)) {
  // The user button is rebuilt on every change of the account model.
  if (m_user) connect(m_user, &UserModel::changed, this, &ThemeState::rebuild);
}

WindowNavigationBarModel::~WindowNavigationBarModel() = default;

bool WindowNavigationBarModel::darkLook() const {
  return SongViewTheme::isDarkLook();
}

bool WindowNavigationBarModel::loggedIn() const {
  return m_user && m_user->isLogin();
}

QString WindowNavigationBarModel::nickname() const {
  const QString name = loggedIn() ? m_user->nickname() : QString();
  return name.isEmpty() ? QString::fromUtf8("未登录") : name;
}

QString WindowNavigationBarModel::avatarUrl() const {
  return loggedIn() ? m_user->getHeadImgUrl() : QString();
}

QString WindowNavigationBarModel::vipIcon() const {
  return loggedIn() ? asset(m_user->vipIcon()) : QString();
}

QColor WindowNavigationBarModel::userButtonColor() const {
  return darkLook() ? QColor::fromRgba(skin_color::MD4()) : QColor::fromRgba(0x99FFFFFF);
}

QColor WindowNavigationBarModel::nicknameColor() const {
  return QColor::fromRgba(darkLook() ? 0xCCFFFFFF : 0xCC000000);
}

QColor WindowNavigationBarModel::iconTint() const {
  return QColor::fromRgba(darkLook() ? 0x80FFFFFF : 0x80000000);
}

QVariantList WindowNavigationBarModel::menuRows() const {
  return {menuRow(0, "user_pop_user.webp", "我的", 42, 6, 0),
          menuRow(1, "user_pop_vip.webp", "会员中心", 36, 0, 0),
          menuRow(2, "user_pop_logout.webp", "退出登录", 42, 0, 6)};
}

QString WindowNavigationBarModel::asset(const QString& name) {
  if (name.isEmpty()) return {};
  QString file = name;
  if (file.endsWith(QLatin1String(".webp"))) {
    file.chop(5);
    file += QLatin1String(".svg");
  }
  return QStringLiteral("qrc:/lirra/assets/images/") + file;
}

void WindowNavigationBarModel::refresh() {
  eventBus().fire(PageRefreshEvent{});
}

void WindowNavigationBarModel::openSettings() {
  if (m_hooks.pushRoute) m_hooks.pushRoute(QStringLiteral("settingPage"));
}

bool WindowNavigationBarModel::userButtonTapped() {
  if (loggedIn()) return true;
  if (!m_user) {
    LRLog::logError(QStringLiteral("navigationBar"), QStringLiteral("user"),
                    QStringLiteral("no account model: the login step cannot run"));
    return false;
  }
  GuardedZone::guarded(m_user->isLoginAndLogin());
  return false;
}

void WindowNavigationBarModel::chooseMenu(int value) {
  GuardedZone::guarded(chooseMenuTask(value));
}

QCoro::Task<> WindowNavigationBarModel::chooseMenuTask(int value) {
  if (!loggedIn()) co_return;  // the menu is disabled while logged out
  switch (value) {
    case 0:
      if (m_hooks.pushRoute) m_hooks.pushRoute(QStringLiteral("myHomePage"));
      break;
    case 1:
      if (m_hooks.openVipCenter) co_await m_hooks.openVipCenter();
      break;
    case 2:
      m_user->logout();
      break;
    default:
      LRLog::logError(QStringLiteral("navigationBar"), QStringLiteral("menu"),
                      QStringLiteral("unknown user menu value %1").arg(value));
  }
}

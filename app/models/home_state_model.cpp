/*
 * Builds the six left-menu entries once in a static table and splits them into three groups: two
 * top entries, two "my music" entries, and two that appear only while logged in. menuItems is the
 * concatenation the views show. loadCurrentUsrExMenu adds or removes the login group in both
 * menuItems and the my-music group. setSelectedName resolves a route name against menuItems, may
 * wait on the login hook, then updates the selection, pops the content view through the other
 * hook, and queues a route push.
 */
#include "models/home_state_model.h"

#include <QPointer>

#include "eventbus/events.h"
#include "log/lr_log.h"
#include "route/route_control_manager.h"
#include "utils/app_clock.h"

namespace {

// The icon name yields two asset paths, for example "like" gives "leftmenu/like.webp" and
// "leftmenu/like_select.webp". parentName and pageName default to empty.
LeftMenuItem item(int index, const char* label, const char* route, const char* icon, bool needLogin,
                  const char* page, bool wrapped, const char* parentName = "",
                  const char* pageName = "") {
  LeftMenuItem e;
  e.index = index;
  e.needLogin = needLogin;
  e.icon = QStringLiteral("leftmenu/%1.webp").arg(QLatin1String(icon));
  e.selectedIcon = QStringLiteral("leftmenu/%1_select.webp").arg(QLatin1String(icon));
  e.label = QString::fromUtf8(label);
  e.routeName = QString::fromLatin1(route);
  e.page = QString::fromLatin1(page);
  e.wrapped = wrapped;
  e.parentName = QString::fromUtf8(parentName);
  e.pageName = QString::fromUtf8(pageName);
  return e;
}

// Built once on first use and shared by the constructor and entry(). Each entry's index equals its
// position in this table.
const QList<LeftMenuItem>& table() {
  static const QList<LeftMenuItem> t{
      item(0, "推荐", "recommendPage", "recommend", false, "RecommendPage", false),
      item(1, "发现", "discoverPage", "discover", false, "DiscMainPage", true, "导航", "发现页"),
      item(2, "我喜欢的", "likeMusicPage", "like", true, "MyCollectSongsPage", true),
      item(3, "最近播放", "recentPlayPage", "recent", false, "HistoryPlaylistPage", true),
      item(4, "已购音乐", "purchasedMusicPage", "bought", false, "PurchasedMusicPage", true),
      item(5, "收藏专辑", "collectAlbumPage", "collect", false, "LeftCollectAlbum", true),
  };
  return t;
}

QVariantList maps(const QList<LeftMenuItem>& items) {
  QVariantList out;
  for (const LeftMenuItem& e : items) out.append(e.toMap());
  return out;
}

bool hasRoute(const QList<LeftMenuItem>& items, const QString& route) {
  for (const LeftMenuItem& e : items)
    if (e.routeName == route) return true;
  return false;
}

}  // namespace

QVariantMap LeftMenuItem::toMap() const {
  return {{"index", index},
          {"needLogin", needLogin},
          {"icon", icon},
          {"selectedIcon", selectedIcon},
          {"label", label},
          {"routeName", routeName},
          {"page", page},
          {"wrapped", wrapped},
          {"parentName", parentName},
          {"pageName", pageName}};
}

// Table positions 0-1 form the top group, 2-3 the my-music group, and 4-5 the login-only group,
// which starts outside menuItems.
HomeStateModel::HomeStateModel(QObject* parent) : QObject(parent) {
  const auto& t = table();
  m_topMenuItems = {t[0], t[1]};
  m_myMusicMenuItems = {t[2], t[3]};
  m_loginMenuItems = {t[4], t[5]};
}

// Searches the whole table, so it also finds login-only entries while they are hidden from
// menuItems.
std::optional<LeftMenuItem> HomeStateModel::entry(const QString& routeName) {
  for (const LeftMenuItem& e : table())
    if (e.routeName == routeName) return e;
  return std::nullopt;
}

void HomeStateModel::init() {
  // Appends the logged-out entries, indices 0-3, in table order.
  m_menuItems.append(m_topMenuItems);
  m_menuItems.append(m_myMusicMenuItems);
  m_login = eventBus().on<LoginChangeEvent>(this, [this](const LoginChangeEvent& e) {
    loadCurrentUsrExMenu(e.isLogin);
    emit changed();
  });
}

QVariantList HomeStateModel::menuItemMaps() const {
  return maps(m_menuItems);
}
QVariantList HomeStateModel::topMenuItemMaps() const {
  return maps(m_topMenuItems);
}
QVariantList HomeStateModel::myMusicMenuItemMaps() const {
  return maps(m_myMusicMenuItems);
}

void HomeStateModel::setIndex(int index) {
  m_index = index;
  emit changed();
}

void HomeStateModel::setSelectedPlayListId(qint64 id) {
  m_selectedPlayListId = id;
  emit changed();
}

// A selected playlist (id 0 or more) deselects every menu entry. With selectedName "likeMusicPage"
// and playlist id 42, every call returns false.
bool HomeStateModel::isSelected(const QString& routeName) const {
  return routeName == m_selectedName && m_selectedPlayListId < 0;
}

void HomeStateModel::loadCurrentUsrExMenu(bool isLogin) {
  if (isLogin) {
    for (const LeftMenuItem& e : m_loginMenuItems) {
      // The route check keeps a repeated login event from adding the same entry twice; a repeat is
      // only logged.
      if (!hasRoute(m_menuItems, e.routeName)) {
        m_myMusicMenuItems.append(e);
        m_menuItems.append(e);
      } else {
        LRLog::logInfo("home", "menu",
                       QStringLiteral("loadCurrentUsrExMenu 触发多次异常，") + e.routeName);
      }
    }
    return;
  }
  // On logout, the login-only entries are removed from both lists by route name. Removing an entry
  // that is not present does nothing.
  for (const LeftMenuItem& e : m_loginMenuItems) {
    auto same = [&](const LeftMenuItem& x) { return x.routeName == e.routeName; };
    m_menuItems.removeIf(same);
    m_myMusicMenuItems.removeIf(same);
  }
  // If the selected page survives the logout, the selection stays. Otherwise, for example after
  // "purchasedMusicPage", it moves to the recommend page.
  static const QStringList kept{"recommendPage", "discoverPage", "recentPlayPage"};
  if (kept.contains(m_selectedName)) return;
  selectName(QStringLiteral("recommendPage"));
}

void HomeStateModel::selectName(const QString& name) {
  auto task = setSelectedName(name);
  Q_UNUSED(task);
}

QCoro::Task<> HomeStateModel::setSelectedName(QString name) {
  QPointer<HomeStateModel> self(this);
  RouteControlManager* history = m_history ? m_history : RouteControlManager::instance();
  // Nothing happens only when both the model and the route history already stand on this name.
  if (name == m_selectedName && history->isSamePage(name)) co_return;
  // The entry is copied out: a login or logout during the login wait adds
  // or removes menu entries, and the list may move its items.
  std::optional<LeftMenuItem> entry;
  for (const LeftMenuItem& e : m_menuItems)
    if (e.routeName == name) {
      entry = e;
      break;
    }
  if (entry) {
    if (entry->needLogin) {
      // Without the login hook, an entry that needs a login is never selected.
      const bool loggedIn = m_hooks.isLoginAndLogin ? co_await m_hooks.isLoginAndLogin() : false;
      if (!self || !loggedIn) co_return;
    }
    // A name not in menuItems is still selected below, but keeps the previous index.
    m_index = entry->index;
  }
  // Choosing a menu page clears any selected playlist, so isSelected can match again.
  m_selectedPlayListId = -1;
  m_selectedName = name;
  if (m_hooks.popToHomeBody) m_hooks.popToHomeBody();
  if (!history->isSamePage(name)) {
    QPointer<RouteControlManager> h(history);
    // The push waits one loop turn; the weak pointer skips it if the history has been destroyed by
    // then.
    AppClock::singleShot(0, this, [h, name] {
      if (h) h->pushAction(RouteAction::tab(name));
    });
  }
  emit changed();
}

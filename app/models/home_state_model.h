#pragma once

// HomeStateModel: the left menu's entries and the selected page of the home
// body. One instance for the run (Store builds it first and publishes it as
// "homeStateModel").
//
// menuItems holds the entries that can be selected now, in the order of the
// home body's pages: entries 0-3 while logged out, 0-5 while logged in, so
// an entry's index is its position. The login-only entries follow
// LoginChangeEvent only.
//
// setSelectedName selects an entry: for an entry that needs a login it waits
// for the login dialog, and changes nothing when nobody logged in. It pops the
// content navigator back to the home body and, one loop turn later, records a
// tab entry in the route history unless the history already stands on it.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "eventbus/event_bus.h"

class RouteControlManager;
class UserModel;

struct LeftMenuItem {
  int index = 0;
  bool needLogin = false;
  QString icon;
  QString selectedIcon;
  QString label;
  QString routeName;
  // The page's view type and how it is wrapped (see PageRoute).
  QString page;
  bool wrapped = false;
  // Statistics labels of a loading page.
  QString parentName;
  QString pageName;

  QVariantMap toMap() const;
};

class HomeStateModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantList menuItems READ menuItemMaps NOTIFY changed)
  Q_PROPERTY(QVariantList topMenuItems READ topMenuItemMaps NOTIFY changed)
  Q_PROPERTY(QVariantList myMusicMenuItems READ myMusicMenuItemMaps NOTIFY changed)
  Q_PROPERTY(int index READ index WRITE setIndex NOTIFY changed)
  Q_PROPERTY(
      qint64 selectedPlayListId READ selectedPlayListId WRITE setSelectedPlayListId NOTIFY changed)
  Q_PROPERTY(QString selectedName READ selectedName NOTIFY changed)
 public:
  struct Hooks {
    // Pops the content navigator until "homeBodyPlacePage" is on top.
    std::function<void()> popToHomeBody;
    // Whether somebody is logged in after the login dialog (when needed).
    std::function<QCoro::Task<bool>()> isLoginAndLogin;
  };

  explicit HomeStateModel(QObject* parent = nullptr);

  // Fills menuItems and follows LoginChangeEvent from now on.
  void init();
  void setHooks(Hooks hooks) { m_hooks = std::move(hooks); }
  void setRouteHistory(RouteControlManager* history) { m_history = history; }

  const QList<LeftMenuItem>& menuItems() const { return m_menuItems; }
  const QList<LeftMenuItem>& topMenuItems() const { return m_topMenuItems; }
  const QList<LeftMenuItem>& myMusicMenuItems() const { return m_myMusicMenuItems; }
  const QList<LeftMenuItem>& loginMenuItems() const { return m_loginMenuItems; }
  QVariantList menuItemMaps() const;
  QVariantList topMenuItemMaps() const;
  QVariantList myMusicMenuItemMaps() const;

  int index() const { return m_index; }
  // Both setters notify on every call, also when the value is unchanged.
  void setIndex(int index);
  qint64 selectedPlayListId() const { return m_selectedPlayListId; }
  void setSelectedPlayListId(qint64 id);
  QString selectedName() const { return m_selectedName; }

  // Whether the entry shows as selected in the left menu.
  Q_INVOKABLE bool isSelected(const QString& routeName) const;

  QCoro::Task<> setSelectedName(QString name);
  // The same, for views and hooks that do not wait.
  Q_INVOKABLE void selectName(const QString& name);

  // The login-entry update (also run by each LoginChangeEvent).
  void loadCurrentUsrExMenu(bool isLogin);

  // The entry of that route name in the fixed table (any group).
  static std::optional<LeftMenuItem> entry(const QString& routeName);

 signals:
  void changed();

 private:
  QList<LeftMenuItem> m_menuItems;
  QList<LeftMenuItem> m_topMenuItems;
  QList<LeftMenuItem> m_myMusicMenuItems;
  QList<LeftMenuItem> m_loginMenuItems;
  int m_index = 0;
  qint64 m_selectedPlayListId = -1;
  QString m_selectedName = QStringLiteral("recommendPage");
  Hooks m_hooks;
  RouteControlManager* m_history = nullptr;
  Subscription m_login;
};

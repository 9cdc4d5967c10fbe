#pragma once

// LeftMenuModel: the left menu's column (LeftMenu.qml binds to it as
// `menu`): the logo card, the two main entries, the heading "我的音乐" with
// the user's entries, and below them the own-playlists section
// (LeftMySelfPlaylistModel). The entries are HomeStateModel's; the menu
// redraws when that model notifies and on every theme, login or route
// change.
//
// An entry shows as selected when its route is HomeStateModel's selected
// name and no own playlist is selected.
//
// choose(route) selects an entry through HomeStateModel::setSelectedName,
// after the recommend check: choosing "recommendPage" while the list that
// plays is not the recommendation stream asks SwitchToRecommendDialog first
// when "showSwitchToRecommendDialog" (default true) is on and
// "allowedSwitchToRecommend" (default false) is off; only a "是" goes on (a
// dialog that could not be shown counts as a refusal). With the preferences
// calling for no dialog, the switch goes ahead.
//
// Thread rule: App thread only.

#include <QColor>
#include <QPointer>
#include <QVariantList>
#include <functional>
#include <optional>

#include <QCoroTask>

#include "theme/theme_state.h"

class HomeStateModel;

class LeftMenuModel : public ThemeState {
  Q_OBJECT
  // Each entry: LeftMenuItem's map plus "selected", "iconUrl" and "color"
  // (icon tint and text).
  Q_PROPERTY(QVariantList topItems READ topItems NOTIFY rebuild)
  Q_PROPERTY(QVariantList myMusicItems READ myMusicItems NOTIFY rebuild)
  Q_PROPERTY(bool darkLook READ darkLook NOTIFY rebuild)
  Q_PROPERTY(bool translucent READ translucent NOTIFY rebuild)
  Q_PROPERTY(QColor background READ background NOTIFY rebuild)
  Q_PROPERTY(QColor cellSurface READ cellSurface NOTIFY rebuild)
  Q_PROPERTY(QString logo READ logo NOTIFY rebuild)
 public:
  struct Hooks {
    // Whether the list that plays is the recommendation stream.
    std::function<bool()> playsRecommendStream;
    // SwitchToRecommendDialog: true "是", false "否", none when dismissed or
    // not shown.
    std::function<QCoro::Task<std::optional<bool>>()> askSwitch;
  };

  explicit LeftMenuModel(QObject* parent = nullptr);
  LeftMenuModel(HomeStateModel* home, Hooks hooks, QObject* parent = nullptr);

  QVariantList topItems() const;
  QVariantList myMusicItems() const;
  bool darkLook() const;
  bool translucent() const;
  QColor background() const;
  QColor cellSurface() const;
  QString logo() const;

  // Icon tint and text colour of an entry.
  QColor entryColor(bool selected) const;

  Q_INVOKABLE void choose(const QString& routeName);
  QCoro::Task<> chooseTask(QString routeName);

 protected:
  // The dark look and the selection follow the current route.
  void onPageChanged() override { emit rebuild(); }

 private:
  QVariantList decorate(const QVariantList& items) const;

  QPointer<HomeStateModel> m_home;
  Hooks m_hooks;
};

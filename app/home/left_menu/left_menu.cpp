#include "home/left_menu/left_menu.h"

#include "config/global_config.h"
#include "extensions/guarded_zone.h"
#include "home/navigation_bar/window_navigation_bar.h"
#include "models/home_state_model.h"
#include "models/playback/play_list_model.h"
#include "models/playback/recommend_playlist.h"
#include "models/provider_store.h"
#include "pages/dialog/switch_to_recommend_dialog.h"
#include "theme/skin_color.h"
#include "utils/sp_util.h"
#include "widget/song_item/song_view_theme.h"

namespace {

LeftMenuModel::Hooks leftMenuHooks() {
  LeftMenuModel::Hooks h;
  h.playsRecommendStream = [] {
    const SongListPtr& stream = RecommendPlaylist::getInstance().recommendList();
    const SongListPtr current =
        Store::playListModel ? Store::playListModel->currentList() : SongListPtr();
    if (!stream || !current) return stream == current;
    return current->isSame(*stream);
  };
  h.askSwitch = [] { return SwitchToRecommendDialog::show(); };
  return h;
}

}  // namespace

LeftMenuModel::LeftMenuModel(QObject* parent)
    : LeftMenuModel(Store::homeStateModel, leftMenuHooks(), parent) {
  initState();
}

LeftMenuModel::LeftMenuModel(HomeStateModel* home, Hooks hooks, QObject* parent)
    : ThemeState(parent), m_home(home), m_hooks(std::move(hooks)) {
  if (m_home) connect(m_home, &HomeStateModel::changed, this, &ThemeState::rebuild);
}

QVariantList LeftMenuModel::decorate(const QVariantList& items) const {
  QVariantList out;
  for (const QVariant& v : items) {
    QVariantMap m = v.toMap();
    const bool selected = m_home && m_home->isSelected(m.value("routeName").toString());
    m.insert("selected", selected);
    m.insert("color", entryColor(selected));
    m.insert("iconUrl", WindowNavigationBarModel::asset(
                            m.value(selected ? "selectedIcon" : "icon").toString()));
    out.append(m);
  }
  return out;
}

QVariantList LeftMenuModel::topItems() const {
  return m_home ? decorate(m_home->topMenuItemMaps()) : QVariantList();
}

QVariantList LeftMenuModel::myMusicItems() const {
  return m_home ? decorate(m_home->myMusicMenuItemMaps()) : QVariantList();
}

bool LeftMenuModel::darkLook() const {
  return SongViewTheme::isDarkLook();
}

bool LeftMenuModel::translucent() const {
  return GlobalConfig::isRecommendPage() || GlobalConfig::isFullPage();
}

QColor LeftMenuModel::background() const {
  return translucent() ? QColor::fromRgba(0x0A000000) : QColor::fromRgba(skin_color::PLAY_BG());
}

QColor LeftMenuModel::cellSurface() const {
  return translucent() ? QColor(Qt::transparent) : QColor::fromRgba(skin_color::PLAY_BG());
}

QString LeftMenuModel::logo() const {
  return WindowNavigationBarModel::asset(darkLook() ? QStringLiteral("logo/logo_dark.webp")
                                                    : QStringLiteral("logo/logo.webp"));
}

QColor LeftMenuModel::entryColor(bool selected) const {
  if (selected) return darkLook() ? QColor(Qt::white) : QColor(Qt::black);
  return QColor::fromRgba(darkLook() ? 0xCCFFFFFF : 0xCC000000);
}

void LeftMenuModel::choose(const QString& routeName) {
  GuardedZone::guarded(chooseTask(routeName));
}

QCoro::Task<> LeftMenuModel::chooseTask(QString routeName) {
  QPointer<LeftMenuModel> self(this);
  if (routeName == QLatin1String("recommendPage") && m_hooks.playsRecommendStream &&
      !m_hooks.playsRecommendStream()) {
    const bool ask =
        SpUtil::getBool(QStringLiteral("showSwitchToRecommendDialog"), true) &&
        !SpUtil::getBool(QString::fromLatin1(SwitchToRecommendDialog::kAllowedKey), false);
    if (ask) {
      const std::optional<bool> answer =
          m_hooks.askSwitch ? co_await m_hooks.askSwitch() : std::nullopt;
      if (!self || answer != true) co_return;
    }
  }
  if (m_home) co_await m_home->setSelectedName(routeName);
}

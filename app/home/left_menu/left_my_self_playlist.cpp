#include "home/left_menu/left_my_self_playlist.h"

#include <cmath>
#include <stdexcept>

#include "config/global_config.h"
#include "eventbus/event_bus.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/home_state_model.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_playlist_source.h"
#include "models/provider_store.h"
#include "route/page_routers.h"
#include "theme/skin_color.h"
#include "widget/dialog/create_play_list_widget.h"
#include "widget/song_item/song_view_data.h"
#include "widget/song_item/song_view_theme.h"

namespace {

// The window's design height less the bars, when the main page is not shown.
constexpr double kDefaultAreaHeight = 670 - 86 - 80;

QList<SongListPtr> toList(const SharedSongLists& lists) {
  QList<SongListPtr> out;
  if (lists)
    for (const SongListPtr& l : *lists) out.append(l);
  return out;
}

LeftMySelfPlaylistModel::Hooks selfPlaylistHooks() {
  LeftMySelfPlaylistModel::Hooks h;
  h.isLogin = [] { return MyPlaylistSource::getInstance().isLogin(); };
  h.userId = [] { return MyPlaylistSource::getInstance().userId(); };
  h.createdLists = [] { return MyPlaylistSource::getInstance().mySelfPlaylist; };
  h.favSonglist = [](std::optional<QList<SongListPtr>> lists) {
    return MyPlaylistSource::getInstance().favSonglist(std::move(lists));
  };
  h.loadCreated = [](qint64 uid) {
    if (!Store::playListModel) {
      LRLog::logError(QStringLiteral("leftMenu"), QStringLiteral("playlists"),
                      QStringLiteral("no play list model: created lists not loaded"));
      return;
    }
    GuardedZone::guarded(Store::playListModel->loadVisitCurrentUserCreatePlaylist(uid));
  };
  h.loadCollected = [](qint64 uid) {
    if (!Store::playListModel) {
      LRLog::logError(QStringLiteral("leftMenu"), QStringLiteral("playlists"),
                      QStringLiteral("no play list model: collected lists not loaded"));
      return;
    }
    GuardedZone::guarded(
        Store::playListModel->loadVisitCurrentUserCollectPlaylist(uid, QuerySrc::page));
  };
  h.openList = [](const SongListPtr& list) { goToListPage(list); };
  h.openCreateDialog = [] { GuardedZone::guarded(CreatePlayListWidget::jumpToCurPage({})); };
  h.areaHeight = [] {
    try {
      return GlobalConfig::getLeftMenuAreaSize().height();
    } catch (const std::logic_error&) {
      return kDefaultAreaHeight;
    }
  };
  return h;
}

}  // namespace

double left_playlists::sectionHeight(double areaHeight, int menuEntries) {
  return areaHeight - 35.0 * menuEntries - 90;
}

QString left_playlists::countText(const SongList& list) {
  return QString::number(list.musicCount()) + QString::fromUtf8("首");
}

LeftMySelfPlaylistModel::LeftMySelfPlaylistModel(QObject* parent)
    : LeftMySelfPlaylistModel(Store::homeStateModel, selfPlaylistHooks(), parent) {}

LeftMySelfPlaylistModel::LeftMySelfPlaylistModel(HomeStateModel* home, Hooks hooks, QObject* parent)
    : ThemeState(parent), m_home(home), m_hooks(std::move(hooks)) {
  initState();
  if (m_hooks.createdLists) m_created = m_hooks.createdLists();
  if (m_hooks.favSonglist) m_collected = m_hooks.favSonglist(std::nullopt);
  addSubscription(eventBus().on<RefreshUserCreatePlaylistEvent>(
      this, [this](const RefreshUserCreatePlaylistEvent& e) {
        if (e.userId != currentUserId()) return;
        if (m_hooks.createdLists) m_created = m_hooks.createdLists();
        if (e.querySrc == QuerySrc::page) m_createdPending = false;
        redraw();
      }));
  addSubscription(eventBus().on<RefreshCollectPlaylistEvent>(
      this, [this](const RefreshCollectPlaylistEvent& e) {
        if (e.userId != currentUserId()) return;
        if (m_hooks.favSonglist) m_collected = m_hooks.favSonglist(toList(e.lists));
        if (e.querySrc == QuerySrc::page) m_collectedPending = false;
        redraw();
      }));
  addSubscription(eventBus().on<NotifyRefreshUserSelfListInfoEvent>(
      this, [this](const NotifyRefreshUserSelfListInfoEvent&) {
        if (m_hooks.createdLists) m_created = m_hooks.createdLists();
        redraw();
      }));
  addSubscription(
      eventBus().on<NotifyReLoadUserListEvent>(this, [this](const NotifyReLoadUserListEvent& e) {
        if (e.isCollect) {
          if (m_collectedPending) return;
          m_collectedPending = true;
          if (m_hooks.loadCollected) m_hooks.loadCollected(currentUserId());
        } else {
          if (m_createdPending) return;
          m_createdPending = true;
          if (m_hooks.loadCreated) m_hooks.loadCreated(currentUserId());
        }
      }));
  // The row highlight and the section's height follow the home state.
  if (m_home) connect(m_home, &HomeStateModel::changed, this, &ThemeState::rebuild);
  addSubscription(
      eventBus().on<WindowSizeEvent>(this, [this](const WindowSizeEvent&) { redraw(); }));
}

LeftMySelfPlaylistModel::~LeftMySelfPlaylistModel() {
  dispose();
}

bool LeftMySelfPlaylistModel::loggedIn() const {
  return m_hooks.isLogin && m_hooks.isLogin();
}

qint64 LeftMySelfPlaylistModel::currentUserId() const {
  return m_hooks.userId ? m_hooks.userId() : -1;
}

void LeftMySelfPlaylistModel::redraw() {
  if (!initialised()) return;
  emit rebuild();
}

const QList<SongListPtr>& LeftMySelfPlaylistModel::shownLists() const {
  return m_tab == SelectListType::_Self ? m_created : m_collected;
}

QVariantList LeftMySelfPlaylistModel::rows() const {
  QVariantList out;
  const qint64 selected = m_home ? m_home->selectedPlayListId() : -1;
  for (const SongListPtr& l : shownLists()) {
    if (!l) continue;
    out.append(QVariantMap{{"id", l->id},
                           {"name", l->name},
                           {"cover", l->coverImgUrl},
                           {"count", left_playlists::countText(*l)},
                           {"selected", l->id == selected},
                           {"list", QVariant::fromValue(l)}});
  }
  return out;
}

double LeftMySelfPlaylistModel::sectionHeight() const {
  const double area = m_hooks.areaHeight ? m_hooks.areaHeight() : kDefaultAreaHeight;
  const int entries = m_home ? int(m_home->menuItems().size()) : 4;
  return left_playlists::sectionHeight(area, entries);
}

bool LeftMySelfPlaylistModel::darkLook() const {
  return SongViewTheme::isDarkLook();
}

QColor LeftMySelfPlaylistModel::rowSurface() const {
  const bool translucent = GlobalConfig::isRecommendPage() || GlobalConfig::isFullPage();
  return translucent ? QColor(Qt::transparent) : QColor::fromRgba(skin_color::PLAY_BG());
}

QColor LeftMySelfPlaylistModel::tabColor(int tab) const {
  if (tab == int(m_tab)) return darkLook() ? QColor(Qt::white) : QColor(Qt::black);
  return QColor::fromRgba(skin_color::C3());
}

void LeftMySelfPlaylistModel::chooseTab(int tab) {
  if (!loggedIn()) return;  // the header is not shown
  const SelectListType wanted = tab == 1 ? SelectListType::_Collect : SelectListType::_Self;
  if (wanted != m_tab)
    eventBus().fire(NotifyReLoadUserListEvent(wanted == SelectListType::_Collect));
  m_tab = wanted;
  if (m_home) m_home->setSelectedPlayListId(-1);
  redraw();
}

void LeftMySelfPlaylistModel::chooseRow(int row) {
  const QList<SongListPtr>& lists = shownLists();
  if (row < 0 || row >= lists.size() || !lists[row]) return;
  const SongListPtr list = lists[row];
  if (m_home) m_home->setSelectedPlayListId(list->id);
  if (m_hooks.openList) m_hooks.openList(list);
}

void LeftMySelfPlaylistModel::add() {
  if (m_hooks.openCreateDialog) m_hooks.openCreateDialog();
}

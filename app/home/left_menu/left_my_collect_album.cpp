#include "home/left_menu/left_my_collect_album.h"

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/playback/play_list_model.h"
#include "models/playlist/my_playlist_source.h"
#include "models/provider_store.h"
#include "route/route_control_manager.h"
#include "utils/debug_print.h"
#include "widget/song_item/song_view_data.h"
#include "widget/song_item/song_view_theme.h"

namespace {

LeftCollectAlbumModel::Hooks collectAlbumHooks() {
  LeftCollectAlbumModel::Hooks h;
  h.userId = [] { return MyPlaylistSource::getInstance().userId(); };
  h.favAlbumList = [](std::optional<QList<SongListPtr>> lists) {
    return MyPlaylistSource::getInstance().favAlbumList(std::move(lists));
  };
  h.load = [](qint64 uid) {
    if (!Store::playListModel) {
      LRLog::logError(QStringLiteral("collectAlbumPage"), QStringLiteral("load"),
                      QStringLiteral("no play list model: collected albums not loaded"));
      return;
    }
    GuardedZone::guarded(Store::playListModel->loadVisitCurrentUserCollectPlaylist(uid));
  };
  return h;
}

}  // namespace

LeftCollectAlbumModel::LeftCollectAlbumModel(QObject* parent)
    : LeftCollectAlbumModel(RouteControlManager::instance(), collectAlbumHooks(), parent) {}

LeftCollectAlbumModel::LeftCollectAlbumModel(RouteControlManager* history, Hooks hooks,
                                             QObject* parent)
    : ThemeState(parent), m_history(history), m_hooks(std::move(hooks)) {
  if (m_hooks.favAlbumList) m_albums = m_hooks.favAlbumList(std::nullopt);
  addSubscription(eventBus().on<RefreshCollectPlaylistEvent>(
      this, [this](const RefreshCollectPlaylistEvent& e) {
        if (!m_hooks.userId || e.userId != m_hooks.userId()) return;
        QList<SongListPtr> lists;
        if (e.lists)
          for (const SongListPtr& l : *e.lists) lists.append(l);
        if (m_hooks.favAlbumList) m_albums = m_hooks.favAlbumList(lists);
        m_pending = false;
        if (initialised()) emit rebuild();
      }));
  initState(nullptr, history);
}

LeftCollectAlbumModel::~LeftCollectAlbumModel() {
  dispose();
}

QVariantList LeftCollectAlbumModel::albumValues() const {
  QVariantList out;
  for (const SongListPtr& l : m_albums) out.append(QVariant::fromValue(l));
  return out;
}

bool LeftCollectAlbumModel::darkLook() const {
  return SongViewTheme::isDarkLook();
}

void LeftCollectAlbumModel::onPageChanged() {
  const QString current = m_history ? m_history->curPageName() : QString();
  if (current != QLatin1String("collectAlbumPage")) return;
  if (m_pending) {
    debugPrint(QStringLiteral("collectAlbumPage:") + current +
               QString::fromUtf8(",上一次分页请求数据没有完成,放弃当次同步操作!"));
    return;
  }
  debugPrint(QStringLiteral("collectAlbumPage:") + current);
  m_pending = true;
  if (m_hooks.load) m_hooks.load(m_hooks.userId ? m_hooks.userId() : -1);
}

/*
 * Runs the recommend page's load once per visit. The constructor connects the route history's
 * change signal and also queues one call to onRouteChanged. onRouteChanged starts doRequest only
 * on the first change that finds this page current, and m_shown is the flag that carries this
 * between calls. doRequest either resumes the stream already held by the playlist store or fetches
 * it, then sets the loader state the view reads. storePlayer binds the Player hooks to the Store
 * singletons, and the other constructor accepts any Player instead.
 */
#include "pages/recommend/recommend_page_model.h"

#include <QTimer>
#include <stdexcept>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "log/lr_log.h"
#include "models/music_model.h"
#include "models/playback/play_list_model.h"
#include "models/playback/recommend_playlist.h"
#include "models/provider_store.h"
#include "route/route_control_manager.h"

namespace {

// False for a null list, a null songs pointer or an empty song list. doRequest uses this test to
// choose between resuming the stream and fetching it.
bool hasSongs(const SongListPtr& list) {
  return list && list->songs && !list->songs->isEmpty();
}

// Each hook reads Store when it is called, not when it is built, so a model created later is still
// found. A missing play list model throws inside the task, and doRequest's catch turns that into
// Failed.
RecommendPageModel::Player storePlayer() {
  RecommendPageModel::Player p;
  p.stream = [] { return RecommendPlaylist::getInstance().recommendList(); };
  p.currentList = []() -> SongListPtr {
    return Store::playListModel ? Store::playListModel->currentList() : SongListPtr();
  };
  p.initialFetch = []() -> QCoro::Task<> {
    if (!Store::playListModel) throw std::runtime_error("no play list model");
    co_await Store::playListModel->initialFetch();
  };
  p.fetchFromStart = []() -> QCoro::Task<> {
    if (!Store::playListModel) throw std::runtime_error("no play list model");
    co_await Store::playListModel->checkSongFetch(0, 2,
                                                  QStringLiteral("playListModel.initialFetch"));
  };
  p.play = [](SongListPtr list, int pos, bool playWhenReady) {
    if (!Store::musicModel) {
      LRLog::logError(QStringLiteral("recommendPage"), QStringLiteral("play"),
                      QStringLiteral("no music model"));
      return;
    }
    // The playback task is run through GuardedZone without being awaited, so this hook returns
    // before playback starts.
    GuardedZone::guarded(
        Store::musicModel->play(std::move(list), pos, CutSongType::none, false, playWhenReady));
  };
  return p;
}

}  // namespace

RecommendPageModel::RecommendPageModel(RouteControlManager* history, Player player, QObject* parent)
    : QObject(parent), m_history(history), m_player(std::move(player)) {
  // With no history nothing is connected. The queued call still runs, clears m_shown and returns.
  if (m_history)
    connect(m_history, &RouteControlManager::changed, this, &RecommendPageModel::onRouteChanged);
  // The first build, once the view has set up.
  QMetaObject::invokeMethod(this, &RecommendPageModel::onRouteChanged, Qt::QueuedConnection);
}

RecommendPageModel::RecommendPageModel(QObject* parent)
    : RecommendPageModel(RouteControlManager::instance(), storePlayer(), parent) {}

void RecommendPageModel::onRouteChanged() {
  // Leaving the page clears m_shown so the next visit requests again. For example, recommend →
  // search → recommend makes two requests, while repeated change signals on the same page make
  // one.
  if (!m_history || m_history->curPageName() != pageName()) {
    m_shown = false;
    return;
  }
  if (m_shown) return;
  m_shown = true;
  GuardedZone::guarded(doRequest());
}

// Skips the m_shown gate, so the error view can request again while the page stays current.
void RecommendPageModel::retry() {
  GuardedZone::guarded(doRequest());
}

QCoro::Task<> RecommendPageModel::doRequest() {
  QPointer<RecommendPageModel> self(this);
  const SongListPtr stream = m_player.stream();
  if (hasSongs(stream)) {
    const SongListPtr current = m_player.currentList();
    // Compares pointers: when the same list object is already current, playback is not restarted
    // at its saved position.
    if (current != stream) m_player.play(stream, stream->playPos, true);
    // With this as the timer's context, the lambda is dropped if the model is destroyed before the
    // next event loop turn.
    QTimer::singleShot(0, this, [this] { m_loader.set(LoaderState::Succeed); });
    co_return;
  }
  try {
    // The loader state picks the fetch: Loading takes initialFetch, and any other state (a retry
    // after Failed, or a later visit after Succeed) takes fetchFromStart.
    if (m_loader.state() == ViewLoaderState::Loading)
      co_await m_player.initialFetch();
    else
      co_await m_player.fetchFromStart();
    if (!self) co_return;
    const SongListPtr after = m_player.stream();
    // An empty stream after a fetch is thrown into the catch below, so it is logged and ends in
    // Failed like a network error.
    if (!hasSongs(after)) throw std::runtime_error("recommend list empty or net error");
    m_loader.set(LoaderState::Succeed);
    // Position 0 with playWhenReady false loads the first song without starting it.
    m_player.play(after, 0, false);
    eventBus().fire(ThemeChangeEvent{});
  } catch (const std::exception& e) {
    LRLog::logError(QStringLiteral("recommendPage"), QStringLiteral("doRequest"),
                    QString::fromUtf8(e.what()));
    // If the model is gone, only the log line runs.
    if (self) m_loader.set(LoaderState::Failed);
  }
}

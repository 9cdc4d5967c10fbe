/*
 * Wraps a PlayQueue as a Qt model: it forwards list setting, deletions and randomising to the
 * queue and emits currentListChanged and currentSongChanged, directly or through changed. init
 * wires the playlist sources and the recommendation stream and starts with the stream as the
 * current list. A login change triggers the first fetch and, when the user changed, makes a
 * refilled stream current that keeps the previously playing song. Song information comes from the
 * stream's fetcher or SongList::fetchSongInfo, and each completion runs a waiting play once the
 * current list has songs.
 */
#include "models/playback/play_list_model.h"

#include <QDebug>

#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "models/playback/recommend_playlist.h"
#include "models/playlist/history_playlist_source.h"
#include "models/playlist/my_playlist_source.h"
#include "models/user_model.h"
#include "utils/call_gate.h"

namespace {

// Plain functions rather than lambdas inside the coroutines below (g++ 12
// destroys the captures of a lambda written in a coroutine body twice).
void refillStream(PlayListModel* model, const SongListPtr& list) {
  // Started without waiting; the model pointer and play position are passed as arguments, and the
  // QPointer is checked before fetching, so a destroyed model ends the refill.
  GuardedZone::guarded([](QPointer<PlayListModel> m, int pos) -> QCoro::Task<> {
    if (!m) co_return;
    auto fetch = m->checkSongFetch(pos);
    co_await fetch;
  }(model, list->playPos));
}

void emitChanged(PlayListModel* model) {
  Q_EMIT model->changed();
}

}  // namespace

PlayListModel::PlayListModel(QObject* parent, RandomGenerator random)
    : QObject(parent), m_queue(std::move(random)) {
  // changed fans out to both notifications, so code that emits changed need not emit them
  // separately.
  connect(this, &PlayListModel::changed, this, &PlayListModel::currentListChanged);
  connect(this, &PlayListModel::changed, this, &PlayListModel::currentSongChanged);
}

QVariantMap PlayListModel::currentSongInfo() const {
  const SongPtr song = getCurrentSong();
  if (!song) return {};
  return {{QStringLiteral("id"), song->id},
          {QStringLiteral("name"), song->name},
          {QStringLiteral("artist"), song->artist},
          {QStringLiteral("artistId"), song->artistId},
          {QStringLiteral("album"), song->album},
          {QStringLiteral("albumId"), song->albumId},
          {QStringLiteral("albumPic"), song->albumPic},
          {QStringLiteral("duration"), song->duration}};
}

QVariantMap PlayListModel::currentListInfo() const {
  const SongListPtr& list = currentList();
  if (!list) return {};
  return {{QStringLiteral("id"), list->id},
          {QStringLiteral("name"), list->name},
          {QStringLiteral("type"), int(list->type)},
          {QStringLiteral("playPos"), list->playPos},
          {QStringLiteral("count"), list->songs->size()}};
}

PlayListModel::~PlayListModel() = default;

void PlayListModel::init(UserModel* userModel) {
  m_userModel = userModel;
  MyPlaylistSource::getInstance().init(userModel);
  HistoryPlaylistSource& history = HistoryPlaylistSource::getInstance();
  // The history source reads the current list's id through this callback each time it needs it.
  history.setCurrentListId([this] { return currentList()->id; });
  history.init();
  RecommendPlaylist& stream = RecommendPlaylist::getInstance();
  stream.init(this);
  // Directly, without the setter: the stream is never shuffled anyway, and
  // no kept order exists yet.
  m_queue.replaceCurrentList(stream.recommendList());
  Q_EMIT currentListChanged();
  Q_EMIT currentSongChanged();
  m_loginSub =
      eventBus().on<LoginChangeEvent>(this, [this](const LoginChangeEvent&) { onUserState(); });
}

void PlayListModel::setPlayerHooks(PlayQueue::PlayerHooks hooks) {
  m_queue.setPlayerHooks(std::move(hooks));
}

void PlayListModel::setCurrentList(const SongListPtr& list) {
  const SongListPtr before = currentList();
  m_queue.setCurrentList(list);
  // Notifications follow only a change of list object; setting the same list again emits nothing.
  if (currentList() != before) {
    Q_EMIT currentListChanged();
    Q_EMIT currentSongChanged();
  }
}

void PlayListModel::playFromList(const SongListPtr& list, int position) {
  // Without a play hook nothing is played, yet changed is still emitted.
  if (const auto& play = m_queue.playerHooks().play) play(list, position);
  Q_EMIT changed();
}

void PlayListModel::clearSongList(const SongListPtr& list) {
  m_queue.clearSongList(list);
}

void PlayListModel::randomizeCurrentList() {
  m_queue.randomizeCurrentList();
}

void PlayListModel::undoRandomize() {
  m_queue.undoRandomize();
}

QCoro::Task<> PlayListModel::delSelectSong(SongListPtr list, int index) {
  PlayQueue::DeleteSteps steps;
  // Bound free functions let the queue refill the stream and notify views during a deletion
  // without knowing this model.
  steps.refillStream = std::bind(refillStream, this, std::placeholders::_1);
  steps.notifyChanged = std::bind(emitChanged, this);
  auto del = m_queue.delSelectSong(std::move(list), index, std::move(steps));
  co_await del;
}

void PlayListModel::delFromOrdered(const SongPtr& song) {
  m_queue.delFromOrdered(song);
}

// ---------------------------------------------------------------- song information

QCoro::Task<SongListPtr> PlayListModel::checkSongFetch(int position, int fetchSongInfoN,
                                                       QString reason) {
  const SongListPtr list = currentList();
  QPointer<PlayListModel> self(this);
  // For the stream, the fetch state becomes finish before the completion handling; other lists
  // call fetchSongInfo with position + 1 and 2, and fetchSongInfoN and reason go only to the
  // stream's fetcher.
  if (list->isRecommendStream) {
    SongList::FetchCallback cb = [self](SongList& l, int index) {
      if (!self) return;
      self->m_fetchState = FetchState::finish;
      self->onFetchSongComplete(l, index);
    };
    auto fetch = RecommendPlaylist::getInstance().checkRecommendStreamFetch(
        position, reason, std::move(cb), fetchSongInfoN);
    SongListPtr got = co_await fetch;
    co_return got;
  }
  SongList::FetchCallback cb = [self](SongList& l, int index) {
    if (self) self->onFetchSongComplete(l, index);
  };
  auto fetch = SongList::fetchSongInfo(list, position + 1, 2, std::move(cb));
  SongListPtr got = co_await fetch;
  co_return got;
}

QCoro::Task<> PlayListModel::initialFetch() {
  // Only the first call fetches; calls during that fetch wait on its gate, and calls after it
  // return at once because the state has left notFetch and the gate is gone.
  if (m_fetchState == FetchState::notFetch) {
    m_fetchState = FetchState::request;
    const auto gate = std::make_shared<CallGate>();
    m_initialFetchGate = gate;
    QPointer<PlayListModel> self(this);
    auto fetch = checkSongFetch(0, 2, QStringLiteral("playListModel.initialFetch"));
    co_await fetch;
    // The gate opens even if the model was destroyed meanwhile, so waiters always resume; self
    // guards only the member access.
    gate->open();
    if (self && self->m_initialFetchGate == gate) self->m_initialFetchGate.reset();
    co_return;
  }
  if (const auto gate = m_initialFetchGate) {
    co_await gate->wait();
  }
}

void PlayListModel::onFetchSongComplete(SongList& list, int index) {
  Q_UNUSED(list);
  Q_UNUSED(index);
  // A waiting play needs a song to play: after a failed first page it keeps
  // waiting for the next one instead of being used up on an empty list.
  if (m_pendingPlay && !currentList()->songs->isEmpty()) {
    // Copied before the call because the call clears m_pendingPlay, which would otherwise destroy
    // the callable while it runs.
    const PendingPlay play = m_pendingPlay;  // it clears m_pendingPlay itself
    play();
  }
  eventBus().fire(FetchSongInfoCompleteEvent{});
}

void PlayListModel::onUserState() {
  // Started on every login change whether or not the user changed; initialFetch itself fetches
  // only once.
  GuardedZone::guarded(initialFetch());
  if (!m_userModel || !m_userModel->isUserChanged()) return;

  const SongListPtr old = currentList();
  SongPtr kept = old->getCurrentSong();
  // The kept song is the old list's current song, else its first; an empty list keeps none.
  if (!kept && !old->songs->isEmpty()) kept = old->songs->first();

  const SongListPtr stream = RecommendPlaylist::getInstance().recommendList();
  // When the old list was the stream itself, clearing removes the kept song and the append below
  // puts it back as the only song.
  setCurrentList(stream);
  stream->clear();
  if (kept) {
    // Fetched again: rights and pay information belong to the new account.
    kept->baseInfoCode = 0;
    stream->songs->append(kept);
  }
  // The refill starts from the stream's play position, then observers and views are told of the
  // new current song and list.
  refillStream(this, stream);
  notifyCurrentSongChange(false);
  Q_EMIT changed();
}

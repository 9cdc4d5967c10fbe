/*
 * Keeps the play queue: the current SongList, the copy of the user's order while it is shuffled,
 * and the play mode, which is stored through SpUtil. RandomGenerator shuffles a list and can pin a
 * chosen song to its front; PlayQueue uses it when shuffle mode is set, when a list becomes
 * current in that mode, and when a shuffled pass wraps. nextPosition and previousPosition only
 * compute positions. Deleting the playing song goes through the installed stop and play hooks.
 * Three observer lists take ids from one counter, and each notification walks a snapshot of those
 * ids, so callbacks may add or remove observers while it runs.
 */
#include "models/playback/play_queue.h"

#include <QDebug>
#include <QRandomGenerator>
#include <algorithm>

#include "utils/sp_util.h"

// ---------------------------------------------------------------- RandomGenerator

RandomGenerator::RandomGenerator(Draw draw) : draw_(std::move(draw)) {
  // The default draw returns a value in [0, n). An injected draw can make the shuffles repeatable.
  if (!draw_) draw_ = [](int n) { return int(QRandomGenerator::global()->bounded(n)); };
}

int RandomGenerator::draw(int n) const {
  // For n <= 1 draw_ is never called. Any injected result is clamped into [0, n - 1].
  return n <= 1 ? 0 : std::clamp(draw_(n), 0, n - 1);
}

void RandomGenerator::rand(SongSeq& songs) const {
  const int n = int(songs.size());
  for (int i = 0; i < n; ++i) {
    int r = draw(n);
    // A draw equal to i moves to a neighbour when n > 2, so no step swaps a song with itself. For
    // n = 3, i = 0 and a draw of 0 becomes 1, while i = 2 and a draw of 2 becomes 1.
    if (r == i && n > 2) r = (r == n - 1) ? r - 1 : r + 1;
    songs.swapItemsAt(i, r);
    // For two songs there is a single draw: 1 swaps them and 0 leaves them as they are.
    if (n == 2) break;
  }
}

// Matches by pointer, takes the first match, and swaps it with index 0. If the song is not found,
// the order is unchanged.
void RandomGenerator::refactorInitialElement(SongSeq& songs, const SongPtr& song) {
  for (qsizetype i = 0; i < songs.size(); ++i) {
    if (songs[i] == song) {
      songs.swapItemsAt(0, i);
      return;
    }
  }
}

void RandomGenerator::randomize(SongList& list, int index) const {
  SongSeq& songs = *list.songs;
  // An index outside the list pins no song, so the result is a plain shuffle.
  const SongPtr first = index >= 0 && index < songs.size() ? songs[index] : nullptr;
  rand(songs);
  if (first) refactorInitialElement(songs, first);
}

// ---------------------------------------------------------------- PlayQueue

PlayQueue::PlayQueue(RandomGenerator random) : random_(std::move(random)) {}

void PlayQueue::setCurrentList(const SongListPtr& list) {
  // Handing in the current object again keeps both the shuffle and the kept order.
  if (!list || list == current_) return;
  ordered_.reset();
  current_ = list;
  if (mode_ == PlayMode::shuffle) randomizeCurrentList();
}

// Unlike setCurrentList, this also accepts the current object and never shuffles.
void PlayQueue::replaceCurrentList(const SongListPtr& list) {
  if (!list) return;
  ordered_.reset();
  current_ = list;
}

SongPtr PlayQueue::getCurrentSong() const {
  // This dereferences current_, so a list must already be current.
  return current_->getCurrentSong();
}

void PlayQueue::loadMode() {
  // Loads the stored mode, 0 when none is stored, without notifying observers.
  toggleMode(int(SpUtil::getInt(kModeKey, 0)), /*silent=*/true);
}

PlayMode PlayQueue::toggleMode(int mode, bool silent) {
  const PlayMode old = mode_;
  // Any stored or passed value outside 0 to 2 falls back to listLoop.
  mode_ = (mode >= 0 && mode <= 2) ? PlayMode(mode) : PlayMode::listLoop;
  // Choosing shuffle while already shuffled shuffles again and keeps the first kept order.
  if (mode_ == PlayMode::shuffle)
    randomizeCurrentList();
  else
    undoRandomize();
  SpUtil::setInt(kModeKey, int(mode_));
  if (!silent) notifyCurrentSongChange(false);
  return old;
}

int PlayQueue::nextPlayModeOf(int mode) const {
  // The recommendation stream switches between 0 and 1 only: 1 gives 0 and any other value gives
  // 1. Other lists cycle 0 → 1 → 2 → 0.
  if (current_->isRecommendStream) return mode == 1 ? 0 : 1;
  return (mode + 1) % 3;
}

// Steps forward past songs with an error; a null song counts as playable. A plain list wraps, so n
// = 4 and from = 3 give 0. The stream stops at its last song even if that song failed. It needs a
// non-empty list.
int PlayQueue::scanForward(int from) const {
  const SongSeq& songs = *current_->songs;
  const int n = int(songs.size());
  const bool stream = current_->isRecommendStream;
  int to = from;
  while (true) {
    ++to;
    if (to >= n) to = stream ? n - 1 : 0;
    const SongPtr& s = songs.at(to);
    const bool failed = s && !s->error().isEmpty();
    if (!failed || to == from) break;
    if (stream && to == n - 1) break;  // the stream does not wrap
  }
  return to;
}

std::optional<int> PlayQueue::nextPosition(bool failed, bool manual) {
  const int n = int(current_->songs->size());
  if (n == 0) return std::nullopt;
  // The clamp keeps a stale playPos inside the list.
  const int from = std::clamp(current_->playPos, 0, n - 1);
  int to = from;
  // failed asks to stop rather than return the same song. Without it, a loop that finds no other
  // song simply answers from.
  bool checkStop = failed;
  switch (mode_) {
    case PlayMode::listLoop:
      to = scanForward(from);
      break;
    case PlayMode::singleLoop: {
      const SongPtr cur = current_->songs->at(from);
      if (manual)
        to = scanForward(from);
      else if (cur && !cur->error().isEmpty())
        checkStop = true;  // the same failed song is not tried again
      break;
    }
    case PlayMode::shuffle:
      to = scanForward(from);
      if (!current_->isRecommendStream && to == 0 && n > 2) {
        // The pass wrapped: the next pass starts with a song drawn from all
        // but the last of the finished pass, which just played.
        current_->playPos = random_.draw(n - 1);
        randomizeCurrentList();
        to = 0;
      }
      break;
  }
  if (checkStop && to == from) {
    const SongPtr s = current_->songs->at(from);
    qCritical().noquote() << "没有可以播放的下一首歌曲: " << from << (s ? s->name : QString())
                          << (s ? s->id : 0) << (s ? s->error() : QString());
    return std::nullopt;
  }
  return to;
}

std::optional<int> PlayQueue::previousPosition() const {
  const int n = int(current_->songs->size());
  if (n == 0) return std::nullopt;
  // This does not skip failed songs. A playPos of 0 or one beyond the list gives the last song, n
  // - 1.
  const int pos = current_->playPos - 1;
  return pos < 0 || pos >= n ? n - 1 : pos;
}

void PlayQueue::randomizeCurrentList() {
  // The recommendation stream is never shuffled and never gets a kept order.
  if (current_->isRecommendStream) return;
  // Keep the user's order when the list is shuffled again (a shuffled pass
  // wrapped): a clone of the shuffled list would lose it.
  if (!ordered_) ordered_ = std::make_shared<SongList>(current_->clone());
  // The playing song ends up first, which is why the position becomes 0.
  random_.randomize(*current_, current_->playPos);
  current_->playPos = 0;
  notifyListModify(current_);
}

void PlayQueue::undoRandomize() {
  if (!ordered_) return;
  const SongPtr playing = current_->getCurrentSong();
  // current_ becomes a new object, so holders of the old pointer keep the shuffled list.
  current_ = std::make_shared<SongList>(ordered_->clone());
  ordered_.reset();
  if (playing) {
    // Matches by pointer. If the playing song is not in the kept order, the position copied with
    // that order stays.
    const qsizetype i = current_->songs->indexOf(playing);
    if (i >= 0) current_->playPos = int(i);
  }
  notifyListModify(current_);
}

QCoro::Task<> PlayQueue::delSelectSong(SongListPtr list, int index, DeleteSteps steps) {
  // The index is checked against the shown list before the stream's position mapping.
  if (!list || index < 0 || index >= list->songs->size()) co_return;
  if (list != current_) {
    list->songs->removeAt(index);
    co_return;
  }
  // Example: playPos 5 and a delete at 2 give 4. Deleting the playing song leaves playPos on the
  // song that follows it, or on 0 when it was last.
  const int real = list->isRecommendStream ? list->getRealPosFromPlaying(index) : index;
  const SongPtr deleted = list->songs->at(real);
  const bool wasPlaying = real == list->playPos;
  if (wasPlaying && hooks_.stop) co_await hooks_.stop();
  // Other events ran during the wait: find the song again.
  const qsizetype at = list->songs->indexOf(deleted);
  if (at < 0) co_return;
  list->songs->removeAt(at);
  qInfo().noquote()
      << QStringLiteral("删除当前歌曲：来源推荐，歌曲外显索引:%1, 真实索引:%2").arg(index).arg(at);
  if (at < list->playPos)
    list->playPos = std::max(0, list->playPos - 1);
  else if (wasPlaying && list->playPos >= list->songs->size())
    list->playPos = 0;
  delFromOrdered(deleted);
  if (wasPlaying) {
    // Without a play hook, or with the list now empty, the playing song is only removed.
    if (hooks_.play && !list->songs->isEmpty()) hooks_.play(list, list->playPos);
  } else {
    if (list->isRecommendStream && steps.refillStream) steps.refillStream(list);
    notifyCurrentSongChange(false);
  }
  // Both branches end with notifyChanged and then the deletion observers, in that order.
  if (steps.notifyChanged) steps.notifyChanged();
  notifyListDelSongs(list, {deleted});
}

void PlayQueue::delFromOrdered(const SongPtr& song) {
  if (!ordered_ || !song) return;
  // The same object; songs without catalogue identity are not isSame.
  ordered_->songs->removeOne(song);
}

void PlayQueue::clearSongList(const SongListPtr& list) {
  if (!list) return;
  list->clear();
  notifyListModify(list);
}

// ---------------------------------------------------------------- observers

PlayQueue::ObserverId PlayQueue::addListModifyObserver(ListCallback cb) {
  // One counter serves all three lists, so an id is unique across them and removeObserver can
  // search each list.
  listModify_.push_back({nextId_, std::move(cb)});
  return nextId_++;
}

PlayQueue::ObserverId PlayQueue::addSongChangeObserver(SongChangeCallback cb) {
  songChange_.push_back({nextId_, std::move(cb)});
  return nextId_++;
}

PlayQueue::ObserverId PlayQueue::addSongsDeletedObserver(SongsDeletedCallback cb) {
  songsDeleted_.push_back({nextId_, std::move(cb)});
  return nextId_++;
}

void PlayQueue::removeObserver(ObserverId id) {
  const auto drop = [id](auto& v) {
    for (auto& o : v)
      if (o.id == id) o.cb = nullptr;  // erased after any running notification
    std::erase_if(v, [](const auto& o) { return !o.cb; });
  };
  drop(listModify_);
  drop(songChange_);
  drop(songsDeleted_);
}

template <typename Cb, typename... Args>
void PlayQueue::notify(std::vector<Observer<Cb>>& list, Args&&... args) {
  // A snapshot of the ids: callbacks may remove observers meanwhile.
  std::vector<ObserverId> ids;
  // Ids are copied first, so observers added during a notification wait for the next one. Removed
  // ones are skipped when their id is not found or their callback is empty.
  for (const auto& o : list) ids.push_back(o.id);
  for (ObserverId id : ids) {
    auto it = std::find_if(list.begin(), list.end(), [id](const auto& o) { return o.id == id; });
    if (it == list.end() || !it->cb) continue;
    Cb cb = it->cb;  // the observer may remove itself while it runs
    cb(args...);
  }
}

void PlayQueue::notifyListModify(const SongListPtr& list) {
  notify(listModify_, list);
}

void PlayQueue::notifyCurrentSongChange(bool playChanged, const QVariantMap& moreArgs) {
  // Observers get the current list object and its playPos as they are at the moment of the call.
  notify(songChange_, current_, current_->playPos, playChanged, moreArgs);
}

void PlayQueue::notifyListDelSongs(const SongListPtr& list, const QList<SongPtr>& songs) {
  notify(songsDeleted_, list, songs);
}

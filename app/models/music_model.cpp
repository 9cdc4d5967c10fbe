/*
 * Drives playback for the queue model's current list and position. A play request stops the player
 * and takes a new sequence number. It checks the song's play right, then chooses a preview
 * address, a move to the next song, or a signed full-song address, which the download engine may
 * replace with its loopback address. The address is handed to MediaPlayer, whose signals are
 * mirrored into this model's properties. Each await re-checks m_playSeq and the queue's current
 * song, so an outdated coroutine stops quietly. Errors are deferred to handlePlayError, which
 * retries once at the lowest quality or moves on. init must run first.
 */
#include "models/music_model.h"

#include <QDebug>
#include <QTimer>
#include <algorithm>
#include <utility>

#include "config/global_config.h"
#include "config/net_state_info.h"
#include "data/song_pay_info.h"
#include "extensions/guarded_zone.h"
#include "http/anti_stealing.h"
#include "log/lr_log.h"
#include "lr_download/lr_download_platform.h"
#include "models/ad/zel_ad_free_play_model.h"
#include "models/dialog_control_model.h"
#include "models/playback/music_30s_part_info.h"
#include "models/playback/play_address.h"
#include "models/playback/play_list_model.h"
#include "models/playback/recommend_playlist.h"
#include "models/playback/song_info_ext.h"
#include "models/playback/song_play_right.h"
#include "models/playlist/history_playlist_source.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "utils/app_clock.h"
#include "utils/file_util.h"
#include "utils/sp_util.h"
#include "utils/utils.h"

namespace {

// Compared with song->error() in playSongInPlayer and handlePlayError; it has its own toast and
// skips the quality retry.
const QString kOffline = QStringLiteral("SONG_OFFLINE");
// Set by fullSongUrl when the anti-stealing request gives no answer or an unsuccessful one.
const QString kAntiStealingError = QStringLiteral("NETWORK_ERROR_ANTISTEALING");
// Fallback code when the preview fetch returns nothing usable and no errorCode of its own.
const QString kAuditionFailed = QStringLiteral("AUDITION_FETCH_FAILED");
// Set by refuseAddress whenever PlayAddress gives a reason not to open an address.
const QString kAddressRefused = QStringLiteral("PLAY_ADDRESS_REFUSED");
// The player could not read the download engine's loopback address.
const QString kProxyFailed = QStringLiteral("Failed to open http://127.0.0.1");

// May return null; every caller in this file checks before use.
PlayListModel* queueModel() {
  return Store::playListModel;
}

// Converts text for Json fields; QString::toStdString produces UTF-8.
std::string utf8(const QString& text) {
  return text.toStdString();
}

// Zero when the ad model is absent. A positive value counts as access in is30Acquired and sets
// free_mode in the play record.
qint64 freeListenSeconds() {
  return Store::zelAdFreePlayModel ? Store::zelAdFreePlayModel->availableTime() : 0;
}

// Fire-and-forget wrappers: plain functions, so that no lambda with captures
// lives inside a coroutine body (g++ 12 destroys such captures twice).
QCoro::Task<> fetchInfoThenNotify(SongPtr song, QPointer<MusicModel> model) {
  // The model may be destroyed, or the queue may have moved on, during the await, so the queue is
  // notified only for a song that is still current.
  auto fetch = SongExt::fetchSongInfo(song, /*notifyDeskLyric=*/true);
  co_await fetch;
  // The song's information (name, cover, ...) is shown by the queue model.
  if (model && queueModel() && queueModel()->getCurrentSong() == song)
    queueModel()->notifyCurrentSongInfo();
}

// The history receives a fresh Song filled by copy(), not the queue's shared pointer. The song is
// added first, then the list.
QCoro::Task<> addToHistory(SongPtr song, SongListPtr list) {
  auto entry = std::make_shared<Song>();
  entry->copy(*song);
  auto addSong = HistoryPlaylistSource::getInstance().addHistorySong(entry);
  co_await addSong;
  auto addList = HistoryPlaylistSource::getInstance().addHistPlayList(list);
  co_await addList;
}

// The address the engine returns is ignored here; this only starts the preplay of a prefetched
// song.
QCoro::Task<> sendPreplayTask(PlayTask task) {
  auto start = LrDownloadPlatform::instance()->startPlayTask(std::move(task));
  co_await start;
}

// The cache path must be awaited before the P2P file path can be built. An exception from initP2P
// is caught and logged, so the guarded task ends normally either way.
QCoro::Task<> startP2P() {
  auto basePath = GlobalConfig::lrCacheBasePath();
  const QString base = co_await basePath;
  const QString uid = SpUtil::getString(QStringLiteral("UUID"));
  bool ok = false;
  QString failure;
  try {
    auto init = LrDownloadPlatform::instance()->initP2P(uid, base + QStringLiteral("/data.cache"));
    ok = co_await init;
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!failure.isEmpty())
    qWarning().noquote() << "initP2P failed:" << failure;
  else
    qInfo().noquote() << "initP2P:" << ok;
}

// Copies the signed answer into a PlayTask. The bitrate text becomes 0 if it is not numeric. The
// duration goes from seconds to milliseconds, e.g. 215 becomes 215000.
PlayTask makeTask(const Song& song, const AntiStealingResult& answer, P2PType type,
                  bool changeList) {
  PlayTask task;
  task.resId = answer.p2pAudioSourceId;
  task.url = answer.audioUrl;
  task.sUrl = answer.audioHttpsUrl;
  task.br = answer.bitrate.toLongLong();
  task.taskType = type;
  task.fileDuration = qint64(song.duration) * 1000;
  task.changeList = changeList;
  return task;
}

// The CDN address of an answer: the HTTP one, else the HTTPS one (an answer
// with either counts as a success).
QString cdnUrl(const AntiStealingResult& answer) {
  // With both addresses set, the HTTP one wins; with only the HTTPS one, that one is returned.
  return answer.audioUrl.isEmpty() ? answer.audioHttpsUrl : answer.audioUrl;
}

}  // namespace

// Only the options are kept; the player itself is created in initPlayer.
MusicModel::MusicModel(MediaPlayer::Options playerOptions, QObject* parent)
    : QObject(parent), m_playerOptions(std::move(playerOptions)) {}

MusicModel::~MusicModel() {
  // Disconnecting before deleting the player keeps the player's teardown events away from a model
  // that is being destroyed.
  for (const auto& c : m_subscriptions) disconnect(c);
  delete m_player.data();
}

// ---------------------------------------------------------------- life cycle

void MusicModel::init() {
  // Mute and volume are restored before initPlayer, whose applyPlayerVolume uses them. A stored
  // volume of 150 is clamped to 100.
  m_mute = SpUtil::getBool(QStringLiteral("player_mute"), false);
  m_volume = std::clamp(SpUtil::getDouble(QStringLiteral("player_volume"), 65), 0.0, 100.0);
  configDefaultQuality();
  // Silent, so the start shows no toast and sends no song-change notice; a stored mode outside
  // 0..2 becomes 0.
  toggleMode(int(SpUtil::getInt(QStringLiteral("song_mode"), 0)), /*silent=*/true);
  initPlayer();
  if (auto* q = queueModel()) {
    QPointer<MusicModel> self(this);
    // The hooks hold a QPointer, so a queue call after this model is gone does nothing. The stop
    // hook still has to return a Task, so it returns one that finishes at once.
    PlayQueue::PlayerHooks hooks;
    hooks.stop = [self]() -> QCoro::Task<> {
      if (self) return self->stop();
      return []() -> QCoro::Task<> { co_return; }();
    };
    hooks.play = [self](const SongListPtr& list, int pos) {
      if (self) GuardedZone::guarded(self->play(list, pos));
    };
    q->setPlayerHooks(std::move(hooks));
  }
  // The stored flag defaults to true when it was never written.
  if (SpUtil::getBool(QStringLiteral("zo2dOn"), true)) GuardedZone::guarded(startP2P());
}

// The user's stored choice wins. 0 means unset and falls back to the server default, which becomes
// 2 when outside 1..3 (e.g. server value 5 gives 2).
void MusicModel::configDefaultQuality() {
  int q = int(SpUtil::getInt(QStringLiteral("defaultPlayQuality"), 0));
  if (q == 0) {
    q = int(SpUtil::getInt(QStringLiteral("svrPCDefaultQAudio"), 0));
    if (q < 1 || q > 3) q = 2;
  }
  m_defaultQuality = q;
}

void MusicModel::initPlayer() {
  // Repeated calls keep the first player and its connections.
  if (m_player) return;
  m_player = new MediaPlayer(m_playerOptions, this);
  applyPlayerVolume();
  // The connections are kept so that unInitPlayer and the destructor can undo them.
  m_subscriptions
      << connect(m_player, &MediaPlayer::playingChanged, this, &MusicModel::onPlaying)
      << connect(m_player, &MediaPlayer::durationChanged, this, &MusicModel::onDuration)
      << connect(m_player, &MediaPlayer::positionChanged, this, &MusicModel::onPosition)
      << connect(m_player, &MediaPlayer::bufferChanged, this, &MusicModel::onBuffer)
      << connect(m_player, &MediaPlayer::completedChanged, this, &MusicModel::onCompleted)
      << connect(m_player, &MediaPlayer::errorOccurred, this, &MusicModel::onError)
      << connect(m_player, &MediaPlayer::audioOutputFailed, this, &MusicModel::onAudioOutputFailed)
      << connect(m_player, &MediaPlayer::hasMediaChanged, this, &MusicModel::onHasMedia);
}

QCoro::Task<> MusicModel::unInitPlayer() {
  // Disconnecting before dispose keeps the player's shutdown events out of the model's state.
  for (const auto& c : m_subscriptions) disconnect(c);
  m_subscriptions.clear();
  if (m_player) m_player->dispose();
  co_return;
}

SongListPtr MusicModel::currentList() const {
  auto* q = queueModel();
  return q ? q->currentList() : nullptr;
}

SongPtr MusicModel::currentSong() const {
  auto* q = queueModel();
  return q ? q->getCurrentSong() : nullptr;
}

// The test used after every await: the request must still be the newest one and the song still the
// queue's current song. A null song gives false.
bool MusicModel::isCurrent(const SongPtr& song, quint64 seq) const {
  return seq == m_playSeq && song && song == currentSong();
}

// ---------------------------------------------------------------- player streams

void MusicModel::onPlaying(bool playing) {
  qInfo().noquote() << "mpv playing event=" << playing;
  // An unlock request that playSongInPlayer deferred for a paused load. std::exchange clears it
  // first, so it fires at most once, and only for the request and song that stored it.
  if (playing && m_unlockOnPlay.song) {
    const UnlockOnPlay pending = std::exchange(m_unlockOnPlay, {});
    if (isCurrent(pending.song, pending.seq) && Store::dialogControlModel)
      Store::dialogControlModel->unlockPay3Music(pending.song, pending.preview);
  }
  // On pause or stop the current song gets the same tick1 that sendPlayLog calls before a play
  // record.
  if (!playing)
    if (const SongPtr song = currentSong()) song->tick1();
  setPlaying(playing);
}

void MusicModel::onDuration(qint64 ms) {
  setDuration(ms);
}

// This setter and the ones below emit only on a real change, so repeated player events with equal
// values trigger no updates.
void MusicModel::setPlaying(bool playing) {
  if (playing == m_playing) return;
  m_playing = playing;
  Q_EMIT playingChanged();
}

void MusicModel::setPosition(qint64 ms) {
  if (ms == m_position) return;
  m_position = ms;
  Q_EMIT positionChanged();
}

void MusicModel::setDuration(qint64 ms) {
  if (ms == m_duration) return;
  m_duration = ms;
  Q_EMIT durationChanged();
}

void MusicModel::setAudition(bool audition) {
  if (audition == m_isAudition) return;
  m_isAudition = audition;
  Q_EMIT isAuditionChanged();
}

void MusicModel::setPlayQuality(int quality) {
  if (quality == m_playQuality) return;
  m_playQuality = quality;
  Q_EMIT playQualityChanged();
}

void MusicModel::onPosition(qint64 ms) {
  const SongPtr song = currentSong();
  if (!song) return;
  // Progress above zero shows the song really plays. This resets the consecutive-failure count,
  // the song's single retry and the once-only audio-output toast. Position 0 resets nothing.
  if (ms > 0) {
    m_failCount = 0;
    song->retry = 0;
    m_audioOutputToldOnce = false;
  }
  song->tick0();
  setPosition(ms);
}

void MusicModel::onBuffer(qint64 ms) {
  if (ms == m_buffer) return;
  m_buffer = ms;
  Q_EMIT bufferChanged();
}

void MusicModel::onHasMedia(bool hasMedia) {
  // Set only here and cleared only in playUrl. onError uses it to tell a failed open from a later
  // playback error.
  if (hasMedia) m_mediaLoaded = true;
}

void MusicModel::onCompleted(bool completed) {
  const SongPtr song = currentSong();
  qInfo().noquote() << "mpv completed event=" << completed
                    << (song ? song->name : QStringLiteral("unknown"));
  // The end of a medium that a newer request has already replaced (the
  // player reported it before it took the stop) moves nothing on.
  if (!completed || !song || m_openSeq != m_playSeq) return;
  sendPlayLog(*song, *currentList());
  // Marks the record as already sent, so the next playRequest does not send a second one for the
  // same song.
  m_playLogState = PlayLogState::completed;
  GuardedZone::guarded(nextMusic());
}

void MusicModel::onError(const QString& text) {
  qWarning().noquote() << "mpv error event=" << text;
  const SongPtr song = currentSong();
  if (!song || m_openSeq != m_playSeq) return;
  QString reason = text;
  // Before any media loaded, the message becomes "Failed to open <simplified url>: text";
  // handlePlayError searches this text for kProxyFailed.
  if (!m_mediaLoaded && !m_openedUrl.isEmpty())
    reason =
        QStringLiteral("Failed to open %1: %2").arg(AntiStealing::simplifyUrl(m_openedUrl), text);
  song->setError(QStringLiteral("mpv error:") + reason);
  setPlayError(song);
}

void MusicModel::onAudioOutputFailed(const QString& text) {
  // Not the song's fault: no failure is counted, no error recorded and the
  // queue stays where it is. The song waits paused; the play button opens
  // it again (the player closed it).
  setPlaying(false);
  // The toast stays silenced until onPosition sees progress again.
  if (m_audioOutputToldOnce) return;
  m_audioOutputToldOnce = true;
  qWarning().noquote() << "mpv: no audio output:" << text;
  Utils::showToast(QString::fromUtf8(kNoAudioOutputToast));
}

void MusicModel::applyPlayerVolume() {
  // Mute sends 0 but keeps m_volume, so unmuting restores the level. The volume is rounded, e.g.
  // 65.4 becomes 65.
  if (m_player) m_player->setVolume(m_mute ? 0 : int(std::lround(m_volume)));
}

// ---------------------------------------------------------------- controls

void MusicModel::togglePlay() {
  qInfo().noquote() << "togglePlay current playing=" << m_playing;
  // A song opened paused before the player's first play waits in it
  // (pending) and plays from there.
  if (m_player && (m_player->hasMedia() || m_player->hasPendingMedium()))
    m_player->playOrPause();
  else
    playCurrentList();
}

// With songs, plays the list's saved position. With an empty list, it leaves the queue a pending
// play that, when run, clears itself and plays the then-current list if that list has songs.
void MusicModel::playCurrentList() {
  auto* q = queueModel();
  if (!q) return;
  const SongListPtr list = q->currentList();
  if (!list->songs->isEmpty()) {
    GuardedZone::guarded(play(list, list->playPos));
    return;
  }
  QPointer<MusicModel> self(this);
  q->setPendingPlay([self]() {
    // Clearing the pending play destroys this callback: use copies only.
    const QPointer<MusicModel> model = self;
    if (!model) return;
    auto* queue = queueModel();
    if (!queue) return;
    queue->setPendingPlay({});
    const SongListPtr current = queue->currentList();
    if (!current->songs->isEmpty()) GuardedZone::guarded(model->play(current, current->playPos));
  });
}

QCoro::Task<> MusicModel::stop() {
  // The playing flag drops at once instead of waiting for the player's own event.
  setPlaying(false);
  if (m_player) m_player->stop();
  co_return;
}

QCoro::Task<> MusicModel::seek(qint64 ms) {
  if (m_player) m_player->seek(ms);
  co_return;
}

// Clamped to 0..100. Zero mutes and any other value unmutes, e.g. setVolume(0) at 40 emits both
// volumeChanged and muteChanged. Both values are stored after the signals.
QCoro::Task<> MusicModel::setVolume(double volume) {
  const double v = std::clamp(volume, 0.0, 100.0);
  const bool volumeMoved = v != m_volume;
  const bool muteMoved = (v == 0) != m_mute;
  m_volume = v;
  m_mute = v == 0;
  applyPlayerVolume();
  if (volumeMoved) Q_EMIT volumeChanged();
  if (muteMoved) Q_EMIT muteChanged();
  auto storeMute = SpUtil::setBool(QStringLiteral("player_mute"), m_mute);
  co_await storeMute;
  auto storeVolume = SpUtil::setDouble(QStringLiteral("player_volume"), m_volume);
  co_await storeVolume;
}

// Leaves m_volume untouched, so unmuting returns to the previous level.
QCoro::Task<> MusicModel::setMute(bool mute) {
  const bool moved = mute != m_mute;
  m_mute = mute;
  applyPlayerVolume();
  if (moved) Q_EMIT muteChanged();
  auto storeMute = SpUtil::setBool(QStringLiteral("player_mute"), m_mute);
  co_await storeMute;
}

void MusicModel::setDefaultPlayQuality(int quality) {
  // Values outside 1..3 are ignored. A valid value is stored even when it is unchanged, but the
  // signal fires only on change.
  if (quality < 1 || quality > 3) return;
  const bool moved = quality != m_defaultQuality;
  m_defaultQuality = quality;
  SpUtil::setInt(QStringLiteral("defaultPlayQuality"), quality);
  if (moved) Q_EMIT defaultQualityChanged();
}

QCoro::Task<> MusicModel::nextMusic(bool failed, bool manual) {
  auto* q = queueModel();
  if (!q) co_return;
  // The queue applies the play mode: the scan over failed songs, single
  // loop, the new shuffled pass; nothing when playback must stop.
  const std::optional<int> to = q->queue().nextPosition(failed, manual);
  if (!to) {
    auto stopping = stop();
    co_await stopping;
    co_return;
  }
  const SongListPtr list = q->currentList();
  // The list is read before the pause, so the position from nextPosition is applied to that list.
  auto pause = AppClock::sleep(kNextDelayMs);
  co_await pause;
  auto next = play(list, *to, manual ? CutSongType::manualNext : CutSongType::autoNext);
  co_await next;
}

QCoro::Task<> MusicModel::prePlay() {
  auto* q = queueModel();
  if (!q) co_return;
  const std::optional<int> pos = q->queue().previousPosition();
  if (!pos) co_return;
  auto previous = play(q->currentList(), *pos, CutSongType::manualPre);
  co_await previous;
}

// The queue decides the next mode; without a queue the modes cycle 0, 1, 2, 0. Returns the mode
// now in effect.
int MusicModel::nextPlayMode(int mode) {
  auto* q = queueModel();
  const int next = q ? q->queue().nextPlayModeOf(mode) : (mode + 1) % 3;
  toggleMode(next, /*silent=*/false, /*showToast=*/true);
  return m_playMode;
}

int MusicModel::toggleMode(int mode, bool silent, bool showToast) {
  const int old = m_playMode;
  // An invalid mode falls back to 0 (e.g. 5 becomes 0), so the toast table below, with one entry
  // per mode, is indexed in range. Returns the previous mode.
  m_playMode = (mode >= 0 && mode <= 2) ? mode : 0;
  if (auto* q = queueModel()) {
    // Shuffles or restores the order and stores "song_mode".
    q->queue().toggleMode(m_playMode, /*silent=*/true);
  } else {
    // Without a queue the mode is stored here; otherwise the queue stores it.
    SpUtil::setInt(QStringLiteral("song_mode"), m_playMode);
  }
  if (showToast) {
    static const char* const kToasts[] = {"已切换到列表循环", "已切换到单曲循环",
                                          "已切换到随机播放"};
    Utils::showToast(QString::fromUtf8(kToasts[m_playMode]));
  }
  if (!silent)
    if (auto* q = queueModel()) q->notifyCurrentSongChange(false);
  if (old != m_playMode) Q_EMIT playModeChanged();
  return old;
}

// Restarts the current position as an automatic advance, so no unlock dialog is raised. It is not
// marked as a retry, so the repeat guard can still swallow it. Returns true in every case.
bool MusicModel::replay(bool playWhenReady) {
  const SongListPtr list = currentList();
  if (list)
    GuardedZone::guarded(play(list, list->playPos, CutSongType::autoNext, false, playWhenReady));
  return true;
}

void MusicModel::addNextPlaySong(SongPtr song) {
  auto* q = queueModel();
  if (!q || !song) return;
  const SongListPtr list = q->currentList();
  SongSeq& songs = *list->songs;
  // Songs are matched by id, not by pointer, so a different object for the same song moves the
  // queued one.
  int index = -1;
  for (int i = 0; i < songs.size(); ++i)
    if (songs[i] && songs[i]->id == song->id) {
      index = i;
      break;
    }
  LRLog::sendMsg(QStringLiteral("LIR_BTN_CLK"),
                 Json{{"page_name", "next_play"}, {"btn_name", "add_to_next"}});
  // The click is logged before this check, even when the song is already current.
  if (index == list->playPos) {
    Utils::showToast(QStringLiteral("当前正在播放"));
    return;
  }
  // A song already right after the current one is not moved; only the signal and toast follow.
  if (index != list->playPos + 1) {
    if (index >= 0) {
      songs.removeAt(index);
      // Removing an earlier copy shifts the current song down one place. For A B C D playing C
      // (2), adding A gives B C D with playPos 1, then B C A D.
      if (index < list->playPos) list->playPos = std::max(0, list->playPos - 1);
    }
    const int at = list->playPos + 1;
    if (at >= songs.size())
      songs.append(song);
    else
      songs.insert(at, song);
  }
  Q_EMIT q->changed();
  Utils::showToast(QStringLiteral("已添加至下一首播放"));
}

// ---------------------------------------------------------------- playing a song

QCoro::Task<> MusicModel::play(SongListPtr list, int pos, CutSongType cutSongType,
                               bool isPlayOriginalUrl, bool playWhenReady) {
  auto request = playRequest(std::move(list), pos, cutSongType, isPlayOriginalUrl, playWhenReady,
                             /*isRetry=*/false);
  co_await request;
}

// Shared by play and the error retry; only isRetry tells them apart. Positions outside the list
// and null songs end the request before anything is stopped.
QCoro::Task<> MusicModel::playRequest(SongListPtr list, int pos, CutSongType cutSongType,
                                      bool isPlayOriginalUrl, bool playWhenReady, bool isRetry) {
  auto* q = queueModel();
  if (!q || !list || pos < 0 || pos >= list->songs->size()) co_return;
  const SongPtr current = q->getCurrentSong();
  const SongPtr song = list->songs->at(pos);
  if (!song) co_return;
  qInfo().noquote() << "play old song info id:" << (current ? current->id : 0)
                    << (current ? current->name : QString()) << m_position / 1000
                    << "new:" << song->id << song->name;
  // Info fetching starts before the repeat guard, so even a swallowed repeat refreshes the song's
  // info.
  GuardedZone::guarded(fetchInfoThenNotify(song, QPointer<MusicModel>(this)));

  // A repeat of the request that just passed (a double click, a key held
  // down). The retry of the error handling is not a repeat: swallowing it
  // would leave the song stopped with its retry used.
  // Nor is a play after a load that waits paused (the first song of a start,
  // a list opened paused): the user's play would be lost.
  if (!isRetry && song == current && list == q->currentList() && pos == list->playPos &&
      m_lastPlayTime && (m_lastPlayWhenReady || !playWhenReady)) {
    const qint64 since = AppClock::nowMs() - *m_lastPlayTime;
    if (since < kRepeatGuardMs) {
      qInfo().noquote() << "play: 同一首歌频繁触发play: " << since << song->name;
      co_return;
    }
  }

  // The outgoing song's record is sent here unless onCompleted already sent it; then the state
  // returns to normal for the new song.
  if (m_playLogState == PlayLogState::normal && current) sendPlayLog(*current, *q->currentList());
  m_playLogState = PlayLogState::normal;
  auto stopping = stop();
  co_await stopping;

  // From here this request owns the player until a newer one passes.
  const quint64 seq = ++m_playSeq;
  m_lastPlayTime = AppClock::nowMs();
  m_lastPlayWhenReady = playWhenReady;
  setAudition(false);
  const bool listChanged = !q->currentList()->isSame(*list);
  // A different list starts a fresh consecutive-failure count toward kMaxFailures.
  if (listChanged) m_failCount = 0;
  // Checked again because the list's songs may change while stop is awaited.
  if (pos < list->songs->size()) {
    list->playPos = pos;
  } else {
    qInfo().noquote() << "after stop songlist isEmpty, " << list->name << pos;
    if (list->songs->isEmpty()) co_return;
    list->playPos = 0;
  }
  q->setCurrentList(list);

  const SongPtr playing = q->getCurrentSong();
  if (!playing) co_return;
  const SongListPtr now = q->currentList();
  qInfo().noquote() << now->name << now->playPos << now->songs->size() << playing->name
                    << playing->id << "fsig:" << !playing->fsig.isEmpty();
  qInfo().noquote() << "歌曲的完整参数信息:" << playing->asSimpleString();
  // Clearing the old error means any error seen in playSongInPlayer, such as kOffline, was set
  // during this request.
  playing->setError(QString());

  auto rightCheck = SongExt::checkSongPlayPermission(playing);
  co_await rightCheck;
  auto open = playSongInPlayer(playing, seq, listChanged, playWhenReady,
                               cutSongType == CutSongType::autoNext, isPlayOriginalUrl);
  const bool ok = co_await open;
  // A newer request took over during the open; it sends its own notice.
  if (seq != m_playSeq) co_return;
  q->notifyCurrentSongChange(true, QVariantMap{{QStringLiteral("listChanged"), listChanged},
                                               {QStringLiteral("cutSongType"), int(cutSongType)}});
  if (ok) {
    // Prefetch and history happen only when an address reached the player.
    GuardedZone::guarded(doPrefetchSong());
    GuardedZone::guarded(addToHistory(playing, q->currentList()));
  } else {
    qInfo().noquote() << "_playSongInPlayer failed return!!! index: " << q->currentList()->playPos
                      << playing->id << playing->name;
  }
}

// Returns true only when an address was handed to the player. A song without the right plays its
// preview if one is valid, otherwise the queue moves on as a failure. A song with the right plays
// its signed full address.
QCoro::Task<bool> MusicModel::playSongInPlayer(SongPtr song, quint64 seq, bool listChanged,
                                               bool playWhenReady, bool autoNext,
                                               bool isPlayOriginalUrl) {
  if (!isCurrent(song, seq)) {
    qInfo().noquote() << "_playSongInPlayer return if no current song";
    co_return false;
  }
  if (song->error() == kOffline) {
    // Handled once, by the error handling: it shows the reason and moves
    // on. Starting the next song here as well would open the player twice.
    setPlayError(song);
    co_return false;
  }

  // Read after checkSongPlayPermission, which playRequest awaits first.
  const bool hasRight = song->payInfo->hasCheckedPlayRight;
  bool preview = false;
  QString previewUrl;
  if (hasRight) {
    qInfo().noquote() << "_playSongInPlayer 有权益的歌曲，直接跳过逻辑";
  } else {
    qInfo().noquote() << "_playSongInPlayer: 尝试试听片段";
    auto previewFetch = fetch30sInfo(song->payInfo, song->id);
    const auto info = co_await previewFetch;
    if (!isCurrent(song, seq)) {
      qInfo().noquote() << "_playSongInAudio return if no current song";
      co_return false;
    }
    if (info && info->isValid()) {
      preview = true;
      previewUrl = info->url;
    } else {
      const QString code = info && !info->errorCode.isEmpty() ? info->errorCode : kAuditionFailed;
      song->setError(code);
      qInfo().noquote() << "_playSongInAudio,music30sPartInfo is invalid or is null, reason:"
                        << code;
    }
  }
  // A song opened paused (the first one after the start) asks for its
  // unlock when the listener starts it: a dialog over the window before
  // that would take the listener's click on play.
  m_unlockOnPlay = {};
  // Automatic advances raise no unlock dialog. A paused load stores the request with its seq, and
  // onPlaying raises it later.
  if (!hasRight && !autoNext && Store::dialogControlModel) {
    if (playWhenReady)
      Store::dialogControlModel->unlockPay3Music(song, preview);
    else
      m_unlockOnPlay = {song, preview, seq};
  }

  if (preview) {
    // A preview address comes straight from the fetch, not from the engine.
    auto checking = refuseAddress(song, previewUrl, /*fromEngine=*/false);
    const bool refused = co_await checking;
    if (refused || !isCurrent(song, seq)) co_return false;
    qInfo().noquote() << "_playSongInPlayer 试听播放 " << AntiStealing::simplifyUrl(previewUrl);
    setAudition(true);
    playUrl(previewUrl, playWhenReady);
    co_return true;
  }
  if (!hasRight) {
    qInfo().noquote() << "_playSongInAudio no play right and no fragment";
    // This failure goes straight to nextMusic without setPlayError, so m_failCount does not grow
    // and no error toast or record is produced.
    GuardedZone::guarded(nextMusic(/*failed=*/true));
    co_return false;
  }

  auto full = fullSongUrl(song, seq, listChanged, isPlayOriginalUrl);
  const QString url = co_await full;
  if (url.isEmpty()) co_return false;
  playUrl(url, playWhenReady);
  co_return true;
}

QCoro::Task<QString> MusicModel::fullSongUrl(SongPtr song, quint64 seq, bool listChanged,
                                             bool isPlayOriginalUrl) {
  // After one failed attempt (retry 1) the lowest quality is used; otherwise checkPlayQuality
  // weighs the song against the default. The choice is recorded before signing, because
  // handlePlayError retries only while m_playQuality is above 1.
  const int quality = song->retry >= 1 ? SongExt::kLowestQuality
                                       : SongExt::checkPlayQuality(*song, m_defaultQuality);
  setPlayQuality(quality);
  const QStringList playInfo = SongExt::getPlayInfo(*song, quality);
  const Json extra = Json{{"freeSign", utf8(song->fsig)}};
  auto signing = AntiStealing::request(*song, playInfo, extra, false);
  const auto answer = co_await signing;
  if (!isCurrent(song, seq)) {
    qInfo().noquote() << "_playSongInAudio return if no current song";
    co_return QString();
  }
  // Even an unsuccessful answer is kept so that errorLogRecord can report its code and message;
  // with no answer the field is cleared.
  song->antiStealingResult = answer ? std::make_shared<AntiStealingResult>(*answer) : nullptr;
  if (!answer || !answer->isSuccess()) {
    song->setError(kAntiStealingError);
    setPlayError(song);
    co_return QString();
  }

  QString url = cdnUrl(*answer);
  // The retry after a loopback failure passes true here, so the CDN address is played without the
  // engine.
  if (isPlayOriginalUrl) {
    LRLog::logInfo(QStringLiteral("play"), QStringLiteral("startPlayTask"),
                   QStringLiteral("error isPlayOriginalUrl=true"));
  } else {
    LRLog::logInfo(QStringLiteral("play"), QStringLiteral("startPlayTask"),
                   QStringLiteral("startPlayTask"));
    auto loopback = loopbackUrl(song, listChanged);
    const QString local = co_await loopback;
    // An empty answer from the engine keeps the CDN address.
    if (!local.isEmpty()) url = local;
  }
  if (!isCurrent(song, seq)) {
    qInfo().noquote() << "_playSongInAudio return if no current song";
    co_return QString();
  }
  // What the download channel answered is either one of the CDN addresses
  // (the fallback) or the engine's own.
  const bool fromEngine = url != answer->audioUrl && url != answer->audioHttpsUrl;
  auto checking = refuseAddress(song, url, fromEngine);
  const bool refused = co_await checking;
  if (refused || !isCurrent(song, seq)) co_return QString();
  qInfo().noquote() << "_playSongInPlayer 全曲播放 " << AntiStealing::simplifyUrl(url);
  co_return url;
}

// Returns false when PlayAddress gives no reason. On a refusal it logs the reason, records
// kAddressRefused and reports the error, but only while the model still exists after the await.
// Returns true in both refusal cases.
QCoro::Task<bool> MusicModel::refuseAddress(SongPtr song, QString url, bool fromEngine) {
  QPointer<MusicModel> self(this);
  auto checking = PlayAddress::refusal(url, fromEngine);
  const QString why = co_await checking;
  if (why.isEmpty()) co_return false;
  LRLog::logError(QStringLiteral("play"), QStringLiteral("address"),
                  QStringLiteral("the player does not open ") + AntiStealing::simplifyUrl(url) +
                      QStringLiteral(": ") + why);
  if (self) {
    song->setError(kAddressRefused);
    self->setPlayError(song);
  }
  co_return true;
}

QCoro::Task<QString> MusicModel::loopbackUrl(SongPtr song, bool listChanged) {
  // The download client answers within its own time limit (the CDN URL when
  // the engine is off, silent or failing).
  PlayTask task = makeTask(*song, *song->antiStealingResult, P2PType::eP2PTypePlay, listChanged);
  auto start = LrDownloadPlatform::instance()->startPlayTask(std::move(task));
  const QString url = co_await start;
  co_return url;
}

void MusicModel::playUrl(const QString& url, bool playWhenReady) {
  // m_openSeq ties the medium to this request; onCompleted and onError compare it with m_playSeq
  // to ignore stale events. The open flags are reset even when there is no player.
  m_openSeq = m_playSeq;
  m_openedUrl = url;
  m_mediaLoaded = false;
  if (!m_player) return;
  m_player->open(url, playWhenReady);
  // A pending medium has no length from the player until it plays: the
  // song's own stands for it meanwhile (the progress bar can be dragged).
  const SongPtr song = currentSong();
  // For example, a 240-second song shows 240000 ms until the player reports its own length.
  if (m_player->hasPendingMedium() && song)
    setDuration(qint64(song->duration) * 1000);
  else
    setDuration(m_player->duration());
}

void MusicModel::setPlayError(SongPtr song) {
  QPointer<MusicModel> self(this);
  // singleShot(0) runs handlePlayError on a later turn of the event loop, never inside the
  // coroutine or player callback that reported the error. The captured song pointer stays alive
  // until then.
  QTimer::singleShot(0, this, [self, song]() {
    if (self) GuardedZone::run([&] { self->handlePlayError(song); });
  });
}

void MusicModel::handlePlayError(SongPtr song) {
  if (!song) return;
  setDuration(0);
  setPosition(0);
  const QString error = song->error();
  LRLog::logError(QStringLiteral("play"), QStringLiteral("error"),
                  QStringLiteral("id:%1 name:%2 error:%3 failedNum:%4")
                      .arg(song->id)
                      .arg(song->name, error)
                      .arg(m_failCount));

  // Only an unexplained error is recorded with its type; the listed ones and
  // any error while offline leave the song without one.
  const SONG_ERR keptType = song->errorType();
  // The type is saved and cleared, then restored below only for an error outside the table while
  // the network is up.
  song->setErrorType(SONG_ERR::NO_ERR);

  static const QHash<QString, QString> kToasts = {
      {QStringLiteral("NO_NETWORK"), QStringLiteral("网络异常")},
      {QStringLiteral("NO_SPACE"), QStringLiteral("存储空间不足")},
      {QStringLiteral("NO_FILE"), QStringLiteral("本地文件不存在")},
      {QStringLiteral("OVERSEAS_NOCOPYRIGHT"),
       QStringLiteral("由于版权保护，该资源仅限中国大陆地区使用")},
      {kOffline, QStringLiteral("您播放的资源已下线！")},
  };
  const bool netUp = NetStateInfo::isNetActive();
  if (const auto it = kToasts.constFind(error); it != kToasts.constEnd())
    Utils::showToast(*it);
  else if (netUp) {
    song->setErrorType(keptType);
    LRLog::sendMsg(QStringLiteral("LIR_ERROR_LOG"), errorLogRecord(*song));
  }

  // Read before the count changes; it becomes isPlayOriginalUrl for the retry, so the retry skips
  // the loopback address.
  const bool proxyFailed = error.contains(kProxyFailed);
  // Counted even when the song is no longer current; only the current song leads to a retry or a
  // move.
  m_failCount += 1;
  if (song != currentSong()) return;
  // Reached after kMaxFailures failures without progress, since onPosition and a list change reset
  // the count.
  if (m_failCount >= kMaxFailures) {
    // Stays stopped until the user acts.
    GuardedZone::guarded(stop());
    return;
  }
  // A lower quality or the CDN address cannot bring back a song that was
  // withdrawn.
  if (error != kOffline && netUp && song->id > 0 && song->retry < 1 && m_playQuality > 1) {
    song->retry += 1;
    song->setErrorType(SONG_ERR::NO_ERR);
    const SongListPtr list = currentList();
    GuardedZone::guarded(
        playRequest(list, list->playPos, CutSongType::none, proxyFailed, true, /*isRetry=*/true));
    return;
  }
  GuardedZone::guarded(nextMusic(/*failed=*/true));
}

// Access counts as acquired for any VIP, while free-listen time remains, or with a checked play
// right.
bool MusicModel::is30Acquired(const Song& song) const {
  const UserModel* user = UserModel::current();
  if (user && (user->isPaidVip() || user->isFreeVip())) return true;
  if (freeListenSeconds() > 0) return true;
  return song.payInfo && song.payInfo->hasCheckedPlayRight;
}

// During a preview, once access exists, the current position is requested again so that the full
// song loads.
void MusicModel::switchToSong() {
  const SongPtr song = currentSong();
  if (!song || !m_isAudition || !is30Acquired(*song)) return;
  const SongListPtr list = currentList();
  GuardedZone::guarded(play(list, list->playPos));
}

// Judged by list order only: true when an entry exists after playPos. A null list gives false.
bool MusicModel::checkHasNextSong() const {
  const SongListPtr list = currentList();
  return list && list->playPos < list->songs->size() - 1;
}

QCoro::Task<> MusicModel::doPrefetchSong() {
  auto* q = queueModel();
  if (!q) co_return;
  // With a next song, prefetch runs alongside checkSongFetch; without one, prefetch waits until
  // checkSongFetch finishes and reads the list again.
  const bool hasNext = checkHasNextSong();
  if (hasNext) {
    qInfo().noquote() << "checkPrefetch without checkSongFetch";
    GuardedZone::guarded(checkPrefetch());
  }
  const int pos = q->currentList()->playPos;
  auto fetch = q->checkSongFetch(pos, 10000, QStringLiteral("play"));
  co_await fetch;
  if (!hasNext) {
    qInfo().noquote() << "checkPrefetch after checkSongFetch";
    auto prefetch = checkPrefetch();
    co_await prefetch;
  }
  // The queue is read again after the awaits, and the position is taken afresh for the
  // recommendation fetch.
  auto* queue = queueModel();
  if (!queue) co_return;
  auto streamFetch = RecommendPlaylist::getInstance().checkRecommendStreamFetch(
      queue->currentList()->playPos, QStringLiteral("play.then"));
  co_await streamFetch;
}

QCoro::Task<> MusicModel::checkPrefetch() {
  const SongListPtr list = currentList();
  if (!list) co_return;
  const bool hasNext = checkHasNextSong();
  const SongPtr next = hasNext ? list->songs->at(list->playPos + 1) : nullptr;
  // Ids below 1 are not prefetched.
  const bool usable = next && next->id >= 1;
  qInfo().noquote() << "checkPrefetch: hasNextSong: " << hasNext << usable << list->playPos
                    << list->songs->size();
  if (!usable) co_return;
  auto rightCheck = SongExt::checkSongPlayPermission(next);
  co_await rightCheck;
  // Previews and songs without the right are never prefetched.
  if (!next->payInfo->hasCheckedPlayRight) co_return;
  const QStringList playInfo =
      SongExt::getPlayInfo(*next, SongExt::checkPlayQuality(*next, m_defaultQuality));
  const Json extra = Json{{"freeSign", utf8(next->fsig)}};
  // Signed with the prefetch flag true, unlike the true flag-false request in fullSongUrl. The
  // answer is stored even when unsuccessful; only a successful one starts a preplay task.
  auto signing = AntiStealing::request(*next, playInfo, extra, true);
  const auto answer = co_await signing;
  if (!answer) co_return;
  next->antiStealingResult = std::make_shared<AntiStealingResult>(*answer);
  if (!answer->isSuccess()) co_return;
  GuardedZone::guarded(sendPreplayTask(makeTask(*next, *answer, P2PType::eP2PTypePreplay, false)));
}

// ---------------------------------------------------------------- records

void MusicModel::sendPlayLog(Song& song, const SongList& list) {
  // tick1 runs before the record is built, so the record reflects its effect.
  song.tick1();
  LRLog::sendMsg(QStringLiteral("LIR_PLAY_MUSIC"), playLogRecord(song, list));
}

MusicModel::Json MusicModel::playLogRecord(const Song& song, const SongList& list) const {
  const AntiStealingResult* anti = song.antiStealingResult.get();
  const QString httpUrl = anti ? anti->audioUrl : QString();
  // Integer seconds: 1999 ms gives 1. A result of 0 (under one second or no duration) falls back
  // to the song's own duration.
  const qint64 dur = m_duration / 1000;
  Json r = Json::object();
  r["T"] = 1;
  r["RID"] = song.id;
  r["DUR"] = dur != 0 ? dur : qint64(song.duration);
  r["NA"] = utf8(song.name);
  r["AR"] = utf8(song.artist);
  r["PT"] = m_position / 1000;
  r["AQ"] = m_playQuality;
  r["PLAY_TIME"] = song.playTimeMs / 1000;
  // The list's source wins; the song's source is used only when the list has none.
  r["LSRC"] = utf8(list.lSrc.isEmpty() ? song.lSrc : list.lSrc);
  r["PSRC"] = utf8(song.pSrc);
  r["MV"] = 0;
  r["PATH"] = "";
  r["SRC"] = utf8(song.src);
  r["FMT"] = utf8(FileUtil::getFileSuffix(httpUrl));
  r["PTYPE"] = 0;
  // 0 for songs that are not isPay3, 2 while a preview plays, 1 for the full song.
  r["FTYPE"] = !song.isPay3() ? 0 : (m_isAudition ? 2 : 1);
  r["PLAY_MODE"] = m_playMode;
  // 0 for the two recommendation lists, -1 for every other list.
  r["RECOMMEND_MODE"] =
      (list.id == SongListIds::kMainRecommend || list.id == SongListIds::kTempRecommend) ? 0 : -1;
  r["ERROR_CODE"] = int(song.errorType());
  r["free_mode"] = freeListenSeconds() > 0;
  r["RETRY"] = song.retry;
  r["HTTPURL"] = utf8(httpUrl);
  r["TID"] = utf8(song.tid);
  return r;
}

MusicModel::Json MusicModel::errorLogRecord(const Song& song) const {
  Json r = Json::object();
  r["ERR"] = "play";
  r["SUBERR"] = "music";
  r["RID"] = song.id;
  r["NA"] = utf8(song.name);
  r["AR"] = utf8(song.artist);
  r["MSG"] = utf8(song.error());
  r["PATH"] = "";
  r["PSRC"] = utf8(song.pSrc);
  r["AQ"] = m_playQuality;
  // The anti-stealing fields appear only when an answer was stored, including an unsuccessful one.
  if (song.antiStealingResult) {
    r["antiCode"] = song.antiStealingResult->code;
    r["antiMsg"] = utf8(song.antiStealingResult->msg);
  }
  return r;
}

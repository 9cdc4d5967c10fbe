#pragma once

// MusicModel: the player state and the controls of the App, and the road from
// "play this list from this position" to sound.
//
// It drives the one MediaPlayer (libmpv) and holds what the player bar, the
// play page, the lyric views and the hot keys show or change: playing,
// position, duration, buffer (milliseconds), volume and mute, the play mode
// (0 list loop, 1 single loop, 2 shuffle) and the default quality (1 ... 3).
// Each shown value has its own change signal, emitted only when the value
// really changed, so that a view bound to the mode or the volume is not
// re-evaluated at every position report.
//
// Playing a song (play):
//   1. a repeat of the same song object, list object and position within
//      500 ms of the last request that passed is ignored (the retry of the
//      error handling is not a repeat and always passes);
//   2. the play record of the song that was playing is closed, the player
//      stopped, the list made current (shuffled in shuffle mode);
//   3. the play right is asked; an offline song fails; a song without full
//      right plays its 30-second preview when a valid one exists (and the
//      unlock dialog is offered unless the queue moved on by itself), else
//      fails;
//   4. a full song: a signed audio URL at the quality the account allows,
//      then the download channel's loopback URL for it (the CDN URL when the
//      download engine is off, answers nothing within kPlayTaskLimitMs, or
//      answers empty);
//   5. the URL is opened; the next song is prefetched and the song enters the
//      play history.
// Every step after a wait checks that its request is still the newest and its
// song still the current song, and gives up otherwise: the newest request
// owns the player.
//
// Failures (handlePlayError, reached through setPlayError one loop turn
// later): the reason is shown, failCount counts consecutive failures (back to
// 0 when a song plays past 0 or a different list starts); at 3 playback
// stops. A song is tried once more, at quality 1, while the network is up,
// it was not retried yet and its quality was above 1; after a failure of the
// loopback URL the retry reads the CDN URL directly. Otherwise the next song
// plays. An offline song is handled once, here, and not retried.
//
// Player errors reach the handling as the error text "mpv error:" followed by
// the player's text; when the medium never loaded, the text starts with
// "Failed to open " and the (query-less) address, so that a failed loopback
// address ("Failed to open http://127.0.0.1...") is recognised.
//
// Waits (the 50 ms before the next song, the time limits) run on AppClock.
// Thread rule: App thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "data/song_list.h"
#include "media/media_player.h"

// Why the song changes.
enum class CutSongType : int { none = 0, autoNext = 1, manualNext = 2, manualPre = 3 };
// State of the play record of the playing song.
enum class PlayLogState : int { none = 0, normal = 1, completed = 2 };

class MusicModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool playing READ playing NOTIFY playingChanged)
  Q_PROPERTY(qint64 position READ position NOTIFY positionChanged)
  Q_PROPERTY(qint64 duration READ duration NOTIFY durationChanged)
  Q_PROPERTY(qint64 buffer READ buffer NOTIFY bufferChanged)
  Q_PROPERTY(double volume READ volume NOTIFY volumeChanged)
  Q_PROPERTY(bool mute READ mute NOTIFY muteChanged)
  Q_PROPERTY(int playMode READ playMode NOTIFY playModeChanged)
  Q_PROPERTY(int defaultQuality READ defaultQuality NOTIFY defaultQualityChanged)
  Q_PROPERTY(int playQuality READ playQuality NOTIFY playQualityChanged)
  Q_PROPERTY(bool isAudition READ isAudition NOTIFY isAuditionChanged)

 public:
  using Json = nlohmann::ordered_json;

  // How long the download channel may take to hand out a loopback URL before
  // the CDN URL is played instead.
  static constexpr qint64 kPlayTaskLimitMs = 5000;
  // A repeat of the same request within this time is ignored.
  static constexpr qint64 kRepeatGuardMs = 500;
  // Pause before the next song starts.
  static constexpr qint64 kNextDelayMs = 50;
  // Consecutive failures that stop playback.
  static constexpr int kMaxFailures = 3;
  // The toast when no audio output opens (once until a song plays again).
  static constexpr const char kNoAudioOutputToast[] = "无法打开音频设备，请检查声音输出";

  // playerOptions go to the MediaPlayer that initPlayer creates (tests pass
  // audio output "null").
  explicit MusicModel(MediaPlayer::Options playerOptions = {}, QObject* parent = nullptr);
  ~MusicModel() override;

  // Preferences, the player, and the download engine's start when "zo2dOn"
  // is set (not awaited).
  void init();
  void configDefaultQuality();
  void initPlayer();
  // Drops the player's streams and ends the player. No control may be used
  // afterwards.
  QCoro::Task<> unInitPlayer();

  bool playing() const { return m_playing; }
  qint64 position() const { return m_position; }
  qint64 duration() const { return m_duration; }
  qint64 buffer() const { return m_buffer; }
  double volume() const { return m_volume; }
  bool mute() const { return m_mute; }
  int playMode() const { return m_playMode; }
  int defaultQuality() const { return m_defaultQuality; }
  int playQuality() const { return m_playQuality; }
  bool isAudition() const { return m_isAudition; }
  int failCount() const { return m_failCount; }
  PlayLogState playLogState() const { return m_playLogState; }
  SongListPtr currentList() const;
  // The player (tests and the exit sequence); null after unInitPlayer.
  MediaPlayer* player() const { return m_player; }

  // ---- controls
  // Play or pause when a medium is loaded, else playCurrentList.
  Q_INVOKABLE void togglePlay();
  // Plays the current list at its position; with an empty list, once its
  // first songs arrived.
  Q_INVOKABLE void playCurrentList();
  QCoro::Task<> stop();
  QCoro::Task<> seek(qint64 ms);
  // Clamped to 0 ... 100; 0 mutes. Stores "player_mute" and "player_volume".
  QCoro::Task<> setVolume(double volume);
  QCoro::Task<> setMute(bool mute);
  // 1 ... 3, stored as "defaultPlayQuality"; other values are ignored.
  Q_INVOKABLE void setDefaultPlayQuality(int quality);
  // The next song by the play mode; failed: the playing song failed;
  // manual: the user asked.
  QCoro::Task<> nextMusic(bool failed = false, bool manual = false);
  // The song before the playing one, in every mode.
  QCoro::Task<> prePlay();
  // The mode after mode (0 -> 1 -> 2 -> 0; the recommendation stream only
  // toggles 0 and 1), applied with a toast; answers the new mode.
  Q_INVOKABLE int nextPlayMode(int mode);
  // Applies a mode and stores "song_mode"; answers the mode before.
  int toggleMode(int mode, bool silent, bool showToast = false);
  // Plays the current song again (its right is asked anew).
  bool replay(bool playWhenReady);
  // Puts song right after the playing one.
  void addNextPlaySong(SongPtr song);

  // ---- playing a song
  QCoro::Task<> play(SongListPtr list, int pos, CutSongType cutSongType = CutSongType::none,
                     bool isPlayOriginalUrl = false, bool playWhenReady = true);
  // Runs handlePlayError for song on a fresh turn of the event loop.
  void setPlayError(SongPtr song);
  // A member, free listening time left, or the song's own full right.
  bool is30Acquired(const Song& song) const;
  // A playing preview of a song that now counts as acquired becomes the full
  // song.
  void switchToSong();
  bool checkHasNextSong() const;

  // The statistics records (sent with LRLog::sendMsg); public for tests.
  Json playLogRecord(const Song& song, const SongList& list) const;
  Json errorLogRecord(const Song& song) const;

 signals:
  void playingChanged();
  void positionChanged();
  void durationChanged();
  void bufferChanged();
  void volumeChanged();
  void muteChanged();
  void playModeChanged();
  void defaultQualityChanged();
  void playQualityChanged();
  void isAuditionChanged();
  // What is30Acquired() answers may have changed (free listening time began
  // or ended).
  void playRightChanged();

 public slots:
  // The free-play model's end of free listening time.
  void freeTimeRanOut() { Q_EMIT playRightChanged(); }

 private:
  QCoro::Task<> playRequest(SongListPtr list, int pos, CutSongType cutSongType,
                            bool isPlayOriginalUrl, bool playWhenReady, bool isRetry);
  QCoro::Task<bool> playSongInPlayer(SongPtr song, quint64 seq, bool listChanged,
                                     bool playWhenReady, bool autoNext, bool isPlayOriginalUrl);
  QCoro::Task<QString> fullSongUrl(SongPtr song, quint64 seq, bool listChanged,
                                   bool isPlayOriginalUrl);
  QCoro::Task<QString> loopbackUrl(SongPtr song, bool listChanged);
  // Whether the player must not open url (PlayAddress): then logged, and the
  // song ends in a play error. fromEngine: the download engine's address.
  QCoro::Task<bool> refuseAddress(SongPtr song, QString url, bool fromEngine);
  void playUrl(const QString& url, bool playWhenReady);
  void handlePlayError(SongPtr song);
  QCoro::Task<> doPrefetchSong();
  QCoro::Task<> checkPrefetch();
  void sendPlayLog(Song& song, const SongList& list);
  bool isCurrent(const SongPtr& song, quint64 seq) const;
  SongPtr currentSong() const;

  // player streams
  void onPlaying(bool playing);
  void onDuration(qint64 ms);
  void onPosition(qint64 ms);
  void onBuffer(qint64 ms);
  void onCompleted(bool completed);
  void onError(const QString& text);
  void onAudioOutputFailed(const QString& text);
  void onHasMedia(bool hasMedia);
  void applyPlayerVolume();
  void setPlaying(bool playing);
  void setPosition(qint64 ms);
  void setDuration(qint64 ms);
  void setAudition(bool audition);
  void setPlayQuality(int quality);

  MediaPlayer::Options m_playerOptions;
  QPointer<MediaPlayer> m_player;
  QList<QMetaObject::Connection> m_subscriptions;

  qint64 m_duration = 0;
  qint64 m_position = 0;
  qint64 m_buffer = 0;
  bool m_playing = false;
  int m_playQuality = 2;
  int m_defaultQuality = 2;
  int m_playMode = 0;
  int m_failCount = 0;
  // The listener was told that no audio output opens; cleared once a song
  // plays again.
  bool m_audioOutputToldOnce = false;
  // The unlock dialog of a song without full rights that was opened paused:
  // asked for when that song starts playing.
  struct UnlockOnPlay {
    SongPtr song;
    bool preview = false;
    quint64 seq = 0;
  };
  UnlockOnPlay m_unlockOnPlay;
  std::optional<qint64> m_lastPlayTime;
  bool m_lastPlayWhenReady = true;  // of the request at m_lastPlayTime
  PlayLogState m_playLogState = PlayLogState::none;
  bool m_isAudition = false;
  bool m_mute = false;
  double m_volume = 65;

  // The newest request that passed the guard; older ones give up.
  quint64 m_playSeq = 0;
  // The request whose address the player has (its events count only while
  // no newer request passed).
  quint64 m_openSeq = 0;
  // The address handed to the player last, and whether it loaded.
  QString m_openedUrl;
  bool m_mediaLoaded = false;
};

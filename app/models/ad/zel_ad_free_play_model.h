#pragma once

// ZelAdFreePlayModel: the free listening time of this device.
//
// A listener without membership earns minutes of member-only music by
// watching videos in the phone app. The music service keeps the real count
// and decides in its play-right answers what plays in full; this model
// mirrors the count so that the navigation bar can show it, counts it down
// once a second, tells the player and the dialog control when it runs out,
// and asks the player to turn a playing preview into the full song when new
// time arrives.
//
// The count: the service's answer ("mvMusicFreeCount", seconds) is valid at
// initialTimestamp, the local time at which that answer arrived; seconds left
// = count - (now - initialTimestamp) / 1000 in whole seconds. Every value,
// the first one and each tick's, is taken from that one start, so that a
// count stored in an earlier run keeps the time that passed since. Only a
// usable answer moves initialTimestamp (together with the count it belongs
// to); a failed request leaves both, and the countdown, as they were.
//
// Stored as the preference "sp_ad_free_play_config" (this model owns the
// key): a JSON object {"initialTimestamp", "mvMusicFreeCount",
// "openFreePlaySign", "mvDuration"}, integers. The all-day offer is not
// stored.
//
// States: idle (no timer: count 0 or less, or never loaded), counting (the
// 1-second timer of AppClock runs), run out (availableTime 0, no timer).
// When the time runs out during a countdown, freeTimeRanOut() and then
// timeOverCheck(0) are emitted once; every tick before gives timeOverCheck
// its value. A stored count that was already spent when it is loaded ends at
// 0 at once and opens nothing: no time ran out while the user listened.
//
// Store builds it after MusicModel and before DialogControlModel and
// connects: freeTimeGranted -> MusicModel::switchToSong, freeTimeRanOut ->
// the player's notification, timeOverCheck -> the dialog control's time-over
// check.
//
// Thread rule: App thread only.

#include <QObject>
#include <optional>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "eventbus/event_bus.h"
#include "models/ad/entity/free_all_day_entity.h"

class AppTimer;

class ZelAdFreePlayModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint64 availableTime READ availableTime NOTIFY changed)
  Q_PROPERTY(qint64 openFreePlaySign READ openFreePlaySign NOTIFY changed)
  Q_PROPERTY(bool hasAllDayOffer READ hasAllDayOffer NOTIFY changed)
 public:
  using Json = nlohmann::ordered_json;
  static constexpr const char* kConfigKey = "sp_ad_free_play_config";
  static constexpr const char* kConfigPath = "/service/advert/config";

  explicit ZelAdFreePlayModel(QObject* parent = nullptr);
  ~ZelAdFreePlayModel() override;

  // Loads the stored configuration, asks the service, and asks again on
  // every LoginChangeEvent and PageRefreshEvent.
  void init();

  // Asks the service for the count. True when the answer raised
  // availableTime; then, with showToast, shows "已解锁N分钟免费听歌时长"
  // (N: the gain in minutes, rounded up) and emits freeTimeGranted().
  // Failures are printed and answer false; nothing changes.
  QCoro::Task<bool> doRequestConfig(bool showToast = false);

  // Seconds left now; below 1 means none (readers clamp at 0).
  qint64 availableTime() const { return m_availableTime; }
  // The service's switch of the offer: the indicator shows only while 1.
  qint64 openFreePlaySign() const { return m_openFreePlaySign; }
  bool hasAllDayOffer() const { return m_allDay.has_value(); }
  const std::optional<FreeAllDay>& allDay() const { return m_allDay; }
  qint64 mvDuration() const { return m_mvDuration; }
  qint64 freeCount() const { return m_freeCount; }
  std::optional<qint64> initialTimestamp() const { return m_initialTimestamp; }
  bool isCounting() const;

 signals:
  // Every change of the values, and every tick.
  void changed();
  // New time arrived: a preview that is playing may now play in full.
  void freeTimeGranted();
  // The countdown reached 0: the player's screens redraw with the time gone.
  void freeTimeRanOut();
  // Every tick, with the seconds left (0 once, when the time ran out).
  void timeOverCheck(qint64 secondsLeft);

 private:
  struct Answer {
    std::optional<qint64> freeCount, openSign, mvDuration;
    std::optional<FreeAllDay> allDay;
  };
  // Reads an answer or stored object whole; throws JsonReader::Error.
  static Answer readAnswer(const Json& obj);
  void loadLocalConfig();
  void initData(const Answer& answer);
  void saveConfig();
  void initFreePlayTimeDown();
  void onTick();
  qint64 secondsLeftNow() const;
  void stopTimer();

  qint64 m_openFreePlaySign = 1;
  std::optional<FreeAllDay> m_allDay;
  qint64 m_mvDuration = 0;
  std::optional<qint64> m_initialTimestamp;
  qint64 m_freeCount = 0;
  qint64 m_availableTime = 0;
  AppTimer* m_timer = nullptr;
  Subscription m_loginSub;
  Subscription m_refreshSub;
};

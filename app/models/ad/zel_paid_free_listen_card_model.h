#pragma once

// ZelPaidFreeListenCardModel: the paid listen card of the logged-in account,
// a bought stretch of listening time the service reports as a duration (ms)
// and a link. While a card runs, the free-time indicator, and with it the
// free-time offer, stays hidden.
//
// Fetched ("pay/ct/durationAndUrl") after every login (LoginChangeEvent
// true, also the automatic login at start-up); nothing is fetched before.
// A logout (LoginChangeEvent false) resets it to no card. An answer that
// arrives after the user logged out again is dropped: it belongs to nobody
// who is logged in.
//
// Countdown on AppClock: remaining = listenCardDuration + start - now
// (milliseconds), recomputed by a 1-second timer until it is below 1, then 0
// and the timer stops. Listeners are notified on every tick and every reset.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>

#include <QCoroTask>

#include "eventbus/event_bus.h"

class AppTimer;

class ZelPaidFreeListenCardModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint64 remaining READ remaining NOTIFY changed)
  Q_PROPERTY(bool isPayListenCardExpireTime READ isPayListenCardExpireTime NOTIFY changed)
 public:
  static constexpr const char* kCardPath = "pay/ct/durationAndUrl";

  explicit ZelPaidFreeListenCardModel(QObject* parent = nullptr);
  ~ZelPaidFreeListenCardModel() override;

  void init();
  // Fetches the card of the logged-in user (nothing when nobody is logged
  // in). Failures are written to the local log; the card stays as it was.
  QCoro::Task<> loadConfigData();

  QString url() const { return m_url; }
  qint64 listenCardDuration() const { return m_listenCardDuration; }
  // Milliseconds of card time left now.
  qint64 remaining() const { return m_remaining; }
  // No card time is left.
  bool isPayListenCardExpireTime() const { return qMax<qint64>(m_remaining, 0) < 1; }
  bool isCounting() const;

 signals:
  void changed();

 private:
  void fromJson(const QString& url, qint64 duration);
  void initCountDown();
  void onTick();
  void resetData();
  void stopTimer();

  QString m_url;
  qint64 m_listenCardDuration = 0;
  qint64 m_countDownStart = 0;
  qint64 m_remaining = 0;
  AppTimer* m_timer = nullptr;
  Subscription m_loginSub;
};

// The free-time indicator's check: model, or Store's when null, has no card
// time left (true also when there is no model).
bool isPayListenCardExpireTime(const ZelPaidFreeListenCardModel* model = nullptr);

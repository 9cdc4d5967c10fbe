#pragma once

// The App's one clock and timer source.
//
// Everything in the App that reads the wall clock for a decision (cache ages,
// the server clock, membership ends) calls AppClock::nowMs(), and everything
// that waits (retry delays, save timers, call time limits) uses an AppTimer or
// AppClock::sleep(). In normal runs these are QDateTime and QTimer. A test
// switches to manual time with useManualTime(): the clock then stands still
// until advance(), which moves it forward and fires the timers that fall due,
// in due order, on the calling thread. No test has to wait for real minutes.
//
// Thread rule: App thread only (the App's single event loop).

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QtGlobal>
#include <functional>
#include <memory>

#include <QCoroTask>

class QTimer;

class AppClock {
 public:
  // Local time, milliseconds since the epoch.
  static qint64 nowMs();

  // Tests: freeze the clock at startMs; timers wait for advance().
  static void useManualTime(qint64 startMs);
  // Tests: back to QDateTime and QTimer. Pending manual timers are dropped.
  static void useRealTime();
  static bool isManual();
  // Tests: move the manual clock by ms, firing every timer that falls due on
  // the way (each at its own due time, so a repeating timer fires once per
  // period). Does nothing in real time.
  static void advance(qint64 ms);
  // Tests: number of armed manual timers.
  static int pendingTimers();

  // Local time as a date-time (nowMs()).
  static QDateTime now();

  // Every timer callback (singleShot functions and the slots of an
  // AppTimer's timeout) runs through the callback guard, so that an
  // exception never unwinds into Qt's event loop. The main window's
  // start-up installs the crash-report plugin's guarded zone here; without
  // a guard an escaped exception is printed and dropped.
  static void setCallbackGuard(std::function<void(const std::function<void()>&)> guard);
  static void runGuarded(const std::function<void()>& fn);

  // Calls fn once after ms, unless context was destroyed first. Returns an
  // id for cancel().
  static quint64 singleShot(qint64 ms, QObject* context, std::function<void()> fn);
  // Stops a pending singleShot; unknown or fired ids are ignored.
  static void cancel(quint64 id);
  // Completes after ms.
  static QCoro::Task<> sleep(qint64 ms);
};

// A QTimer-like timer on AppClock. Single-shot by default.
class AppTimer : public QObject {
  Q_OBJECT
 public:
  explicit AppTimer(QObject* parent = nullptr);
  ~AppTimer() override;

  void setSingleShot(bool singleShot) { m_singleShot = singleShot; }
  bool isSingleShot() const { return m_singleShot; }
  void setInterval(qint64 ms) { m_interval = ms; }
  qint64 interval() const { return m_interval; }

  // (Re)starts the timer; a running timer starts over.
  void start();
  void start(qint64 ms);
  void stop();
  bool isActive() const { return m_active; }

 Q_SIGNALS:
  void timeout();

 private:
  friend class AppClockManual;
  friend class AppClock;
  void fire();

  bool m_singleShot = true;
  bool m_active = false;
  qint64 m_interval = 0;
  qint64 m_due = 0;
  quint64 m_seq = 0;
  QTimer* m_real = nullptr;
};

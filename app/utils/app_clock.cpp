/*
 * Implements AppClock and AppTimer on two backends. In real time each AppTimer drives a QTimer
 * that it creates on first start. In manual time, AppTimers register with the AppClockManual
 * singleton, and only advance() fires them. Single shots are kept in an id-keyed table so that
 * cancel() can find them. Every firing runs through runGuarded().
 */
#include "utils/app_clock.h"

#include <QDateTime>
#include <QHash>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <vector>

#include <QCoroSignal>

// Manual time: the armed timers, ordered by (due time, arming order).
class AppClockManual {
 public:
  static AppClockManual& get() {
    static AppClockManual m;
    return m;
  }

  bool manual = false;
  qint64 now = 0;
  quint64 seq = 0;
  std::vector<QPointer<AppTimer>> armed;

  void arm(AppTimer* t) {
    // The due time is relative to the manual clock, and a negative interval counts as zero. A
    // fresh seq breaks ties, so timers due at the same time fire in arming order. Disarming first
    // keeps a re-armed timer in the list only once.
    t->m_due = now + std::max<qint64>(0, t->m_interval);
    t->m_seq = ++seq;
    disarm(t);
    armed.emplace_back(t);
  }

  // Also drops entries whose timer has been destroyed.
  void disarm(AppTimer* t) {
    armed.erase(
        std::remove_if(armed.begin(), armed.end(),
                       [t](const QPointer<AppTimer>& p) { return p.isNull() || p.data() == t; }),
        armed.end());
  }

  // A linear scan for the earliest active timer due at or before until, with ties going to the
  // lower seq; for example, dues 10 (seq 3) and 10 (seq 1) pick seq 1.
  AppTimer* nextDue(qint64 until) {
    AppTimer* best = nullptr;
    for (auto& p : armed) {
      if (p.isNull() || !p->m_active || p->m_due > until) continue;
      if (!best || p->m_due < best->m_due || (p->m_due == best->m_due && p->m_seq < best->m_seq))
        best = p.data();
    }
    return best;
  }
};

qint64 AppClock::nowMs() {
  auto& m = AppClockManual::get();
  return m.manual ? m.now : QDateTime::currentMSecsSinceEpoch();
}

void AppClock::useManualTime(qint64 startMs) {
  auto& m = AppClockManual::get();
  m.manual = true;
  m.now = startMs;
  m.armed.clear();
}

void AppClock::useRealTime() {
  auto& m = AppClockManual::get();
  m.manual = false;
  m.armed.clear();
}

bool AppClock::isManual() {
  return AppClockManual::get().manual;
}

void AppClock::advance(qint64 ms) {
  auto& m = AppClockManual::get();
  if (!m.manual) return;
  const qint64 target = m.now + std::max<qint64>(0, ms);
  // Each round scans again, so a timer that a callback arms or re-arms still fires in this advance
  // if it is due by target. The max keeps the clock from moving backwards.
  while (AppTimer* t = m.nextDue(target)) {
    m.now = std::max(m.now, t->m_due);
    t->fire();
  }
  m.now = target;
}

int AppClock::pendingTimers() {
  auto& m = AppClockManual::get();
  int n = 0;
  for (auto& p : m.armed) n += (!p.isNull() && p->isActive()) ? 1 : 0;
  return n;
}

namespace {
QHash<quint64, QPointer<AppTimer>>& shots() {
  static QHash<quint64, QPointer<AppTimer>> s;
  return s;
}
quint64 gNextShot = 0;
}  // namespace

QDateTime AppClock::now() {
  return QDateTime::fromMSecsSinceEpoch(nowMs());
}

void AppClock::cancel(quint64 id) {
  QPointer<AppTimer> t = shots().take(id);
  if (t) {
    t->stop();
    t->deleteLater();
  }
}

namespace {
std::function<void(const std::function<void()>&)>& callbackGuard() {
  static std::function<void(const std::function<void()>&)> g;
  return g;
}
}  // namespace

void AppClock::setCallbackGuard(std::function<void(const std::function<void()>&)> guard) {
  callbackGuard() = std::move(guard);
}

void AppClock::runGuarded(const std::function<void()>& fn) {
  if (callbackGuard()) {
    callbackGuard()(fn);
    return;
  }
  try {
    fn();
  } catch (const std::exception& e) {
    qCritical("timer callback failed: %s", e.what());
  } catch (...) {
    qCritical("timer callback failed: unknown error");
  }
}

quint64 AppClock::singleShot(qint64 ms, QObject* context, std::function<void()> fn) {
  auto* t = new AppTimer();
  const quint64 id = ++gNextShot;
  shots().insert(id, t);
  QPointer<QObject> guard(context);
  const bool hadContext = context != nullptr;
  // A fired shot removes its own id, so cancel() of a fired id does nothing. When a context was
  // given and has since died, the callback is skipped.
  QObject::connect(t, &AppTimer::timeout, t, [t, id, guard, hadContext, fn = std::move(fn)]() {
    shots().remove(id);
    t->deleteLater();
    if (!hadContext || guard) runGuarded(fn);
  });
  if (context)
    QObject::connect(context, &QObject::destroyed, t, [t] {
      t->stop();
      t->deleteLater();
    });
  t->start(ms);
  return id;
}

QCoro::Task<> AppClock::sleep(qint64 ms) {
  AppTimer timer;
  timer.start(ms);
  co_await qCoro(&timer, &AppTimer::timeout);
}

AppTimer::AppTimer(QObject* parent) : QObject(parent) {}

AppTimer::~AppTimer() {
  AppClockManual::get().disarm(this);
}

void AppTimer::start(qint64 ms) {
  m_interval = ms;
  start();
}

void AppTimer::start() {
  stop();
  m_active = true;
  auto& m = AppClockManual::get();
  if (m.manual) {
    m.arm(this);
    return;
  }
  if (!m_real) {
    m_real = new QTimer(this);
    m_real->setTimerType(Qt::PreciseTimer);
    connect(m_real, &QTimer::timeout, this, &AppTimer::fire);
  }
  m_real->setSingleShot(m_singleShot);
  // QTimer takes an int, so longer intervals are clamped to about 24.8 days.
  m_real->start(int(std::min<qint64>(m_interval, std::numeric_limits<int>::max())));
}

void AppTimer::stop() {
  m_active = false;
  AppClockManual::get().disarm(this);
  if (m_real) m_real->stop();
}

void AppTimer::fire() {
  if (!m_active) return;
  auto& m = AppClockManual::get();
  if (m_singleShot) {
    m_active = false;
    m.disarm(this);
  } else if (m.manual) {
    // Each period moves the timer on by at least 1 ms, so a zero-interval repeating timer cannot
    // make advance() loop forever. For example, interval 100 with due 100 fires at 100, 200 and
    // 300 within advance(300).
    m_due += std::max<qint64>(1, m_interval);
    m_seq = ++m.seq;
  }
  AppClock::runGuarded([this] { Q_EMIT timeout(); });
}

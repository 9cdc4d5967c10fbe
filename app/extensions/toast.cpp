/*
 * Holds the state of the single toast for the overlay view. show() replaces any current toast and
 * arms one reused timer whose timeout calls dismiss(true), which runs onFinish. dismissEarly hides
 * the toast now and reschedules its onFinish for the time that is left.
 */
#include "extensions/toast.h"

#include <algorithm>

#include "utils/app_clock.h"

Toast* Toast::instance() {
  static Toast* t = new Toast();
  return t;
}

void Toast::show(const QString& text, const ToastOptions& options) {
  Toast* t = instance();
  // The replaced toast leaves the screen now, but its onFinish still runs
  // when its own time is up.
  t->dismissEarly();
  t->m_text = text;
  t->m_options = options;
  t->m_showing = true;
  // The timer is created once, parented to the toast, and reused by every show.
  if (!t->m_timer) {
    t->m_timer = new AppTimer(t);
    QObject::connect(t->m_timer, &AppTimer::timeout, t, [t]() { t->dismiss(true); });
  }
  // The due time lets dismissEarly compute what is left; for example, a 2-second toast shown at
  // 1000 ms is due at 3000, and a cancel at 2500 runs onFinish 500 ms later.
  t->m_dueMs = AppClock::nowMs() + qint64(options.durationSeconds) * 1000;
  t->m_timer->start(qint64(options.durationSeconds) * 1000);
  emit t->changed();
}

void Toast::cancel() {
  instance()->dismissEarly();
}

void Toast::dismissEarly() {
  if (m_showing && m_options.onFinish) {
    const qint64 left = std::max<qint64>(0, m_dueMs - AppClock::nowMs());
    AppClock::singleShot(left, this, std::move(m_options.onFinish));
    m_options.onFinish = nullptr;
  }
  dismiss(false);
}

void Toast::dismiss(bool finished) {
  if (!m_showing) return;
  if (m_timer) m_timer->stop();
  m_showing = false;
  // onFinish is taken out before changed() is emitted, so it runs at most once even if a listener
  // shows a new toast.
  auto onFinish = std::move(m_options.onFinish);
  m_options.onFinish = nullptr;
  emit changed();
  if (finished && onFinish) onFinish();
}

#include "widget/fluent_scrollbar.h"

#include "utils/app_clock.h"

FluentScrollbarState::FluentScrollbarState(QObject* parent)
    : QObject(parent), m_hide(new AppTimer(this)) {
  m_hide->setSingleShot(true);
  connect(m_hide, &AppTimer::timeout, this, [this] { setShown(false); });
}

void FluentScrollbarState::setScrolling(bool scrolling) {
  if (scrolling == m_scrolling) return;
  m_scrolling = scrolling;
  emit scrollingChanged();
  if (scrolling) {
    m_hide->stop();
    setShown(true);
  } else {
    m_hide->start(kHideAfterMs);
  }
}

void FluentScrollbarState::setShown(bool shown) {
  if (shown == m_shown) return;
  m_shown = shown;
  emit shownChanged();
}

void FluentScrollbarState::nudge() {
  setShown(true);
  if (!m_scrolling) m_hide->start(kHideAfterMs);
}

/*
 * Implements the marquee step rule and a controller that drives it from a repeating timer. onTick
 * feeds the latest extent, position and width into MarqueeRules::tick and keeps the returned
 * offset as the next start. It emits jumpTo, updating the stored position, before animateTo, so
 * the view snaps back before it animates.
 */
#include "widget/marquee.h"

#include "utils/app_clock.h"

bool MarqueeRules::shouldScroll(double textWidth, double maxWidth) {
  // NaN, as with a width not measured yet, counts as wide enough to scroll.
  if (std::isnan(textWidth) || std::isnan(maxWidth)) return true;
  return textWidth >= maxWidth;
}

MarqueeRules::Tick MarqueeRules::tick(double offset, double p, double m, double w, bool artists) {
  Tick t;
  if (p + kStep >= m) {
    // Example: m 300, w 100, p 298 gives (300 - 20 + 100) / 2 - 100 + 298 - 300 = 88, and the step
    // then makes 91.
    offset = (m - kBlankRatio * w + w) / 2 - w + p - m;
    if (artists && offset < 0) offset = 0;
    t.jumpTo = offset;
  }
  offset += kStep;
  t.animateTo = offset;
  t.offset = offset;
  return t;
}

MarqueeController::MarqueeController(QObject* parent)
    : QObject(parent), m_timer(new AppTimer(this)) {
  m_timer->setSingleShot(false);
  m_timer->setInterval(MarqueeRules::kTickMs);
  connect(m_timer, &AppTimer::timeout, this, &MarqueeController::onTick);
}

void MarqueeController::setMaxExtent(double v) {
  if (v == m_maxExtent) return;
  m_maxExtent = v;
  emit inputsChanged();
}

void MarqueeController::setPosition(double v) {
  if (v == m_position) return;
  m_position = v;
  emit inputsChanged();
}

void MarqueeController::setMeasuredWidth(double v) {
  if (v == m_width) return;
  m_width = v;
  emit inputsChanged();
}

void MarqueeController::setArtists(bool v) {
  if (v == m_artists) return;
  m_artists = v;
  emit inputsChanged();
}

bool MarqueeController::running() const {
  return m_timer->isActive();
}

void MarqueeController::startTimer() {
  m_timer->start();
  emit runningChanged();
}

void MarqueeController::pause() {
  if (!m_timer->isActive()) return;
  m_timer->stop();
  emit runningChanged();
}

void MarqueeController::rebuilt() {
  const double gap = m_width * MarqueeRules::kBlankRatio;
  if (gap == m_gapWidth) return;
  m_gapWidth = gap;
  emit gapWidthChanged();
}

void MarqueeController::onTick() {
  // A negative extent means the list has no extent yet; the plain variant keeps ticking until it
  // has one.
  if (m_maxExtent < 0) {
    if (m_artists) pause();
    return;
  }
  const MarqueeRules::Tick t =
      MarqueeRules::tick(m_offset, m_position, m_maxExtent, m_width, m_artists);
  m_offset = t.offset;
  if (t.jumpTo) {
    m_position = *t.jumpTo;
    emit jumpTo(*t.jumpTo);
  }
  emit animateTo(t.animateTo, MarqueeRules::kTickMs);
}

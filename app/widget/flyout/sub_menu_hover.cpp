#include "widget/flyout/sub_menu_hover.h"

#include "utils/app_clock.h"
#include "widget/flyout/flyout_placement.h"

SubMenuHover::SubMenuHover(QObject* parent) : QObject(parent), m_timer(new AppTimer(this)) {
  m_timer->setSingleShot(true);
  m_timer->setInterval(flyout::kSubMenuHoverDelayMs);
  connect(m_timer, &AppTimer::timeout, this, [this] {
    emit pendingChanged();
    setOpen(true);
  });
}

bool SubMenuHover::pending() const {
  return m_timer->isActive();
}

void SubMenuHover::enter() {
  if (m_open) return;
  m_timer->start();
  emit pendingChanged();
}

void SubMenuHover::leave() {
  if (!m_timer->isActive()) return;
  m_timer->stop();
  emit pendingChanged();
}

void SubMenuHover::click() {
  leave();
  setOpen(true);
}

void SubMenuHover::close() {
  leave();
  setOpen(false);
}

void SubMenuHover::parentPointerMoved(const QRectF& row, const QPointF& point) {
  if (m_open && !flyout::rowContains(row, point)) setOpen(false);
}

void SubMenuHover::setOpen(bool open) {
  if (open == m_open) return;
  m_open = open;
  emit openChanged();
}

#pragma once

// SubMenuHover: when the sub-menu of one context-menu row is open. The
// pointer resting on the row for 100 ms (AppClock) opens it, leaving the row
// before that opens nothing, a click opens it at once; the parent menu's
// hover check closes it when the pointer moves over another part of that
// menu. A timer that fires after the row was taken down does nothing (the
// timer belongs to this object).

#include <QObject>
#include <QPointF>
#include <QRectF>

class AppTimer;

class SubMenuHover : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)
  Q_PROPERTY(bool pending READ pending NOTIFY pendingChanged)
 public:
  explicit SubMenuHover(QObject* parent = nullptr);

  bool isOpen() const { return m_open; }
  bool pending() const;

  Q_INVOKABLE void enter();
  Q_INVOKABLE void leave();
  Q_INVOKABLE void click();
  Q_INVOKABLE void close();
  // The parent menu's hover check: a pointer movement over the parent menu
  // at point (navigator coordinates) closes the open sub-menu unless the
  // point lies on the row.
  Q_INVOKABLE void parentPointerMoved(const QRectF& row, const QPointF& point);

 signals:
  void openChanged();
  void pendingChanged();

 private:
  void setOpen(bool open);
  AppTimer* m_timer;
  bool m_open = false;
};

#pragma once

// The thin scrollbar's showing rule (FluentScrollBar.qml): it shows while
// its content scrolls and hides 1200 ms of the App clock after the
// scrolling stopped (or after the last step of a wheel); scrolling again
// within that time keeps it shown.

#include <QObject>

class AppTimer;

class FluentScrollbarState : public QObject {
  Q_OBJECT
  // Input: the content is scrolling now.
  Q_PROPERTY(bool scrolling READ scrolling WRITE setScrolling NOTIFY scrollingChanged)
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
 public:
  static constexpr int kHideAfterMs = 1200;
  explicit FluentScrollbarState(QObject* parent = nullptr);

  bool scrolling() const { return m_scrolling; }
  void setScrolling(bool scrolling);
  bool shown() const { return m_shown; }
  // The content moved (a wheel step, a programmatic scroll): shown, and
  // hidden 1200 ms later unless it is still scrolling.
  Q_INVOKABLE void nudge();

 signals:
  void scrollingChanged();
  void shownChanged();

 private:
  void setShown(bool shown);
  AppTimer* m_hide;
  bool m_scrolling = false;
  bool m_shown = false;
};

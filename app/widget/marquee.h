#pragma once

// The scrolling one-line texts (Marquee, and Marquee4Artists of the player
// bar). A text at least as wide as its room scrolls sideways for ever: every
// 100 ms the list moves 3 further (animated over the 100 ms); when the next
// step would reach the end, it first jumps back by one copy of the text and
// its gap, to the same picture, so the scrolling has no seam. The gap
// between the two copies is 0.2 of the measured width (120 before the
// first measurement). Hovering pauses it; leaving resumes from where it
// stopped.
//
// MarqueeController is that state for one view; its view binds the list's
// extent and position into it and moves the list by its signals.

#include <QObject>
#include <cmath>
#include <optional>

class AppTimer;

namespace MarqueeRules {
constexpr double kStep = 3;
constexpr int kTickMs = 100;
constexpr double kBlankRatio = 0.2;

// Whether a text of that width scrolls in that room (an unknown comparison
// scrolls too).
bool shouldScroll(double textWidth, double maxWidth);

struct Tick {
  std::optional<double> jumpTo;
  double animateTo = 0;
  double offset = 0;  // the new target offset
};
// One tick from scroll position p with maximum extent m and width w.
// artists: the artists' variant (the jump target is raised to 0).
Tick tick(double offset, double p, double m, double w, bool artists);
}  // namespace MarqueeRules

class MarqueeController : public QObject {
  Q_OBJECT
  // Inputs from the view: the list's maximum scroll extent (negative when
  // not known yet), its position and its painted width.
  Q_PROPERTY(double maxExtent READ maxExtent WRITE setMaxExtent NOTIFY inputsChanged)
  Q_PROPERTY(double position READ position WRITE setPosition NOTIFY inputsChanged)
  Q_PROPERTY(double measuredWidth READ measuredWidth WRITE setMeasuredWidth NOTIFY inputsChanged)
  // The artists' variant: the width is the room the bar gives, and a tick
  // without extents stops the timer.
  Q_PROPERTY(bool artists READ artists WRITE setArtists NOTIFY inputsChanged)
  // The gap box's width: the width known when the view was built, x 0.2.
  Q_PROPERTY(double gapWidth READ gapWidth NOTIFY gapWidthChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
 public:
  explicit MarqueeController(QObject* parent = nullptr);

  double maxExtent() const { return m_maxExtent; }
  void setMaxExtent(double v);
  double position() const { return m_position; }
  void setPosition(double v);
  double measuredWidth() const { return m_width; }
  void setMeasuredWidth(double v);
  bool artists() const { return m_artists; }
  void setArtists(bool v);
  double gapWidth() const { return m_gapWidth; }
  bool running() const;
  double offset() const { return m_offset; }

  Q_INVOKABLE void startTimer();
  Q_INVOKABLE void pause();
  // The view rebuilt: the gap takes the width measured last.
  Q_INVOKABLE void rebuilt();

 signals:
  void inputsChanged();
  void gapWidthChanged();
  void runningChanged();
  void jumpTo(double x);
  void animateTo(double x, int durationMs);

 private:
  void onTick();
  AppTimer* m_timer;
  double m_maxExtent = -1;
  double m_position = 0;
  double m_width = 120;
  double m_gapWidth = 120 * MarqueeRules::kBlankRatio;
  double m_offset = 0;
  bool m_artists = false;
};

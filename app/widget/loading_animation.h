#pragma once

// LoadingAnimation: the vector loading animations of the App, drawn by us
// frame by frame from the animation's progress (0 to 1, one cycle; the view
// runs it in a loop with durationMs per cycle).
//   Loading        the loading view's animation (56 wide, centred): three
//                  dots in the accent colour that swell and fade one after
//                  the other;
//   FutureLoading  the loading dialog's animation (80 x 80): a faint ring
//                  with an accent arc that grows, shrinks and turns once per
//                  cycle.
// The shapes of a frame are a pure function of the kind, the progress and
// the item's size (dots(), arc()), so that a test can read them; every
// shape stays inside the item.
//
// Thread rule: the scene graph's painting thread calls paint() (Qt's rule
// for painted items); the properties are set on the App thread.

#include <QColor>
#include <QList>
#include <QQuickPaintedItem>
#include <QRectF>

class LoadingAnimation : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(Kind kind READ kind WRITE setKind NOTIFY kindChanged)
  Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY progressChanged)
  Q_PROPERTY(int durationMs READ durationMs NOTIFY kindChanged)
 public:
  enum class Kind { Loading, FutureLoading };
  Q_ENUM(Kind)

  static constexpr QRgb kAccent = 0xFF08F9BF;

  struct Dot {
    QPointF centre;
    double radius = 0;
    double opacity = 0;
  };
  struct Arc {
    QRectF box;       // the ring's bounding box
    double startDeg;  // Qt's angles: 0 at three o'clock, counter-clockwise
    double spanDeg;   // negative: clockwise
    double penWidth;
  };

  explicit LoadingAnimation(QQuickItem* parent = nullptr);

  Kind kind() const { return m_kind; }
  void setKind(Kind kind);
  double progress() const { return m_progress; }
  void setProgress(double progress);
  int durationMs() const { return durationOf(m_kind); }

  static int durationOf(Kind kind);
  // The loading dots of a frame in a size x size box.
  static QList<Dot> dots(double progress, QSizeF size);
  // The dialog's ring and arc of a frame.
  static Arc arc(double progress, QSizeF size);

  void paint(QPainter* painter) override;

 signals:
  void kindChanged();
  void progressChanged();

 private:
  Kind m_kind = Kind::Loading;
  double m_progress = 0;
};

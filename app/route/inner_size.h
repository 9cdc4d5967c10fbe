#pragma once

// InnerSizeConstraintsWindow's width rule: wrapped pages lay out in the
// window width less the left menu (202), the frame (8) and the scroll bar's
// lane (9), clamped to 500..2000; what the clamp takes off is split as side
// space (the right side gets the lane's 9 on top).
//
// InnerSizeModel is that rule as state for the views ("innerSize"): it runs
// the computation at creation and on every WindowSizeEvent, then fires
// WindowInnerSizeEvent with the inner width. innerContentWidth() is the
// width the content pages' grids read.

#include <QObject>

#include "eventbus/event_bus.h"

struct InnerSize {
  double inner = 0;
  double left = 0;   // side space
  double right = 0;  // side space + 9
};

namespace InnerSizeConstraints {
InnerSize compute(double windowWidth);
double innerContentWidth();
}  // namespace InnerSizeConstraints

class InnerSizeModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(double innerWidth READ innerWidth NOTIFY changed)
  Q_PROPERTY(double leftSpace READ leftSpace NOTIFY changed)
  Q_PROPERTY(double rightSpace READ rightSpace NOTIFY changed)
 public:
  explicit InnerSizeModel(QObject* parent = nullptr);

  double innerWidth() const { return m_size.inner; }
  double leftSpace() const { return m_size.left; }
  double rightSpace() const { return m_size.right; }

 signals:
  void changed();

 private:
  void setPadding();
  InnerSize m_size;
  Subscription m_sub;
};

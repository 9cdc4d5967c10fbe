/*
 * Maps modal, gravity and overlay height to the toast band. A modal toast gets a fixed 100-high
 * band; a non-modal one gets most of the overlay.
 */
#include "widget/toast_placement.h"

#include <algorithm>

ToastPlacement ToastPlacement::of(bool modal, int gravity, double h) {
  ToastPlacement p;
  p.takesTaps = !modal;
  if (modal) {
    p.bandHeight = 100;
    if (gravity == 2)
      p.bandTop = 50;
    else if (gravity == 0)
      p.bandTop = h - 50 - 100;
    else
      p.bandTop = 0;
    return p;
  }
  if (gravity == 2) {
    p.bandTop = 50;
    // Clamped so an overlay under 50 high gives a zero-high band, never a negative one.
    p.bandHeight = std::max(0.0, h - 50);
  } else if (gravity == 0) {
    p.bandTop = 0;
    p.bandHeight = std::max(0.0, h - 50);
  } else {
    p.bandTop = 0;
    p.bandHeight = h;
  }
  return p;
}

#pragma once

// Where ToastView puts its box (ToastWidget), by `modal` and gravity (0
// bottom, 1 centre, 2 top), over an overlay of the given height. The box is
// centred at its own size in a band as wide as the screen, with 40 free
// below it.
//
//   modal  gravity  band                                   pointer input
//   true   2        100 high, 50 below the top edge         passes through
//   true   0        100 high, 50 above the bottom edge      passes through
//   true   1        100 high at the overlay's top           passes through
//   false  2        from 50 below the top to the bottom     the box takes taps
//   false  0        from the top to 50 above the bottom     the box takes taps
//   false  1        the whole overlay                       the box takes taps

struct ToastPlacement {
  double bandTop = 0;
  double bandHeight = 0;
  bool takesTaps = false;

  static ToastPlacement of(bool modal, int gravity, double overlayHeight);
};

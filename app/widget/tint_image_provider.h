#pragma once

// The "tint" image provider: a bundled icon drawn in one colour, as
// ColorOverlay drew it, but decoded once into a plain picture that either
// scene backend shows (the software renderer draws no shader effect, and
// under OpenGL a tinted icon costs no shader program).
//
//   image://tint/<AARRGGBB>/<path under qrc:/>
//   e.g. image://tint/ff333333/lirra/assets/images/icon_nav_left_arrow.svg
//
// The picture (SVG or any format Qt reads) is rendered at the requested
// size (its own size when none is asked for) and filled with the colour
// where it is opaque (SourceIn: the colour's alpha times the picture's).
// Only pictures under qrc:/lirra/assets/ are read; anything else, or a
// picture that does not load, is logged and gives a null image (Image's
// Error).

#include <QColor>
#include <QQuickImageProvider>
#include <QString>

class TintImageProvider : public QQuickImageProvider {
 public:
  static constexpr const char* kProviderId = "tint";

  TintImageProvider();
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

  // The address of a tinted icon; path is a "qrc:" address.
  static QString source(const QString& path, const QColor& color);
};

/*
 * Registers the basic widget helpers with QML, each creatable by its own element. The import is
 * fixed at version 1.0.
 */
#include "widget/widget_types.h"

#include <QtQml>

#include "widget/disable_acrylic.h"
#include "widget/fluent_scrollbar.h"
#include "widget/gradient_text_painter.h"
#include "widget/image_load_view.h"
#include "widget/loader.h"
#include "widget/loading_animation.h"
#include "widget/marquee.h"
#include "widget/rounded_picture.h"

void registerWidgetTypes() {
  // Repeated calls return at once after the first, so callers need not agree on which of them
  // registers.
  static bool done = false;
  if (done) return;
  done = true;
  // Each registration repeats the URI literal; a new type needs the same string and version.
  qmlRegisterType<MarqueeController>("Lirra.Widgets", 1, 0, "MarqueeController");
  qmlRegisterType<GradientTextPainter>("Lirra.Widgets", 1, 0, "GradientTextPainter");
  qmlRegisterType<ViewLoaderState>("Lirra.Widgets", 1, 0, "ViewLoaderState");
  qmlRegisterType<RefreshController>("Lirra.Widgets", 1, 0, "RefreshController");
  qmlRegisterType<LoadingAnimation>("Lirra.Widgets", 1, 0, "LoadingAnimation");
  qmlRegisterType<FluentScrollbarState>("Lirra.Widgets", 1, 0, "FluentScrollbarState");
  qmlRegisterType<AfterPaintHook>("Lirra.Widgets", 1, 0, "AfterPaintHook");
  qmlRegisterType<DisableAcrylic>("Lirra.Widgets", 1, 0, "DisableAcrylic");
  qmlRegisterType<RoundedPicture>("Lirra.Widgets", 1, 0, "RoundedPicture");
}

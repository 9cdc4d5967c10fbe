/*
 * Registers the lyric window's QML types, after the shared view types, at most once per process.
 */
#include "desktop_lyric/desktop_lyric_view_types.h"

#include <QQmlEngine>

#include "desktop_lyric/desktop_lyric_page_model.h"
#include "widget/view_types.h"

void registerDesktopLyricViewTypes() {
  // Later calls return at once.
  static bool done = false;
  if (done) return;
  done = true;
  registerViewTypes();
  qmlRegisterUncreatableType<DesktopLyricPageModel>(kViewsUri, 1, 0, "DesktopLyricPageModel",
                                                    QStringLiteral("made by the lyric window"));
}

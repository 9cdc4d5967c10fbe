#pragma once

// The desktop-lyric role of an engine instance: the window (frameless, on
// top, transparent, not in the task bar), its page model over the window's
// controller, and the page DesktopLyricPage.qml.
//
// QuickLyricWindowPort is the window controller over a QQuickWindow:
// click-through is Qt::WindowTransparentForInput, the drag is the window
// system's move, the pointer is QCursor::pos. It reports "windowHover" on the
// window's enter and leave events and "windowDidMove" (the new frame) after
// the window moved or was resized.

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QStringList>

#include "desktop_lyric/desktop_lyric_page_model.h"

namespace toolkit {
class EngineInstance;
}

class QuickLyricWindowPort : public QObject, public LyricWindowPort {
  Q_OBJECT
 public:
  explicit QuickLyricWindowPort(QQuickWindow* window);

  QRectF frame() const override;
  void setFrame(const QRectF& frame) override;
  void startDrag() override;
  void setIgnoreClicks(bool ignore) override;
  QPointF pointerLocation() const override;
  double devicePixelRatio() const override;
  void setNativeSink(NativeSink sink) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scheduleMoved();

  QPointer<QQuickWindow> m_window;
  NativeSink m_sink;
  bool m_movePending = false;
};

namespace DesktopLyricWindow {
// Runs the role in instance with its launch arguments ("multi_window", the
// window id, the JSON of the creation arguments). Answers the page model, or
// nullptr when the page could not be loaded (logged).
DesktopLyricPageModel* run(toolkit::EngineInstance& instance, const QStringList& arguments);
}  // namespace DesktopLyricWindow

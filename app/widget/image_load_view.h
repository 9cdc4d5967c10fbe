#pragma once

// ImageLoadView's sources. A source is a network address when it begins
// with "http" in any case, an asset otherwise; an empty one shows the
// placeholder.
//
// Only http(s) addresses and pictures bundled with the App are ever loaded:
// an asset is a relative path under the bundled "assets" folder (or a
// "qrc:" address inside it), without ".." and without any other scheme.
// Anything else from service data (file paths, "file:", "data:", other
// schemes) shows the placeholder and is logged once per value.

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QUrl>

#include <atomic>

enum class ImageType { network = 0, assets = 1 };

namespace ImageLoadViewRules {
ImageType imageType(const QString& source);
// The URL the loader may open, or an empty URL for the placeholder.
QUrl resolve(const QString& source);
}  // namespace ImageLoadViewRules

// The image view's after-paint hook ("afterPaintImage"): painted() comes
// once after each presented frame that drew the target in a state that
// markDirty() announced (the picture decoded, each step of its fade, a new
// size). A change made after a frame was taken from the view tree waits for
// the next frame. The frame is watched on the scene graph's thread; painted()
// is delivered on the App thread.
class AfterPaintHook : public QObject {
  Q_OBJECT
  Q_PROPERTY(QQuickItem* target READ target WRITE setTarget NOTIFY targetChanged)

 public:
  explicit AfterPaintHook(QObject* parent = nullptr);
  QQuickItem* target() const { return m_target; }
  void setTarget(QQuickItem* item);
  Q_INVOKABLE void markDirty();

 signals:
  void targetChanged();
  void painted();

 private:
  void watch(QQuickWindow* window);

  QPointer<QQuickItem> m_target;
  QPointer<QQuickWindow> m_window;
  QMetaObject::Connection m_windowChanged;
  QList<QMetaObject::Connection> m_frame;
  std::atomic<bool> m_dirty{false};
  std::atomic<bool> m_inFlight{false};
};

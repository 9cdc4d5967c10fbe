/*
 * Turns image sources from service data into URLs the loader may open, and reports when a frame
 * showing a marked change has reached the screen. resolve() keeps only http(s) URLs with a host,
 * or paths under the bundled asset root; anything else gives an empty URL and is logged once.
 * AfterPaintHook follows its target's window: markDirty() sets a flag, the render thread's
 * synchronising step turns that flag into an in-flight frame, and the next frame swap emits
 * painted() once.
 */
#include "widget/image_load_view.h"

#include <QQuickWindow>
#include <QSet>
#include <QtDebug>

namespace {
const QString kAssetRoot = QStringLiteral("qrc:/lirra/assets/");

// The static set is shared by every caller and keeps each refused value, so a repeated bad source
// logs only the first time; the message is cut to 200 characters.
void refuse(const QString& source) {
  static QSet<QString> logged;
  if (logged.contains(source)) return;
  logged.insert(source);
  qWarning().noquote()
      << "ImageLoadView: not a network address nor a bundled picture, placeholder shown:"
      << source.left(200);
}

bool hasDotDot(const QString& path) {
  for (const QString& part : path.split(QLatin1Char('/')))
    if (part == QLatin1String("..")) return true;
  // Any backslash also counts as a hit, so such a path is refused like one with a ".." part.
  return path.contains(QLatin1Char('\\'));
}
}  // namespace

ImageType ImageLoadViewRules::imageType(const QString& source) {
  // The test is a prefix only: "httpx" counts as network as well, and resolve's scheme check then
  // refuses it.
  if (source.isEmpty() || source.toLower().startsWith(QLatin1String("http")))
    return ImageType::network;
  return ImageType::assets;
}

QUrl ImageLoadViewRules::resolve(const QString& source) {
  if (source.isEmpty()) return {};
  if (imageType(source) == ImageType::network) {
    const QUrl url(source, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")) &&
        !url.host().isEmpty())
      return url;
    refuse(source);
    return {};
  }
  QString path = source;
  if (path.startsWith(QLatin1String("qrc:"))) {
    // A prefix check alone would accept "qrc:/lirra/assets/../x", so ".." parts are refused here
    // too.
    if (!path.startsWith(kAssetRoot) || hasDotDot(path)) {
      refuse(source);
      return {};
    }
    return QUrl(path);
  }
  // "assets/a.png" and "a.png" both become kAssetRoot + "a.png"; mid(7) drops the seven characters
  // of "assets/".
  if (path.startsWith(QLatin1String("assets/"))) path = path.mid(7);
  // A leading '/' or any ':' (a drive letter or a scheme such as "file:") is refused.
  if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char(':')) ||
      hasDotDot(path)) {
    refuse(source);
    return {};
  }
  return QUrl(kAssetRoot + path);
}

AfterPaintHook::AfterPaintHook(QObject* parent) : QObject(parent) {}

void AfterPaintHook::setTarget(QQuickItem* item) {
  if (m_target == item) return;
  if (m_target) disconnect(m_windowChanged);
  m_target = item;
  if (item)
    m_windowChanged = connect(item, &QQuickItem::windowChanged, this, &AfterPaintHook::watch);
  // Called directly because windowChanged fires only on later moves; this covers a target that is
  // already in a window.
  watch(item ? item->window() : nullptr);
  emit targetChanged();
}

void AfterPaintHook::markDirty() {
  m_dirty = true;
  if (m_window) m_window->update();
}

void AfterPaintHook::watch(QQuickWindow* window) {
  if (m_window == window) return;
  for (const auto& c : m_frame) disconnect(c);
  m_frame.clear();
  m_window = window;
  // A frame pending on the old window will never be swapped in the new one, so the in-flight mark
  // is cleared.
  m_inFlight = false;
  if (!window) return;
  // Synchronising runs while the App thread waits: what was announced until
  // then is in the frame being drawn.
  m_frame << connect(
      window, &QQuickWindow::beforeSynchronizing, this,
      [this] {
        // Runs on the render thread, hence the atomics; exchange reads and clears the flag in one
        // step, so a markDirty() after this point waits for the next frame.
        if (m_dirty.exchange(false)) m_inFlight = true;
      },
      Qt::DirectConnection);
  m_frame << connect(
      window, &QQuickWindow::frameSwapped, this,
      [this] {
        // The queued connection delivers painted() on this object's thread.
        if (m_inFlight.exchange(false)) emit painted();
      },
      Qt::QueuedConnection);
  // A markDirty() made while no window was watched still asks the new window for a frame.
  if (m_dirty) window->update();
}

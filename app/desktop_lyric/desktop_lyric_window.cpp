/*
 * Adapts a QQuickWindow to the lyric page's window port and starts the lyric role in an engine
 * instance. The port filters the window's events and watches its geometry. Enter and leave events
 * become "windowHover", and geometry changes become one deferred "windowDidMove"; both go to
 * whatever sink the page model installs. run() shapes the window, builds the model over a new
 * port, loads the page, then asks for the font refresh after the first frame.
 */
#include "desktop_lyric/desktop_lyric_window.h"

#include <QCursor>
#include <QDebug>
#include <QEvent>
#include <QQmlContext>
#include <QTimer>

#include "desktop_lyric/desktop_lyric_view_types.h"
#include "engine/engine_instance.h"

QuickLyricWindowPort::QuickLyricWindowPort(QQuickWindow* window) : m_window(window) {
  window->installEventFilter(this);
  connect(window, &QWindow::xChanged, this, &QuickLyricWindowPort::scheduleMoved);
  connect(window, &QWindow::yChanged, this, &QuickLyricWindowPort::scheduleMoved);
  connect(window, &QWindow::widthChanged, this, &QuickLyricWindowPort::scheduleMoved);
  connect(window, &QWindow::heightChanged, this, &QuickLyricWindowPort::scheduleMoved);
}

QRectF QuickLyricWindowPort::frame() const {
  return m_window ? QRectF(m_window->geometry()) : QRectF();
}

void QuickLyricWindowPort::setFrame(const QRectF& frame) {
  if (!m_window) return;
  const QSize size = frame.size().toSize();
  // Not resizable by the user: the minimum and maximum hold the size.
  m_window->setMinimumSize(QSize(0, 0));
  // Lifting the old pins first keeps them from limiting setGeometry. For example, a window pinned
  // at 600x80 can then take 700x90, and only after that is it pinned again at the new size.
  m_window->setMaximumSize(QSize(16777215, 16777215));
  m_window->setGeometry(frame.toRect());
  m_window->setMinimumSize(size);
  m_window->setMaximumSize(size);
}

void QuickLyricWindowPort::startDrag() {
  if (m_window && !m_window->startSystemMove())
    qWarning("desktop lyric: the window system refused the move");
}

void QuickLyricWindowPort::setIgnoreClicks(bool ignore) {
  // Writes the flag only when it differs, so repeated calls with the same value leave the window's
  // flags untouched.
  if (m_window && m_window->flags().testFlag(Qt::WindowTransparentForInput) != ignore)
    m_window->setFlag(Qt::WindowTransparentForInput, ignore);
}

QPointF QuickLyricWindowPort::pointerLocation() const {
  return QPointF(m_window ? QCursor::pos(m_window->screen()) : QCursor::pos());
}

double QuickLyricWindowPort::devicePixelRatio() const {
  return m_window ? m_window->devicePixelRatio() : 1.0;
}

void QuickLyricWindowPort::setNativeSink(NativeSink sink) {
  m_sink = std::move(sink);
}

bool QuickLyricWindowPort::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_window && m_sink) {
    if (event->type() == QEvent::Enter)
      m_sink(QStringLiteral("windowHover"), true);
    else if (event->type() == QEvent::Leave)
      m_sink(QStringLiteral("windowHover"), false);
  }
  // Nothing is consumed here; the window still handles every event.
  return QObject::eventFilter(watched, event);
}

void QuickLyricWindowPort::scheduleMoved() {
  // Coalesces changes: one move or resize can emit several of x, y, width and height. Only the
  // first schedules a zero-delay report, which then sends the geometry as it stands once the event
  // loop runs.
  if (m_movePending) return;
  m_movePending = true;
  QTimer::singleShot(0, this, [this] {
    m_movePending = false;
    if (!m_window || !m_sink) return;
    const QRect g = m_window->geometry();
    m_sink(QStringLiteral("windowDidMove"), QVariantMap{{QStringLiteral("x"), g.x()},
                                                        {QStringLiteral("y"), g.y()},
                                                        {QStringLiteral("width"), g.width()},
                                                        {QStringLiteral("height"), g.height()}});
  });
}

namespace DesktopLyricWindow {

DesktopLyricPageModel* run(toolkit::EngineInstance& instance, const QStringList& args) {
  registerDesktopLyricViewTypes();
  bool ok = false;
  // A missing or non-numeric id leaves ok false, and -1 is given to the model and the page.
  const int windowId = args.value(1).toInt(&ok);
  std::optional<QVariantMap> windowArgs = DesktopLyricPageModel::decodeArgs(args.value(2));
  if (!windowArgs) {
    qWarning("desktop lyric: the creation arguments are not a JSON object; defaults used");
    windowArgs = QVariantMap();
  }
  QQuickWindow* w = instance.window();
  w->setFlags(Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint);
  w->setColor(Qt::transparent);
  w->setTitle(QStringLiteral("莉拉音乐 桌面歌词"));
  const int fontSize = windowArgs->value(QStringLiteral("fontSize")).toInt();
  // A missing, zero or negative font size falls back to the default.
  const int size = fontSize > 0 ? fontSize : desk_lyric::kDefaultFontSize;
  w->resize(int(desk_lyric::windowWidth(size)), int(desk_lyric::windowHeight(size)));
  auto* model = new DesktopLyricPageModel(ok ? windowId : -1, *windowArgs,
                                          std::make_unique<QuickLyricWindowPort>(w), &instance);
  model->start();
  // Set before loadRoot so the page's bindings find lyricPage while it loads.
  instance.engine()->rootContext()->setContextProperty(QStringLiteral("lyricPage"), model);
  QVariantMap props;
  props.insert(QStringLiteral("windowId"), ok ? windowId : -1);
  if (!instance.loadRoot(QUrl(QStringLiteral("qrc:/lirra/desktop_lyric/DesktopLyricPage.qml")),
                         props)) {
    qWarning().noquote() << "desktop lyric: page not loaded:" << instance.errors().join('\n');
    return nullptr;
  }
  // The font refresh sizes the window once its first frame is drawn.
  auto once = std::make_shared<QMetaObject::Connection>();
  QPointer<DesktopLyricPageModel> guard(model);
  *once = QObject::connect(w, &QQuickWindow::frameSwapped, model, [once, guard] {
    QObject::disconnect(*once);
    if (guard)
      QMetaObject::invokeMethod(guard.data(), &DesktopLyricPageModel::firstFrameDrawn,
                                Qt::QueuedConnection);
  });
  return model;
}

}  // namespace DesktopLyricWindow

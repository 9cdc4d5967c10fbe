/*
 * Keeps the main window's root state. It tracks the window size as a ScreenScale, copies every
 * colour token into a property map for QML, reads the dark flag again on each rebuild, toggles
 * playback on the space key and sends one start-up timing record. initState connects the window's
 * size signals, starts the crash plugin's init without awaiting it, and ends with a rebuild so the
 * colours match the stored theme.
 */
#include "home/app_root.h"

#include <QDateTime>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickWindow>

#include "config/global_config.h"
#include "extensions/guarded_zone.h"
#include "extensions/velmo_vexo.h"
#include "log/lr_log.h"
#include "models/music_model.h"
#include "models/provider_store.h"
#include "theme/skin_color.h"
#include "utils/sp_util.h"

namespace {
QColor argb(quint32 v) {
  return QColor::fromRgba(v);
}
}  // namespace

DodUrUvara::DodUrUvara(QObject* parent) : ThemeState(parent) {
  refreshColors();
}

void DodUrUvara::initState(QQuickWindow* window) {
  ThemeState::initState(window);
  if (window) {
    // The window is held by QPointer, so a size signal arriving after the window is gone does
    // nothing.
    const auto follow = [this, w = QPointer<QQuickWindow>(window)] {
      if (w) setWindowSize(w->size());
    };
    connect(window, &QWindow::widthChanged, this, follow);
    connect(window, &QWindow::heightChanged, this, follow);
    follow();
  }
  // The init task runs inside the guarded zone; its result is not awaited here.
  GuardedZone::guarded([]() -> QCoro::Task<> { co_await VelmoVexo::init(); }());
  onRebuild();
}

void DodUrUvara::setWindowSize(QSizeF size) {
  const ScreenScale scale = ScreenScale::forWindow(size);
  // scaleChanged is emitted only when the computed scale really differs, so a resize that keeps
  // the same factors leaves the QML bindings alone.
  if (scale == m_scale) return;
  m_scale = scale;
  emit scaleChanged();
}

bool DodUrUvara::onKeyEvent(int key, bool isKeyDown, bool isAutoRepeat) {
  if (!isKeyDown || isAutoRepeat) return false;
  if (key != Qt::Key_Space) return false;
  LRLog::logInfo("home", "key", QStringLiteral("key board space toggle"));
  if (Store::musicModel) Store::musicModel->togglePlay();
  return true;
}

QVariantMap DodUrUvara::startTimingFields(qint64 nowMs, qint64 startMs) {
  // The ad time is always zero, so STARTTM is just now minus start: now 1500 and start 1000 give
  // 500.
  const qint64 showAd = 0;
  return {{"SHOWAD_TIME", showAd}, {"STARTTM", nowMs - startMs + showAd}};
}

void DodUrUvara::firstFrameCallBack() {
  // A non-zero time marks the record as sent, so later frames send nothing.
  if (m_firstFrameMs) return;
  m_firstFrameMs = QDateTime::currentMSecsSinceEpoch();
  const QVariantMap f = startTimingFields(m_firstFrameMs, lrStartTime());
  LRLog::sendMsg(QStringLiteral("LIR_START_TM"),
                 LRLog::Json{{"SHOWAD_TIME", f.value("SHOWAD_TIME").toLongLong()},
                             {"STARTTM", f.value("STARTTM").toLongLong()}});
}

void DodUrUvara::onRebuild() {
  // Until SpUtil has loaded, the theme counts as light.
  m_isDark = SpUtil::isLoaded() && SpUtil::getBool("isDark", false);
  refreshColors();
}

QColor DodUrUvara::pageBackground() const {
  return argb(SkinColors::currentTheme().scaffoldBackground);
}

QColor DodUrUvara::color(const QString& token) const {
  const auto v = skin_color::token(token);
  return v ? argb(*v) : QColor();
}

void DodUrUvara::refreshColors() {
  for (const QString& name : skin_color::tokenNames()) {
    const QColor c = color(name);
    // Only a colour that differs from the stored one is inserted, so unchanged tokens are not
    // written again.
    if (m_colors.value(name).value<QColor>() != c) m_colors.insert(name, c);
  }
}

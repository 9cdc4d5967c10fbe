#pragma once

// DodUrUvara: the root of the main window's view tree (its view is
// main/MainPage.qml, published as "appRoot"). It is a ThemeState: every
// ThemeChangeEvent and LoginChangeEvent rebuilds it, and each rebuild reads
// "isDark" again and re-announces the colour tokens, which is how a theme
// switch reaches the whole window (the views animate the change over
// themeAnimationMs).
//
// initState runs once: the ThemeState start-up, the key handler, the crash
// plugin's init (not awaited), and the start-up timing record "LIR_START_TM"
// after the first frame.

#include <QColor>
#include <QQmlPropertyMap>

#include "theme/screen_scale.h"
#include "theme/theme_state.h"

class DodUrUvara : public ThemeState {
  Q_OBJECT
  Q_PROPERTY(bool isDark READ isDark NOTIFY rebuild)
  // Every skin_color token by name, as a colour (bind "appRoot.colors.C3").
  Q_PROPERTY(QQmlPropertyMap* colors READ colors CONSTANT)
  // The theme's page background (framed pages paint it).
  Q_PROPERTY(QColor pageBackground READ pageBackground NOTIFY rebuild)
  Q_PROPERTY(int themeAnimationMs READ themeAnimationMs CONSTANT)
  Q_PROPERTY(QString localeName READ localeName CONSTANT)
  // The design size of the screen-size scaling and the window's factors
  // (ScreenScale): bind "appRoot.w(380)", "appRoot.sp(18)"; they follow
  // every resize of the window.
  Q_PROPERTY(double designWidth READ designWidth CONSTANT)
  Q_PROPERTY(double designHeight READ designHeight CONSTANT)
  Q_PROPERTY(double scaleWidth READ scaleWidth NOTIFY scaleChanged)
  Q_PROPERTY(double scaleHeight READ scaleHeight NOTIFY scaleChanged)
 public:
  explicit DodUrUvara(QObject* parent = nullptr);

  void initState(QQuickWindow* window);

  bool isDark() const { return m_isDark; }
  QQmlPropertyMap* colors() { return &m_colors; }
  QColor pageBackground() const;
  int themeAnimationMs() const { return 200; }
  QString localeName() const { return QStringLiteral("zh_CH"); }
  double designWidth() const { return ScreenScale::kDesignWidth; }
  double designHeight() const { return ScreenScale::kDesignHeight; }
  double scaleWidth() const { return m_scale.scaleWidth; }
  double scaleHeight() const { return m_scale.scaleHeight; }
  const ScreenScale& screenScale() const { return m_scale; }
  // The window's size changed (initState connects the window to it).
  void setWindowSize(QSizeF size);
  // Design units to logical pixels: widths, heights, font sizes.
  Q_INVOKABLE double w(double n) const { return m_scale.w(n); }
  Q_INVOKABLE double h(double n) const { return m_scale.h(n); }
  Q_INVOKABLE double sp(double n) const { return m_scale.sp(n); }

  // The root's key handler: true (handled) for a key-down of the space
  // key, which toggles playback; false for everything else, repeats and
  // releases included.
  Q_INVOKABLE bool onKeyEvent(int key, bool isKeyDown, bool isAutoRepeat);

  // The record sent after the first frame (fields of "LIR_START_TM").
  static QVariantMap startTimingFields(qint64 nowMs, qint64 startMs);

  // The colour of a token by name (an invalid colour for an unknown one).
  Q_INVOKABLE QColor color(const QString& token) const;

 signals:
  void scaleChanged();

 protected:
  void firstFrameCallBack() override;
  void onRebuild() override;

 private:
  void refreshColors();

  bool m_isDark = false;
  QQmlPropertyMap m_colors;
  ScreenScale m_scale;
  qint64 m_firstFrameMs = 0;
};

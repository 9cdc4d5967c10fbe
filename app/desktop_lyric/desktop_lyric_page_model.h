#pragma once

// DesktopLyricPageModel: the state and rules of the desktop-lyric window (its
// own engine instance). It starts from the creation arguments, follows the
// main window's messages, and sends every user action to window 0; the QML
// page (DesktopLyricPage.qml) only shows its properties and forwards clicks,
// pointer entry and drags.
//
// Messages it accepts (handleMessage), only from the main window (window 0);
// "windowHover" and "windowDidMove" only from the window system side
// (WindowMessenger::kNativeSender, delivered by the window port). Every
// argument is checked against its type; a malformed call is logged and has
// no effect. Every accepted call is answered "result".
//
// Lock: while locked the window ignores input (click-through); a 200 ms poll
// of the pointer shows the hover state and lets clicks reach the window only
// while the pointer is over the lock button, so the button still unlocks.
//
// Thread rule: the lyric window's App thread only.

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "engine/engine_instance.h"
#include "widget/lyric/desktop_location.h"
#include "widget/lyric/lyric_line_model.h"
#include "widget/lyric/lyric_style.h"

class AppTimer;

// The window system operations the page uses (the multi-window facility's
// window controller).
class LyricWindowPort {
 public:
  virtual ~LyricWindowPort() = default;
  virtual QRectF frame() const = 0;
  virtual void setFrame(const QRectF& frame) = 0;
  virtual void startDrag() = 0;
  virtual void setIgnoreClicks(bool ignore) = 0;
  virtual QPointF pointerLocation() const = 0;
  virtual double devicePixelRatio() const = 0;
  // Where the window system side delivers "windowHover" (bool) and
  // "windowDidMove" ({x, y, width, height}).
  using NativeSink = std::function<void(const QString& method, const QVariant& argument)>;
  virtual void setNativeSink(NativeSink sink) { Q_UNUSED(sink); }
};

class DesktopLyricPageModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(LyricLineModel* lyricModel READ lyricModel CONSTANT)
  Q_PROPERTY(LyricStyle* lyricUI READ lyricUI CONSTANT)
  Q_PROPERTY(double position READ position NOTIFY positionChanged)
  Q_PROPERTY(bool isPlay READ isPlay NOTIFY stateChanged)
  Q_PROPERTY(bool isLike READ isLike NOTIFY stateChanged)
  Q_PROPERTY(bool isFL READ isFL NOTIFY stateChanged)
  Q_PROPERTY(bool isOpenFL READ isOpenFL NOTIFY stateChanged)
  Q_PROPERTY(int fontSize READ fontSize NOTIFY stateChanged)
  Q_PROPERTY(QString fontColor READ fontColor NOTIFY stateChanged)
  Q_PROPERTY(bool isLock READ isLock NOTIFY stateChanged)
  Q_PROPERTY(bool isHover READ isHover NOTIFY stateChanged)
  Q_PROPERTY(bool isFirstShow READ isFirstShow NOTIFY stateChanged)
  Q_PROPERTY(bool isDragging READ isDragging NOTIFY stateChanged)
  Q_PROPERTY(bool showSetting READ showSetting NOTIFY stateChanged)
  Q_PROPERTY(bool showFontSize READ showFontSize NOTIFY stateChanged)
  Q_PROPERTY(bool showFontColor READ showFontColor NOTIFY stateChanged)
  Q_PROPERTY(int updateFlag READ updateFlag NOTIFY stateChanged)
  Q_PROPERTY(bool controlsVisible READ controlsVisible NOTIFY stateChanged)
  Q_PROPERTY(bool hovered READ hovered NOTIFY stateChanged)
  Q_PROPERTY(QColor backgroundColor READ backgroundColor NOTIFY stateChanged)
  Q_PROPERTY(double settingHeight READ settingHeight NOTIFY stateChanged)
  Q_PROPERTY(double lyricAreaWidth READ lyricAreaWidth NOTIFY stateChanged)
  Q_PROPERTY(double lyricAreaHeight READ lyricAreaHeight NOTIFY stateChanged)
  Q_PROPERTY(QVariantList fontSizes READ fontSizes CONSTANT)
  Q_PROPERTY(QVariantList fontColors READ fontColors CONSTANT)

 public:
  static constexpr qint64 kLockPollMs = 200;
  static constexpr int kMainWindow = 0;

  DesktopLyricPageModel(int windowId, const QVariantMap& windowArgs,
                        std::unique_ptr<LyricWindowPort> port, QObject* parent = nullptr);
  ~DesktopLyricPageModel() override;

  // Start: the message handler, the creation arguments, "home" when
  // auto-shown, the lyric. The font refresh runs after the first frame
  // (firstFrameDrawn).
  void start();
  Q_INVOKABLE void firstFrameDrawn();

  // The decoded third launch argument: an empty map for an empty text; none
  // when the text is not a JSON object.
  static std::optional<QVariantMap> decodeArgs(const QString& json);

  QCoro::Task<QVariant> handleMessage(toolkit::WindowCall call);

  LyricLineModel* lyricModel() { return &m_lyricModel; }
  LyricStyle* lyricUI() { return &m_lyricUI; }
  double position() const { return double(m_position); }
  bool isPlay() const { return m_isPlay; }
  bool isLike() const { return m_isLike; }
  bool isFL() const { return m_isFL; }
  bool isOpenFL() const { return m_isOpenFL; }
  int fontSize() const { return m_fontSize; }
  QString fontColor() const { return m_fontColor; }
  bool isLock() const { return m_isLock; }
  bool isHover() const { return m_isHover; }
  bool isFirstShow() const { return m_isFirstShow; }
  bool isDragging() const { return m_isDragging; }
  bool showSetting() const { return m_showSetting; }
  bool showFontSize() const { return m_showFontSize; }
  bool showFontColor() const { return m_showFontColor; }
  int updateFlag() const { return m_updateFlag; }
  bool hovered() const { return m_isFirstShow || m_isHover || m_isDragging; }
  bool controlsVisible() const { return hovered() && !m_isLock; }
  QColor backgroundColor() const;
  double settingHeight() const { return m_isFL ? 102 : 72; }
  double lyricAreaWidth() const { return desk_lyric::lyricAreaSize(m_fontSize).width(); }
  double lyricAreaHeight() const { return desk_lyric::lyricAreaSize(m_fontSize).height(); }
  QVariantList fontSizes() const;
  QVariantList fontColors() const;
  std::optional<DesktopLocation> location() const { return m_location; }
  const UIDeskLR& style() const { return m_lyricUI; }
  bool lockPollRunning() const;

  // ---- the controls (each sends its message to window 0)
  Q_INVOKABLE void clickHome();
  Q_INVOKABLE void clickClose();
  Q_INVOKABLE void clickPre();
  Q_INVOKABLE void clickPlay();
  Q_INVOKABLE void clickNext();
  Q_INVOKABLE void clickLike();
  Q_INVOKABLE void openSetting();
  Q_INVOKABLE void toggleLock();
  Q_INVOKABLE void toggleOpenFL();
  Q_INVOKABLE void pickFontSize(int size);
  Q_INVOKABLE void pickFontColor(const QString& name);
  Q_INVOKABLE void setShowFontSize(bool show);
  Q_INVOKABLE void setShowFontColor(bool show);

  // ---- pointer and drag over the whole window
  Q_INVOKABLE void pointerEntered();
  Q_INVOKABLE void pointerLeft();
  Q_INVOKABLE void pointerReleased();
  Q_INVOKABLE void dragStarted();
  Q_INVOKABLE void tapReleased();

  // The font refresh: styles, then the window's size from the font, the
  // location, and a new layout. False when the window's frame could not be
  // read (nothing resized).
  bool refreshFontUI();

 signals:
  void positionChanged();
  void stateChanged();

 private:
  void send(const QString& method, const QVariant& argument = QString());
  void setLock(bool lock);
  void pollPointer();
  bool loadLyric(const QVariant& lyric);
  void changed();
  void closeSettingPopup();

  int m_windowId;
  QVariantMap m_windowArgs;
  std::unique_ptr<LyricWindowPort> m_port;
  LyricLineModel m_lyricModel;
  UIDeskLR m_lyricUI;
  qint64 m_position = 0;
  bool m_isPlay = true;
  bool m_isLike = false;
  bool m_isFL = false;
  int m_fontSize = desk_lyric::kDefaultFontSize;
  QString m_fontColor = QString::fromLatin1(desk_lyric::kDefaultFontColor);
  bool m_isFirstShow = true;
  std::optional<DesktopLocation> m_location;
  bool m_isLock = false;
  bool m_isHover = false;
  bool m_isOpenFL = true;
  int m_updateFlag = 0;
  bool m_isDragging = false;
  bool m_showFontSize = false;
  bool m_showFontColor = false;
  bool m_showSetting = false;
  AppTimer* m_lockTimer = nullptr;
  bool m_started = false;
};

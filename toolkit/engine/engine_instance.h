#pragma once

// Engine instances: each runs the App module's entry point in a window of its
// own, with its own QQmlEngine and QQuickWindow, all in this process on the
// GUI thread.
//
//   EngineHost::setEntryPoint(appMain);       // the host, once
//   EngineHost::createInstance({});           // window 0, the main window
//   EngineHost::createWindow("{...}");        // the desktop-lyric window:
//                                             // args "multi_window", id, json
//
// Windows talk to each other only through WindowMessenger (method calls with
// channel values, answered asynchronously), never through shared objects.
// The title-bar role of a web-view window is started with arguments whose
// first element is TitleBarFacility::kArgument.

#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>

#include "channels/channel_registry.h"

namespace toolkit {

class EngineInstance : public QObject {
  Q_OBJECT
 public:
  EngineInstance(int windowId, QStringList arguments, QObject* parent = nullptr);
  ~EngineInstance() override;

  int windowId() const { return m_windowId; }
  const QStringList& arguments() const { return m_arguments; }
  QQmlEngine* engine() const { return m_engine.get(); }
  QQuickWindow* window() const { return m_window.get(); }

  // Loads a QML component as the window's content, filling the window.
  // Context properties set before stay visible to it. Returns nullptr and
  // keeps the errors (errors()) when the component cannot be created.
  QQuickItem* loadRoot(const QUrl& url, const QVariantMap& initialProperties = {});
  QQuickItem* rootItem() const { return m_root.data(); }
  QStringList errors() const { return m_errors; }
  // A picture view's report that its picture cannot be shown (Image,
  // AnimatedImage, BorderImage): the view's state (its status is Error). The
  // engine prints it once, like every warning, but it is not an error of the
  // program: it is neither kept nor handed on (qmlErrors).
  static bool isPictureFailure(const QQmlError& warning);

  // The window controller of the multi-window facility.
  void show();
  void hide();
  void close();

 signals:
  // The engine's warnings (but a picture's failure) and the errors of a root
  // that cannot be created.
  void qmlErrors(const QStringList& messages);

 private:
  int m_windowId;
  QStringList m_arguments;
  std::unique_ptr<QQmlEngine> m_engine;
  std::unique_ptr<QQuickWindow> m_window;
  QPointer<QQuickItem> m_root;
  QStringList m_errors;
};

// Windows with this property set to true are left as they are when the
// application is reopened (a second launch); the multi-window facility sets
// it on the windows it creates.
constexpr const char* kIgnoreOnReopenProperty = "lirraIgnoreOnReopen";

class EngineHost {
 public:
  using EntryPoint = std::function<void(EngineInstance& instance, const QStringList& arguments)>;

  static void setEntryPoint(EntryPoint entry);
  // Makes an instance (window id: 0 for the first, then the next free id)
  // and runs the entry point with arguments.
  static EngineInstance* createInstance(const QStringList& arguments);
  // The multi-window facility: a new window whose instance starts with
  // "multi_window", its id and the JSON text of its settings.
  static EngineInstance* createWindow(const QString& settingsJson);
  static EngineInstance* instance(int windowId);
  static QList<int> windowIds();
  // Closes and deletes every instance (the host's exit, tests).
  static void destroyAll();
};

// Method calls between windows. A window installs its handler under its id;
// another window calls it by that id and names itself as the sender, so that
// a handler can refuse calls from windows it does not talk to. The sender id
// travels with the call; the native side of the facility (no window) uses
// kNativeSender.
struct WindowCall {
  int senderId = -1;
  QString method;
  QVariant argument;
};
using WindowCallHandler = std::function<QCoro::Task<QVariant>(WindowCall call)>;

class WindowMessenger {
 public:
  static constexpr int kNativeSender = -1;
  // The handler's value is the answer; an exception answers an Error with
  // the exception's text (see MethodChannel::setAsyncMethodCallHandler).
  static void setHandler(int windowId, QObject* context, WindowCallHandler handler);
  static void clearHandler(int windowId);
  static QCoro::Task<MethodResult> invokeMethod(int senderId, int targetWindowId,
                                                const QString& method,
                                                const QVariant& argument = QVariant());
  // Sends without waiting for the answer; a failure is logged, not raised.
  static void post(int senderId, int targetWindowId, const QString& method,
                   const QVariant& argument = QVariant());
  static QString channelName(int windowId);
};

// The title-bar entry of the web-view window facility.
class TitleBarFacility {
 public:
  static constexpr const char* kArgument = "web_view_title_bar";
  static bool accepts(const QStringList& arguments);
  // Loads page into the instance as its title bar (a strip of 28 px high,
  // frameless). Returns false when the page cannot be loaded.
  static bool run(EngineInstance& instance, const QStringList& arguments, const QUrl& page);
};

}  // namespace toolkit

#pragma once

// Internals of the web-view library (web_view_engine.cpp): the page, the view and
// the object that the page's shim talks to over QWebChannel.

#include <QCloseEvent>
#include <QObject>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <functional>

namespace toolkit::web_detail {

// The one object of the window's channel ("lirraBridge").
class BridgeObject : public QObject {
  Q_OBJECT
 public:
  std::function<void(const QString& name, const QVariant& body)> onPost;
  // name "": the web-message route; otherwise a named message handler.
  Q_INVOKABLE void post(const QString& name, const QVariant& body) {
    if (onPost) onPost(name, body);
  }
};

// Ends every request of a reported scheme, none is ever loaded. A main
// frame's navigation, let through to here, is reported first (onRequest:
// true when a window was waiting for it) and then aborted, which leaves the
// page where it was; any other request is denied.
class ReportedSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  std::function<bool(const QUrl& url, const QUrl& initiator)> onRequest;
  void requestStarted(QWebEngineUrlRequestJob* job) override {
    const bool reported = onRequest && onRequest(job->requestUrl(), job->initiator());
    job->fail(reported ? QWebEngineUrlRequestJob::RequestAborted
                       : QWebEngineUrlRequestJob::RequestDenied);
  }
};

class BridgePage : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;
  std::function<bool(const QUrl&, bool mainFrame)> onNavigation;
  std::function<QString(const QString&, const QString&)> onPrompt;

 protected:
  // Only the level and the script's origin: what the page printed may hold
  // anything.
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int lineNumber, const QString& sourceID) override {
    Q_UNUSED(message);
    Q_UNUSED(lineNumber);
    const char* name = level == ErrorMessageLevel     ? "error"
                       : level == WarningMessageLevel ? "warning"
                                                      : "info";
    // The script's origin; a script without an address of its own (inline,
    // evaluated) speaks for the page.
    QUrl from(sourceID);
    if (from.host().isEmpty()) from = url();
    const QString origin = from.host().isEmpty()
                               ? from.scheme()
                               : from.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath |
                                               QUrl::RemoveQuery | QUrl::RemoveFragment)
                                     .toString();
    qInfo("web page console message (%s) from %s", name, qPrintable(origin));
  }
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    Q_UNUSED(type);
    return onNavigation ? onNavigation(url, isMainFrame) : true;
  }
  bool javaScriptPrompt(const QUrl& origin, const QString& msg, const QString& defaultValue,
                        QString* result) override {
    Q_UNUSED(origin);
    if (!onPrompt) return false;
    *result = onPrompt(msg, defaultValue);
    return true;
  }
};

class BridgeView : public QWebEngineView {
  Q_OBJECT
 public:
  using QWebEngineView::QWebEngineView;
  std::function<void()> onClosed;

 protected:
  void closeEvent(QCloseEvent* e) override {
    QWebEngineView::closeEvent(e);
    if (e->isAccepted() && onClosed) onClosed();
  }
};

}  // namespace toolkit::web_detail

#pragma once

// WebPage: the web-page window of the feedback service's pages (opened by
// the settings page's "联系客服" and "反馈历史"). At most one window exists:
// opening another closes the one before. The window is 822 x 583, titled by
// its opener, its web profile in "webview" under the cache base folder. Its
// page speaks to the App through the JavaScript bridge (js_bridge.h) by the
// message handler "LirraPcApi" and the web-message route; its user agent
// ends in " LirraWebView/1.0.0 mac"; prompts are answered with "".
//
// Navigation to the feedback service's scheme ("ovlet://...") reaches the
// log upload (WebViewPageStart) only when the main frame, while it shows
// the trusted https feedback page (isFeedbackPage), asked for it itself
// (the request's initiator is the page's origin: a frame inside the page
// that navigates the top frame is not); any other is logged and ignored.
// Such addresses are never loaded.
//
// Server certificates: the engine's roots, plus the App's extra CA file
// ("tls/extraCaFile", the same the App's HTTPS clients trust).
//
// Thread rule: App thread only.

#include <QString>
#include <QUrl>

#include <QCoroTask>

namespace toolkit {
class WebViewWindow;
}

class WebPage {
 public:
  static QCoro::Task<toolkit::WebViewWindow*> openUrl(QString url, QString title);
  // The last window opened (it may have been closed by the user).
  static toolkit::WebViewWindow* current();
  // Whether the web profile is in use: once a window was opened, the
  // profile stays open for the rest of the run (WebViewWindow keeps one per
  // data folder), so its folder must not be deleted under it.
  static bool profileInUse();
  static QString profileFolderName() { return QStringLiteral("webview"); }
  // A trusted https page whose path and fragment are those of the feedback
  // pages ("/activity/supportNestvale/index.html#/pc/...").
  static bool isFeedbackPage(const QUrl& url);
  // How many feedback addresses ("ovlet...") the windows saw, handed on or
  // ignored (tests wait on it).
  static int feedbackAddressesSeen();
  // Closes and releases the window and the web profiles (the exit
  // sequence, tests).
  static void shutdown();
};

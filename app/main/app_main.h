#pragma once

// The App module's entry point. The host runs appMain in every engine
// instance with the instance's launch arguments:
//   "multi_window", <window id>, <JSON of settings>  the desktop-lyric window
//   TitleBarFacility::kArgument, ...                 a web-view window's title bar
//   anything else                                    the main window
// Other arguments of the main window: "showConsole" (exact element) and
// "channelId:<channel>".
//
// The main window's body runs in the crash-report plugin's guarded zone and
// goes on asynchronously after appMain returned; its steps are recorded in
// StartupTrace. StartupEnvironment holds the seams of start-up that tests and
// later code replace (screen width, device information, the server
// configuration fetch).

#include <QSizeF>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "device/device_info.h"

namespace toolkit {
class EngineInstance;
}

enum class AppRole { mainWindow, desktopLyric, webTitleBar };

struct StartupEnvironment {
  // Width of the primary display in logical points; none when unknown.
  std::function<std::optional<double>()> primaryScreenWidth;
  std::function<toolkit::DeviceInfo()> deviceInfo;
  // Fetches the server configuration into the preferences and completes in
  // every case (failures are logged by it). Default: ApiService.
  std::function<QCoro::Task<>()> fetchServerConfig;
  // Whether the main window is shown once ready (off in tests).
  bool showWindow = true;
};

void setStartupEnvironment(StartupEnvironment env);
StartupEnvironment& startupEnvironment();

AppRole appMain(toolkit::EngineInstance& instance, const QStringList& arguments);

// The pieces of start-up, for tests.
void parseArgs(const QStringList& arguments);
// A channel text that URI component encoding leaves unchanged.
bool isValidChannel(const QString& channel);
QCoro::Task<QSizeF> calWindowSize();
// lrStartTime(), the cold-start time of the main window: config/global_config.h.
bool showConsole();
// Whether "lr_app_channel" has its handler (created at the end of start-up).
bool methodChannelAppInstalled();

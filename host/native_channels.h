#pragma once

// The native ends of the App's channels that exist so far, registered by
// the program's start-up (main.cpp) and by tests that run the same start-up.
//
// "lr_download" (download bridge, lr_download_plugin.h): Meshload's tasks
// and loopback URLs, the CDN URL whenever the library cannot serve a song.
// "velmo_vexo" (crash-report plugin, crash_report_bridge.h): "initVexo"
// starts the crash and analytics kit; "postCatchedException" hands it the
// App's caught errors.
// "lr_app_channel": the host sends nothing on it.

#include <QObject>

namespace host {

void registerNativeChannels(QObject* context);

}  // namespace host

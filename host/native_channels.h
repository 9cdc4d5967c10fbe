#pragma once

// The native ends of the App's channels that exist so far, registered by
// the program's start-up (main.cpp) and by tests that run the same start-up.
//
// "lr_download" (download bridge, lr_download_plugin.h): Meshload's tasks
// and loopback URLs, the CDN URL whenever the library cannot serve a song.
// "velmo_vexo" (crash-report plugin): until the crash kit is linked the kit is
// never enabled, so "initVexo" and "postCatchedException" report nothing and
// answer false, as the native end does for a kit that did not start.
// "lr_app_channel": the host sends nothing on it.

#include <QObject>

namespace host {

void registerNativeChannels(QObject* context);

}  // namespace host

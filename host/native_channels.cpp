#include "native_channels.h"

#include "channels/channel_registry.h"
#include "crash_report_bridge.h"
#include "lr_download_plugin.h"

namespace host {

void registerNativeChannels(QObject* context) {
  // The download bridge first, as the plugins are registered.
  LrDownloadPlugin::registerWithRegistrar(context);
  registerCrashReportChannel(context);
}

}  // namespace host

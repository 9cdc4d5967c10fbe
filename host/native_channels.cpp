#include "native_channels.h"

#include "channels/channel_registry.h"
#include "lr_download_plugin.h"

namespace host {

void registerNativeChannels(QObject* context) {
  // The download bridge first, as the plugins are registered.
  LrDownloadPlugin::registerWithRegistrar(context);
  toolkit::MethodChannel("velmo_vexo")
      .setMethodCallHandler(context,
                            [](const toolkit::MethodCall& call, toolkit::MethodReply reply) {
                              if (call.method == QLatin1String("initVexo") ||
                                  call.method == QLatin1String("postCatchedException"))
                                reply.success(false);
                              else
                                reply.notImplemented();
                            });
}

}  // namespace host

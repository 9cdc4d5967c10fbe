#include "main/method_channel_app.h"

#include <QJsonDocument>

#include "channels/channel_registry.h"
#include "main/app_main.h"
#include "utils/debug_print.h"
#include "utils/sp_util.h"

namespace {
MethodChannelApp* gAppChannel = nullptr;

QString argumentText(const QVariant& v) {
  if (v.typeId() == QMetaType::QVariantMap || v.typeId() == QMetaType::QVariantList)
    return QString::fromUtf8(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact));
  return v.isValid() ? v.toString() : QStringLiteral("null");
}
}  // namespace

MethodChannelApp* MethodChannelApp::instance() {
  if (!gAppChannel) gAppChannel = new MethodChannelApp();
  return gAppChannel;
}

bool MethodChannelApp::exists() {
  return gAppChannel != nullptr;
}

MethodChannelApp::MethodChannelApp() {
  toolkit::MethodChannel(kChannel).setMethodCallHandler(this, [](const toolkit::MethodCall& call,
                                                                 toolkit::MethodReply reply) {
    debugPrint("methodCallHandler : " + call.method + " - " + argumentText(call.arguments));
    if (call.method == QLatin1String("onInit")) {
      const QString channel = call.arguments.toMap().value("channel").toString();
      if (!channel.isEmpty() && isValidChannel(channel) && channel != SpUtil::getString("channel"))
        SpUtil::setString("channel", channel);
    }
    reply.success();
  });
}

/*
 * Connects the App's uncaught-error zone to the crash-report plugin over a method channel.
 * postCatchedException installs a zone handler, routes AppClock callbacks and the engine's QML
 * errors into the zone, and runs the body as guarded work. Each escaped error first goes to the
 * caller's onError, then is printed. Unless it matches the ignore pattern, it is uploaded through
 * uploadException, and a failed upload is only printed.
 */
#include "extensions/velmo_vexo.h"

#include <QDebug>
#include <QStringList>
#include <QVariantMap>

#include "channels/channel_registry.h"
#include "engine/engine_instance.h"
#include "extensions/guarded_zone.h"
#include "utils/app_clock.h"
#include "utils/build_settings.h"

namespace {

void handleZoneError(const std::function<bool(const QString&)>& onError, const QString& error,
                     const QString& stack) {
  // When onError returns true, the error is neither printed nor reported.
  if (onError && onError(error)) return;
  // The toolkit's default presentation: print it.
  qWarning().noquote() << "Error:" << error;
  if (VelmoVexo::isIgnored(error)) return;
  // The coroutine takes its strings by value, so its frame keeps its own copies while the upload
  // is suspended.
  auto report = [](QString m, QString d) -> QCoro::Task<> {
    try {
      co_await VelmoVexo::uploadException(m, d);
    } catch (const std::exception& e) {
      qWarning().noquote() << "crash report failed:" << e.what();
    }
  };
  report(error, stack);
}

}  // namespace

// Wraps each part in a group and joins them with "|"; for example, "Failed host lookup" becomes
// "(Failed host lookup)".
QString VelmoVexo::ignoreBugReg() {
  const QStringList parts{
      QString::fromLatin1(kHttpErrorTypeName) + ".",
      "Failed host lookup",
      "Exception: Invalid image data",
      "Connection closed while receiving data",
      "HTTP request failed, statusCode:",
      "Connection timed out",
      "Software caused connection abort",
      "HttpException: Invalid statusCode:",
      "Connection closed before full header was received",
      "Failed to load video",
      "HttpException: Read failed",
      "SocketException: Connection failed",
      "Connection reset by peer",
      "Redirect loop detected",
      "Write failed",
      "Connection terminated during handshake",
      "Operation timed out",
      "Connection failed",
      "No route to host",
  };
  QStringList wrapped;
  for (const QString& p : parts) wrapped << "(" + p + ")";
  return wrapped.join("|");
}

bool VelmoVexo::isIgnored(const QString& errorText) {
  // Compiled once on first use; the match is unanchored, so a listed text anywhere in the error is
  // enough.
  static const QRegularExpression re(ignoreBugReg());
  return re.match(errorText).hasMatch();
}

QCoro::Task<bool> VelmoVexo::init() {
  QVariantMap args;
  args.insert("useNimbra", true);
  args.insert("appId", BuildSettings::value("crash/appId"));
  args.insert("channel", QVariant::fromValue(nullptr));
  args.insert("initDelay", 0);
  const toolkit::MethodResult r =
      co_await toolkit::MethodChannel(kChannel).invokeMethod("initVexo", args);
  // True only when the call succeeded and returned a bool that is true; any other value, including
  // a non-bool truthy one, answers false.
  co_return r.ok() && r.value.typeId() == QMetaType::Bool&& r.value.toBool();
}

QCoro::Task<> VelmoVexo::uploadException(const QString& message, const QString& detail) {
  QVariantMap args;
  args.insert("crash_message", message);
  args.insert("crash_detail", detail);
  const toolkit::MethodResult r =
      co_await toolkit::MethodChannel(kChannel).invokeMethod("postCatchedException", args);
  // Any result other than Success throws with the channel's error code, or with "no native end"
  // when the code is empty.
  if (r.kind != toolkit::MethodResult::Success)
    throw std::runtime_error(("postCatchedException: " +
                              (r.errorCode.isEmpty() ? QString("no native end") : r.errorCode))
                                 .toStdString());
}

void VelmoVexo::postCatchedException(std::function<QCoro::Task<>()> body,
                                     std::function<bool(const QString&)> onError,
                                     toolkit::EngineInstance* instance) {
  // onError is captured by copy, so the handler keeps working after this call returns.
  GuardedZone::setHandler([onError](const QString& error, const QString& stack) {
    handleZoneError(onError, error, stack);
  });
  AppClock::setCallbackGuard([](const std::function<void()>& fn) { GuardedZone::run(fn); });
  if (instance) {
    QObject::connect(instance, &toolkit::EngineInstance::qmlErrors, instance,
                     [](const QStringList& errors) {
                       // QML errors carry no C++ stack, so each is reported with an empty trace.
                       for (const QString& e : errors) GuardedZone::handleUncaught(e, QString());
                     });
  }
  // The body starts only after the handler and the guards are installed, so errors it raises reach
  // them.
  GuardedZone::guarded(body());
}

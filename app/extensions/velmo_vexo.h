#pragma once

// VelmoVexo: the App's side of the crash-report plugin on the method channel
// "velmo_vexo".
//
// postCatchedException() runs the main window's start-up body in the guarded
// zone: every error that escapes App code (the body, event-bus handlers,
// guarded tasks, AppClock timer callbacks, channel handlers, QML errors of
// the main window) reaches the zone's handler, which
//   1. asks the error callback (true: handled, stop);
//   2. prints the error and drops it when its text matches ignorePattern();
//   3. otherwise sends "postCatchedException" with "crash_message" (the text)
//      and "crash_detail" (the stack trace), not awaited.
// A failing report is only printed, never reported again.

#include <QRegularExpression>
#include <QString>
#include <functional>

#include <qcoro/qcorotask.h>

namespace toolkit {
class EngineInstance;
}

class VelmoVexo {
 public:
  static constexpr const char* kChannel = "velmo_vexo";
  // The error texts of the service client start with this name and a dot
  // ("HttpErrorType.connectionTimeout: ..."), matched by the first
  // alternative of the pattern.
  static constexpr const char* kHttpErrorTypeName = "HttpErrorType";

  // Sends "initVexo" and yields its answer (false when absent or failed).
  static QCoro::Task<bool> init();
  // Installs the hooks and runs body in the guarded zone; returns when the
  // body reached its first suspension. instance may be null (no QML hook).
  static void postCatchedException(std::function<QCoro::Task<>()> body,
                                   std::function<bool(const QString& error)> onError,
                                   toolkit::EngineInstance* instance = nullptr);
  static QCoro::Task<> uploadException(const QString& message, const QString& detail);

  // The ignore pattern (ignoreBugReg): 19 alternatives, case-sensitive.
  static QString ignoreBugReg();
  static bool isIgnored(const QString& errorText);
};

#pragma once

// The App's debug print and its path to the local log.
//
// debugPrint() is what the App's code uses for progress and error lines. Until
// the main window's start-up replaces the sink (first step of its body), the
// lines go to Qt's message log; afterwards every line is written as an
// information line with the tag "debugPrint" through the local log.
//
// lrLogInfo()/lrLogError() are the local log's entry points for code that is
// built before the log itself (preferences, paths). The log (app/log) installs
// itself with setLocalLogSink() when it starts; until then the lines go to
// Qt's message log. Never pass a secret to either.

#include <QString>
#include <functional>

struct LocalLogSink {
  std::function<void(const QString& tag, const QString& sub, const QString& msg)> info;
  std::function<void(const QString& tag, const QString& sub, const QString& msg)> error;
};

void debugPrint(const QString& text);
// Replaces where debugPrint() writes; an empty function restores the default.
void setDebugPrintSink(std::function<void(const QString&)> sink);

void lrLogInfo(const QString& tag, const QString& sub, const QString& msg);
void lrLogError(const QString& tag, const QString& sub, const QString& msg);
void setLocalLogSink(LocalLogSink sink);

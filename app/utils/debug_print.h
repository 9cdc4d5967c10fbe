#pragma once

// The App's debug print and its path to the local log.
//
// debugPrint() is what the App's code uses for progress and error lines. Until
// the main window's start-up replaces the sink (first step of its body), the
// lines go to Qt's message log; afterwards every line is written as an
// information line with the tag "debugPrint" through the local log, with the
// position of the code that printed it.
//
// lrLogInfo()/lrLogWarn()/lrLogError() are the local log's entry points for code that is
// built before the log itself (preferences, paths). The log (app/log) installs
// itself with setLocalLogSink() when it starts; until then the lines go to
// Qt's message log. Never pass a secret to either.

#include <QString>
#include <functional>
#include <source_location>
#include <type_traits>

using LocatedLine = std::function<void(const QString& tag, const QString& sub, const QString& msg,
                                       const std::source_location& where)>;

struct LocalLogSink {
  LocatedLine info;
  LocatedLine warn;
  LocatedLine error;
};

void debugPrint(const QString& text, std::source_location where = std::source_location::current());
// Replaces where debugPrint() writes; an empty function restores the default.
void setDebugPrintSink(
    std::function<void(const QString& text, const std::source_location& where)> sink);
// A sink that takes the text only.
template <class F>
requires(std::is_invocable_v<F, const QString&> &&
         !std::is_invocable_v<F, const QString&,
                              const std::source_location&>) void setDebugPrintSink(F sink) {
  setDebugPrintSink(std::function<void(const QString&, const std::source_location&)>(
      [sink = std::move(sink)](const QString& text, const std::source_location&) { sink(text); }));
}

void lrLogInfo(const QString& tag, const QString& sub, const QString& msg,
               std::source_location where = std::source_location::current());
void lrLogWarn(const QString& tag, const QString& sub, const QString& msg,
               std::source_location where = std::source_location::current());
void lrLogError(const QString& tag, const QString& sub, const QString& msg,
                std::source_location where = std::source_location::current());
void setLocalLogSink(LocalLogSink sink);

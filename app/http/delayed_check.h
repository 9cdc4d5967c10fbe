#pragma once

// The re-check chain of list loads: a loader runs its request, sets the
// state's result, and calls delayedCheckQuery with itself after every
// attempt. delayedCheckQuery waits delaySeconds (AppClock time); when the
// last attempt failed it adds 5 seconds and runs the loader again, so the
// attempts are 5, 10, 15, ... seconds apart until one succeeds or the loader
// stops calling delayedCheckQuery (for example after a logout).

#include <QString>
#include <functional>
#include <memory>

#include "eventbus/events.h"

enum class HttpRequestState { init, loading, success, failed };

QString toString(HttpRequestState state);  // "HttpRequestState.success", ...

struct ResultHttpRequestState {
  int delaySeconds = 5;
  HttpRequestState state = HttpRequestState::loading;
  QuerySrc querySrc = QuerySrc::dataModel;
};

using ResultHttpRequestStatePtr = std::shared_ptr<ResultHttpRequestState>;

// name: the loader's text form for the debug lines.
void delayedCheckQuery(std::function<void(ResultHttpRequestStatePtr)> loader,
                       ResultHttpRequestStatePtr state,
                       const QString& name = QStringLiteral("loader"));

/*
 * Runs the retry timer of list loads: each scheduled check either stops on success or lengthens
 * the wait by five seconds and reruns the loader.
 */
#include "http/delayed_check.h"

#include "utils/app_clock.h"
#include "utils/debug_print.h"

QString toString(HttpRequestState state) {
  switch (state) {
    case HttpRequestState::init:
      return QStringLiteral("HttpRequestState.init");
    case HttpRequestState::loading:
      return QStringLiteral("HttpRequestState.loading");
    case HttpRequestState::success:
      return QStringLiteral("HttpRequestState.success");
    case HttpRequestState::failed:
      return QStringLiteral("HttpRequestState.failed");
  }
  return {};
}

// The delay is raised before the loader runs, so the loader's next call schedules the longer wait.
// The first check comes after 5 s; if it failed, the next comes after 10 s, then 15 s.
void delayedCheckQuery(std::function<void(ResultHttpRequestStatePtr)> loader,
                       ResultHttpRequestStatePtr state, const QString& name) {
  // A null state schedules nothing and ends the chain.
  if (!state) return;
  AppClock::singleShot(
      qint64(state->delaySeconds) * 1000, nullptr, [loader = std::move(loader), state, name] {
        if (state->state == HttpRequestState::success) {
          debugPrint(
              QStringLiteral("~~~~~~~~~~~~~~~~~~~#######################delayedCheckQuery~~~") +
              name + QStringLiteral("~~~~~~success~~~~~~~"));
          return;
        }
        state->delaySeconds += 5;
        loader(state);
        debugPrint(QStringLiteral("~~~~~~~~###########失败重新尝试~~~~延时(") +
                   QString::number(state->delaySeconds) + QStringLiteral(")秒~~~~~loading~~~~~") +
                   name + QStringLiteral("~~"));
      });
}

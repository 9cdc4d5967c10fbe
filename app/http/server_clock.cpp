// The server clock of HttpUtils (svrNow, initSvrNow, resetSvrNow): apart
// from the client, so that the reading of the service's "curTime" can be
// tested and fuzzed without a network.

#include <limits>
#include <optional>
#include <string_view>

#include "http/http_utils.h"
#include "utils/app_clock.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

namespace {

using Json = JsonReader::Json;

struct ServerClock {
  std::optional<qint64> serverMark;
  qint64 localMark = 0;
};

ServerClock& serverClock() {
  static ServerClock c;
  return c;
}

}  // namespace

qint64 HttpUtils::svrNow() {
  const auto& c = serverClock();
  const qint64 now = AppClock::nowMs();
  if (!c.serverMark) return now;
  // The service's time comes from outside: one near the end of the range
  // stops there instead of wrapping round (the server mark is above 0, so
  // only the upper end can be passed).
  qint64 t = 0;
  if (__builtin_add_overflow(now - c.localMark, *c.serverMark, &t))
    return std::numeric_limits<qint64>::max();
  return t;
}

void HttpUtils::initSvrNow(const HttpResponse& response) {
  if (serverClock().serverMark || response.statusCode != 200) return;
  const Json obj =
      JsonReader::parse(std::string_view(response.body.constData(), size_t(response.body.size())));
  const qint64 t = obj.is_object() ? JsonReader::getOr<qint64>(obj, "curTime", 0) : 0;
  resetSvrNow(t);
}

void HttpUtils::resetSvrNow(qint64 t) {
  if (t <= 0) return;
  auto& c = serverClock();
  c.serverMark = t;
  c.localMark = AppClock::nowMs();
  SpUtil::setInt(QStringLiteral("startlaunchDateTime"), t);
  SpUtil::setInt(QStringLiteral("startTickDateTime"), c.localMark);
}

void HttpUtils::clearSvrNowForTesting() {
  serverClock() = ServerClock{};
}

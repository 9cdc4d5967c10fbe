/*
 * Gives LRLog a poster that sends each record body through a new HttpUtils (form-encoded, the
 * caller's proxy rule) and answers the HTTP status, or nothing when the transfer failed.
 */
#include "http/log_poster.h"

#include "http/http_utils.h"
#include "log/lr_log.h"

namespace {

QCoro::Task<std::optional<int>> postRecord(QString baseUrl, QString proxy, QString body) {
  HttpOptions options;
  options.baseUrl = baseUrl;
  options.contentType = QStringLiteral("application/x-www-form-urlencoded");
  options.proxy = proxy;
  HttpUtils http(options);
  const auto response = co_await http.postRawData(body);
  if (!response) co_return std::nullopt;
  co_return response->statusCode;
}

}  // namespace

void installLogPoster() {
  LRLog::setPoster(postRecord);
}

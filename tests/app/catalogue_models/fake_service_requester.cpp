/*
 * Gives the tests a CatalogueRequester that sends each request as an HTTP GET to baseUrl + "/api/"
 * + path. The request's own query pairs come first, then fixed uid and token items and a fixed
 * header set. The returned lambda shares one QNetworkAccessManager across its calls through the
 * captured shared_ptr. A transport error, a status other than 200, or a body that fails to parse
 * gives nullopt.
 */
#include "fake_service_requester.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrlQuery>
#include <memory>

#include <qcoro/qcoronetworkreply.h>

namespace {

QNetworkRequest buildRequest(const QString& baseUrl, const CatalogueRequest& r) {
  QUrl url(baseUrl + QStringLiteral("/api/") + r.path);
  QUrlQuery q;
  for (const auto& [k, v] : r.query) q.addQueryItem(k, v);
  q.addQueryItem(QStringLiteral("uid"), QStringLiteral("-1"));
  q.addQueryItem(QStringLiteral("token"), QString());
  url.setQuery(q);
  QNetworkRequest req(url);
  for (const char* h : {"devId", "ver", "plat", "net", "channel", "brand", "zuvi36"})
    req.setRawHeader(h, "test");
  req.setRawHeader("svrVer", "13");
  return req;
}

std::optional<CatalogueReply> readEnvelope(const QByteArray& body) {
  try {
    const auto env = JsonReader::parseObject(body.toStdString());
    CatalogueReply reply;
    auto code = env.find("code");
    // A numeric code is dumped to text, so 200 and "200" both become "200"; an absent or null code
    // leaves the reply's default.
    if (code != env.end() && !code->is_null())
      reply.code = code->is_string() ? QString::fromStdString(code->get<std::string>())
                                     : QString::fromStdString(code->dump());
    reply.msg = JsonReader::getOr<QString>(env, "msg", {});
    if (auto d = env.find("data"); d != env.end()) reply.data = *d;
    return reply;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

CatalogueRequester fakeServiceRequester(const QString& baseUrl) {
  auto nam = std::make_shared<QNetworkAccessManager>();
  return [nam, baseUrl](CatalogueRequest r) -> QCoro::Task<std::optional<CatalogueReply>> {
    std::unique_ptr<QNetworkReply> reply(nam->get(buildRequest(baseUrl, r)));
    co_await reply.get();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply with no status attribute reads as 0 and fails like any other non-200 answer.
    if (reply->error() != QNetworkReply::NoError || status != 200) co_return std::nullopt;
    co_return readEnvelope(reply->readAll());
  };
}

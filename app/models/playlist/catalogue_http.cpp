/*
 * Builds the catalogue requester on the service client. Each request becomes a GET whose query is
 * a JSON object of strings, encrypted when the request asks to be signed, and the response is
 * reduced to the envelope's code, message and data. A missing response, a status other than 200,
 * or a body that BaseResult cannot read yields nullopt; the last case is logged with the path.
 */
#include "models/playlist/catalogue_http.h"

#include <QDebug>

#include "http/base_result.h"
#include "http/http_utils.h"

namespace {

HttpRequestOptions optionsFor(const CatalogueRequest& r) {
  HttpRequestOptions o;
  o.method = QStringLiteral("get");
  o.encrypt = r.sign;
  JsonReader::Json q = JsonReader::Json::object();
  // Every value is sent as a JSON string, numbers included, because queryPair has already turned
  // them into text.
  for (const auto& [k, v] : r.query) q[k.toStdString()] = v.toStdString();
  o.queryParameters = std::move(q);
  return o;
}

// The envelope of a status-200 answer; nothing for another status or a body
// that is not an envelope.
std::optional<CatalogueReply> replyOf(const std::optional<HttpResponse>& response,
                                      const QString& path) {
  if (!response || response->statusCode != 200) return std::nullopt;
  try {
    const BaseResult b = BaseResult::fromJson(response->body);
    CatalogueReply reply;
    reply.code = b.code;
    reply.msg = b.msgOrEmpty();
    reply.data = b.data;
    return reply;
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("catalogue %1: %2").arg(path, QString::fromUtf8(e.what()));
    return std::nullopt;
  }
}

}  // namespace

CatalogueRequester serviceClientCatalogueRequester() {
  return [](CatalogueRequest r) -> QCoro::Task<std::optional<CatalogueReply>> {
    HttpUtils http;
    const HttpRequestOptions options = optionsFor(r);
    std::optional<HttpResponse> response = co_await http.request(r.path, options);
    co_return replyOf(response, r.path);
  };
}

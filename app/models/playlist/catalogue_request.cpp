/*
 * Keeps one process-wide requester slot. setRequester replaces the requester in that slot, and get
 * sends each catalogue GET through whichever requester is installed when get is called.
 */
#include "models/playlist/catalogue_request.h"

namespace {

// A function-local static, so the slot exists on first use whatever the order of static
// initialisation.
CatalogueRequester& installed() {
  static CatalogueRequester r;
  return r;
}

}  // namespace

CatalogueRequest makeCatalogueRequest(const QString& path, QList<QPair<QString, QString>> query,
                                      bool sign) {
  CatalogueRequest r;
  r.path = path;
  r.query = std::move(query);
  r.sign = sign;
  return r;
}

QPair<QString, QString> queryPair(const char* key, qint64 value) {
  return {QString::fromLatin1(key), QString::number(value)};
}

namespace CatalogueService {

void setRequester(CatalogueRequester requester) {
  installed() = std::move(requester);
}

QCoro::Task<std::optional<CatalogueReply>> get(CatalogueRequest request) {
  // A copy: a requester replaced while this request runs stays alive.
  CatalogueRequester r = installed();
  if (!r) co_return std::nullopt;
  co_return co_await r(std::move(request));
}

}  // namespace CatalogueService

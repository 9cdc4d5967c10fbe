#pragma once

// The one road by which the catalogue models ask the music service: a GET of
// an API path with its query, optionally signed, answered with the envelope's
// code, msg and data.
//
// The requester is injectable: the App installs the one built on the service
// client at start-up; tests install one that talks to the fake service. A
// requester answers std::nullopt when no usable answer came (network failure,
// an HTTP status other than 200, a body that is not an envelope) and never
// throws.

#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json_reader.h"

struct CatalogueRequest {
  QString path;  // API path without the base, "service/album/501"
  QList<QPair<QString, QString>> query;
  bool sign = false;
};

struct CatalogueReply {
  QString code = QStringLiteral("null");  // the envelope's code as text
  QString msg;
  std::optional<JsonReader::Json> data;  // absent when the envelope had no "data"

  bool isSuccess() const { return code == QLatin1String("200"); }
  // data when present and not null, else nullptr.
  const JsonReader::Json* dataValue() const { return data && !data->is_null() ? &*data : nullptr; }
};

// Builds a request outside a coroutine frame (g++ 12 miscompiles braced
// initialisers holding string literals inside co_await expressions).
CatalogueRequest makeCatalogueRequest(const QString& path,
                                      QList<QPair<QString, QString>> query = {}, bool sign = false);
// ("key", number) as a query pair.
QPair<QString, QString> queryPair(const char* key, qint64 value);

using CatalogueRequester =
    std::function<QCoro::Task<std::optional<CatalogueReply>>(CatalogueRequest)>;

namespace CatalogueService {
void setRequester(CatalogueRequester requester);
// Sends through the installed requester; nullopt when none is installed.
QCoro::Task<std::optional<CatalogueReply>> get(CatalogueRequest request);
}  // namespace CatalogueService

#pragma once

// Value types of the service client: an answer, a transfer error and
// the service client's own exception (the cancel token is utils/cancel_token.h).

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <exception>
#include <optional>

#include "utils/cancel_token.h"

// One HTTP answer as the service client hands it on: the status, the body as
// received (undecoded) and the headers in wire order.
struct HttpResponse {
  int statusCode = 0;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> headers;

  QString text() const { return QString::fromUtf8(body); }
  // The first header of that name (case-insensitive), or an empty array.
  QByteArray header(const QByteArray& name) const;
};

// The kinds of transfer error, numbered as the request-quality record
// reports them ("ERROR_CODE" 700 + kind when there is no status).
enum class TransferErrorKind {
  ConnectionTimeout = 0,
  SendTimeout = 1,
  ReceiveTimeout = 2,
  BadCertificate = 3,
  BadResponse = 4,  // a status outside 200..299
  Cancelled = 5,
  ConnectionError = 6,
  Other = 7,
};

// A failed transfer. message never holds a URL query (tokens and signatures
// travel there), so it may be logged.
struct TransferError {
  TransferErrorKind kind = TransferErrorKind::Other;
  QString message;
  std::optional<HttpResponse> response;  // present when an answer arrived

  int kindNumber() const { return int(kind); }
};

// request4BaseResult's failure for an answer whose status is not 200.
class ApiException : public std::exception {
 public:
  explicit ApiException(std::optional<int> code) : m_code(code) {
    m_what = "ApiException(" + (code ? std::to_string(*code) : std::string("null")) + ")";
  }
  std::optional<int> code() const { return m_code; }
  const char* what() const noexcept override { return m_what.c_str(); }

 private:
  std::optional<int> m_code;
  std::string m_what;
};

// The operation log's reduced upload answer.
struct SimpleHttpResponse {
  std::optional<int> statusCode;
};

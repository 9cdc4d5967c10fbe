/*
 * Sends the app's HTTP requests to the service and turns each Qt reply into either an HttpResponse
 * or a TransferError. request is the main entry point: it fills path placeholders, may sign the
 * query through encryptParam, builds the body and then awaits send. send adds the common query
 * fields and headers, may swap in an HTTP-DNS address, and applies the TLS and proxy settings, an
 * answer-size bound and cancellation. After a success request may send a quality record; after a
 * failure it may retry once through a newly resolved address. request4BaseResult, postRawData and
 * fetchImage are thin paths over the same pieces, and every client shares one static-host table.
 */
#include "http/http_utils.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHttpMultiPart>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrlQuery>
#include <algorithm>
#include "utils/debug_print.h"

#include <QCoroNetworkReply>

#include "http/lr_http_proxy.h"
#include "http/picture_network.h"
#include "http/reply_tracker.h"
#include "http/service_context.h"
#include "utils/app_clock.h"
#include "utils/json_reader.h"
#include "utils/lr_platte_util.h"
#include "utils/sp_util.h"

namespace {

using Json = nlohmann::ordered_json;

// A per-request transfer timeout: Qt aborts the transfer when no bytes move for this long.
constexpr int kTimeoutMs = 15000;
// A successful answer counts toward the quality record only if it took less than this long. A
// request that took 25 s is not reported.
constexpr qint64 kQualityWindowMs = 20000;

// A function-local static, so the table exists on first use whatever the order of static
// initialisation. Every HttpUtils instance reads the same table, and setStaticHosts replaces it as
// a whole.
QHash<QString, QString>& staticHosts() {
  static QHash<QString, QString> hosts;
  return hosts;
}

QString md5Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Null, {}, [] and "" count as empty. Numbers and booleans, false and 0 included, never do, so
// they still get a body digest when signing.
bool isEmptyData(const Json& data) {
  return data.is_null() || (data.is_object() && data.empty()) ||
         (data.is_array() && data.empty()) || (data.is_string() && data.get<std::string>().empty());
}

QByteArray jsonBody(const Json& data) {
  return QByteArray::fromStdString(JsonReader::dump(data));
}

// The port of a URL, or the scheme's default.
int portOf(const QUrl& url) {
  return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

// Builds the error from a reply that did not succeed. The answer is attached whenever a status
// arrived, even if the body is an error page. cancelledByToken separates a caller's cancel from an
// abort the code did not request.
TransferError errorFromReply(QNetworkReply* reply, bool cancelledByToken) {
  TransferError e;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // QNetworkReply::errorString() names the whole URL; keep only its path.
  const QString where = reply->url().adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toString();
  // A status is present only when headers arrived, so its presence separates "no answer" from "bad
  // answer" in the cases below.
  if (status.isValid()) {
    HttpResponse r;
    r.statusCode = status.toInt();
    r.body = reply->readAll();
    for (const auto& h : reply->rawHeaderPairs()) r.headers.append({h.first, h.second});
    e.response = r;
  }
  switch (reply->error()) {
    case QNetworkReply::OperationCanceledError:
      // An abort the token did not cause is counted as a timeout. It is a receive timeout if the
      // headers had already come, and a connection timeout otherwise.
      e.kind = cancelledByToken ? TransferErrorKind::Cancelled
                                : (status.isValid() ? TransferErrorKind::ReceiveTimeout
                                                    : TransferErrorKind::ConnectionTimeout);
      break;
    case QNetworkReply::TimeoutError:
      e.kind = status.isValid() ? TransferErrorKind::ReceiveTimeout
                                : TransferErrorKind::ConnectionTimeout;
      break;
    case QNetworkReply::SslHandshakeFailedError:
      e.kind = TransferErrorKind::BadCertificate;
      break;
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::UnknownNetworkError:
      e.kind = TransferErrorKind::ConnectionError;
      break;
    default:
      // Errors not listed above count as BadResponse only when a status outside 2xx is known. For
      // example, a 404 with ContentNotFoundError gives BadResponse, and an unknown error with no
      // status gives Other.
      e.kind = (status.isValid() && (status.toInt() < 200 || status.toInt() > 299))
                   ? TransferErrorKind::BadResponse
                   : TransferErrorKind::Other;
      break;
  }
  // Any non-2xx status overrides the kind chosen above, so a 502 that Qt reported as a connection
  // error still becomes BadResponse. A token cancel is the only kind left as it is.
  if (e.response && (e.response->statusCode < 200 || e.response->statusCode > 299) &&
      e.kind != TransferErrorKind::Cancelled)
    e.kind = TransferErrorKind::BadResponse;
  // The message holds only the stripped URL, the QNetworkReply error number and the status, so it
  // never carries the query.
  e.message = QStringLiteral("%1 (%2)").arg(where).arg(int(reply->error()));
  if (e.response) e.message += QStringLiteral(" status %1").arg(e.response->statusCode);
  return e;
}

// Used only for replies that finished without error and with a 2xx status, so the status attribute
// is known to be valid here.
HttpResponse responseFromReply(QNetworkReply* reply) {
  HttpResponse r;
  r.statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  r.body = reply->readAll();
  for (const auto& h : reply->rawHeaderPairs()) r.headers.append({h.first, h.second});
  return r;
}

// The prefix of the operation-log upload address, whose lines are not logged.
QString logUploadMarker() {
  // send checks the joined URL text for this substring and skips logging the body of any such
  // request.
  return QStringLiteral("/music.yl");
}

}  // namespace

// ------------------------------------------------------------------ HttpQuery

QByteArray HttpQuery::encodeComponent(const QString& text) {
  // Percent-encodes everything except the unreserved characters A–Z, a–z, 0–9, "-", ".", "_" and
  // "~", working on the UTF-8 bytes in upper-case hex. For example, "a b" becomes "a%20b" and "é"
  // (bytes C3 A9) becomes "%C3%A9".
  static const char hex[] = "0123456789ABCDEF";
  const QByteArray utf8 = text.toUtf8();
  QByteArray out;
  // Three output bytes per input byte is the worst case, so the array is never reallocated.
  out.reserve(utf8.size() * 3);
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.append(char(c));
    } else {
      out.append('%');
      out.append(hex[c >> 4]);
      out.append(hex[c & 0xF]);
    }
  }
  return out;
}

// Strings are passed on raw and null becomes an empty string. Booleans become "true" or "false",
// and any other value is written as its JSON text, so 5 gives "5" and {"a":1} gives its dumped
// object.
QString HttpQuery::valueText(const Json& value) {
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  if (value.is_null()) return QString();
  if (value.is_boolean())
    return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
  return QString::fromStdString(JsonReader::dump(value));
}

// Builds "k1=v1&k2=v2" in the JSON object's own key order (ordered_json keeps insertion order),
// encoding both keys and values. A non-object gives an empty array, and the caller then adds no
// "?".
QByteArray HttpQuery::encode(const Json& query) {
  QByteArray out;
  if (!query.is_object()) return out;
  for (auto it = query.begin(); it != query.end(); ++it) {
    if (!out.isEmpty()) out.append('&');
    out.append(encodeComponent(QString::fromStdString(it.key())));
    out.append('=');
    out.append(encodeComponent(valueText(it.value())));
  }
  return out;
}

// ------------------------------------------------------------------ HttpResponse

QByteArray HttpResponse::header(const QByteArray& name) const {
  // A linear scan, so with repeated headers only the first one counts.
  for (const auto& h : headers)
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
  return {};
}

// ------------------------------------------------------------------ HttpUtils

HttpUtils::HttpUtils() : HttpUtils(HttpOptions{}) {}

// An empty base URL, or one equal to the release base, is replaced by the context's current API
// base. That lets the context switch environments, while any other explicit base URL is kept. With
// no headers given, a single "api-ver" header is sent.
HttpUtils::HttpUtils(HttpOptions options)
    : m_contentType(std::move(options.contentType)),
      m_maxAnswerBytes(options.maxAnswerBytes),
      m_proxy(std::move(options.proxy)),
      m_manager(std::make_unique<QNetworkAccessManager>()) {
  const QString release = ServiceContext::releaseApiBaseUrl();
  m_baseUrl = (options.baseUrl.isEmpty() || options.baseUrl == release)
                  ? ServiceContext::apiBaseUrl()
                  : options.baseUrl;
  m_headers = options.headers ? *options.headers : Json{{"api-ver", "application/json"}};
  // Redirects are followed unless they would go from https down to http.
  m_manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

HttpUtils::~HttpUtils() = default;

// Maps a host name to an address. send uses it only when HTTP-DNS gave no address or an empty one.
void HttpUtils::setStaticHosts(QHash<QString, QString> hosts) {
  staticHosts() = std::move(hosts);
}

void HttpUtils::setDeviceHeaders(QNetworkRequest& req, const QString& devId) {
  req.setRawHeader("devId", devId.toUtf8());
  req.setRawHeader("ver",
                   SpUtil::getString(QStringLiteral("version"), QStringLiteral("1.0.0")).toUtf8());
  req.setRawHeader("plat",
                   SpUtil::getString(QStringLiteral("platform"), QStringLiteral("win")).toUtf8());
  req.setRawHeader("net",
                   SpUtil::getString(QStringLiteral("net"), QStringLiteral("wifi")).toUtf8());
  req.setRawHeader("channel",
                   SpUtil::getString(QStringLiteral("channel"), QStringLiteral("pelto")).toUtf8());
  // Sent even when empty (a machine without a readable model name): Qt drops
  // a header whose value is a null byte array.
  QByteArray brand = SpUtil::getString(QStringLiteral("brand")).toUtf8();
  // An empty string from SpUtil can be a null array, and Qt would drop the header. Turning it into
  // a non-null empty array keeps the header on the wire.
  if (brand.isNull()) brand = QByteArray("");
  req.setRawHeader("brand", brand);
}

// Starts from the system defaults with peer verification on. Certificates from the optional extra
// CA file are only added, never substituted. A missing or unparsable file leaves the defaults
// unchanged.
QSslConfiguration HttpUtils::tlsConfiguration() {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
  const QString extra = ServiceContext::setting(QStringLiteral("tls/extraCaFile"));
  if (!extra.isEmpty()) {
    const auto certs = QSslCertificate::fromPath(extra, QSsl::Pem);
    if (!certs.isEmpty()) conf.addCaCertificates(certs);
  }
  return conf;
}

std::optional<QNetworkProxy> HttpUtils::proxyOfRule(const QString& rule) {
  // "PROXY host:port": the host a name or an IPv4 address, the port 1 to
  // 65535. An IPv6 proxy is not taken: Qt's clients cannot reach an https
  // address through one (the tunnel fails as "host not found").
  static const QRegularExpression re(QStringLiteral(R"(^PROXY\s+([A-Za-z0-9.-]+):(\d{1,5})$)"));
  const auto m = re.match(rule.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  const int port = m.captured(2).toInt();
  if (port < 1 || port > 65535) return std::nullopt;
  return QNetworkProxy(QNetworkProxy::HttpProxy, m.captured(1), quint16(port));
}

// The rule is applied on every call, so a change to the context's rule takes effect with the next
// request. Empty and "DIRECT" go direct without a warning; any other text that cannot be parsed
// warns and goes direct too.
void HttpUtils::applyProxyRule(QNetworkAccessManager& manager, const QString& rule) {
  const auto proxy = proxyOfRule(rule);
  const QString trimmed = rule.trimmed();
  if (!proxy && !trimmed.isEmpty() && trimmed != QLatin1String("DIRECT"))
    qWarning("http: the proxy rule is not \"PROXY host:port\", requests go direct");
  manager.setProxy(proxy ? *proxy : QNetworkProxy(QNetworkProxy::NoProxy));
}

QString HttpUtils::redactForLog(const QString& text) {
  static const QRegularExpression urlQuery(QStringLiteral("(https?://[^\\s\"'?]*)\\?[^\\s\"']*"));
  static const QRegularExpression secrets(
      QStringLiteral("\"(token|audioUrl|audioHttpsUrl|ekey|qrcode|qrCode|sign)\"\\s*:\\s*\"(?:[^"
                     "\"\\\\]|\\\\.)*\""));
  QString out = text;
  out.replace(urlQuery, QStringLiteral("\\1?..."));
  out.replace(secrets, QStringLiteral("\"\\1\":\"***\""));
  return out;
}

QString HttpUtils::getUrl(const QString& path) const {
  return joinUrl(m_baseUrl, path);
}

QString HttpUtils::joinUrl(const QString& base, const QString& path) {
  if (path.startsWith(QLatin1String("http:")) || path.startsWith(QLatin1String("https:")))
    return path;
  const QString joined = base + path;
  const QStringList pieces = joined.split(QStringLiteral(":/"));
  if (pieces.size() == 2) {
    QString rest = pieces[1];
    rest.replace(QStringLiteral("//"), QStringLiteral("/"));
    return pieces[0] + QStringLiteral(":/") + rest;
  }
  return joined;
}

QUrl HttpUtils::getUri(const QString& path) const {
  // Normalising the path removes "." and ".." segments. Both the quality record's path and the
  // signed path go through this step.
  return QUrl::fromEncoded(getUrl(path).toUtf8()).adjusted(QUrl::NormalizePathSegments);
}

// Maps a kind to a short user-facing message and prints it. ConnectionError and Other both fall to
// the last message.
QString HttpUtils::formatError(const TransferError& error) {
  QString text;
  switch (error.kind) {
    case TransferErrorKind::ConnectionTimeout:
      text = QStringLiteral("连接超时 Ծ‸ Ծ");
      break;
    case TransferErrorKind::SendTimeout:
      text = QStringLiteral("请求超时 Ծ‸ Ծ");
      break;
    case TransferErrorKind::ReceiveTimeout:
      text = QStringLiteral("响应超时 Ծ‸ Ծ");
      break;
    case TransferErrorKind::BadResponse:
      text = QStringLiteral("出现异常 Ծ‸ Ծ");
      break;
    case TransferErrorKind::Cancelled:
      text = QStringLiteral("请求取消 Ծ‸ Ծ");
      break;
    case TransferErrorKind::BadCertificate:
      text = QStringLiteral("证书错误 Ծ‸ Ծ");
      break;
    default:
      text = QStringLiteral("未知错误 Ծ‸ Ծ");
      break;
  }
  debugPrint(QString(text));
  return text;
}

// ------------------------------------------------------------------ signing and server clock

std::optional<HttpUtils::Json> HttpUtils::encryptParam(const QString& path, const Json& data,
                                                       const QString& method,
                                                       const std::optional<Json>& query) const {
  // Adds uid, token, timestamp and sign to the query. For post, delete and put with a non-JSON
  // content type, it returns the query unchanged and unsigned. The method is compared in lower
  // case, as request passes it.
  const QString signKey = ServiceContext::setting(QStringLiteral("api/signKey"));
  QString bodyDigest;
  if (method == QLatin1String("post") || method == QLatin1String("delete") ||
      method == QLatin1String("put")) {
    if (!m_contentType.contains(QLatin1String("application/json"))) return query;
    // The body digest is the MD5 of the exact JSON bytes that request will send, followed by the
    // key. An empty body leaves the digest empty.
    if (!isEmptyData(data)) bodyDigest = md5Hex(jsonBody(data) + signKey.toUtf8());
  }
  Json signedQuery = Json::object();
  signedQuery["uid"] = ServiceContext::userId();
  signedQuery["token"] = ServiceContext::userToken().toStdString();
  signedQuery["timestamp"] = svrNow();
  // Caller keys come after the common fields, so a caller's "uid" or "timestamp" overrides them.
  if (query && query->is_object())
    for (auto it = query->begin(); it != query->end(); ++it) signedQuery[it.key()] = it.value();

  QString url = getUrl(path);
  url += (url.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'));
  const QUrl uri = QUrl::fromEncoded(url.toUtf8() + HttpQuery::encode(signedQuery))
                       .adjusted(QUrl::NormalizePathSegments);
  // Only the letters and digits of the fully encoded query are signed, sorted by byte. "=", "&"
  // and "%" drop out, while escapes keep their hex digits. For example, "uid=7&token=ab" gives
  // "7abdeiknotu".
  QByteArray chars;
  for (const char c : uri.query(QUrl::FullyEncoded).toLatin1())
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) chars.append(c);
  std::sort(chars.begin(), chars.end());
  // The signed text is the key, then the sorted characters, then the body digest, then the encoded
  // path. Its MD5 hex becomes the "sign" field.
  const QByteArray text =
      signKey.toUtf8() + chars + bodyDigest.toLatin1() + uri.path(QUrl::FullyEncoded).toUtf8();
  signedQuery["sign"] = md5Hex(text).toStdString();
  return signedQuery;
}

// ------------------------------------------------------------------ requests

QCoro::Task<HttpUtils::Sent> HttpUtils::send(QString method, QString path,
                                             std::optional<Json> query, QByteArray body,
                                             std::shared_ptr<QHttpMultiPart> multipart,
                                             QPointer<CancelToken> cancelToken, bool withToken) {
  // Request step: common query and headers, HTTP-DNS address.
  Json q = query && query->is_object() ? *query : Json::object();
  // Every request carries uid. A token is sent only when withToken is set, and the key is removed
  // otherwise, so no empty "token=" is sent.
  q["uid"] = ServiceContext::userId();
  q["token"] = withToken ? ServiceContext::userToken().toStdString() : std::string();
  if (!withToken) q.erase("token");

  const QUrl base = QUrl(m_baseUrl);
  const QString host = base.host();
  const bool absolute =
      path.startsWith(QLatin1String("http:")) || path.startsWith(QLatin1String("https:"));
  QString baseText = m_baseUrl;
  std::optional<QString> address;
  if (!absolute) {
    // An HTTP-DNS address is looked up only when the feature is on and the path is relative to the
    // base URL. An absolute path always uses its own host.
    if (ServiceContext::openHappyDns()) address = LRHttpProxy::instance().getIp(host);
    if ((!address || address->isEmpty()) && staticHosts().contains(host))
      address = staticHosts().value(host);
    if (address && !address->isEmpty()) {
      // Only the authority changes; a base URL that names its port keeps it once.
      const QString authority =
          base.port() >= 0 ? host + QLatin1Char(':') + QString::number(base.port()) : host;
      baseText.replace(authority, *address + QLatin1Char(':') + QString::number(portOf(base)));
    }
  }
  const QString urlText = joinUrl(baseText, path);
  const QByteArray encodedQuery = HttpQuery::encode(q);
  QByteArray full = urlText.toUtf8();
  // The query is appended to whatever the URL already has. StrictMode is used because both parts
  // are already percent-encoded.
  if (!encodedQuery.isEmpty()) full += (full.contains('?') ? "&" : "?") + encodedQuery;
  const QUrl url = QUrl::fromEncoded(full, QUrl::StrictMode);

  QNetworkRequest req(url);
  req.setTransferTimeout(kTimeoutMs);
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  QSslConfiguration tls = tlsConfiguration();
  req.setSslConfiguration(tls);
  // When connecting by address, the certificate is still checked against the original host name.
  if (address && !address->isEmpty()) req.setPeerVerifyName(host);
  for (auto it = m_headers.begin(); it != m_headers.end(); ++it)
    req.setRawHeader(QByteArray::fromStdString(it.key()),
                     HttpQuery::valueText(it.value()).toUtf8());
  // A multipart body is left to set its own content type, which carries the part boundary.
  if (!multipart) req.setRawHeader("content-type", m_contentType.toUtf8());
  // An absolute URL names its own host; the base URL's host is for the rest.
  req.setRawHeader("Host", (absolute ? url.host() : host).toUtf8());
  const QString devId = SpUtil::getString(QStringLiteral("dev_id"));
  setDeviceHeaders(req, devId);
  req.setRawHeader("zuvi36", devId.toUtf8());
  req.setRawHeader("svrVer", "13");

  // A proxy given in the options takes priority over the context's rule for this client.
  applyProxyRule(*m_manager, m_proxy ? *m_proxy : ServiceContext::proxyRule());

  const QByteArray verb = method.toUpper().toLatin1();
  QNetworkReply* reply = nullptr;
  // Multipart bodies and every verb other than GET go through sendCustomRequest, so DELETE and PUT
  // bodies are sent as given.
  if (multipart)
    reply = m_manager->sendCustomRequest(req, verb, multipart.get());
  else if (verb == "GET")
    reply = m_manager->get(req);
  else
    reply = m_manager->sendCustomRequest(req, verb, body);
  ReplyTracker::track(reply);

  bool cancelledByToken = false;
  QMetaObject::Connection cancelConn;
  if (cancelToken) {
    // A token that was already cancelled aborts the reply at once. The wait below is then skipped
    // because the reply has finished.
    if (cancelToken->isCancelled()) {
      cancelledByToken = true;
      reply->abort();
    } else {
      cancelConn =
          QObject::connect(cancelToken, &CancelToken::cancelled, reply, [reply, &cancelledByToken] {
            cancelledByToken = true;
            reply->abort();
          });
    }
  }
  // An answer above the bound is dropped as soon as it shows: by its
  // announced length, else once its bytes pass the bound.
  const qint64 cap = m_maxAnswerBytes;
  // Shared so that both signal lambdas see the same flag. It holds the refused size, and 0 means
  // no refusal.
  auto tooLarge = std::make_shared<qint64>(0);
  const auto refuse = [reply, cap, tooLarge](qint64 size) {
    // A cap of 0 or less means no bound. Only the first overflow aborts the reply.
    if (cap <= 0 || size <= cap || *tooLarge) return;
    *tooLarge = size;
    reply->abort();
  };
  const QMetaObject::Connection headConn =
      QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuse] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid()) refuse(length.toLongLong());
      });
  const QMetaObject::Connection progressConn =
      QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                       [refuse](qint64 received, qint64) { refuse(received); });
  // Signals are disconnected after the wait so that they cannot touch the reply once it has been
  // handed to deleteLater.
  if (!reply->isFinished()) co_await qCoro(reply).waitForFinished();
  QObject::disconnect(cancelConn);
  QObject::disconnect(headConn);
  QObject::disconnect(progressConn);

  Sent sent;
  // An answer that was too large is reported as BadResponse with its size. This takes priority
  // over whatever error the abort left on the reply.
  if (*tooLarge) {
    TransferError e;
    e.kind = TransferErrorKind::BadResponse;
    e.message = QStringLiteral("%1: an answer of %2 bytes or more refused, more than %3")
                    .arg(reply->url().adjusted(QUrl::RemoveQuery | QUrl::RemoveUserInfo).toString())
                    .arg(*tooLarge)
                    .arg(cap);
    lrLogError(QStringLiteral("http"), QStringLiteral("answer"), e.message);
    sent.error = e;
    reply->deleteLater();
    co_return sent;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Success needs both no Qt error and a 2xx status. Anything else goes through errorFromReply.
  if (reply->error() == QNetworkReply::NoError && status.isValid() && status.toInt() >= 200 &&
      status.toInt() <= 299) {
    sent.response = responseFromReply(reply);
    if (!urlText.contains(logUploadMarker())) logResponse(urlText, *sent.response);
  } else {
    sent.error = errorFromReply(reply, cancelledByToken);
    logError(*sent.error);
  }
  reply->deleteLater();
  co_return sent;
}

// Prints the redacted body only. The URL is not used, so no query reaches the log.
void HttpUtils::logResponse(const QString&, const HttpResponse& response) const {
  const QString body = response.text();
  if (!body.isEmpty()) debugPrint(QString(redactForLog(body)));
}

void HttpUtils::logError(const TransferError& error) const {
  debugPrint(QString("================== 错误响应数据 ======================"));
  debugPrint(QStringLiteral("type = ") + QString::number(error.kindNumber()));
  debugPrint(QStringLiteral("error = ") + error.message);
  debugPrint(QStringLiteral("msg = ") +
             (error.response ? redactForLog(error.response->text()) : QString()));
}

// The record's path comes from getUri, so it carries no host or query. ERROR_CODE is "0", -1, a
// status or 700 plus the kind, set by the caller.
void HttpUtils::sendQualityRecord(const QString& path, const Json& errorCode, qint64 elapsed,
                                  qint64 size) const {
  Json record = Json::object();
  record["SUBTYPE"] = getUri(path).path().toStdString();
  record["ERROR_CODE"] = errorCode;
  record["TIME_OUT"] = elapsed;
  record["rspsize"] = size;
  record["FREQUENCY"] = ServiceContext::cgiFrequency();
  ServiceContext::sendStat(QStringLiteral("LIR_CGI_REQUEST"), record);
}

// Returns the answer on success. On failure or cancellation it returns nullopt and logs, and it
// may retry once through a freshly resolved address.
QCoro::Task<std::optional<HttpResponse>> HttpUtils::request(QString path, RequestOptions o) {
  const QString method = o.method.toLower();
  std::optional<Json> query = o.queryParameters;
  // A GET without explicit query parameters sends its data object as the query instead of a body.
  if (method == QLatin1String("get") && !query && o.data.is_object()) query = o.data;

  // Path placeholders ":key" take the encoded text of data's values.
  if (o.data.is_object()) {
    for (auto it = o.data.begin(); it != o.data.end(); ++it) {
      const QString key = QString::fromStdString(it.key());
      // For example, "/song/:id" with data {"id": 5} becomes "/song/5". The value is
      // percent-encoded, and all occurrences are replaced.
      if (!key.isEmpty() && path.contains(key))
        path.replace(
            QLatin1Char(':') + key,
            QString::fromLatin1(HttpQuery::encodeComponent(HttpQuery::valueText(it.value()))));
    }
  }
  // A retry passes on the first attempt's start time, so the elapsed time covers both attempts.
  const qint64 start = o.useTime != 0 ? o.useTime : AppClock::nowMs();
  const std::optional<Json> sendQuery =
      o.encrypt ? encryptParam(path, o.data, method, query) : query;

  QByteArray body;
  std::shared_ptr<QHttpMultiPart> multipart;
  if (method != QLatin1String("get")) {
    if (m_contentType.contains(QLatin1String("application/json"))) {
      // A null data value sends no body. Any other JSON, {} included, is sent as its dumped text.
      if (!o.data.is_null()) body = jsonBody(o.data);
    } else if (m_contentType.contains(QLatin1String("application/x-www-form-urlencoded"))) {
      if (o.data.is_object()) {
        // A form content type sends each top-level data field as a separate form-data part with
        // its text value.
        multipart = std::make_shared<QHttpMultiPart>(QHttpMultiPart::FormDataType);
        for (auto it = o.data.begin(); it != o.data.end(); ++it) {
          QHttpPart part;
          part.setHeader(
              QNetworkRequest::ContentDispositionHeader,
              QStringLiteral("form-data; name=\"%1\"").arg(QString::fromStdString(it.key())));
          part.setBody(HttpQuery::valueText(it.value()).toUtf8());
          multipart->append(part);
        }
      }
    } else if (o.data.is_string()) {
      // For any other content type, only string data becomes a body, and it is sent as raw bytes.
      body = QByteArray::fromStdString(o.data.get<std::string>());
    }
  }

  Sent sent = co_await send(method, path, sendQuery, body, multipart, o.cancelToken, true);
  if (sent.response) {
    const qint64 elapsed = AppClock::nowMs() - start;
    // Quality records are sent only when enabled and only for answers faster than the 20 s window.
    if (ServiceContext::openCGI() && elapsed < kQualityWindowMs) {
      // A body that is not JSON (the lyric service answers text) is a
      // plain success here, not a failure of the request.
      Json code = "0";
      try {
        const Json j = JsonReader::parse(sent.response->body.toStdString());
        if (j.is_object() && j.contains("code") && j["code"].is_number_integer() &&
            j["code"].get<qint64>() == -1)
          code = -1;
      } catch (const std::exception&) {
      }
      // The size is the body's length in UTF-16 units after decoding, not its byte count.
      sendQualityRecord(path, code, elapsed, sent.response->text().size());
    }
    co_return sent.response;
  }

  const TransferError& err = *sent.error;
  // A request its caller cancelled is not tried again by another route:
  // nobody waits for its answer any more.
  if (err.kind == TransferErrorKind::Cancelled) {
    debugPrint(method + QStringLiteral("请求发生错误：") + QStringLiteral("cancelled"));
    co_return std::nullopt;
  }
  // Retry and failure records happen only while the network is active. Offline failures are only
  // printed.
  if (ServiceContext::isNetActive()) {
    // Retries at most once: the retried call has useProxy set, so it cannot reach this branch
    // again.
    if (ServiceContext::openHappyDns() && !o.useProxy) {
      const QString ip = co_await LRHttpProxy::instance().parseIp(QUrl(m_baseUrl).host());
      if (!ip.isEmpty()) {
        RequestOptions again;
        again.data = o.data;
        again.method = method;
        // The retry gets the unsigned query, so it is signed again with a fresh timestamp. The
        // path already has its placeholders filled.
        again.queryParameters = query;
        again.encrypt = o.encrypt;
        again.cancelToken = o.cancelToken;
        again.useProxy = true;
        again.useTime = start;
        co_return co_await request(path, again);
      }
    }
    if (ServiceContext::openCGI()) {
      const Json code =
          err.response ? Json(err.response->statusCode) : Json(700 + err.kindNumber());
      sendQualityRecord(path, code, AppClock::nowMs() - start, 0);
    }
  }
  debugPrint(method + QStringLiteral("请求发生错误：") +
             (err.response ? redactForLog(err.response->text()) : QString()));
  co_return std::nullopt;
}

QCoro::Task<std::optional<BaseResult>> HttpUtils::request4BaseResult(
    QString path, Json data, QString method, std::optional<Json> queryParameters, bool encrypt) {
  RequestOptions o;
  o.data = std::move(data);
  o.method = std::move(method);
  o.queryParameters = std::move(queryParameters);
  o.encrypt = encrypt;
  const auto response = co_await request(path, o);
  // A transfer failure gives nullopt rather than an exception.
  if (!response) co_return std::nullopt;
  // The server clock is taken from the answer before its status is checked, so even a non-200
  // answer updates it.
  initSvrNow(*response);
  // send treats any 2xx status as success, so a 201 or 204 reaches this check and throws
  // ApiException.
  if (response->statusCode != 200) throw ApiException(response->statusCode);
  co_return BaseResult::fromJson(response->body);
}

QCoro::Task<std::optional<HttpResponse>> HttpUtils::postRawData(QString body) {
  // The log service is plain HTTP: the login token stays off this request.
  Sent sent = co_await send(QStringLiteral("post"), QStringLiteral("music.yl"), std::nullopt,
                            body.toUtf8(), nullptr, nullptr, false);
  if (sent.response) co_return sent.response;
  // Called only for its printed message; the returned text is not used.
  formatError(*sent.error);
  debugPrint(QStringLiteral("post") + "请求发生错误：" +
             (sent.error->response ? redactForLog(sent.error->response->text()) : QString()));
  co_return std::nullopt;
}

QCoro::Task<std::optional<QImage>> HttpUtils::fetchImage(QString url, QPointer<CancelToken> token) {
  // A network manager also reads "file:", "qrc:" and "data:" addresses: a
  // picture address from the service must not reach a local file.
  if (!PictureNetworkFactory::allowed(QUrl(url))) {
    lrLogWarn(QStringLiteral("picture"), QStringLiteral("refused"),
              QStringLiteral("not an http(s) picture address: ") + url.left(200));
    co_return std::nullopt;
  }
  // Each picture fetch uses its own manager with the context's current proxy rule and the shared
  // TLS settings.
  QNetworkAccessManager manager;
  applyProxyRule(manager, ServiceContext::proxyRule());
  QNetworkRequest request{QUrl(url)};
  // Both cache flags are set so that every fetch goes to the network and nothing is written to a
  // cache.
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  request.setSslConfiguration(tlsConfiguration());
  // The caller gives up after its own limit; the transfer must not outlive
  // it by much.
  request.setTransferTimeout(int(LRPlatteUtil::kLoadTimeoutMs));
  QNetworkReply* reply = manager.get(request);
  ReplyTracker::track(reply);
  QMetaObject::Connection abortOnCancel;
  if (token)
    abortOnCancel =
        QObject::connect(token.data(), &CancelToken::cancelled, reply, &QNetworkReply::abort);
  co_await qCoro(reply).waitForFinished();
  QObject::disconnect(abortOnCancel);
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // Only a 2xx answer without a Qt error is read. A body that QImage cannot decode also gives
  // nullopt.
  const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299;
  const QByteArray bytes = ok ? reply->readAll() : QByteArray();
  reply->deleteLater();
  if (!ok) co_return std::nullopt;
  QImage image;
  if (!image.loadFromData(bytes)) co_return std::nullopt;
  co_return image;
}

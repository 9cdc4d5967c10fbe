#pragma once

// HttpUtils: the App's client of the music service's HTTP JSON API.
//
// Make one HttpUtils per call (it owns a freshly configured network access
// manager; nothing is shared between calls), await request() or
// request4BaseResult(), and drop it. A missing answer (std::nullopt) means a
// network failure; compare BaseResult::code with "200".
//
// Every request of every HttpUtils goes through the same request step:
//   - HTTP-DNS: while ConfigModel::openHappyDns is on and LRHttpProxy has an
//     address cached for the base URL's host, this one request goes to that
//     address (with the base URL's port); the "Host" header and the TLS peer
//     verification keep the host name.
//   - the common query "uid" and "token" of the current user (replacing keys
//     of the same name), and the common headers (Host, devId, ver, plat, net,
//     channel, brand, zuvi36, svrVer 13) read from the preferences.
// A transfer that fails while the network is up is repeated once through
// HTTP-DNS (request() with useProxy set); the repeat is never repeated.
//
// Query values and path placeholders are percent-encoded by one encoder
// (HttpQuery::encodeComponent: everything but A-Z a-z 0-9 - . _ ~ becomes
// %XX with upper-case digits); the signature (encryptParam) is taken over
// exactly that wire text.
//
// Debug lines go through qDebug (the local log). They never carry a URL query
// or the values of "token", "audioUrl", "audioHttpsUrl", "ekey" or "qrcode":
// that log is uploaded with user feedback.
//
// Thread rule: App thread only.

#include <QHash>
#include <QImage>
#include <QNetworkProxy>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "http/base_result.h"
#include "http/http_types.h"

class QNetworkAccessManager;
class QNetworkRequest;
class QHttpMultiPart;
class QSslConfiguration;

namespace HttpQuery {
using Json = nlohmann::ordered_json;
// Percent-encodes the UTF-8 bytes of text (unreserved characters stay).
QByteArray encodeComponent(const QString& text);
// The text form of a query value: a string as is, a number in its JSON form,
// true/false, null as the empty text, arrays and objects as compact JSON.
QString valueText(const Json& value);
// "k=v&k=v" in the object's order, keys and values encoded.
QByteArray encode(const Json& query);
}  // namespace HttpQuery

// Options of the HttpUtils constructor.
struct HttpOptions {
  using Json = nlohmann::ordered_json;
  // Base of relative paths. Empty, or the release API base URL, means the API
  // base URL of the current environment (HostConfig::checkHostConfig).
  QString baseUrl;
  QString contentType = QStringLiteral("application/json");
  // The client's fixed headers; replaces {"api-ver": "application/json"} whole.
  std::optional<Json> headers;
  // "DIRECT" or "PROXY host:port"; absent: GlobalConfig::proxyData.
  std::optional<QString> proxy;
  // The most an answer of this client may hold; a larger one is refused
  // while it is read (by its announced length, else as its bytes arrive).
  qint64 maxAnswerBytes = kDefaultMaxAnswerBytes;
  static constexpr qint64 kDefaultMaxAnswerBytes = 16LL * 1024 * 1024;
};

// A multipart form for uploadNestValeFile: text fields and one file.
struct MultipartForm {
  QList<QPair<QString, QString>> fields;
  QString fileField;
  QString filePath;
  QString fileName;
};

// Options of one HttpUtils::request.
struct HttpRequestOptions {
  using Json = nlohmann::ordered_json;
  Json data;  // null: absent
  QString method = QStringLiteral("get");
  std::optional<Json> queryParameters;
  bool encrypt = false;  // sign the request
  QPointer<CancelToken> cancelToken;
  bool useProxy = false;  // this call is the HTTP-DNS repeat
  qint64 useTime = 0;     // start of the first attempt (ms)
};

class HttpUtils {
 public:
  using Json = nlohmann::ordered_json;

  using RequestOptions = HttpRequestOptions;

  HttpUtils();
  explicit HttpUtils(HttpOptions options);
  ~HttpUtils();
  HttpUtils(const HttpUtils&) = delete;
  HttpUtils& operator=(const HttpUtils&) = delete;

  // The response (any status 200..299), or nothing when the transfer failed.
  QCoro::Task<std::optional<HttpResponse>> request(QString path, RequestOptions options);
  // The parsed envelope, or nothing when the transfer failed. Throws
  // ApiException for a status other than 200, JsonReader::Error for a body
  // that is not an envelope.
  QCoro::Task<std::optional<BaseResult>> request4BaseResult(
      QString path, Json data = nullptr, QString method = QStringLiteral("get"),
      std::optional<Json> queryParameters = std::nullopt, bool encrypt = false);
  // Posts text unchanged to "music.yl" under the base URL (unsigned).
  QCoro::Task<std::optional<HttpResponse>> postRawData(QString body);

  // The debug text of a transfer error's kind ("连接超时 Ծ‸ Ծ", ...).
  static QString formatError(const TransferError& error);

  // The whole URL of a path: a path starting "http:"/"https:" is one;
  // otherwise base + path with "//" after the scheme collapsed to "/".
  QString getUrl(const QString& path) const;
  static QString joinUrl(const QString& base, const QString& path);
  // getUrl parsed, "." and ".." segments removed.
  QUrl getUri(const QString& path) const;
  const QString& baseUrl() const { return m_baseUrl; }
  const QString& contentType() const { return m_contentType; }

  // The query to send for a signed call: uid, token, timestamp, the caller's
  // entries, then "sign". A post/delete/put whose content type is not JSON
  // cannot be signed: the caller's query comes back unchanged.
  std::optional<Json> encryptParam(const QString& path, const Json& data, const QString& method,
                                   const std::optional<Json>& query) const;

  // The server clock: local time corrected by the service's time.
  static qint64 svrNow();
  // Sets the clock from a status-200 answer's "curTime" when it is not set.
  // Throws when the body is not JSON or curTime is not an integer.
  static void initSvrNow(const HttpResponse& response);
  // Sets the clock when t > 0 (and stores the marks in the preferences).
  static void resetSvrNow(qint64 t);
  // Tests: forget the clock (as at process start).
  static void clearSvrNowForTesting();

  // Downloads url to targetPath (an existing file is replaced). Exactly one
  // of onDone / onError is called, unless the token cancels the download:
  // then neither is, and the bytes written so far stay in the file.
  static QCoro::Task<> downloadX(QString url, QString targetPath, QPointer<CancelToken> cancelToken,
                                 std::function<void()> onDone,
                                 std::function<void(const TransferError&)> onError,
                                 std::function<void(qint64 received, qint64 total)> onProgress);
  // Posts a multipart form to url with uid/token and the upload headers; the
  // answer, or nothing when the transfer failed.
  static QCoro::Task<std::optional<HttpResponse>> uploadNestValeFile(QString url,
                                                                     MultipartForm form);
  // One GET of a picture for the album-art palette (its PlatteImageFetcher):
  // no cache, the proxy rule and TLS settings of the App, the palette's load
  // limit as transfer timeout; aborted when token is cancelled. The decoded
  // picture, or none for an address other than http(s) (logged, nothing
  // read), no answer, a status outside 200..299 or bytes that do not decode.
  static QCoro::Task<std::optional<QImage>> fetchImage(QString url, QPointer<CancelToken> token);

  // Addresses to connect to in place of the system resolver, per host name
  // (tests resolve their service host names to loopback with it). Requests
  // to such a host go out exactly like an HTTP-DNS rewrite.
  static void setStaticHosts(QHash<QString, QString> hosts);

  // TLS settings every App client uses: the system roots plus the extra CA
  // file of the settings ("tls/extra_ca_file"; tests point it to their CA).
  static QSslConfiguration tlsConfiguration();
  // The device headers every request to the service carries (devId, ver,
  // plat, net, channel, brand, from the preferences).
  static void setDeviceHeaders(QNetworkRequest& req, const QString& devId);
  // The proxy of a rule "PROXY host:port" (host a name or IPv4, port 1 to
  // 65535); none for "DIRECT" and for anything else.
  static std::optional<QNetworkProxy> proxyOfRule(const QString& rule);
  // A proxy rule ("DIRECT" / "PROXY host:port") applied to a manager.
  static void applyProxyRule(QNetworkAccessManager& manager, const QString& rule);
  // Removes the query of every URL in text, and the values of secret keys
  // in JSON text, for debug lines.
  static QString redactForLog(const QString& text);

 private:
  struct Sent {
    std::optional<HttpResponse> response;
    std::optional<TransferError> error;
  };
  QCoro::Task<Sent> send(QString method, QString path, std::optional<Json> query, QByteArray body,
                         std::shared_ptr<QHttpMultiPart> multipart,
                         QPointer<CancelToken> cancelToken, bool withToken);
  void sendQualityRecord(const QString& path, const Json& errorCode, qint64 elapsed,
                         qint64 size) const;
  void logResponse(const QString& url, const HttpResponse& response) const;
  void logError(const TransferError& error) const;

  QString m_baseUrl;
  QString m_contentType;
  qint64 m_maxAnswerBytes = HttpOptions::kDefaultMaxAnswerBytes;
  Json m_headers;
  std::optional<QString> m_proxy;
  std::unique_ptr<QNetworkAccessManager> m_manager;
};

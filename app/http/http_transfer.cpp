// HttpUtils' file transfers: the installer download and the feedback upload.
// Both use a fresh network access manager: none of the service client's
// request step (HTTP-DNS, signing, common headers) applies.

#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

#include <QCoroNetworkReply>
#include <QCoroSignal>

#include "http/http_utils.h"
#include "http/reply_tracker.h"
#include "http/service_context.h"
#include "log/lr_log.h"
#include "utils/debug_print.h"
#include "utils/sp_util.h"

namespace {

QString headersText(const QList<QPair<QByteArray, QByteArray>>& headers) {
  QString out;
  for (const auto& h : headers)
    out += QString::fromLatin1(h.first) + QStringLiteral(": ") + QString::fromLatin1(h.second) +
           QLatin1Char('\n');
  return out;
}

qint64 totalFromContentRange(const QByteArray& value) {
  const int slash = value.lastIndexOf('/');
  if (value.trimmed().isEmpty() || slash < 0) return 0;
  bool ok = false;
  const qint64 total = value.mid(slash + 1).trimmed().toLongLong(&ok);
  return ok ? total : 0;
}

}  // namespace

// Reports through the callbacks, not a return value. onError or onDone runs at most once, and a
// cancel through the token, before or during the transfer, runs neither.
QCoro::Task<> HttpUtils::downloadX(QString url, QString targetPath,
                                   QPointer<CancelToken> cancelToken, std::function<void()> onDone,
                                   std::function<void(const TransferError&)> onError,
                                   std::function<void(qint64, qint64)> onProgress) {
  const QString tag = QStringLiteral("download");
  // A file that cannot be deleted is only logged; the Truncate open below either empties it or
  // fails.
  if (QFile::exists(targetPath) && !QFile::remove(targetPath))
    LRLog::logError(tag, QStringLiteral("delete"), QStringLiteral("cannot delete ") + targetPath);
  LRLog::logInfo(tag, QString(), QStringLiteral("开始：0"));

  if (cancelToken && cancelToken->isCancelled()) {
    LRLog::logInfo(tag, QString(), QStringLiteral("下载取消"));
    co_return;
  }

  // The offset is always 0: whatever is left at the path is replaced, never
  // appended to.
  auto file = std::make_shared<QFile>(targetPath);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    TransferError e{TransferErrorKind::Other, QStringLiteral("cannot open ") + targetPath,
                    std::nullopt};
    LRLog::logError(tag, QStringLiteral("open"), e.message);
    if (onError) onError(e);
    co_return;
  }

  QNetworkAccessManager manager;
  // No proxy is used, and redirects are followed only to an equally or more secure scheme, so
  // https never falls back to http.
  manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  manager.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  QNetworkRequest req(QUrl::fromEncoded(url.toUtf8()));
  req.setSslConfiguration(tlsConfiguration());
  req.setRawHeader("range", "bytes=0-");
  QNetworkReply* reply = manager.get(req);
  ReplyTracker::track(reply);
  // Capping the read buffer keeps at most this much unread data in memory, so a slow disk
  // throttles the socket.
  reply->setReadBufferSize(256 * 1024);  // flow control: one chunk in memory

  qint64 received = 0;
  qint64 total = 0;
  bool statusOk = false;
  bool cancelled = false;
  bool writeFailed = false;
  // The locals captured by reference live in the coroutine frame, which stays alive across the
  // co_await below.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Chunks are written only for a 2xx status; the body of an error answer stays in the reply so
    // that it can be read into the error below.
    statusOk = status >= 200 && status <= 299;
    total = totalFromContentRange(reply->rawHeader("content-range"));
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
    if (!statusOk || cancelled || writeFailed) return;
    const QByteArray chunk = reply->readAll();
    // A short write aborts the transfer, and any later readyRead returns at once.
    if (file->write(chunk) != chunk.size()) {
      writeFailed = true;
      reply->abort();
      return;
    }
    received += chunk.size();
    if (onProgress) onProgress(received, total);
  });
  QMetaObject::Connection cancelConn;
  if (cancelToken)
    cancelConn = QObject::connect(cancelToken, &CancelToken::cancelled, reply, [&] {
      cancelled = true;
      reply->abort();
    });
  // A reply can already be finished, and awaiting finished then would never resume.
  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  // Disconnecting here means a cancel that arrives after the transfer ends no longer touches the
  // reply.
  QObject::disconnect(cancelConn);

  // What remains in the buffer of a finished reply.
  if (statusOk && !cancelled && !writeFailed && reply->bytesAvailable() > 0) {
    const QByteArray rest = reply->readAll();
    if (file->write(rest) == rest.size()) {
      received += rest.size();
      if (onProgress) onProgress(received, total);
    } else {
      writeFailed = true;
    }
  }
  // A failed flush counts as a failure even when every chunk was written.
  const bool flushed = file->flush();
  file->close();

  if (cancelled) {
    LRLog::logInfo(tag, QString(), QStringLiteral("下载取消"));
    reply->deleteLater();
    co_return;
  }
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError || !statusOk || writeFailed || !flushed) {
    TransferError e;
    // Disk trouble takes priority: writeFailed or a failed flush gives Other. Otherwise a status
    // outside 2xx, such as 404, gives BadResponse. Status 0 (no HTTP answer), or a 2xx with a
    // network error, gives ConnectionError.
    e.kind = writeFailed || !flushed
                 ? TransferErrorKind::Other
                 : (status && (status < 200 || status > 299) ? TransferErrorKind::BadResponse
                                                             : TransferErrorKind::ConnectionError);
    // The message holds the address without its query, followed by the QNetworkReply error number
    // in parentheses.
    e.message = QUrl(url).adjusted(QUrl::RemoveQuery).toString() + QStringLiteral(" (") +
                QString::number(int(reply->error())) + QLatin1Char(')');
    if (status) {
      HttpResponse r;
      r.statusCode = status;
      r.body = reply->readAll();
      for (const auto& h : reply->rawHeaderPairs()) r.headers.append({h.first, h.second});
      e.response = r;
      LRLog::logError(tag, QStringLiteral("response"),
                      r.text() + QLatin1Char('\n') + headersText(r.headers));
    }
    reply->deleteLater();
    if (onError) onError(e);
    co_return;
  }
  reply->deleteLater();
  if (onDone) onDone();
}

QCoro::Task<std::optional<HttpResponse>> HttpUtils::uploadNestValeFile(QString url,
                                                                       MultipartForm form) {
  // The logged address goes through redactForLog, and uid and token are only added after this
  // line.
  debugPrint(QStringLiteral("请求地址：【") + redactForLog(url) + QStringLiteral("】"));
  QNetworkAccessManager manager;
  manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));

  QByteArray full = url.toUtf8();
  // Joins with "&" when the address already has a query, as with the "?fid=" address that
  // uploadNewUserLog builds.
  full += (full.contains('?') ? "&" : "?");
  full += "uid=" + HttpQuery::encodeComponent(QString::number(ServiceContext::userId())) +
          "&token=" + HttpQuery::encodeComponent(ServiceContext::userToken());
  QNetworkRequest req(QUrl::fromEncoded(full, QUrl::StrictMode));
  // The reply aborts after 15 s without transfer progress.
  req.setTransferTimeout(15000);
  req.setSslConfiguration(tlsConfiguration());
  setDeviceHeaders(req, SpUtil::getString(QStringLiteral("dev_id")));
  req.setRawHeader("appuid", SpUtil::getString(QStringLiteral("appuid")).toUtf8());

  auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  for (const auto& f : form.fields) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"%1\"").arg(f.first));
    part.setBody(f.second.toUtf8());
    multipart->append(part);
  }
  if (!form.filePath.isEmpty()) {
    // The file is a child of multipart, so deleting multipart after a failed open frees the file
    // too.
    auto* file = new QFile(form.filePath, multipart);
    if (!file->open(QIODevice::ReadOnly)) {
      delete multipart;
      debugPrint(QStringLiteral("upload: cannot open the file"));
      co_return std::nullopt;
    }
    QHttpPart part;
    part.setHeader(
        QNetworkRequest::ContentDispositionHeader,
        QStringLiteral("form-data; name=\"%1\"; filename=\"%2\"")
            .arg(form.fileField,
                 form.fileName.isEmpty() ? QFileInfo(form.filePath).fileName() : form.fileName));
    part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    // The file body is streamed from the device rather than read into memory.
    part.setBodyDevice(file);
    multipart->append(part);
  }
  QNetworkReply* reply = manager.post(req, multipart);
  ReplyTracker::track(reply);
  // After the post, the reply owns multipart, and through it the file, so deleteLater on the reply
  // frees all three.
  multipart->setParent(reply);
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [](qint64 sent, qint64 total) {
    if (total > 0)
      debugPrint(QStringLiteral("onSendProgress: ") + QString::number(sent * 100 / total) +
                 QStringLiteral(" %"));
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [](qint64 got, qint64 total) {
    if (total > 0)
      debugPrint(QStringLiteral("onReceiveProgress: ") + QString::number(got * 100 / total) +
                 QStringLiteral(" %"));
  });
  co_await qCoro(reply).waitForFinished();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  HttpResponse r;
  r.statusCode = status;
  r.body = reply->readAll();
  for (const auto& h : reply->rawHeaderPairs()) r.headers.append({h.first, h.second});
  // Success needs both no network error and a 2xx status; any other outcome returns nothing.
  const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299;
  reply->deleteLater();
  if (!ok) {
    debugPrint(status ? redactForLog(r.text()) : QString());
    TransferError e;
    // Status 0 means no HTTP answer arrived, which is classed as a connection error. The caller
    // sees only nullopt either way.
    e.kind = status ? TransferErrorKind::BadResponse : TransferErrorKind::ConnectionError;
    formatError(e);
    co_return std::nullopt;
  }
  debugPrint(QStringLiteral("请求成功!response.data：") + redactForLog(r.text()));
  debugPrint(QStringLiteral("请求成功!response.headers：") + headersText(r.headers));
  debugPrint(QStringLiteral("请求成功!response.statusCode：") + QString::number(status));
  co_return r;
}

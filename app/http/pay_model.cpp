/*
 * Builds the dopay query for an order, sends it as a plain GET through a local manager that
 * connects directly, and hands the status and body to readPayAnswer, which yields the payment QR
 * text.
 */
#include "http/pay_model.h"
#include "http/reply_tracker.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <QCoroNetworkReply>

#include "http/http_utils.h"
#include "http/service_context.h"
#include "utils/debug_print.h"
#include "utils/json_reader.h"
#include "utils/utils.h"

QCoro::Task<QString> PayModel::getPayQrCode(QString price, bool autoPay, QString orderId,
                                            QString name, QString ymTflag) {
  // userName and userId both carry the numeric user id as text.
  const QString uid = QString::number(ServiceContext::userId());
  Json q = Json::object();
  // autoPay chooses the payType value and also adds tradeType "NATIVE".
  q["payType"] = autoPay ? "64" : "38";
  q["service"] = "lirra";
  q["userName"] = uid.toStdString();
  q["userId"] = uid.toStdString();
  q["customerid"] = orderId.toStdString();
  q["cash"] = price.toStdString();
  q["mrb"] = price.toStdString();
  q["type"] = "pc";
  // The pay service reads goodsUnit encoded once more than the query encoding.
  q["goodsUnit"] = HttpQuery::encodeComponent(name).toStdString();
  q["ymTflag"] = ymTflag.toStdString();
  if (autoPay) q["tradeType"] = "NATIVE";

  // The test environment posts to the pay_dev path; the host is the pay/host setting in both
  // environments.
  const QString path =
      ServiceContext::isEnvTest() ? QStringLiteral("pay_dev/dopay") : QStringLiteral("pay/dopay");
  const QString base = ServiceContext::setting(QStringLiteral("pay/host"));
  QNetworkAccessManager manager;
  manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  // The query is appended already encoded by HttpQuery::encode and parsed in strict mode, so its
  // bytes go out as they were built.
  QNetworkRequest req(
      QUrl::fromEncoded((QStringLiteral("https://") + base + QLatin1Char('/') + path).toUtf8() +
                            "?" + HttpQuery::encode(q),
                        QUrl::StrictMode));
  req.setTransferTimeout(10000);
  req.setSslConfiguration(HttpUtils::tlsConfiguration());
  req.setRawHeader("Accept", "application/json");
  req.setRawHeader("Content-Type", "application/json");
  QNetworkReply* reply = manager.get(req);
  ReplyTracker::track(reply);
  co_await qCoro(reply).waitForFinished();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // A transfer error is logged only when no HTTP status came at all; an error with a status, such
  // as 404, is left for readPayAnswer to judge.
  const bool answered = status != 0;
  if (reply->error() != QNetworkReply::NoError && !answered)
    debugPrint(QStringLiteral("pay: transfer failed (") + QString::number(int(reply->error())) +
               QLatin1Char(')'));
  const QByteArray body = reply->readAll();
  reply->deleteLater();
  // Not JSON: the call fails (the order step shows its toast).
  const PayAnswer a = readPayAnswer(answered, status, body);
  // Without a delivered answer the user sees a toast and the caller gets the empty text.
  if (!a.delivered) {
    Utils::showToast(QStringLiteral("获取支付数据失败，请稍后再试"));
    co_return QString();
  }
  // A code other than 200 only adds a redacted debug line, which hides the qrcode; the QR text is
  // returned all the same, and it is empty when absent.
  if (!a.paid)
    debugPrint(QStringLiteral("支付失败:") +
               HttpUtils::redactForLog(QString::fromStdString(JsonReader::dump(a.json))));
  co_return a.qrCode;
}

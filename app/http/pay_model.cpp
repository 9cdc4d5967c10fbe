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

namespace {

using Json = nlohmann::ordered_json;
namespace JR = JsonReader;

// A number, kept as sent.
std::optional<Json> optNumber(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw JR::Error(key, "expected number, got " + JR::typeName(*it));
  return *it;
}

Json w(const std::optional<Json>& v) {
  return v ? *v : Json(nullptr);
}
Json w(const std::optional<QString>& v) {
  return v ? Json(v->toStdString()) : Json(nullptr);
}
Json w(const std::optional<qint64>& v) {
  return v ? Json(*v) : Json(nullptr);
}
Json w(const std::optional<bool>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Products Products::fromJson(const Json& j) {
  JR::requireObject(j, "product");
  Products p;
  p.id = JR::opt<qint64>(j, "id");
  p.type = JR::opt<qint64>(j, "type");
  p.name = JR::opt<QString>(j, "name");
  p.advert = JR::opt<QString>(j, "advert");
  p.price = optNumber(j, "price");
  p.originalPrice = optNumber(j, "originalPrice");
  p.autoPayPrice = optNumber(j, "autoPayPrice");
  p.autoPay = JR::opt<qint64>(j, "autoPay");
  p.describe = JR::opt<QString>(j, "describe");
  p.sign = JR::opt<QString>(j, "sign");
  p.src = JR::opt<QString>(j, "src");
  p.ymTflag = JR::opt<QString>(j, "ymTflag");
  return p;
}

Json Products::toJson() const {
  Json j = Json::object();
  j["id"] = w(id);
  j["type"] = w(type);
  j["name"] = w(name);
  j["advert"] = w(advert);
  j["price"] = w(price);
  j["originalPrice"] = w(originalPrice);
  j["autoPayPrice"] = w(autoPayPrice);
  j["autoPay"] = w(autoPay);
  j["describe"] = w(describe);
  j["sign"] = w(sign);
  j["src"] = w(src);
  j["ymTflag"] = w(ymTflag);
  return j;
}

VipProduct VipProduct::fromJson(const Json& j) {
  JR::requireObject(j, "products answer");
  VipProduct v;
  if (const Json* arr = JR::optArray(j, "products")) {
    v.products.emplace();
    for (size_t i = 0; i < arr->size(); ++i)
      v.products->push_back(JR::withContext("products[" + std::to_string(i) + "]",
                                            [&] { return Products::fromJson((*arr)[i]); }));
  }
  return v;
}

Json VipProduct::toJson() const {
  Json j = Json::object();
  if (products) {
    Json arr = Json::array();
    for (const auto& p : *products) arr.push_back(p.toJson());
    j["products"] = arr;
  }
  return j;
}

PayOrder PayOrder::fromJson(const Json& j) {
  JR::requireObject(j, "order");
  PayOrder o;
  o.id = optNumber(j, "id");
  o.gearName = JR::opt<QString>(j, "gearName");
  o.orderId = JR::opt<QString>(j, "orderId");
  o.productId = optNumber(j, "productId");
  o.payStatus = optNumber(j, "payStatus");
  o.orderPrice = optNumber(j, "orderPrice");
  o.payPrice = optNumber(j, "payPrice");
  o.actualPrice = optNumber(j, "actualPrice");
  o.refund = optNumber(j, "refund");
  o.createTime = JR::opt<QString>(j, "createTime");
  o.payType = optNumber(j, "payType");
  o.uid = optNumber(j, "uid");
  return o;
}

Json PayOrder::toJson() const {
  Json j = Json::object();
  j["id"] = w(id);
  j["gearName"] = w(gearName);
  j["orderId"] = w(orderId);
  j["productId"] = w(productId);
  j["payStatus"] = w(payStatus);
  j["orderPrice"] = w(orderPrice);
  j["payPrice"] = w(payPrice);
  j["actualPrice"] = w(actualPrice);
  j["refund"] = w(refund);
  j["createTime"] = w(createTime);
  j["payType"] = w(payType);
  j["uid"] = w(uid);
  return j;
}

PayOrders PayOrders::fromJson(const Json& j) {
  JR::requireObject(j, "payOrders");
  PayOrders p;
  p.pageNum = optNumber(j, "pageNum");
  p.pageSize = optNumber(j, "pageSize");
  p.size = optNumber(j, "size");
  p.startRow = optNumber(j, "startRow");
  p.endRow = optNumber(j, "endRow");
  p.total = optNumber(j, "total");
  p.pages = optNumber(j, "pages");
  if (const Json* arr = JR::optArray(j, "list")) {
    p.list.emplace();
    for (size_t i = 0; i < arr->size(); ++i)
      p.list->push_back(JR::withContext("list[" + std::to_string(i) + "]",
                                        [&] { return PayOrder::fromJson((*arr)[i]); }));
  }
  p.prePage = optNumber(j, "prePage");
  p.nextPage = optNumber(j, "nextPage");
  p.isFirstPage = JR::opt<bool>(j, "isFirstPage");
  p.isLastPage = JR::opt<bool>(j, "isLastPage");
  p.hasPreviousPage = JR::opt<bool>(j, "hasPreviousPage");
  p.hasNextPage = JR::opt<bool>(j, "hasNextPage");
  p.navigatePages = optNumber(j, "navigatePages");
  if (const Json* nums = JR::optArray(j, "navigatepageNums"))
    for (size_t i = 0; i < nums->size(); ++i) {
      if (!(*nums)[i].is_number())
        throw JR::Error("navigatepageNums[" + std::to_string(i) + "]", "expected number");
      p.navigatepageNums.push_back((*nums)[i]);
    }
  p.navigateFirstPage = optNumber(j, "navigateFirstPage");
  p.navigateLastPage = optNumber(j, "navigateLastPage");
  p.firstPage = optNumber(j, "firstPage");
  p.lastPage = optNumber(j, "lastPage");
  return p;
}

Json PayOrders::toJson() const {
  Json j = Json::object();
  j["pageNum"] = w(pageNum);
  j["pageSize"] = w(pageSize);
  j["size"] = w(size);
  j["startRow"] = w(startRow);
  j["endRow"] = w(endRow);
  j["total"] = w(total);
  j["pages"] = w(pages);
  if (list) {
    Json arr = Json::array();
    for (const auto& o : *list) arr.push_back(o.toJson());
    j["list"] = arr;
  }
  j["prePage"] = w(prePage);
  j["nextPage"] = w(nextPage);
  j["isFirstPage"] = w(isFirstPage);
  j["isLastPage"] = w(isLastPage);
  j["hasPreviousPage"] = w(hasPreviousPage);
  j["hasNextPage"] = w(hasNextPage);
  j["navigatePages"] = w(navigatePages);
  j["navigatepageNums"] = Json(navigatepageNums);
  j["navigateFirstPage"] = w(navigateFirstPage);
  j["navigateLastPage"] = w(navigateLastPage);
  j["firstPage"] = w(firstPage);
  j["lastPage"] = w(lastPage);
  return j;
}

QString vipCenterSourceName(VipCenterSource source) {
  return source == VipCenterSource::freeAd ? QStringLiteral("freeAd")
                                           : QStringLiteral("pcVipCenter");
}

QString toString(VipCenterSource source) {
  return QStringLiteral("VipCenterSource.") + vipCenterSourceName(source);
}

QCoro::Task<QString> PayModel::getPayQrCode(QString price, bool autoPay, QString orderId,
                                            QString name, QString ymTflag) {
  const QString uid = QString::number(ServiceContext::userId());
  Json q = Json::object();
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

  const QString path =
      ServiceContext::isEnvTest() ? QStringLiteral("pay_dev/dopay") : QStringLiteral("pay/dopay");
  const QString base = ServiceContext::setting(QStringLiteral("pay/host"));
  QNetworkAccessManager manager;
  manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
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
  const bool answered = status != 0;
  if (reply->error() != QNetworkReply::NoError && !answered)
    debugPrint(QStringLiteral("pay: transfer failed (") + QString::number(int(reply->error())) +
               QLatin1Char(')'));
  QByteArray body = reply->readAll();
  reply->deleteLater();
  if (body.isEmpty()) body = "{}";
  // Not JSON: the call fails (the order step shows its toast).
  const Json j = JsonReader::parse(body.toStdString());
  if (!answered || status != 200 || body == "{}") {
    Utils::showToast(QStringLiteral("获取支付数据失败，请稍后再试"));
    co_return QString();
  }
  if (!(j.is_object() && j.contains("code") && j["code"].is_number() && j["code"] == 200))
    debugPrint(QStringLiteral("支付失败:") +
               HttpUtils::redactForLog(QString::fromStdString(JsonReader::dump(j))));
  const QString code = j.is_object() && j.contains("qrcode") && j["qrcode"].is_string()
                           ? QString::fromStdString(j["qrcode"].get<std::string>())
                           : QString();
  co_return QUrl::fromPercentEncoding(code.toUtf8());
}

// The membership records and the reading of the pay service's answer, apart
// from the requests so that they can be tested and fuzzed without a network.

#include "http/pay_model.h"

#include <QUrl>

#include "utils/json_reader.h"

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

PayModel::PayAnswer PayModel::readPayAnswer(bool answered, int status, QByteArray body) {
  if (body.isEmpty()) body = "{}";
  PayAnswer a;
  a.json = JsonReader::parse(std::string_view(body.constData(), size_t(body.size())));
  a.delivered = answered && status == 200 && body != "{}";
  if (!a.delivered) return a;
  const Json& j = a.json;
  a.paid = j.is_object() && j.contains("code") && j["code"].is_number() && j["code"] == 200;
  const QString code = j.is_object() && j.contains("qrcode") && j["qrcode"].is_string()
                           ? QString::fromStdString(j["qrcode"].get<std::string>())
                           : QString();
  a.qrCode = QUrl::fromPercentEncoding(code.toUtf8());
  return a;
}

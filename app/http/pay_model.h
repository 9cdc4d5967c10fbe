#pragma once

// Membership products, orders and the payment code.
//
// VipProduct/Products: the products answer ("pay/pc/products").
// PayOrders/PayOrder: one page of the user's orders ("/pay/order/list").
// Every field is optional; a number keeps the form it came in (integer or
// real); a value of another JSON type fails the whole read.
//
// PayModel::getPayQrCode asks the pay service (a plain client: no signing,
// no common query or headers, 10 s timeouts) for the payment QR content of an
// order. The pay host is the build setting pay/host.

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <nlohmann/json.hpp>

struct Products {
  using Json = nlohmann::ordered_json;
  std::optional<qint64> id, type;
  std::optional<QString> name, advert;
  std::optional<Json> price, originalPrice, autoPayPrice;  // numbers as sent
  std::optional<qint64> autoPay;                           // 1: renewed automatically
  std::optional<QString> describe, sign, src, ymTflag;

  bool isAutoPay() const { return autoPay && *autoPay == 1; }
  static Products fromJson(const Json& j);
  Json toJson() const;
};

struct VipProduct {
  using Json = nlohmann::ordered_json;
  std::optional<std::vector<Products>> products;
  static VipProduct fromJson(const Json& j);
  Json toJson() const;
};

struct PayOrder {
  using Json = nlohmann::ordered_json;
  std::optional<Json> id;
  std::optional<QString> gearName, orderId;
  std::optional<Json> productId, payStatus, orderPrice, payPrice, actualPrice, refund;
  std::optional<QString> createTime;
  std::optional<Json> payType, uid;
  static PayOrder fromJson(const Json& j);
  Json toJson() const;
};

struct PayOrders {
  using Json = nlohmann::ordered_json;
  std::optional<Json> pageNum, pageSize, size, startRow, endRow, total, pages;
  std::optional<std::vector<PayOrder>> list;
  std::optional<Json> prePage, nextPage;
  std::optional<bool> isFirstPage, isLastPage, hasPreviousPage, hasNextPage;
  std::optional<Json> navigatePages;
  std::vector<Json> navigatepageNums;  // empty when absent
  std::optional<Json> navigateFirstPage, navigateLastPage, firstPage, lastPage;
  static PayOrders fromJson(const Json& j);
  Json toJson() const;
};

// Where a purchase started; the name is sent as "fromSrc".
enum class VipCenterSource { pcVipCenter, freeAd };
QString vipCenterSourceName(VipCenterSource source);  // "pcVipCenter"
QString toString(VipCenterSource source);             // "VipCenterSource.pcVipCenter"

class PayModel {
 public:
  using Json = nlohmann::ordered_json;

  // The pay service's answer as getPayQrCode reads it.
  struct PayAnswer {
    Json json;               // the body ("{}" when there was none)
    bool delivered = false;  // an answer of status 200 with a body
    bool paid = false;       // its "code" is the number 200 (else a debug line)
    QString qrCode;          // its "qrcode", decoded; empty when not delivered or absent
  };
  // Throws JsonReader::Error when the body (an empty one counts as "{}") is
  // not JSON. answered: a status came at all.
  static PayAnswer readPayAnswer(bool answered, int status, QByteArray body);

  // The decoded "qrcode" of the pay service's answer, or the empty text
  // (with a toast) when no answer with status 200 and a body came.
  static QCoro::Task<QString> getPayQrCode(QString price, bool autoPay, QString orderId,
                                           QString name, QString ymTflag);
};

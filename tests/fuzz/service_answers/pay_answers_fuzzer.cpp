// Feeds arbitrary bytes to the readers of the membership answers (products,
// order, order page, as the pay API's envelope) and of the pay service's
// payment-code answer, and checks what the purchase dialog and the order
// page rely on: a failure is a JsonReader::Error (never a crash, never
// another exception); products, an order id and a page come only from an
// accepted answer ("200" with "success"), and what was read writes back as
// JSON that reads as the same record; a payment code comes only from a
// delivered answer (status 200 with a body), decoded from its "qrcode".

#include <QUrl>
#include <cstdint>

#include "fuzz_side.h"
#include "http/base_result.h"
#include "http/pay_model.h"
#include "http/user_api_service.h"
#include "utils/json_reader.h"

namespace {

using fuzz_side::check;
using Json = JsonReader::Json;

bool accepted(const BaseResult& r) {
  return r.code == QLatin1String("200") && r.msg && *r.msg == QLatin1String("success");
}

// written reads again as a record that writes the same JSON.
template <typename Record>
void writesBack(const Json& written) {
  check(Record::fromJson(JsonReader::parse(JsonReader::dump(written))).toJson() == written);
}

void readEnvelope(uint8_t which, const QByteArray& body) {
  const BaseResult r = BaseResult::fromJson(body);
  switch (which % 3) {
    case 0:
      if (const auto products = UserApiAnswers::vipProducts(r)) {
        check(accepted(r));
        writesBack<VipProduct>(products->toJson());
        if (products->products)
          for (const Products& p : *products->products) check(!p.price || p.price->is_number());
      } else {
        check(!accepted(r));
      }
      break;
    case 1: {
      const auto id = UserApiAnswers::orderId(r);
      check(id.has_value() == accepted(r));
      break;
    }
    case 2:
      if (const auto page = UserApiAnswers::orderPage(r)) {
        check(accepted(r));
        writesBack<PayOrders>(page->toJson());
        for (const Json& n : page->navigatepageNums) check(n.is_number());
      }
      break;
  }
}

void readPayAnswer(uint8_t how, const QByteArray& body) {
  const bool answered = how & 1;
  const int status = (how & 2) ? 200 : ((how & 4) ? 0 : 500);
  const PayModel::PayAnswer a = PayModel::readPayAnswer(answered, status, body);
  const bool hasBody = !body.isEmpty() && body != "{}";
  check(a.delivered == (answered && status == 200 && hasBody));
  if (!a.delivered) {
    check(a.qrCode.isEmpty() && !a.paid);
    return;
  }
  const Json& j = a.json;
  check(a.paid ==
        (j.is_object() && j.contains("code") && j["code"].is_number() && j["code"] == 200));
  if (j.is_object() && j.contains("qrcode") && j["qrcode"].is_string())
    check(a.qrCode ==
          QUrl::fromPercentEncoding(QByteArray::fromStdString(j["qrcode"].get<std::string>())));
  else
    check(a.qrCode.isEmpty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader (and the payment answer's status), the
  // rest is the body.
  const QByteArray body(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  try {
    if (data[0] & 0x80)
      readPayAnswer(data[0], body);
    else
      readEnvelope(data[0], body);
  } catch (const JsonReader::Error&) {
    // Not JSON, or a value of the wrong type: the call fails with its toast.
  }
  return 0;
}

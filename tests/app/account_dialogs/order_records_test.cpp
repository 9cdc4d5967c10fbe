// The order records: paging by pages of 10, the end of the list, failures,
// and the texts of an order.

#include "dialogs_env.h"
#include "pages/dialog/dialog_block_arrow.h"
#include "pages/dialog/vip_order_record_widget.h"

using namespace dialogs_test;

namespace {

const std::string kPath = "/api/pay/order/list";

// Builds n orders with consecutive ids from firstId and orderIds O<id>, so orders(3, 11) gives O11
// to O13. Every other field is fixed.
json orders(int n, int firstId = 1) {
  json list = json::array();
  for (int i = 0; i < n; ++i)
    list.push_back({{"id", firstId + i},
                    {"gearName", "月卡"},
                    {"orderId", "O" + std::to_string(firstId + i)},
                    {"payStatus", 2},
                    {"payType", 2},
                    {"actualPrice", 15},
                    {"createTime", "2026-01-05 10:00:00"}});
  return list;
}

// Sets the fake's answer for each page number and clears forced answers, so a failure set by an
// earlier step does not carry over.
void pages(const json& byNumber) {
  svc::setState({{"order_pages", byNumber}, {"envelopes", json::object()}});
}

// Each order-list request as pn/rn, in request order; for example, 2/10 is page 2 with 10 rows.
std::vector<std::string> askedPages() {
  std::vector<std::string> out;
  for (const json& r : svc::apiRequests(kPath))
    out.push_back(r["query"]["pn"].get<std::string>() + "/" + r["query"]["rn"].get<std::string>());
  return out;
}

// Loads and waits for the answer.
void load(VipOrderRecordWidget& w, bool initial) {
  // Counts requests first, so the wait needs a new request to arrive and not only a state that was
  // already idle.
  const size_t before = svc::apiRequests(kPath).size();
  w.doRequest(initial);
  ASSERT_TRUE(spinUntil([&] {
    return svc::apiRequests(kPath).size() > before && w.footerState() != "loading" &&
           w.loaderStateName() != "loading";
  }));
}

}  // namespace

class OrderRecordsTest : public DialogsTest {
 protected:
  void SetUp() override {
    DialogsTest::SetUp();
    logIn();
  }
};

TEST_F(OrderRecordsTest, TwoPagesThenTheEnd) {
  pages({{"1", {{"pageNum", 1}, {"pages", 2}, {"list", orders(10)}}},
         {"2", {{"pageNum", 2}, {"pages", 2}, {"list", orders(3, 11)}}}});
  VipOrderRecordWidget w;
  // The widget is Loading before any request is made.
  EXPECT_EQ(w.loaderState(), LoaderState::Loading);
  load(w, true);
  EXPECT_EQ(w.loaderState(), LoaderState::Succeed);
  EXPECT_EQ(w.orderList().size(), 10u);
  EXPECT_EQ(w.nextPage(), 2);
  load(w, false);
  EXPECT_EQ(w.orderList().size(), 13u);
  EXPECT_EQ(w.orderList().back().orderId, QString("O13"));
  EXPECT_EQ(w.footerState(), "idle");
  // Reaching pages 2 on page 2 does not end the list here: the footer stays idle, and only page
  // 3's empty answer sets noMore.
  load(w, false);  // page 3: the fake answers an empty list
  EXPECT_TRUE(w.noMore());
  EXPECT_EQ(w.footerState(), "noMore");
  EXPECT_EQ(w.orderList().size(), 13u);
  w.loadMore();
  QCoreApplication::processEvents();
  EXPECT_EQ(askedPages(), (std::vector<std::string>{"1/10", "2/10", "3/10"}));
  // The fake checked the request's sign and found it right.
  EXPECT_EQ(svc::apiChecks().back()["sign"], "ok");
}

TEST_F(OrderRecordsTest, ASinglePageOfTenEndsAtPageTwo) {
  struct Case {
    const char* name;
    json page2;
  };
  const std::vector<Case> cases = {
      {"page 1 repeated with pages 1", {{"pageNum", 1}, {"pages", 1}, {"list", orders(10)}}},
      {"empty list", {{"pageNum", 2}, {"pages", 1}, {"list", json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc::resetFakes();
    logIn();
    pages({{"1", {{"pageNum", 1}, {"pages", 1}, {"list", orders(10)}}}, {"2", c.page2}});
    VipOrderRecordWidget w;
    load(w, true);
    load(w, false);
    EXPECT_EQ(w.orderList().size(), 10u) << "nothing added";
    EXPECT_TRUE(w.noMore());
    EXPECT_EQ(w.loaderState(), LoaderState::Succeed);
    w.loadMore();
    QCoreApplication::processEvents();
    EXPECT_EQ(askedPages(), (std::vector<std::string>{"1/10", "2/10"})) << "no request for page 3";
  }
}

TEST_F(OrderRecordsTest, AnswersWithoutPagesAreAlwaysAppended) {
  // Without pages, no count ever ends the list. The next page is the answer's pageNum plus 1, so
  // the page 2 answer gives 3, and page 3's answer, which lacks pageNum, gives 2.
  pages({{"1", {{"pageNum", 1}, {"list", orders(2)}}},
         {"2", {{"pageNum", 2}, {"list", orders(1, 3)}}},
         {"3", {{"list", orders(1, 4)}}}});
  VipOrderRecordWidget w;
  load(w, true);
  load(w, false);
  EXPECT_EQ(w.orderList().size(), 3u);
  EXPECT_EQ(w.nextPage(), 3);
  load(w, false);
  EXPECT_EQ(w.orderList().size(), 4u);
  EXPECT_EQ(w.nextPage(), 2) << "no pageNum counts as page 1";
}

TEST_F(OrderRecordsTest, EmptyAndFailedFirstPages) {
  // pages 0 with an empty list gives the empty view, with no arrows.
  pages({{"1", {{"pageNum", 1}, {"pages", 0}, {"list", json::array()}}}});
  VipOrderRecordWidget empty;
  load(empty, true);
  EXPECT_EQ(empty.loaderState(), LoaderState::NoData);
  EXPECT_FALSE(empty.showArrows());

  svc::setState({{"envelopes", {{"pay/order/list", {{"code", 500}, {"msg", "订单服务繁忙"}}}}}});
  VipOrderRecordWidget failed;
  load(failed, true);
  EXPECT_EQ(failed.loaderState(), LoaderState::Failed);
  EXPECT_EQ(toastText(), "订单服务繁忙") << "the service's toast, none of the view's own";

  // pages() also drops the forced failure, so the retry succeeds.
  pages({{"1", {{"pageNum", 1}, {"pages", 1}, {"list", orders(2)}}}});
  load(failed, true);  // the error view's retry
  EXPECT_EQ(failed.loaderState(), LoaderState::Succeed);
  EXPECT_EQ(failed.orderList().size(), 2u);
}

TEST_F(OrderRecordsTest, AFailedFurtherPageKeepsTheOrdersAndRetriesAtTheFooter) {
  pages({{"1", {{"pageNum", 1}, {"pages", 2}, {"list", orders(10)}}},
         {"2", {{"pageNum", 2}, {"pages", 2}, {"list", orders(1, 11)}}}});
  VipOrderRecordWidget w;
  load(w, true);
  // Only page 2 fails. The footer shows the failure, the loaded orders and the Succeed state stay,
  // and the next load asks for page 2 again.
  svc::setState({{"envelopes", {{"pay/order/list", {{"code", 500}, {"msg", ""}}}}}});
  load(w, false);
  svc::setState({{"envelopes", json::object()}});
  EXPECT_EQ(w.footerState(), "failed");
  EXPECT_EQ(w.loaderState(), LoaderState::Succeed);
  EXPECT_EQ(w.orderList().size(), 10u);
  load(w, false);
  EXPECT_EQ(w.orderList().size(), 11u);
  EXPECT_EQ(askedPages(), (std::vector<std::string>{"1/10", "2/10", "2/10"}));
}

TEST_F(OrderRecordsTest, ScrollingAndArrowsFollowTheOrderCount) {
  struct Row {
    int n;
    bool scrollable, arrows;
  };
  // The thresholds: 3 orders make the list scrollable, and 4 also show the arrows.
  for (const Row r :
       {Row{1, false, false}, Row{2, false, false}, Row{3, true, false}, Row{4, true, true}}) {
    pages({{"1", {{"pageNum", 1}, {"pages", 1}, {"list", orders(r.n)}}}});
    VipOrderRecordWidget w;
    load(w, true);
    EXPECT_EQ(w.scrollable(), r.scrollable) << r.n;
    EXPECT_EQ(w.showArrows(), r.arrows) << r.n;
  }
}

TEST(OrderTexts, LabelsAndPrices) {
  struct TypeRow {
    std::optional<qint64> v;
    const char* label;
  };
  // Pay types: 0 and a missing value give an empty label, 2, 4 and 6 have names, and other numbers
  // such as 1 and 5 give the unknown label.
  for (const TypeRow& r :
       {TypeRow{0, ""}, TypeRow{2, "尤苏支付"}, TypeRow{4, "支付宝"}, TypeRow{6, "苹果支付"},
        TypeRow{5, "未知"}, TypeRow{1, "未知"}, TypeRow{std::nullopt, ""}})
    EXPECT_EQ(VipOrderRecordWidget::payTypeName(r.v), QString::fromUtf8(r.label))
        << r.v.value_or(-99);
  // Pay statuses: 0, 2 and 4 have names, while 1, 3 and a missing value give empty text. This
  // differs from the types, where unlisted numbers get the unknown label.
  for (const TypeRow& r : {TypeRow{0, "未支付"}, TypeRow{2, "已支付"}, TypeRow{4, "支付失败"},
                           TypeRow{1, ""}, TypeRow{3, ""}, TypeRow{std::nullopt, ""}})
    EXPECT_EQ(VipOrderRecordWidget::payStatusName(r.v), QString::fromUtf8(r.label))
        << r.v.value_or(-99);

  struct PriceRow {
    const char *json, *text;
  };
  // Trailing zeros and a bare decimal point are dropped, the same way from JSON text and from a
  // double: 100.00 gives 100, 9.90 gives 9.9, and 0.01 stays as it is.
  for (const PriceRow& r :
       {PriceRow{"30", "30"}, PriceRow{"30.0", "30"}, PriceRow{"12.5", "12.5"},
        PriceRow{"0.01", "0.01"}, PriceRow{"100.00", "100"}, PriceRow{"9.90", "9.9"}}) {
    const auto j = nlohmann::ordered_json::parse(r.json);
    EXPECT_EQ(NumRemove0::remove0Json(QString::fromStdString(JsonReader::dump(j))), QString(r.text))
        << r.json;
    EXPECT_EQ(NumRemove0::remove0(j.get<double>()), QString(r.text)) << r.json;
  }
}

TEST_F(OrderRecordsTest, AnOrderShowsItsSixTexts) {
  // Three orders: one with all fields, a partial one, and an empty object whose six texts all come
  // out empty.
  pages({{"1", {{"pageNum", 1}, {"pages", 1}, {"list", json::parse(R"([
        {"gearName": "年卡", "payStatus": 1, "createTime": "2026-01-05 10:00:00", "orderId": "A1",
         "payType": 5, "actualPrice": 30.0},
        {"payStatus": 4, "payType": 4, "actualPrice": 0.01},
        {}
    ])")}}}});
  VipOrderRecordWidget w;
  load(w, true);
  const QVariantList shown = w.orders();
  ASSERT_EQ(shown.size(), 3);
  // payStatus 1 has no label, payType 5 is unknown, and 30.0 loses its zero.
  EXPECT_EQ(shown[0].toMap(), (QVariantMap{{"gearName", "年卡"},
                                           {"payStatus", ""},
                                           {"createTime", "2026-01-05 10:00:00"},
                                           {"orderId", "A1"},
                                           {"payType", "未知"},
                                           {"actualPrice", "30"}}));
  EXPECT_EQ(shown[1].toMap()["payStatus"], "支付失败");
  EXPECT_EQ(shown[1].toMap()["payType"], "支付宝");
  EXPECT_EQ(shown[1].toMap()["actualPrice"], "0.01");
  EXPECT_EQ(shown[2].toMap(), (QVariantMap{{"gearName", ""},
                                           {"payStatus", ""},
                                           {"createTime", ""},
                                           {"orderId", ""},
                                           {"payType", ""},
                                           {"actualPrice", ""}}));
}

TEST(DialogArrows, Targets) {
  struct Row {
    bool right;
    double offset, max, target;
  };
  // Targets are not held inside 0 to max: moving right from 450 with max 500 gives 520, and moving
  // left from 100 gives -20.
  for (const Row& r :
       {Row{true, 0, 500, 100}, Row{true, 450, 500, 520}, Row{true, 400, 500, 500},
        Row{false, 400, 500, 250}, Row{false, 100, 500, -20}, Row{false, 150, 500, 0}})
    EXPECT_EQ(DialogBlockArrow::target(r.right, r.offset, r.max), r.target)
        << r.right << " " << r.offset << " " << r.max;
  EXPECT_EQ(DialogBlockArrow::icon(true), "disc/icon_block_right.svg");
}

// The purchase dialog: login first, products, orders with their payment QR
// from the fakes, the membership poll and its limits, closing.

#include "dialogs_env.h"
#include "extensions/dialog_utils.h"
#include "models/user_model.h"
#include "pages/dialog/common_model_dialog.h"
#include "pages/dialog/qr_buy_vip_dialog.h"
#include "pages/dialog/vip_order_record_widget.h"
#include "pages/login/login_page.h"
#include "pages/login/qr_code_image.h"
#include "utils/sp_util.h"

using namespace dialogs_test;

namespace {

const std::string kProducts = "/api/pay/pc/products";
const std::string kDetail = "/api/ucenter/users/pub/7";
const char* kRoute = "dialog_change_play_dialog";

// A product with a fixed id of 1 and a fixed advert. Its describe text is the name plus a suffix,
// sign is what the order is made with, and ymTflag is passed on to the payment request.
json product(const char* name, json price, json original, int autoPay, const char* sign) {
  return {{"id", 1},
          {"name", name},
          {"advert", "限时"},
          {"price", price},
          {"originalPrice", original},
          {"autoPay", autoPay},
          {"describe", std::string(name) + "说明"},
          {"sign", sign},
          {"src", "pc"},
          {"ymTflag", "yt1"}};
}

// Reads the fake's whole state through its control endpoint, including the orders it created and
// the payment requests it received.
json state() {
  return svc::apiControl("GET", "/__control/state");
}

// Zero when the fake has no orders_created key.
size_t ordersCreated() {
  const json s = state();
  return s.contains("orders_created") ? s["orders_created"].size() : 0;
}

size_t purchaseCount(const std::string& path) {
  return svc::apiRequests(path).size();
}

}  // namespace

class PurchaseDialogTest : public DialogsTest {
 protected:
  void SetUp() override {
    DialogsTest::SetUp();
    // Three products: 15 with a list price of 25, 12.5 with auto-pay and the same list price, and
    // 30.0 against a list price of 30. With pay_qrcode null, the fake answers its own payment
    // link.
    svc::setState({{"products",
                    {product("连续包月", 15, 25, 0, "s1"), product("自动续费", 12.5, 12.5, 1, "s2"),
                     product("年卡", 30.0, 30, 0, "s3")}},
                   {"orders_created", json::array()},
                   {"pay_requests", json::array()},
                   {"envelopes", json::object()},
                   {"pay_qrcode", nullptr}});
    logIn();
  }
  void TearDown() override {
    // A dialog still open checks the membership once as it closes: that
    // request ends here, not in the next test.
    const size_t before = purchaseCount(kDetail);
    // Decided before closing: closing a dialog that is still alive and has not seen a membership
    // change sends one more check.
    const bool checks = dialog && !dialog->vipChanged();
    // Closes from the top dialog down.
    for (auto names = openDialogs(); !names.empty(); names.pop_back())
      SafeDialogHost::instance()->close(names.back());
    // Waits for that check so its request is counted in this test.
    if (checks) spinUntil([&] { return purchaseCount(kDetail) > before; });
    DialogsTest::TearDown();
  }
  // Shows a dialog and waits until its first order's QR image arrived.
  QrBuyVipDialog* openLoaded(bool waitForQr = true) {
    // dialog is a QPointer that turns null when the dialog is deleted, which the waits below and
    // TearDown test for.
    auto* d = new QrBuyVipDialog(VipCenterSource::pcVipCenter, Store::userModel);
    dialog = d;
    // The close callback stores the result and sets closed; the closing test reads both.
    EXPECT_TRUE(CommonModelDialog::show(d, [this](const QVariant& r) {
      result = r;
      closed = true;
    }));
    EXPECT_TRUE(spinUntil([&] { return dialog && dialog->loaderState() == LoaderState::Succeed; }));
    if (waitForQr) {
      EXPECT_TRUE(spinUntil([&] { return dialog && !dialog->qrImageUrl().isEmpty(); }));
    }
    return d;
  }
  // A membership change as after a payment, seen by the next check.
  void pay() {
    // Replaces the fake's users with user 7 as a member, vipType 1, with the membership ending 31
    // days (31 × 86400000 ms) from now.
    svc::setState(
        {{"users",
          {{{"id", 7},
            {"token", "tok-7"},
            {"payInfo", {{"vipType", 1}, {"expireDate", AppClock::nowMs() + 86400000LL * 31}}}}}}});
  }
  QPointer<QrBuyVipDialog> dialog;
  QVariant result;
  bool closed = false;
};

TEST_F(PurchaseDialogTest, LoggedOutOpensTheLoginFirstAndDecliningOpensNothing) {
  // Clears the stored login flag so show() must ask for a login first.
  syncAwait(SpUtil::setBool("isLogin", false));
  LoginPage::installLoginDialog(Store::userModel);
  std::optional<bool> shown;
  auto run = [&]() -> QCoro::Task<> { shown = co_await QrBuyVipDialog::show(); };
  auto task = run();
  // show() is still waiting here, and the login dialog is the only one open.
  EXPECT_EQ(openDialogs(), std::vector<QString>{"dialog_loginPage"});
  LoginPage::current()->close();
  ASSERT_TRUE(spinUntil([&] { return shown.has_value(); }));
  EXPECT_FALSE(*shown);
  EXPECT_TRUE(openDialogs().empty());
  Store::userModel->setLoginDialog({});

  syncAwait(SpUtil::setBool("isLogin", true));
  EXPECT_TRUE(syncAwait(QrBuyVipDialog::show()));
  EXPECT_EQ(openDialogs(), std::vector<QString>{kRoute});
  EXPECT_FALSE(syncAwait(QrBuyVipDialog::show())) << "the same dialog on top";
  EXPECT_EQ(openDialogs().size(), 1u);
  // The open dialog orders its first product; that ends here, not in the
  // next test.
  EXPECT_TRUE(spinUntil([] {
    const json s = state();
    return s.contains("pay_requests") && !s["pay_requests"].empty();
  }));
}

// The pay service may answer a payment link instead of an image address:
// the dialog draws the link as a QR code.
TEST_F(PurchaseDialogTest, APaymentLinkIsDrawnAsAQrCode) {
  // A link, not an image address. The dialog keeps it as its URL but draws it as a QR image, which
  // renders at size 120.
  const QString link = QStringLiteral("weixin://wxpay/bizpayurl?pr=ORDER7");
  svc::setState({{"pay_qrcode", link.toStdString()}});
  QrBuyVipDialog* d = openLoaded();
  EXPECT_EQ(d->qrImageUrl(), link);
  EXPECT_EQ(d->qrImageSource(), QrCodeImage::source(link));
  EXPECT_FALSE(QrCodeImage::render(link, 120).isNull()) << "the link encodes";
}

TEST_F(PurchaseDialogTest, ProductsAndThePaymentQrOfTheSelectedOne) {
  svc::setState({{"pay_qrcode", "https://pay.lirra.test/qr/ORDER.png"}});
  QrBuyVipDialog* d = openLoaded();
  ASSERT_EQ(d->products().size(), 3u);
  EXPECT_EQ(d->selectedIndex(), 0);
  EXPECT_EQ(d->qrImageUrl(), "https://pay.lirra.test/qr/ORDER.png");
  EXPECT_EQ(d->qrImageSource(), d->qrImageUrl()) << "an image address is shown as it stands";
  EXPECT_TRUE(d->isPolling());
  EXPECT_EQ(d->nickname(), "小莉");
  EXPECT_EQ(d->membershipLine(), "开通莉拉大会员，尊享会员曲库等权益");

  const json s = state();
  // Opening orders the first product with sign s1, source pc, a fromSrc taken from the dialog's
  // source, and payType 38. The payment query carries the price as 15 in both cash and mrb, and it
  // has no tradeType for a product without auto-pay.
  ASSERT_EQ(s["orders_created"].size(), 1u);
  EXPECT_EQ(s["orders_created"][0],
            json({{"sign", "s1"}, {"src", "pc"}, {"fromSrc", "pcVipCenter"}, {"payType", 38}}));
  const json q = s["pay_requests"][0]["query"];
  EXPECT_EQ(q["cash"], "15");
  EXPECT_EQ(q["mrb"], "15");
  EXPECT_EQ(q["userId"], "7");
  EXPECT_EQ(q["ymTflag"], "yt1");
  EXPECT_FALSE(q.contains("tradeType"));

  // The cards' texts: prices through remove0, the list price only when
  // it differs.
  const QVariantList cards = d->productsView();
  EXPECT_EQ(cards[0].toMap()["priceText"], "15");
  EXPECT_EQ(cards[0].toMap()["originalPriceText"], "25");
  EXPECT_TRUE(cards[0].toMap()["showOriginalPrice"].toBool());
  EXPECT_EQ(cards[1].toMap()["priceText"], "12.5");
  EXPECT_FALSE(cards[1].toMap()["showOriginalPrice"].toBool());
  EXPECT_EQ(cards[2].toMap()["priceText"], "30");
  EXPECT_FALSE(cards[2].toMap()["showOriginalPrice"].toBool()) << "30.0 and 30 are the same price";

  // The order sends the price as it came: 30.0 stays "30.0".
  d->selectProduct(2);
  EXPECT_TRUE(d->qrImageUrl().isEmpty()) << "loading while the new order is made";
  EXPECT_FALSE(d->isPolling());
  ASSERT_TRUE(spinUntil([&] { return !d->qrImageUrl().isEmpty(); }));
  EXPECT_EQ(state()["pay_requests"][1]["query"]["cash"], "30.0");
  EXPECT_EQ(d->describe(), "年卡说明");
  EXPECT_EQ(d->productScrollTarget(2, 200), 200);
  EXPECT_EQ(d->productScrollTarget(1, 200), 126);
}

TEST_F(PurchaseDialogTest, AutoPayWaitsForTheAgreement) {
  // Product 1 has autoPay, so selecting it without the agreement shows the prompt and makes no
  // order. The one order so far is product 0's, made on opening.
  QrBuyVipDialog* d = openLoaded();
  d->selectProduct(1);
  QCoreApplication::processEvents();
  EXPECT_TRUE(d->showRenewalPrompt());
  EXPECT_TRUE(d->qrImageUrl().isEmpty());
  EXPECT_FALSE(d->isPolling());
  EXPECT_EQ(ordersCreated(), 1u) << "no order without the agreement";

  // Ticking makes the order with payType 64, and the payment request carries a NATIVE tradeType.
  d->toggleAgreement();
  EXPECT_FALSE(d->showRenewalPrompt());
  ASSERT_TRUE(spinUntil([&] { return !d->qrImageUrl().isEmpty(); }));
  ASSERT_EQ(ordersCreated(), 2u);
  EXPECT_EQ(state()["orders_created"][1]["payType"], 64);
  EXPECT_EQ(state()["pay_requests"][1]["query"]["tradeType"], "NATIVE");
  const QString image = d->qrImageUrl();

  // Unticking and ticking again only hide and show the image; no new order is made.
  d->toggleAgreement();
  EXPECT_TRUE(d->showRenewalPrompt()) << "unticking hides the image";
  d->toggleAgreement();
  EXPECT_FALSE(d->showRenewalPrompt());
  EXPECT_EQ(d->qrImageUrl(), image) << "ticking again shows the same image";
  QCoreApplication::processEvents();
  EXPECT_EQ(ordersCreated(), 2u);
  d->selectProduct(0);
  ASSERT_TRUE(spinUntil([] { return ordersCreated() == 3; }));
  EXPECT_TRUE(d->agreement()) << "the agreement stays on for another product";
}

TEST_F(PurchaseDialogTest, APaymentSeenByThePollReloadsAndOrdersAgain) {
  // There is one check on opening and one per 5 s. A check that finds no change leaves the view as
  // it is.
  QrBuyVipDialog* d = openLoaded();
  ASSERT_TRUE(spinUntil([] { return purchaseCount(kDetail) == 1; }))
      << "one check when the dialog opens";
  testClock().advance(5000);
  ASSERT_TRUE(spinUntil([] { return purchaseCount(kDetail) == 2; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(d->loaderState(), LoaderState::Succeed) << "no change, no reload";

  // The next check sees the membership, sets vipChanged and starts loading. The products are
  // fetched again only 2 s later; then a new order is made and vipChanged is cleared.
  pay();
  testClock().advance(5000);
  ASSERT_TRUE(spinUntil([&] { return d->loaderState() == LoaderState::Loading; }));
  EXPECT_TRUE(Store::userModel->isPaidVip());
  EXPECT_TRUE(d->vipChanged());
  EXPECT_EQ(purchaseCount(kProducts), 1u) << "the reload waits 2 s";
  testClock().advance(2000);
  ASSERT_TRUE(spinUntil([&] { return ordersCreated() == 2 && !d->qrImageUrl().isEmpty(); }));
  EXPECT_EQ(purchaseCount(kProducts), 2u);
  EXPECT_FALSE(d->vipChanged());
  EXPECT_TRUE(d->membershipLine().startsWith("莉拉大会员 有效期截止:"));
}

TEST_F(PurchaseDialogTest, AtMostTwentyOneChecksPerOrder) {
  QrBuyVipDialog* d = openLoaded();
  ASSERT_TRUE(spinUntil([] { return purchaseCount(kDetail) == 1; }));
  // The count is the opening check plus one per 5 s, with at most 21 per order. After step i the
  // count is min(i + 1, 21) + 1, so from i = 20 on it stays at 22.
  for (int i = 0; i < 25; ++i) {
    testClock().advance(5000);
    ASSERT_TRUE(spinUntil([&] {
      return purchaseCount(kDetail) == size_t(std::min(i + 1, 21)) + 1;
    })) << i;
  }
  EXPECT_FALSE(d->isPolling());
  // A new order starts a new series, and its first 5 s step makes check 23.
  d->selectProduct(2);
  ASSERT_TRUE(spinUntil([&] { return d->isPolling(); })) << "a new order, a new series";
  testClock().advance(5000);
  ASSERT_TRUE(spinUntil([] { return purchaseCount(kDetail) == 23; }));
}

TEST_F(PurchaseDialogTest, NoChecksWhileTheOrderRecordsShowButTheirTimeCounts) {
  svc::setState(json::parse(
      R"({"order_pages": {"1": {"pageNum": 1, "pages": 1, "list": [{"orderId": "A1"}]}}})"));
  QrBuyVipDialog* d = openLoaded();
  ASSERT_TRUE(spinUntil([] { return purchaseCount(kDetail) == 1; }));
  // While the records show, ticks are counted but send no check: after 22 ticks of 5 s there is
  // still only one check.
  d->toggleOrderRecords();
  ASSERT_NE(d->orderRecordModel(), nullptr);
  ASSERT_TRUE(
      spinUntil([&] { return d->orderRecordModel()->loaderState() == LoaderState::Succeed; }));
  EXPECT_EQ(d->orderRecordModel()->orderList().size(), 1u);
  for (int i = 0; i < 22; ++i) testClock().advance(5000);
  QCoreApplication::processEvents();
  EXPECT_EQ(purchaseCount(kDetail), 1u);
  // pollTicks counts the 22 hidden ticks, so the series' limit is used up even though no check was
  // sent.
  EXPECT_EQ(d->pollTicks(), 22);

  const QString image = d->qrImageUrl();
  d->toggleOrderRecords();
  EXPECT_EQ(d->orderRecordModel(), nullptr);
  EXPECT_EQ(d->qrImageUrl(), image) << "the purchase view comes back with the same image";
  testClock().advance(5000);
  ASSERT_TRUE(spinUntil([] { return purchaseCount(kDetail) == 2; })) << "the 23rd tick checks once";
  EXPECT_FALSE(d->isPolling()) << "and ends the series";
  // Toggling back creates a new records model, which is null while hidden, so it loads page 1
  // again.
  d->toggleOrderRecords();
  ASSERT_TRUE(spinUntil([&] {
    return d->orderRecordModel() && d->orderRecordModel()->loaderState() == LoaderState::Succeed;
  }));
  EXPECT_EQ(svc::apiRequests("/api/pay/order/list").size(), 2u)
      << "records made afresh load page 1 again";
}

TEST_F(PurchaseDialogTest, ClosingChecksOnceMoreUnlessTheLastCheckSawTheChange) {
  QrBuyVipDialog* d = openLoaded();
  ASSERT_TRUE(spinUntil([] { return purchaseCount(kDetail) == 1; }));
  pay();  // paid after the last check
  d->closeWidgetClicked();
  ASSERT_TRUE(spinUntil([&] { return closed; }));
  EXPECT_EQ(result, "closeBtn");
  // Closing makes one check, and that check sees the payment made after the last poll.
  ASSERT_TRUE(spinUntil([] { return purchaseCount(kDetail) == 2; }));
  ASSERT_TRUE(spinUntil([] { return Store::userModel->isPaidVip(); }));
  EXPECT_FALSE(!dialog.isNull() && dialog->isPolling());
}

TEST_F(PurchaseDialogTest, OnlyTheLatestSelectionsOrderIsShown) {
  QrBuyVipDialog* d = openLoaded();
  // The first click's order stalls until the test releases it, after the
  // second click's order and payment QR have come.
  svc::env().api->setFault(
      json::parse(R"({"path": "/api/pay/order/pc/create", "stall_ms": 60000, "times": 1})"));
  const size_t before = purchaseCount("/api/pay/order/pc/create");
  d->selectProduct(0);
  ASSERT_TRUE(spinUntil([&] { return purchaseCount("/api/pay/order/pc/create") == before + 1; }))
      << "the first click's order is stalled at the service";
  d->selectProduct(2);
  // Two payment requests: the one from opening and the second click's. The stalled first click has
  // not reached payment yet.
  ASSERT_TRUE(spinUntil([] { return state()["pay_requests"].size() == 2; }));
  const json latest = state()["pay_requests"][1]["query"];
  EXPECT_EQ(latest["cash"], "30.0");
  // With pay_qrcode null, the fake answers a payment link ending in the order's customerid.
  const QString latestQr =
      "weixin://wxpay/bizpayurl?pr=" + QString::fromStdString(latest["customerid"]);
  ASSERT_TRUE(spinUntil([&] { return d->qrImageUrl() == latestQr; }));

  svc::apiControl("POST", "/__control/release");
  ASSERT_TRUE(spinUntil([] { return state()["pay_requests"].size() == 3; }));
  const json late = state()["pay_requests"][2]["query"];
  EXPECT_EQ(late["cash"], "15") << "the stalled first click's order came last";
  // Gives the late answer time to be handled; it must not replace the shown QR or the selection.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(d->qrImageUrl(), latestQr);
  EXPECT_EQ(d->selectedIndex(), 2);
}

TEST_F(PurchaseDialogTest, LoadFailuresEmptyListsAndProductsThatCannotBeOrdered) {
  // The products request is refused with an empty message, which leads to the failure view and a
  // toast.
  svc::setState({{"envelopes", {{"pay/pc/products", {{"code", 500}, {"msg", ""}}}}}});
  auto* d = new QrBuyVipDialog(VipCenterSource::freeAd, Store::userModel);
  QPointer<QrBuyVipDialog> guard(d);
  ASSERT_TRUE(CommonModelDialog::show(d));
  ASSERT_TRUE(spinUntil([&] { return d->loaderState() == LoaderState::Failed; }));
  EXPECT_EQ(toastText(), "会员信息获取失败");

  svc::setState({{"envelopes", json::object()}, {"products", json::array()}});
  d->doRequest(true);  // the error view's retry
  ASSERT_TRUE(spinUntil([&] { return d->loaderState() == LoaderState::NoData; }));

  // The first product lacks a sign, so as the initial selection it makes no order. Selecting the
  // second one does, with fromSrc freeAd taken from the dialog's source.
  json noSign = product("无签名", 9, 9, 0, "x");
  noSign.erase("sign");
  svc::setState({{"products", {noSign, product("月卡", 9, 9, 0, "s9")}}});
  d->doRequest(true);
  ASSERT_TRUE(spinUntil([&] { return d->loaderState() == LoaderState::Succeed; }));
  QCoreApplication::processEvents();
  EXPECT_EQ(ordersCreated(), 0u) << "a product without sign orders nothing";
  d->selectProduct(1);
  ASSERT_TRUE(spinUntil([] { return ordersCreated() == 1; }));
  EXPECT_EQ(state()["orders_created"][0]["fromSrc"], "freeAd");
}

// An order answer that does not read (a wrong type, an answer that is no
// JSON) ends in the dialog's failure view with a toast and a line in the
// local log, and its retry orders again.
TEST_F(PurchaseDialogTest, AnOrderAnswerThatDoesNotReadEndsInTheFailureView) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // Logs to a file in a temporary directory so the createOrder line can be read back.
  LRLog::startFileLogger(dir.path() + "/lrlog");
  const auto logged = [] {
    QFile f(LRLog::logFilePath());
    // Returns empty text when the log file cannot be opened.
    if (!f.open(QIODevice::ReadOnly)) return QString();
    return QString::fromUtf8(f.readAll());
  };
  struct Case {
    const char* name;
    json state;
  } cases[] = {
      {"orderId a number",
       {{"envelopes",
         {{"pay/order/pc/create",
           {{"code", 200}, {"msg", "success"}, {"data", {{"orderId", 42}}}}}}}}},
      {"an answer that is no JSON",
       {{"envelopes", json::object()},
        {"raw_answers", {{"pay/order/pc/create", {{"body", "<html>busy</html>"}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case forces a create-order answer that does not read: a numeric orderId, or a body that
    // is not JSON.
    svc::setState(c.state);
    auto* d = new QrBuyVipDialog(VipCenterSource::pcVipCenter, Store::userModel);
    dialog = d;
    ASSERT_TRUE(CommonModelDialog::show(d));
    ASSERT_TRUE(spinUntil([&] { return d->loaderState() == LoaderState::Failed; }))
        << "not left loading";
    EXPECT_EQ(toastText(), "下单失败");
    EXPECT_TRUE(d->qrImageUrl().isEmpty());
    EXPECT_FALSE(d->isPolling());
    EXPECT_TRUE(logged().contains("createOrder")) << logged().toStdString();

    // Once the service answers properly again, the retry orders again.
    svc::setState({{"envelopes", json::object()}, {"raw_answers", json::object()}});
    d->doRequest(true);
    ASSERT_TRUE(spinUntil([&] { return !d->qrImageUrl().isEmpty(); }));
    EXPECT_EQ(d->loaderState(), LoaderState::Succeed);
    // Closes every dialog and waits, so the next case opens its own.
    for (auto names = openDialogs(); !names.empty(); names.pop_back())
      SafeDialogHost::instance()->close(names.back());
    ASSERT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  }
  // Stops file logging so later tests do not write to the temporary directory.
  LRLog::stopFileLogger();
}

// The dialog views load with their models in every state the tests above
// reach, without QML errors or warnings (bindings that fail at run time show
// up as warnings).

#include <QColor>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <mutex>

#include "dialogs_env.h"
#include "pages/dialog/common_model_dialog.h"
#include "pages/dialog/qr_buy_vip_dialog.h"
#include "pages/dialog/vip_order_record_widget.h"
#include "pages/login/login_page.h"
#include "pages/login/phone_login_page.h"
#include "pages/login/qr_code_image.h"
#include "pages/login/qr_login_page.h"
#include "widget/common_widget.h"
#include "widget/free_time_indicator_progress.h"
#include "widget/view_types.h"
#include "widget/widget_types.h"

using namespace dialogs_test;

namespace {

QStringList gWarnings;
QtMessageHandler gPrevious = nullptr;

void collect(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (msg.contains("qrc:/lirra/") || type == QtCriticalMsg || type == QtFatalMsg) gWarnings << msg;
  if (gPrevious) gPrevious(type, ctx, msg);
}

class ViewLoader {
 public:
  ViewLoader() {
    registerWidgetTypes();  // as the home frame does before the dialogs load
    registerViewTypes();
    engine.addImageProvider(QrCodeImage::kProviderId, new QrImageProvider());
    engine.rootContext()->setContextProperty("commonWidget", CommonWidget::instance());
    root.setSize(QSizeF(1046, 670));
    gWarnings.clear();
    gPrevious = qInstallMessageHandler(collect);
  }
  ~ViewLoader() { qInstallMessageHandler(gPrevious); }
  // Creates the view with the properties; null (and the errors recorded)
  // when it cannot be made.
  QQuickItem* load(const char* url, const QVariantMap& props) {
    QQmlComponent c(&engine, QUrl(QString::fromLatin1(url)));
    QObject* o = c.createWithInitialProperties(props);
    if (!o) {
      for (const auto& e : c.errors()) gWarnings << e.toString();
      return nullptr;
    }
    auto* item = qobject_cast<QQuickItem*>(o);
    item->setParentItem(&root);
    items.emplace_back(item);
    QCoreApplication::processEvents();
    return item;
  }
  QQmlEngine engine;
  QQuickItem root;
  std::vector<std::unique_ptr<QQuickItem>> items;
};

QVariant obj(QObject* o) {
  return QVariant::fromValue(o);
}

}  // namespace

class DialogViewsTest : public DialogsTest {};

TEST_F(DialogViewsTest, LoginViewsInEachTabAndState) {
  svc::setState({{"next_qr", "QR-V"}, {"envelopes", json::object()}});
  LoginPage login;  // outlives the view that binds to it
  ViewLoader v;
  login.start();
  QQuickItem* view = v.load("qrc:/lirra/pages/login/LoginPage.qml", {{"login", obj(&login)}});
  ASSERT_NE(view, nullptr) << gWarnings.join("\n").toStdString();
  ASSERT_TRUE(spinUntil([&] { return login.qrPage()->hasCode(); }));
  QCoreApplication::processEvents();
  EXPECT_NE(view->findChild<QQuickItem*>("qrImage"), nullptr);
  login.selectTab(1);
  QCoreApplication::processEvents();
  EXPECT_NE(view->findChild<QQuickItem*>("phoneLoginPage"), nullptr);
  login.phonePage()->setPhone("138");
  login.selectTab(0);
  QCoreApplication::processEvents();
  EXPECT_TRUE(gWarnings.isEmpty()) << gWarnings.join("\n").toStdString();
}

TEST_F(DialogViewsTest, PurchaseBodyFreeTimeControlAndOrderRecords) {
  logIn();
  svc::setState({{"products",
                  {{{"name", "月卡"},
                    {"price", 15},
                    {"originalPrice", 20},
                    {"autoPay", 1},
                    {"sign", "s"},
                    {"src", "pc"},
                    {"ymTflag", "y"}}}},
                 {"envelopes", json::object()}});
  svc::setState(json::parse(
      R"({"order_pages": {"1": {"pageNum": 1, "pages": 1, "list": [{"orderId": "A", "payType": 2}]}}})"));
  FreeTimeIndicatorProgress indicator(Store::userModel);  // outlives its view
  ViewLoader v;
  auto* dialog = new QrBuyVipDialog(VipCenterSource::pcVipCenter, Store::userModel);
  ASSERT_TRUE(CommonModelDialog::show(dialog));
  QQuickItem* frame =
      v.load("qrc:/lirra/pages/dialog/CommonModelDialog.qml", {{"model", obj(dialog)}});
  ASSERT_NE(frame, nullptr) << gWarnings.join("\n").toStdString();
  ASSERT_TRUE(spinUntil([&] { return dialog->loaderState() == LoaderState::Succeed; }));
  QCoreApplication::processEvents();
  EXPECT_NE(frame->findChild<QQuickItem*>("qrBuyVipDialog"), nullptr);
  EXPECT_TRUE(dialog->showRenewalPrompt());
  dialog->toggleAgreement();
  ASSERT_TRUE(spinUntil([&] { return !dialog->qrImageUrl().isEmpty(); }));
  QCoreApplication::processEvents();
  // The fake answers a payment link: the view draws its QR code.
  auto* qr = frame->findChild<QQuickItem*>("payQrImage");
  ASSERT_NE(qr, nullptr);
  EXPECT_TRUE(qr->isVisible());
  EXPECT_EQ(qr->property("source").toUrl().toString(), dialog->qrImageSource());
  EXPECT_TRUE(dialog->qrImageSource().startsWith(QStringLiteral("image://lirraqr/")))
      << dialog->qrImageSource().toStdString();
  dialog->toggleOrderRecords();
  ASSERT_TRUE(
      spinUntil([&] { return dialog->orderRecordModel()->loaderState() == LoaderState::Succeed; }));
  QCoreApplication::processEvents();
  EXPECT_NE(frame->findChild<QQuickItem*>("orderList"), nullptr);

  ASSERT_NE(
      v.load("qrc:/lirra/widget/FreeTimeIndicatorProgress.qml", {{"indicator", obj(&indicator)}}),
      nullptr);
  EXPECT_TRUE(gWarnings.isEmpty()) << gWarnings.join("\n").toStdString();
}

TEST(QrCodeImage, DrawsTheCodeOfTheText) {
  const QString text = "https://www.lirra.test/lirra/download.html?pageName=login_pc&pt=4&id=QR-1";
  const int n = QrCodeImage::moduleCount(text);
  ASSERT_GT(n, 20);
  const QImage image = QrCodeImage::render(text, n * 4);
  ASSERT_EQ(image.size(), QSize(n * 4, n * 4));
  // The finder patterns: dark corners, light inside their ring.
  EXPECT_EQ(image.pixelColor(1, 1), Qt::black);
  EXPECT_EQ(image.pixelColor(n * 4 - 2, 1), Qt::black);
  EXPECT_EQ(image.pixelColor(1, n * 4 - 2), Qt::black);
  EXPECT_EQ(image.pixelColor(4 + 1, 4 + 1), Qt::white);
  EXPECT_NE(QrCodeImage::render("other", n * 4), image);
  EXPECT_EQ(QrCodeImage::source("a b&c"), "image://lirraqr/a%20b%26c");
  QrImageProvider provider;
  QSize size;
  EXPECT_EQ(provider.requestImage("a%20b%26c", &size, QSize(64, 64)),
            QrCodeImage::render("a b&c", 64));
  EXPECT_EQ(size, QSize(64, 64));
}

// The dialogs' empty view is drawn in the dialogs' third text colour, in both
// looks.
TEST_F(DialogViewsTest, TheEmptyViewTextHasTheDialogThirdTextColour) {
  ViewLoader v;
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    QQuickItem* view = v.load("qrc:/lirra/pages/dialog/DialogLoaderView.qml",
                              {{"state", "noData"}, {"dark", dark}});
    ASSERT_NE(view, nullptr) << gWarnings.join("\n").toStdString();
    auto* text = view->findChild<QQuickItem*>("noDataText");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isVisible());
    EXPECT_EQ(text->property("text").toString(), "暂无记录");
    EXPECT_EQ(text->property("color").value<QColor>().rgba(), dark ? 0x99FFFFFFu : 0x99000000u);
  }
  EXPECT_TRUE(gWarnings.isEmpty()) << gWarnings.join("\n").toStdString();
}

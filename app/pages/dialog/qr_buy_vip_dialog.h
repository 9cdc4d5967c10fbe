#pragma once

// QrBuyVipDialog: the membership purchase dialog, a dialog model
// ("dialog_change_play_dialog") shown in CommonModelDialog; its body
// QrBuyVipDialog.qml binds to it as `model`.
//
// Loading (doRequest): loading view; a non-initial load (after a detected
// membership change) first waits 2 s; then the products. No answer: error
// view (retry loads again); no products: "暂无记录"; else the products show
// and an order is created for the selected one (the selection is kept across
// reloads and moved to the last product when fewer come back).
//
// Ordering (getPayQrUrl, after loading, on every product click and when the
// agreement is accepted while no QR image exists): the QR image address is
// cleared and the poll stops; an auto-pay product waits for the agreement
// (the renewal prompt shows instead); a product without sign, src or ymTflag
// orders nothing; otherwise the order's payment QR image address is stored
// and, when non-empty, a 5-second poll of the membership starts on the App
// clock. Only the answer of the latest order request is used: an earlier
// one that arrives later changes nothing.
//
// Polling: a tick while the order records are shown does nothing (the tick
// count still grows); from the 21st tick on the timer stops after that
// tick's check, so at most 21 checks. A check answering true (the membership
// changed, as after a payment) reloads the products as a non-initial
// request, which orders again.
//
// Closing (dispose4Model): the poll stops; when the last check saw no change
// the membership is checked once more (a payment made after the last tick is
// still seen).
//
// Thread rule: App thread only.

#include <QString>
#include <QVariantList>
#include <vector>

#include <QCoroTask>

#include "http/pay_model.h"
#include "pages/dialog/base_dialog_model.h"

class AppTimer;
class UserModel;
class VipOrderRecordWidget;

class QrBuyVipDialog : public BaseDialogModel {
  Q_OBJECT
  // Each: {name, advert, priceText, originalPriceText, showOriginalPrice,
  // autoPay, selected}.
  Q_PROPERTY(QVariantList products READ productsView NOTIFY changed)
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(QString describe READ describe NOTIFY changed)
  Q_PROPERTY(QString priceText READ priceText NOTIFY changed)
  Q_PROPERTY(QString originalPriceText READ originalPriceText NOTIFY changed)
  Q_PROPERTY(bool showOriginalPrice READ showOriginalPrice NOTIFY changed)
  Q_PROPERTY(bool selectedAutoPay READ selectedAutoPay NOTIFY changed)
  Q_PROPERTY(QString qrImageUrl READ qrImageUrl NOTIFY changed)
  // What the view shows for it: an http(s) address as it stands (an image
  // of the pay service), any other payment text (a payment link such as
  // "weixin://wxpay/bizpayurl?pr=...") drawn as a QR code; empty while none.
  Q_PROPERTY(QString qrImageSource READ qrImageSource NOTIFY changed)
  // The renewal prompt covers the QR area (auto-pay, agreement off).
  Q_PROPERTY(bool showRenewalPrompt READ showRenewalPrompt NOTIFY changed)
  Q_PROPERTY(QString placeholderSource READ placeholderSource CONSTANT)
  Q_PROPERTY(bool agreement READ agreement NOTIFY changed)
  Q_PROPERTY(bool orderRecords READ orderRecords NOTIFY changed)
  Q_PROPERTY(QObject* orderRecordModel READ orderRecordObject NOTIFY changed)
  Q_PROPERTY(QString payHint READ payHint CONSTANT)
  Q_PROPERTY(bool arrowsVisible READ arrowsVisible NOTIFY changed)
  Q_PROPERTY(QString nickname READ nickname NOTIFY changed)
  Q_PROPERTY(QString headImgUrl READ headImgUrl NOTIFY changed)
  Q_PROPERTY(QString vipIcon READ vipIcon NOTIFY changed)
  Q_PROPERTY(bool showVipIcon READ showVipIcon NOTIFY changed)
  Q_PROPERTY(QString membershipLine READ membershipLine NOTIFY changed)
 public:
  static constexpr const char* kRouteName = "dialog_change_play_dialog";
  static constexpr qint64 kPollMs = 5000;
  static constexpr int kMaxTicks = 20;
  static constexpr qint64 kReloadDelayMs = 2000;
  static constexpr int kCardStep = 126;  // card width 112 + gap 14

  explicit QrBuyVipDialog(VipCenterSource source = VipCenterSource::pcVipCenter,
                          UserModel* user = nullptr, QObject* parent = nullptr);
  ~QrBuyVipDialog() override;

  // Logs in first when needed (the login dialog); false when the user is
  // still logged out or the frame refused; else the dialog is shown.
  static QCoro::Task<bool> show(VipCenterSource source = VipCenterSource::pcVipCenter);
  // The order's price text: the number as the service sent it ("30",
  // "12.5", "30.0"); empty when missing.
  static QString priceTextOf(const std::optional<nlohmann::ordered_json>& price);

  QUrl bodySource() const override;
  void initState() override;
  void doRequest(bool initRequest = true) override;
  void dispose4Model() override;

  Q_INVOKABLE void selectProduct(int index);
  Q_INVOKABLE void toggleAgreement();
  Q_INVOKABLE void toggleOrderRecords();
  Q_INVOKABLE void setArrowsVisible(bool visible);
  // Where the strip scrolls for a selected card (750 ms, decelerating).
  Q_INVOKABLE double productScrollTarget(int index, double maxOffset) const;
  Q_INVOKABLE double arrowTarget(bool right, double offset, double maxOffset) const;
  // The membership agreement and the renewal rules (build settings).
  Q_INVOKABLE void openVipAgreement();
  Q_INVOKABLE void openAutoRenewRules();

  VipCenterSource source() const { return m_source; }
  const std::vector<Products>& products() const { return m_products; }
  QVariantList productsView() const;
  int selectedIndex() const { return m_selected; }
  QString describe() const;
  QString priceText() const;
  QString originalPriceText() const;
  bool showOriginalPrice() const;
  bool selectedAutoPay() const;
  QString qrImageUrl() const { return m_qrImageUrl; }
  QString qrImageSource() const;
  bool showRenewalPrompt() const { return selectedAutoPay() && !m_agreement; }
  QString placeholderSource() const;
  bool agreement() const { return m_agreement; }
  bool orderRecords() const { return m_orderRecords; }
  VipOrderRecordWidget* orderRecordModel() const { return m_records; }
  QString payHint() const { return m_payHint; }
  bool arrowsVisible() const { return m_arrows; }
  bool vipChanged() const { return m_vipChanged; }
  bool isPolling() const;
  int pollTicks() const { return m_ticks; }
  QString nickname() const;
  QString headImgUrl() const;
  QString vipIcon() const;
  bool showVipIcon() const;
  QString membershipLine() const;

 private:
  QObject* orderRecordObject() const;
  QCoro::Task<> loadProducts(bool initRequest);
  void getPayQrUrl();
  QCoro::Task<> createOrder(Products product, quint64 generation);
  void onPollTick();
  QCoro::Task<> checkMembership();
  void stopPoll();
  const Products* selectedProduct() const;

  VipCenterSource m_source;
  UserModel* m_user;
  std::vector<Products> m_products;
  int m_selected = 0;
  QString m_qrImageUrl;
  AppTimer* m_poll = nullptr;
  int m_ticks = 0;
  bool m_orderRecords = false;
  VipOrderRecordWidget* m_records = nullptr;
  bool m_agreement = false;
  QString m_payHint;
  bool m_vipChanged = false;
  bool m_arrows = false;
  quint64 m_orderGeneration = 0;
  quint64 m_loadGeneration = 0;
};

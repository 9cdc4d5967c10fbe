/*
 * Backs the membership purchase dialog: it loads the product list, creates a payment order for the
 * selected product and polls the user's membership until it changes. doRequest starts
 * loadProducts, which on success calls getPayQrUrl; that starts createOrder, which stores the QR
 * address and starts the repeating poll, and each tick runs checkMembership, whose positive answer
 * calls doRequest again. The counters m_loadGeneration and m_orderGeneration are bumped by each
 * new request and by dispose4Model, so a coroutine that resumes after a newer request or after the
 * close returns without touching state. Most properties notify through the single changed signal.
 */
#include "pages/dialog/qr_buy_vip_dialog.h"

#include <QDesktopServices>
#include <QPointer>
#include <algorithm>

#include "extensions/guarded_zone.h"
#include "http/user_api_service.h"
#include "log/lr_log.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "pages/dialog/common_model_dialog.h"
#include "pages/dialog/dialog_block_arrow.h"
#include "pages/dialog/vip_order_record_widget.h"
#include "pages/login/qr_code_image.h"
#include "utils/app_clock.h"
#include "utils/build_settings.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

namespace {

QString priceCardText(const std::optional<nlohmann::ordered_json>& price) {
  return NumRemove0::remove0Json(QrBuyVipDialog::priceTextOf(price));
}

// Two missing prices count as equal and one missing price as different. Two numbers compare as
// doubles, so 30 and 30.0 are equal; other JSON kinds compare as JSON values.
bool samePrice(const Products& p) {
  if (!p.price || !p.originalPrice) return !p.price && !p.originalPrice;
  if (p.price->is_number() && p.originalPrice->is_number())
    return p.price->get<double>() == p.originalPrice->get<double>();
  return *p.price == *p.originalPrice;
}

// Only an http or https address from the build settings is opened; any other value is logged and
// ignored, and a browser that fails to open is logged too.
void openSetting(const QString& key) {
  const QUrl url(BuildSettings::value(key));
  if (!url.isValid() ||
      !(url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
    LRLog::logError(QStringLiteral("QrBuyVipDialog"), QStringLiteral("link"),
                    QStringLiteral("the address is not set: ") + key);
    return;
  }
  if (!QDesktopServices::openUrl(url))
    LRLog::logError(QStringLiteral("QrBuyVipDialog"), QStringLiteral("link"),
                    QStringLiteral("the browser could not be opened"));
}

}  // namespace

// A null user falls back to the store's user model; the user's changed signal is forwarded, so the
// nickname, avatar and membership properties refresh.
QrBuyVipDialog::QrBuyVipDialog(VipCenterSource source, UserModel* user, QObject* parent)
    : BaseDialogModel(QString::fromLatin1(kRouteName), parent),
      m_source(source),
      m_user(user ? user : Store::userModel) {
  if (m_user) connect(m_user, &UserModel::changed, this, &BaseDialogModel::changed);
}

QrBuyVipDialog::~QrBuyVipDialog() = default;

// The dialog is created without a parent; CommonModelDialog::show then deletes it, either when it
// refuses or after the route closes.
QCoro::Task<bool> QrBuyVipDialog::show(VipCenterSource source) {
  UserModel* user = Store::userModel;
  if (!user) co_return false;
  const bool loggedIn = co_await user->isLoginAndLogin();
  if (!loggedIn) co_return false;
  auto* dialog = new QrBuyVipDialog(source, user);
  dialog->setTitle(QString());
  co_return CommonModelDialog::show(dialog);
}

// Non-numbers, including numeric strings, give empty text, and createOrder then sends an empty
// price.
QString QrBuyVipDialog::priceTextOf(const std::optional<nlohmann::ordered_json>& price) {
  if (!price || !price->is_number()) return QString();
  return QString::fromStdString(JsonReader::dump(*price));
}

QUrl QrBuyVipDialog::bodySource() const {
  return QUrl(QStringLiteral("qrc:/lirra/pages/dialog/QrBuyVipDialog.qml"));
}

// The pay hint is read once here, which matches payHint being a CONSTANT property. The membership
// refresh runs detached and holds only a QPointer, so a user deleted in the meantime is skipped.
void QrBuyVipDialog::initState() {
  BaseDialogModel::initState();
  m_payHint = SpUtil::getString(QStringLiteral("vipCenterPayHint"), QString());
  if (m_user)
    GuardedZone::guarded([](QPointer<UserModel> user) -> QCoro::Task<> {
      if (user) co_await user->updateVipInfo();
    }(m_user));
}

// Returns null for an out-of-range selection, as with an empty list; every selected-product getter
// then answers with empty text or false.
const Products* QrBuyVipDialog::selectedProduct() const {
  if (m_selected < 0 || m_selected >= int(m_products.size())) return nullptr;
  return &m_products[size_t(m_selected)];
}

QVariantList QrBuyVipDialog::productsView() const {
  QVariantList out;
  for (size_t i = 0; i < m_products.size(); ++i) {
    const Products& p = m_products[i];
    out << QVariantMap{
        {QStringLiteral("name"), p.name.value_or(QString())},
        {QStringLiteral("advert"), p.advert.value_or(QString())},
        {QStringLiteral("priceText"), priceCardText(p.price)},
        {QStringLiteral("originalPriceText"), priceCardText(p.originalPrice)},
        {QStringLiteral("showOriginalPrice"), !samePrice(p)},
        {QStringLiteral("autoPay"), p.isAutoPay()},
        {QStringLiteral("selected"), int(i) == m_selected},
    };
  }
  return out;
}

QString QrBuyVipDialog::describe() const {
  const Products* p = selectedProduct();
  return p ? p->describe.value_or(QString()) : QString();
}

QString QrBuyVipDialog::priceText() const {
  const Products* p = selectedProduct();
  return p ? priceCardText(p->price) : QString();
}

QString QrBuyVipDialog::originalPriceText() const {
  const Products* p = selectedProduct();
  return p ? priceCardText(p->originalPrice) : QString();
}

bool QrBuyVipDialog::showOriginalPrice() const {
  const Products* p = selectedProduct();
  return p && !samePrice(*p);
}

bool QrBuyVipDialog::selectedAutoPay() const {
  const Products* p = selectedProduct();
  return p && p->isAutoPay();
}

// Any text that is not an http(s) address, such as a payment link, is handed to
// QrCodeImage::source to be drawn as a QR code.
QString QrBuyVipDialog::qrImageSource() const {
  if (m_qrImageUrl.isEmpty()) return QString();
  const QUrl url(m_qrImageUrl);
  if (url.isValid() &&
      (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")))
    return m_qrImageUrl;
  return QrCodeImage::source(m_qrImageUrl);
}

QString QrBuyVipDialog::placeholderSource() const {
  return QrCodeImage::source(QString(10, QLatin1Char('a')));
}

bool QrBuyVipDialog::isPolling() const {
  return m_poll && m_poll->isActive();
}

QString QrBuyVipDialog::nickname() const {
  const QString n = m_user ? m_user->nickname() : QString();
  return n.isEmpty() ? QStringLiteral("未登录") : n;
}

QString QrBuyVipDialog::headImgUrl() const {
  return m_user ? m_user->getHeadImgUrl() : QString();
}

QString QrBuyVipDialog::vipIcon() const {
  return m_user ? m_user->vipIcon() : QStringLiteral("not_vip_icon.webp");
}

bool QrBuyVipDialog::showVipIcon() const {
  return m_user && m_user->isLogin();
}

QString QrBuyVipDialog::membershipLine() const {
  if (m_user && m_user->isPaidVip())
    return QStringLiteral("莉拉大会员 有效期截止:") + m_user->expireDateStr();
  return QStringLiteral("开通莉拉大会员，尊享会员曲库等权益");
}

QObject* QrBuyVipDialog::orderRecordObject() const {
  return m_records;
}

// The loading view appears at once, before the coroutine reaches its first suspension point.
void QrBuyVipDialog::doRequest(bool initRequest) {
  setLoaderState(LoaderState::Loading);
  GuardedZone::guarded(loadProducts(initRequest));
}

QCoro::Task<> QrBuyVipDialog::loadProducts(bool initRequest) {
  QPointer<QrBuyVipDialog> self(this);
  // Each call bumps the generation. A load that finds a newer number after either await has been
  // overtaken by a later doRequest or by dispose4Model, and it stops.
  const quint64 generation = ++m_loadGeneration;
  if (!initRequest) co_await AppClock::sleep(kReloadDelayMs);
  if (!self || generation != m_loadGeneration) co_return;
  const std::optional<VipProduct> answer = co_await UserApiService::vipProducts();
  if (!self || generation != m_loadGeneration) co_return;
  if (!answer) {
    setLoaderState(LoaderState::Failed);
    co_return;
  }
  m_products = answer->products.value_or(std::vector<Products>());
  if (m_products.empty()) {
    setLoaderState(LoaderState::NoData);
    co_return;
  }
  // The selection survives reloads but is pulled back into range: with 3 products and m_selected 4
  // it becomes 2, while an index already in range stays as it is.
  m_selected = std::clamp(m_selected, 0, int(m_products.size()) - 1);
  setLoaderState(LoaderState::Succeed);
  // A successful load always orders for the selected product, which also resets the QR address and
  // the poll.
  getPayQrUrl();
}

void QrBuyVipDialog::stopPoll() {
  if (m_poll) m_poll->stop();
}

void QrBuyVipDialog::getPayQrUrl() {
  // The QR address is cleared and the poll stopped before any check, so a product that cannot
  // order leaves the QR area empty instead of showing the previous product's code.
  const quint64 generation = ++m_orderGeneration;
  m_qrImageUrl.clear();
  stopPoll();
  Q_EMIT changed();
  const Products* p = selectedProduct();
  if (!p) return;
  // An auto-pay product orders only once the agreement is accepted; toggleAgreement calls this
  // again at that point.
  if (p->isAutoPay() && !m_agreement) return;
  if (!p->sign || !p->src || !p->ymTflag) {
    LRLog::logError(QStringLiteral("QrBuyVipDialog"), QStringLiteral("order"),
                    QStringLiteral("the product has no sign, src or ymTflag"));
    return;
  }
  GuardedZone::guarded(createOrder(*p, generation));
}

// The product is a by-value copy, so later changes to m_products during the await leave it intact.
// A missing or empty name is replaced by a fixed default name.
QCoro::Task<> QrBuyVipDialog::createOrder(Products p, quint64 generation) {
  QPointer<QrBuyVipDialog> self(this);
  const QString name =
      p.name.value_or(QString()).isEmpty() ? QString::fromUtf8("莉拉会员") : *p.name;
  bool unreadable = false;
  const std::optional<QString> qr = co_await UserApiService::createOrder(
      *p.sign, *p.src, name, priceTextOf(p.price), p.isAutoPay(), *p.ymTflag,
      vipCenterSourceName(m_source), &unreadable);
  // The dialog closed, or a later selection asked for its own order.
  if (!self || generation != m_orderGeneration) co_return;
  if (unreadable) {
    // No code will come for this order: the failure view, whose retry loads
    // the products and orders again.
    LRLog::logError(QStringLiteral("QrBuyVipDialog"), QStringLiteral("order"),
                    QStringLiteral("the order answer does not read"));
    setLoaderState(LoaderState::Failed);
    co_return;
  }
  m_qrImageUrl = qr.value_or(QString());
  // An empty answer leaves no QR image and no poll. The timer is created once and reused across
  // orders, and the tick count is reset for each new order.
  if (!m_qrImageUrl.isEmpty()) {
    if (!m_poll) {
      m_poll = new AppTimer(this);
      m_poll->setSingleShot(false);
      m_poll->setInterval(kPollMs);
      connect(m_poll, &AppTimer::timeout, this, &QrBuyVipDialog::onPollTick);
    }
    m_ticks = 0;
    m_poll->start();
  }
  // A new order resets m_vipChanged, so dispose4Model checks the membership once more unless a
  // later poll sees a change.
  m_vipChanged = false;
  Q_EMIT changed();
}

void QrBuyVipDialog::onPollTick() {
  ++m_ticks;
  // While the order records are open, a tick only counts and the stop test is skipped. Example:
  // ticks 1 to 20 each check; on tick 21 m_ticks exceeds kMaxTicks (20), so the timer stops and
  // that tick's check is the last.
  if (m_orderRecords) return;
  if (m_ticks > kMaxTicks) stopPoll();
  GuardedZone::guarded(checkMembership());
}

QCoro::Task<> QrBuyVipDialog::checkMembership() {
  QPointer<QrBuyVipDialog> self(this);
  QPointer<UserModel> user(m_user);
  if (!user) co_return;
  bool changedNow = false;
  try {
    // An exception from updateVipInfo is logged and counts as no change; after the await, only the
    // QPointer tells whether the dialog still exists.
    changedNow = co_await user->updateVipInfo();
  } catch (const std::exception& e) {
    // A failed check counts as no change.
    LRLog::logError(QString::fromUtf8("QrBuyVipDialog"), QString::fromUtf8("poll"),
                    QString::fromUtf8(e.what()));
  }
  if (!self) co_return;
  // The result is stored for dispose4Model. A change reloads the products after the delay, and
  // that reload orders again and restarts the poll.
  m_vipChanged = changedNow;
  if (changedNow) doRequest(false);
}

void QrBuyVipDialog::selectProduct(int index) {
  // Out-of-range indexes are ignored; clicking the current card again still creates a new order.
  if (index < 0 || index >= int(m_products.size())) return;
  m_selected = index;
  getPayQrUrl();
}

void QrBuyVipDialog::toggleAgreement() {
  m_agreement = !m_agreement;
  // Accepting the agreement orders only when no QR image exists yet. Turning the agreement off
  // keeps the current order and poll, and the renewal prompt covers them for auto-pay products.
  if (m_agreement && m_qrImageUrl.isEmpty()) getPayQrUrl();
  Q_EMIT changed();
}

void QrBuyVipDialog::toggleOrderRecords() {
  m_orderRecords = !m_orderRecords;
  if (m_orderRecords) {
    // A new records model is created on every opening and deleted on closing, so each opening
    // loads the records from scratch.
    m_records = new VipOrderRecordWidget(this);
    m_records->doRequest(true);
  } else if (m_records) {
    m_records->deleteLater();
    m_records = nullptr;
  }
  Q_EMIT changed();
}

void QrBuyVipDialog::setArrowsVisible(bool visible) {
  // Repeated calls with the same value emit nothing.
  if (m_arrows == visible) return;
  m_arrows = visible;
  Q_EMIT changed();
}

double QrBuyVipDialog::productScrollTarget(int index, double maxOffset) const {
  // Cards sit kCardStep (126) apart: card 3 scrolls to 378, or to maxOffset when that is smaller,
  // for example 300.
  return std::min(double(index) * kCardStep, maxOffset);
}

double QrBuyVipDialog::arrowTarget(bool right, double offset, double maxOffset) const {
  return DialogBlockArrow::target(right, offset, maxOffset);
}

void QrBuyVipDialog::openVipAgreement() {
  openSetting(QStringLiteral("agreement/vipService"));
}

void QrBuyVipDialog::openAutoRenewRules() {
  openSetting(QStringLiteral("agreement/autoRenewRules"));
}

void QrBuyVipDialog::dispose4Model() {
  stopPoll();
  // Bumping both generations makes any load or order still waiting for its answer return without
  // effect.
  ++m_orderGeneration;
  ++m_loadGeneration;
  // The extra check runs only when no poll saw a change, so a payment made after the last tick is
  // still picked up. It holds only a QPointer to the user and runs on after the dialog is gone.
  if (!m_vipChanged && m_user)
    GuardedZone::guarded([](QPointer<UserModel> user) -> QCoro::Task<> {
      if (user) co_await user->updateVipInfo();
    }(m_user));
  BaseDialogModel::dispose4Model();
}

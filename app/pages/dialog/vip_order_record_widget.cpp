#include "pages/dialog/vip_order_record_widget.h"

#include <QPointer>

#include "extensions/guarded_zone.h"
#include "http/user_api_service.h"
#include "pages/dialog/dialog_block_arrow.h"
#include "theme/skin_color.h"
#include "utils/json_reader.h"

namespace {

std::optional<qint64> asInt(const std::optional<nlohmann::ordered_json>& v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->is_number_integer() ? v->get<qint64>() : qint64(v->get<double>());
}

QString numberText(const std::optional<nlohmann::ordered_json>& v) {
  if (!v || !v->is_number()) return QString();
  return NumRemove0::remove0Json(QString::fromStdString(JsonReader::dump(*v)));
}

}  // namespace

VipOrderRecordWidget::VipOrderRecordWidget(QObject* parent) : QObject(parent) {}

VipOrderRecordWidget::~VipOrderRecordWidget() = default;

QString VipOrderRecordWidget::payTypeName(const std::optional<qint64>& payType) {
  if (!payType) return QString();
  switch (*payType) {
    case 0:
      return QString();
    case 2:
      return QStringLiteral("尤苏支付");
    case 4:
      return QStringLiteral("支付宝");
    case 6:
      return QStringLiteral("苹果支付");
    default:
      return QStringLiteral("未知");
  }
}

QString VipOrderRecordWidget::payStatusName(const std::optional<qint64>& payStatus) {
  if (!payStatus) return QString();
  switch (*payStatus) {
    case 0:
      return QStringLiteral("未支付");
    case 2:
      return QStringLiteral("已支付");
    case 4:
      return QStringLiteral("支付失败");
    default:
      return QString();
  }
}

QString VipOrderRecordWidget::loaderStateName() const {
  switch (m_state) {
    case LoaderState::Loading:
      return QStringLiteral("loading");
    case LoaderState::Succeed:
      return QStringLiteral("succeed");
    case LoaderState::NoData:
      return QStringLiteral("noData");
    case LoaderState::Failed:
      return QStringLiteral("failed");
  }
  return QStringLiteral("loading");
}

bool VipOrderRecordWidget::isDark() const {
  return SkinColors::dark();
}

QVariantList VipOrderRecordWidget::orders() const {
  QVariantList out;
  for (const PayOrder& o : m_orders) {
    out << QVariantMap{
        {QStringLiteral("gearName"), o.gearName.value_or(QString())},
        {QStringLiteral("payStatus"), payStatusName(asInt(o.payStatus))},
        {QStringLiteral("createTime"), o.createTime.value_or(QString())},
        {QStringLiteral("orderId"), o.orderId.value_or(QString())},
        {QStringLiteral("payType"), payTypeName(asInt(o.payType))},
        {QStringLiteral("actualPrice"), numberText(o.actualPrice)},
    };
  }
  return out;
}

double VipOrderRecordWidget::arrowTarget(bool right, double offset, double maxOffset) const {
  return DialogBlockArrow::target(right, offset, maxOffset);
}

void VipOrderRecordWidget::doRequest(bool initRequest) {
  if (initRequest) {
    ++m_generation;
    m_nextPage = 1;
    m_orders.clear();
    m_state = LoaderState::Loading;
    m_loadingMore = false;
    m_footer = QStringLiteral("idle");
    Q_EMIT changed();
  } else {
    if (m_noMore || m_loadingMore || m_state != LoaderState::Succeed) return;
    m_loadingMore = true;
    m_footer = QStringLiteral("loading");
    Q_EMIT changed();
  }
  GuardedZone::guarded(load(initRequest));
}

QCoro::Task<> VipOrderRecordWidget::load(bool initRequest) {
  QPointer<VipOrderRecordWidget> self(this);
  const quint64 generation = m_generation;
  const qint64 asked = m_nextPage;
  const std::optional<PayOrders> page = co_await UserApiService::vipOrderList(asked);
  // Deleted, or a new first page was asked for meanwhile.
  if (!self || generation != m_generation) co_return;
  if (!initRequest) m_loadingMore = false;
  if (!page) {
    if (initRequest)
      m_state = LoaderState::Failed;
    else
      m_footer = QString::fromUtf8("failed");
    Q_EMIT changed();
    co_return;
  }
  const bool hasList = page->list && !page->list->empty();
  if (hasList) {
    const std::optional<qint64> pages = asInt(page->pages);
    if (!pages || *pages >= asked) {
      m_nextPage = asInt(page->pageNum).value_or(1) + 1;
      m_orders.insert(m_orders.end(), page->list->begin(), page->list->end());
      m_state = LoaderState::Succeed;
      m_footer = QString::fromUtf8("idle");
    } else {
      m_noMore = true;
      if (initRequest) m_state = LoaderState::Succeed;
      m_footer = QString::fromUtf8("noMore");
    }
  } else if (initRequest) {
    m_state = LoaderState::NoData;
  } else {
    m_noMore = true;
    m_state = LoaderState::Succeed;
    m_footer = QString::fromUtf8("noMore");
  }
  Q_EMIT changed();
}

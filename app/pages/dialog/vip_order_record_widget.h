#pragma once

// VipOrderRecordWidget: the user's membership orders inside the purchase
// dialog (VipOrderRecordWidget.qml binds to it as `records`), pages of 10.
//
// doRequest(true) loads page 1 afresh (loading view); doRequest(false), the
// load-more footer at the end of the list, loads the next page unless the
// no-more flag is set or a page is already on its way. An answer with a
// non-empty list whose "pages" is missing or at least the page asked for is
// appended and the next page becomes pageNum + 1 (1 without pageNum);
// otherwise (a page beyond the last, or an empty list) the no-more flag is
// set and stays set for the life of this object. A failed first page shows
// the error view; a failed further page only marks the footer failed, and
// reaching it again retries.
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>
#include <QVariantList>
#include <vector>

#include <QCoroTask>

#include "http/pay_model.h"
#include "models/loader_state.h"

class VipOrderRecordWidget : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString loaderState READ loaderStateName NOTIFY changed)
  // Each: {gearName, payStatus, createTime, orderId, payType, actualPrice}
  // as the texts the six lines show.
  Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)
  // "idle", "loading", "failed" or "noMore" (the footer takes no room).
  Q_PROPERTY(QString footerState READ footerState NOTIFY changed)
  Q_PROPERTY(bool scrollable READ scrollable NOTIFY changed)
  Q_PROPERTY(bool showArrows READ showArrows NOTIFY changed)
  Q_PROPERTY(bool isDark READ isDark CONSTANT)
 public:
  explicit VipOrderRecordWidget(QObject* parent = nullptr);
  ~VipOrderRecordWidget() override;

  Q_INVOKABLE void doRequest(bool initRequest = true);
  Q_INVOKABLE void loadMore() { doRequest(false); }
  Q_INVOKABLE double arrowTarget(bool right, double offset, double maxOffset) const;

  static QString payTypeName(const std::optional<qint64>& payType);
  static QString payStatusName(const std::optional<qint64>& payStatus);

  LoaderState loaderState() const { return m_state; }
  QString loaderStateName() const;
  QVariantList orders() const;
  const std::vector<PayOrder>& orderList() const { return m_orders; }
  QString footerState() const { return m_footer; }
  qint64 nextPage() const { return m_nextPage; }
  bool noMore() const { return m_noMore; }
  bool scrollable() const { return m_orders.size() > 2; }
  bool showArrows() const { return m_orders.size() > 3; }
  bool isDark() const;

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<> load(bool initRequest);

  std::vector<PayOrder> m_orders;
  qint64 m_nextPage = 1;
  bool m_noMore = false;
  bool m_loadingMore = false;
  quint64 m_generation = 0;
  LoaderState m_state = LoaderState::Loading;
  QString m_footer = QStringLiteral("idle");
};

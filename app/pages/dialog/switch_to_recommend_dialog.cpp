#include "pages/dialog/switch_to_recommend_dialog.h"

#include <QPointer>
#include <QUrl>
#include <memory>

#include "extensions/dialog_utils.h"
#include "extensions/guarded_zone.h"
#include "pages/dialog/simple_alert_dialog.h"
#include "utils/sp_util.h"

SwitchToRecommendDialog::SwitchToRecommendDialog() : m_lightText(dialogTextIsLight()) {}

namespace {
// Outside the coroutine: GCC 12 cannot compile QStringLiteral in one.
QUrl switchView() {
  return QUrl(QStringLiteral("qrc:/lirra/pages/dialog/SwitchToRecommendDialog.qml"));
}
QVariantMap switchProperties(QObject* dialog) {
  return {{QStringLiteral("dialog"), QVariant::fromValue(dialog)}};
}
}  // namespace

QCoro::Task<std::optional<bool>> SwitchToRecommendDialog::show() {
  std::unique_ptr<SwitchToRecommendDialog> dialog(new SwitchToRecommendDialog());
  // A refusal of showSafeDialog is the bool false too: not shown means no
  // switch.
  const QVariant result = co_await showSafeDialog(QString::fromLatin1(kRouteName), switchView(),
                                                  switchProperties(dialog.get()));
  if (result.typeId() == QMetaType::Bool) co_return result.toBool();
  co_return std::nullopt;
}

void SwitchToRecommendDialog::toggleAlwaysAllow() {
  m_alwaysAllow = !m_alwaysAllow;
  Q_EMIT changed();
}

void SwitchToRecommendDialog::yes() {
  GuardedZone::guarded(answerYes());
}

QCoro::Task<> SwitchToRecommendDialog::answerYes() {
  QPointer<SwitchToRecommendDialog> self(this);
  if (m_alwaysAllow) co_await SpUtil::setBool(QString::fromLatin1(kAllowedKey), true);
  if (self) SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName), true);
}

void SwitchToRecommendDialog::no() {
  SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName), false);
}

void SwitchToRecommendDialog::dismiss() {
  SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName), QVariant());
}

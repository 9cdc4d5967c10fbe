#include "pages/dialog/simple_alert_dialog.h"

#include <QUrl>
#include <memory>

#include "config/global_config.h"
#include "extensions/dialog_utils.h"
#include "theme/skin_color.h"

bool dialogTextIsLight() {
  // isFullPage: the recommendation page with its stream, or the home
  // window on its play page (index 1).
  return SkinColors::dark() || GlobalConfig::isFullPage();
}

SimpleAlertDialog::SimpleAlertDialog() : m_lightText(dialogTextIsLight()) {}

namespace {
// Outside the coroutine: GCC 12 cannot compile QStringLiteral in one.
QUrl alertView() {
  return QUrl(QStringLiteral("qrc:/lirra/pages/dialog/SimpleAlertDialog.qml"));
}
QVariantMap alertProperties(QObject* dialog) {
  return {{QStringLiteral("dialog"), QVariant::fromValue(dialog)}};
}
}  // namespace

QCoro::Task<std::optional<int>> SimpleAlertDialog::show() {
  std::unique_ptr<SimpleAlertDialog> dialog(new SimpleAlertDialog());
  const QVariant result = co_await showSafeDialog(QString::fromLatin1(kRouteName), alertView(),
                                                  alertProperties(dialog.get()));
  if (result.typeId() == QMetaType::Int) co_return result.toInt();
  co_return std::nullopt;
}

void SimpleAlertDialog::confirm() {
  SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName), 1);
}

void SimpleAlertDialog::cancel() {
  SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName), 0);
}

void SimpleAlertDialog::dismiss() {
  SafeDialogHost::instance()->close(QString::fromLatin1(kRouteName), QVariant());
}

#include "widget/future_loading_dialog.h"

#include <QUrl>

#include "extensions/dialog_utils.h"
#include "extensions/guarded_zone.h"

namespace {
QUrl loadingView() {
  return QUrl(QStringLiteral("qrc:/lirra/widget/FutureLoadingDialog.qml"));
}

void closeDialog() {
  const QString name = QString::fromLatin1(FutureLoadingDialog::kRouteName);
  if (SafeDialogHost::instance()->isOpen(name)) SafeDialogHost::instance()->close(name);
}
}  // namespace

QCoro::Task<std::optional<CatalogueReply>> FutureLoadingDialog::show(CatalogueRequest request) {
  // The dialog's own task ends when the dialog closes; it is not awaited.
  GuardedZone::guarded([]() -> QCoro::Task<> {
    auto dialog = showSafeDialog(QString::fromLatin1(kRouteName), loadingView());
    co_await std::move(dialog);
  }());
  std::optional<CatalogueReply> reply;
  try {
    auto get = CatalogueService::get(std::move(request));
    reply = co_await std::move(get);
  } catch (...) {
    closeDialog();
    throw;
  }
  closeDialog();
  co_return reply;
}

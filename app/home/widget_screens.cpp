#include "home/widget_screens.h"

#include "extensions/dialog_utils.h"
#include "home/screen_grabber.h"
#include "models/dialog_control_model.h"
#include "models/provider_store.h"
#include "pages/dialog/qr_free_time_model.h"

void installWidgetScreenActions() {
  ScreenGrabber::registerAction(QStringLiteral("albumNotice"), [](const QString&) {
    if (!Store::dialogControlModel) return false;
    [[maybe_unused]] auto notice = Store::dialogControlModel->lirraAlbumInterceptDialog();
    return true;
  });
  ScreenGrabber::registerAction(QStringLiteral("unlockDialog"), [](const QString&) {
    return QrFreeTimeModel::open(FreeTimeType::freeTime);
  });
  ScreenGrabber::registerAction(QStringLiteral("unlockHelp"), [](const QString&) {
    for (const QVariant& d : SafeDialogHost::instance()->dialogs()) {
      auto* model = qobject_cast<QrFreeTimeModel*>(d.toMap()
                                                       .value(QStringLiteral("properties"))
                                                       .toMap()
                                                       .value(QStringLiteral("model"))
                                                       .value<QObject*>());
      if (!model) continue;
      model->setHelpShown(true);
      return true;
    }
    return false;
  });
}

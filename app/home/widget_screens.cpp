#include "home/widget_screens.h"

#include "home/screen_grabber.h"
#include "models/dialog_control_model.h"
#include "models/provider_store.h"

void installWidgetScreenActions() {
  ScreenGrabber::registerAction(QStringLiteral("albumNotice"), [](const QString&) {
    if (!Store::dialogControlModel) return false;
    [[maybe_unused]] auto notice = Store::dialogControlModel->lirraAlbumInterceptDialog();
    return true;
  });
}

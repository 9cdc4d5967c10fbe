/*
 * Registers the FreeTimeIndicatorModel QML type once per process, adds the QR image provider to
 * the engine only when it has none, and installs the login dialog for the user model.
 */
#include "pages/account_views.h"

#include <QQmlEngine>

#include "pages/login/login_page.h"
#include "pages/login/qr_code_image.h"
#include "widget/free_time_indicator_progress.h"

void installAccountViews(QQmlEngine* engine, UserModel* user) {
  static const bool registered = [] {
    qmlRegisterType<FreeTimeIndicatorProgress>("Lirra.Account", 1, 0, "FreeTimeIndicatorModel");
    return true;
  }();
  (void)registered;
  if (engine && !engine->imageProvider(QString::fromLatin1(QrCodeImage::kProviderId)))
    engine->addImageProvider(QString::fromLatin1(QrCodeImage::kProviderId), new QrImageProvider());
  LoginPage::installLoginDialog(user);
}

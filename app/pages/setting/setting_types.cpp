/*
 * Registers the settings screens' models with QML under uri at version 1.0: the three page models
 * can be created from QML, while the popup menu and the upgrade dialog are uncreatable types.
 */
#include "pages/setting/setting_types.h"

#include <QQmlEngine>

#include "pages/dialog/upgrade_dialog.h"
#include "pages/setting/log_page.h"
#include "pages/setting/setting_common.h"
#include "pages/setting/setting_page.h"
#include "pages/setting/setting_page_about.h"

void registerSettingTypes(const char* uri) {
  qmlRegisterType<SettingPageModel>(uri, 1, 0, "SettingPageModel");
  qmlRegisterType<SettingPageAbout>(uri, 1, 0, "SettingPageAboutModel");
  qmlRegisterType<LogPageModel>(uri, 1, 0, "LogPageModel");
  // The message QML reports when it tries to create either uncreatable type.
  const QString shown = QStringLiteral("made by its show()");
  qmlRegisterUncreatableType<SettingPopupMenu>(uri, 1, 0, "SettingPopupMenuModel", shown);
  qmlRegisterUncreatableType<UpgradeDialog>(uri, 1, 0, "UpgradeDialogModel", shown);
}

/*
 * Backs the about page: show() pushes its named route, the three text getters read preferences
 * whose defaults are literals or build settings, and each open row hands one build setting's
 * address to the system browser through openSetting.
 */
#include "pages/setting/setting_page_about.h"

#include <QDesktopServices>
#include <QUrl>

#include "log/lr_log.h"
#include "route/page_routers.h"
#include "utils/build_settings.h"
#include "utils/sp_util.h"
#include "utils/string_extension.h"

namespace {
void openSetting(const char* key) {
  // An absent setting gives an empty address, which is logged without any attempt to open it.
  const QString address = BuildSettings::value(QString::fromLatin1(key));
  // A failure to open is not shown to the listener; it is logged.
  if (address.isEmpty() || !QDesktopServices::openUrl(QUrl(address)))
    LRLog::logError(QStringLiteral("about"), QStringLiteral("open"),
                    QStringLiteral("could not open the address of ") + QString::fromLatin1(key));
}
}  // namespace

SettingPageAbout::SettingPageAbout(QObject* parent) : QObject(parent) {}

void SettingPageAbout::show() {
  pushInnerNamed(QStringLiteral("SettingPageAbout"));
}

QString SettingPageAbout::title() const {
  // The platform text, default "win", goes through StringExt::capitalizeEachWord before it follows
  // the app name.
  return QStringLiteral("莉拉音乐 ") + StringExt::capitalizeEachWord(SpUtil::getString(
                                           QStringLiteral("platform"), QStringLiteral("win")));
}

QString SettingPageAbout::versionLine() const {
  return QStringLiteral("Version ") +
         SpUtil::getString(QStringLiteral("version"), QStringLiteral("1.0.0")) +
         QStringLiteral(" (Build ") + SpUtil::getString(QStringLiteral("buildNumber")) +
         QStringLiteral(")");
}

QString SettingPageAbout::recordNumber() const {
  // The preference "record_number" wins; the build setting "about/recordNumber" is only its
  // fallback.
  return SpUtil::getString(QStringLiteral("record_number"),
                           BuildSettings::value(QStringLiteral("about/recordNumber")));
}

// The three open rows differ only in the build-setting key they pass, and a missing or unopenable
// address is logged, not shown.
void SettingPageAbout::openUserAgreement() {
  openSetting("about/userAgreement");
}

void SettingPageAbout::openPrivacyPolicy() {
  openSetting("about/privacyPolicy");
}

void SettingPageAbout::openRecordLookup() {
  openSetting("about/recordLookup");
}

#pragma once

// SettingPageAbout: the about page ("SettingPageAbout", pushed from the
// settings page): the logo, "莉拉音乐 <Platform>", "Version V (Build B)" and
// three rows that open the user agreement, the privacy policy and the
// licence record lookup in the system browser (settings "about/userAgreement",
// "about/privacyPolicy", "about/recordLookup"). Texts come from the
// preferences "platform" (default "win"), "version" (default "1.0.0"),
// "buildNumber" and "record_number" (default: the setting
// "about/recordNumber").
//
// Thread rule: App thread only.

#include <QObject>
#include <QString>

class SettingPageAbout : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString versionLine READ versionLine NOTIFY changed)
  Q_PROPERTY(QString recordNumber READ recordNumber NOTIFY changed)
 public:
  explicit SettingPageAbout(QObject* parent = nullptr);

  // Pushes the page on the content navigator, in the route that slides it
  // in from the right (not opaque: the settings page stays drawn below).
  static void show();

  QString title() const;
  QString versionLine() const;
  QString recordNumber() const;

  Q_INVOKABLE void openUserAgreement();
  Q_INVOKABLE void openPrivacyPolicy();
  Q_INVOKABLE void openRecordLookup();

 signals:
  void changed();
};

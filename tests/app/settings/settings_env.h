#pragma once

// Fixture of the settings screen tests: the service environment (manual
// clock, fresh fakes, the music service over HTTPS), a home body item so
// that dialogs and toasts show, a logged-out user model, and no dialog open.

#include <QQuickItem>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

#include "service_env.h"

namespace settings_test {

using svc::json;
using svc::spinUntil;
using svc::syncAwait;

// The dialogs open right now, bottom first (route names).
std::vector<QString> openDialogs();
// The toast showing now ("" for none).
QString toastText();
// Forgets the preferences in memory and loads them again from their file,
// as a new start of the program does.
void restartPreferences();

class SettingsTest : public svc::ServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A logged-in user (id 7, token "tok-7", nickname as given) with a paid
  // membership until paidUntil (ms) when given.
  void logIn(std::optional<qint64> paidUntil = std::nullopt,
             const QString& nickname = QStringLiteral("小莉"));
  std::unique_ptr<QQuickItem> homeBody;
};

}  // namespace settings_test

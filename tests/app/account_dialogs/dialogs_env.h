#pragma once

// Fixture of the account dialog tests: the service environment (manual
// clock, fresh fakes) plus a home body item, so that dialogs and toasts
// show, and no dialog open.

#include <QPointer>
#include <QQuickItem>
#include <QSignalSpy>
#include <QString>
#include <memory>
#include <vector>

#include "config/global_config.h"
#include "extensions/toast.h"
#include "models/provider_store.h"
#include "service_env.h"
#include "utils/app_clock.h"
#include "utils/json_reader.h"

namespace dialogs_test {

using svc::json;
using svc::spinUntil;
using svc::syncAwait;
using svc::testClock;

// The dialogs open right now, bottom first (route names).
std::vector<QString> openDialogs();
QString toastText();

class DialogsTest : public svc::ServiceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A logged-in user (id 7) with the given membership end (ms, none: no
  // membership), known to the fake too.
  void logIn(std::optional<qint64> paidUntil = std::nullopt);
  std::unique_ptr<QQuickItem> homeBody;
};

}  // namespace dialogs_test

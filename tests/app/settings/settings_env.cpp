/*
 * Gives the settings tests their helpers and fixture: openDialogs reads route names from
 * SafeDialogHost, toastText reads the showing toast, and restartPreferences reloads SpUtil from
 * its file. SetUp starts the service fakes, sets the fake's clock to the app clock and provides a
 * home body item. It also installs a fresh logged-out UserModel as both the current model and the
 * store's. TearDown closes dialogs from the top down and undoes the rest. logIn writes the same
 * user into the fake's state and into the model, so both sides agree.
 */
#include "settings_env.h"

#include "config/global_config.h"
#include "extensions/dialog_utils.h"
#include "extensions/toast.h"
#include "models/provider_store.h"
#include "models/user_model.h"
#include "utils/app_clock.h"
#include "utils/sp_util.h"

namespace settings_test {

namespace {
// Owns the user model from SetUp to TearDown; the global pointers refer to it only while it lives.
std::unique_ptr<UserModel> gUser;
}

std::vector<QString> openDialogs() {
  std::vector<QString> out;
  for (const QVariant& d : SafeDialogHost::instance()->dialogs())
    out.push_back(d.toMap().value("name").toString());
  return out;
}

QString toastText() {
  return Toast::instance()->showing() ? Toast::instance()->text() : QString();
}

void restartPreferences() {
  SpUtil::resetForTesting();
  syncAwait(SpUtil::getInstance());
}

void SettingsTest::SetUp() {
  svc::ServiceTest::SetUp();
  // Sends the app clock's current ms to the fake, so both sides start from the same time.
  svc::apiControl("POST", "/__control/clock", {{"now_ms", AppClock::nowMs()}});
  homeBody = std::make_unique<QQuickItem>();
  GlobalConfig::setHomeBodyItem(homeBody.get());
  TopRoute::set(QString());
  Toast::cancel();
  gUser = std::make_unique<UserModel>();
  UserModel::setCurrent(gUser.get());
  Store::userModel = gUser.get();
  syncAwait(SpUtil::setBool("isLogin", false));
}

void SettingsTest::TearDown() {
  // Closes from the last (top) dialog down. It then waits and flushes deferred deletes, so the
  // closed dialogs' objects are gone before the globals are cleared.
  for (auto names = openDialogs(); !names.empty(); names.pop_back())
    SafeDialogHost::instance()->close(names.back());
  spinUntil([] { return openDialogs().empty(); });
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  Store::userModel = nullptr;
  UserModel::setCurrent(nullptr);
  gUser.reset();
  GlobalConfig::setHomeBodyItem(nullptr);
  homeBody.reset();
  Toast::cancel();
  svc::ServiceTest::TearDown();
}

void SettingsTest::logIn(std::optional<qint64> paidUntil, const QString& nickname) {
  json pay = json::object();
  if (paidUntil) {
    pay["vipType"] = 1;
    pay["expireDate"] = *paidUntil;
  }
  svc::setState({{"users",
                  {{{"id", 7},
                    {"token", "tok-7"},
                    {"payInfo", pay},
                    {"userInfo", {{"nickname", nickname.toStdString()}}}}}}});
  User u;
  u.id = 7;
  u.token = "tok-7";
  UserInfo info;
  info.nickname = nickname;
  u.userInfo = info;
  // Parsed from the same JSON sent to the fake; without paidUntil it is an empty object.
  u.payInfo = PayInfo::fromJson(nlohmann::ordered_json::parse(pay.dump()));
  gUser->setUserForTesting(u);
  syncAwait(SpUtil::setBool("isLogin", true));
  syncAwait(SpUtil::setBool("isOfflineLogin", false));
}

}  // namespace settings_test

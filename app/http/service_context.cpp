/*
 * Keeps the handed switches pointer and the current Account in function-local statics and forwards
 * every query to its owner. Each account callback is checked before it is called, so an unset one
 * gives a default answer instead of calling an empty std::function.
 */
#include "http/service_context.h"

#include "utils/debug_print.h"

#include "config/global_config.h"
#include "config/host_config.h"
#include "config/net_state_info.h"
#include "config/server_switches.h"
#include "log/lr_log.h"
#include "utils/build_settings.h"

namespace {

// A reference to the pointer, so that setSwitches can overwrite it; a null pointer means this
// module's own switches are used.
ServerSwitches*& handedSwitches() {
  static ServerSwitches* switches = nullptr;
  return switches;
}

// The switches are read once per owner; this module's own switches read the
// same preferences as the Store's, so the two agree.
ServerSwitches& switches() {
  // The handed object is not owned here and must stay alive until it is replaced by another
  // setSwitches call.
  if (ServerSwitches* s = handedSwitches()) return *s;
  // Built lazily, only the first time a query runs with no switches handed over.
  static ServerSwitches own;
  return own;
}

ServiceContext::Account& currentAccount() {
  static ServiceContext::Account a;
  return a;
}

}  // namespace

namespace ServiceContext {

void setSwitches(ServerSwitches* s) {
  handedSwitches() = s;
}

void setAccount(Account a) {
  currentAccount() = std::move(a);
}

// An unset userId gives -1 and an unset userToken gives empty text.
qint64 userId() {
  return currentAccount().userId ? currentAccount().userId() : -1;
}

QString userToken() {
  return currentAccount().userToken ? currentAccount().userToken() : QString();
}

// An unset isVip counts as not a member.
bool isVip() {
  return currentAccount().isVip && currentAccount().isVip();
}

// With no loginSuccess installed, the user is dropped and an error is logged.
void loginSuccess(const User& user, bool isAuto) {
  if (currentAccount().loginSuccess)
    currentAccount().loginSuccess(user, isAuto);
  else
    lrLogError(QStringLiteral("http"), QStringLiteral("login"),
               QStringLiteral("no account model for the login"));
}

bool openHappyDns() {
  return switches().openHappyDns();
}

bool openCGI() {
  return switches().openCGI();
}

qint64 cgiFrequency() {
  return switches().frequency();
}

bool isNetActive() {
  return NetStateInfo::isNetActive();
}

QString netType() {
  return NetStateInfo::strNetType();
}

QString ipAddress() {
  return NetStateInfo::ipAddress();
}

QString proxyRule() {
  return GlobalConfig::proxyData();
}

QString apiBaseUrl() {
  return HostConfig::checkHostConfig();
}

QString releaseApiBaseUrl() {
  return QStringLiteral("https://") + BuildSettings::value(QStringLiteral("api/releaseHost")) +
         QStringLiteral("/api/");
}

bool isEnvTest() {
  return HostConfig::isEnvTest();
}

QString setting(const QString& key, const QString& def) {
  return BuildSettings::value(key, def);
}

void sendStat(const QString& act, const nlohmann::ordered_json& fields) {
  LRLog::sendMsg(act, fields);
}

}  // namespace ServiceContext

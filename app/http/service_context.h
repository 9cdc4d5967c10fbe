#pragma once

// What the service client reads of the rest of the App, in one place: the
// current user, the server switches, the network state, the proxy rule, the
// environment's base URL and the settings of the build. Each function forwards
// to its owner (the account model, ConfigModel's switches, NetStateInfo,
// GlobalConfig, HostConfig, BuildSettings).
//
// The service client sits below the models: the account model installs
// itself here when it becomes the current one (UserModel::setCurrent, which
// its init runs), and Store hands over ConfigModel's switches.

#include <QString>
#include <functional>

#include <nlohmann/json.hpp>

#include "models/user/user.h"

class ServerSwitches;

namespace ServiceContext {

// The current account, as the account model answers it. Without one: no
// user (-1, no token), not a member, and a login answer goes nowhere.
struct Account {
  std::function<qint64()> userId;
  std::function<QString()> userToken;
  std::function<bool()> isVip;
  // A login call's accepted user (isAuto: the automatic login).
  std::function<void(const User& user, bool isAuto)> loginSuccess;
};
void setAccount(Account account);

// The current user's id, -1 when nobody is logged in.
qint64 userId();
// The current user's token, the empty text when there is none.
QString userToken();
// Hands a login call's accepted user to the account model.
void loginSuccess(const User& user, bool isAuto);

// The server switches. The Store hands ConfigModel's over with setSwitches;
// until then (and after setSwitches(nullptr)) switches of this module read
// the same preferences.
void setSwitches(ServerSwitches* switches);
bool openHappyDns();
bool openCGI();
qint64 cgiFrequency();

// NetStateInfo: isNetActive, the network type ("wifi", ...) and address.
bool isNetActive();
QString netType();
QString ipAddress();

// Whether the current user is a member.
bool isVip();

// GlobalConfig::proxyData: "DIRECT" or "PROXY host:port".
QString proxyRule();

// The API base URL of the current environment (HostConfig::checkHostConfig)
// and the release one ("https://" + release host + "/api/").
QString apiBaseUrl();
QString releaseApiBaseUrl();
// HostConfig::isEnvTest.
bool isEnvTest();

// A value of the settings of the build ("group/name"). Never log it.
QString setting(const QString& key, const QString& def = {});

// LRLog::sendMsg with a map of fields.
void sendStat(const QString& act, const nlohmann::ordered_json& fields);

}  // namespace ServiceContext

#pragma once

// What the service client reads of the rest of the App, in one place: the
// current user, the server switches, the network state, the proxy rule, the
// environment's base URL and the settings of the build. Each function forwards
// to its owner (Store::userModel, ConfigModel, NetStateInfo, GlobalConfig,
// HostConfig, BuildSettings); nothing here keeps state.

#include <QString>

#include <nlohmann/json.hpp>

class ConfigModel;

namespace ServiceContext {

// The current user's id, -1 when nobody is logged in.
qint64 userId();
// The current user's token, the empty text when there is none.
QString userToken();

// ConfigModel switches. The Store hands its ConfigModel over with
// setConfigModel; until then (and after setConfigModel(nullptr)) a model of
// this module reads the same preferences.
void setConfigModel(ConfigModel* model);
bool openHappyDns();
bool openCGI();
qint64 cgiFrequency();

// NetStateInfo: isNetActive, the network type ("wifi", ...) and address.
bool isNetActive();
QString netType();
QString ipAddress();

// UserModel::isVip of the current user.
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

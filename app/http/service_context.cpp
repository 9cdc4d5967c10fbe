#include "http/service_context.h"

#include <QPointer>

#include "config/build_settings.h"
#include "config/global_config.h"
#include "config/host_config.h"
#include "config/net_state_info.h"
#include "log/lr_log.h"
#include "models/config_model.h"
#include "models/user_model.h"

namespace {

QPointer<ConfigModel>& handedModel() {
  static QPointer<ConfigModel> model;
  return model;
}

// The switches are read once per model; this module's own model reads the
// same preferences as the Store's, so the two agree.
ConfigModel& configModel() {
  if (ConfigModel* m = handedModel().data()) return *m;
  static ConfigModel model;
  return model;
}

}  // namespace

namespace ServiceContext {

void setConfigModel(ConfigModel* model) {
  handedModel() = model;
}

qint64 userId() {
  const UserModel* m = UserModel::current();
  return (m && m->user() && m->user()->id) ? *m->user()->id : -1;
}

QString userToken() {
  const UserModel* m = UserModel::current();
  return (m && m->user() && m->user()->token) ? *m->user()->token : QString();
}

bool isVip() {
  const UserModel* m = UserModel::current();
  return m && m->isVip();
}

bool openHappyDns() {
  return configModel().openHappyDns();
}

bool openCGI() {
  return configModel().openCGI();
}

qint64 cgiFrequency() {
  return configModel().frequency();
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

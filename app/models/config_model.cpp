/*
 * Answers each switch property by asking the held ServerSwitches object; nothing is computed or
 * stored here.
 */
#include "models/config_model.h"

ConfigModel::ConfigModel(QObject* parent) : QObject(parent) {}

bool ConfigModel::openHappyDns() {
  return m_switches.openHappyDns();
}

qint64 ConfigModel::frequency() {
  return m_switches.frequency();
}

bool ConfigModel::openCGI() {
  return m_switches.openCGI();
}

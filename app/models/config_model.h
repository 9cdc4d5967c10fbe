#pragma once

// ConfigModel: switches that the service sets through the server
// configuration, read from the preferences at their first read and then kept
// for the process (a new server configuration takes effect at the next start).
// Never notifies. Built by Store::init without an initialisation.

#include <QObject>

#include "config/server_switches.h"

class ConfigModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool openHappyDns READ openHappyDns CONSTANT)
  Q_PROPERTY(qint64 frequency READ frequency CONSTANT)
  Q_PROPERTY(bool openCGI READ openCGI CONSTANT)
 public:
  explicit ConfigModel(QObject* parent = nullptr);

  // Preference "openHappyDns", default true.
  bool openHappyDns();
  // Preference "cgi_frequency", default 5.
  qint64 frequency();
  // Whether this installation records the quality of its requests:
  // hexToInt("UUID") modulo 100 (non-negative) below frequency(); false when
  // "UUID" is not hexadecimal.
  bool openCGI();

  // What the service client reads (Store hands it over).
  ServerSwitches& switches() { return m_switches; }

 private:
  ServerSwitches m_switches;
};

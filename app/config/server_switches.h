#pragma once

// ServerSwitches: the switches that the service sets through the server
// configuration, read from the preferences at their first read and then kept
// by this object (a new server configuration takes effect at the next start).
// ConfigModel shows one to the views; the service client reads the one that
// Store hands it (ServiceContext::setSwitches), or its own until then.

#include <QtGlobal>
#include <optional>

class ServerSwitches {
 public:
  // Preference "openHappyDns", default true.
  bool openHappyDns();
  // Preference "cgi_frequency", default 5.
  qint64 frequency();
  // Whether this installation records the quality of its requests:
  // hexToInt("UUID") modulo 100 (non-negative) below frequency(); false when
  // "UUID" is not hexadecimal.
  bool openCGI();

 private:
  std::optional<bool> m_openHappyDns;
  std::optional<qint64> m_frequency;
  std::optional<bool> m_openCGI;
};

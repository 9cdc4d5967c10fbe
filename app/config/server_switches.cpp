/*
 * Reads the server switches from the preferences into optional members, so each value is fixed for
 * the object after its first read.
 */
#include "config/server_switches.h"

#include "utils/debug_print.h"
#include "utils/format_error.h"
#include "utils/sp_util.h"
#include "utils/utils.h"

bool ServerSwitches::openHappyDns() {
  if (!m_openHappyDns) m_openHappyDns = SpUtil::getBool("openHappyDns", true);
  return *m_openHappyDns;
}

qint64 ServerSwitches::frequency() {
  if (!m_frequency) m_frequency = SpUtil::getInt("cgi_frequency", 5);
  return *m_frequency;
}

bool ServerSwitches::openCGI() {
  if (!m_openCGI) {
    bool open = false;
    try {
      const qint64 value = hexToInt(SpUtil::getString("UUID"));
      qint64 bucket = value % 100;
      // C++ keeps the sign in %, so a negative value such as -7 gives -7, which this line turns
      // into 93.
      if (bucket < 0) bucket += 100;
      // With the default frequency of 5, buckets 0 to 4 are open.
      open = bucket < frequency();
    } catch (const FormatError&) {
      open = false;
    }
    m_openCGI = open;
    debugPrint(QStringLiteral("openCgi是否上报CGI：") + (open ? "true" : "false"));
  }
  return *m_openCGI;
}

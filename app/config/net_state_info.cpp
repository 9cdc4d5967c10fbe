/*
 * Tracks the network type and local address in file-local optionals seeded from the preferences
 * "net" and "ipAddr". initNetConfig() reads the connectivity source once, runs update(), and then
 * connects connectivityChanged so that every later result list also runs update(). update()
 * classifies the list and fetches the primary interface's address. When the type is unchanged it
 * only refreshes the address. Otherwise it goes through netTypeChange(), which stores both values,
 * fires NetStateChange and calls the HTTP-DNS clearer.
 */
#include "config/net_state_info.h"

#include <optional>

#include "device/connectivity.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "utils/debug_print.h"
#include "utils/sp_util.h"

namespace {

std::optional<QString> gType;
std::optional<QString> gAddress;
// Not owned. Null means the default Linux source is used.
toolkit::ConnectivitySource* gSource = nullptr;
std::function<void()> gClearHttpDns;
// This is kept so that a repeated initNetConfig() or a new source disconnects the old watch
// instead of stacking a second handler.
QMetaObject::Connection gWatch;

toolkit::ConnectivitySource& source() {
  if (!gSource) {
    // The function-local static is created once per process, so after resetForTesting() the same
    // object comes back.
    static toolkit::LinuxConnectivity* system = new toolkit::LinuxConnectivity();
    gSource = system;
  }
  return *gSource;
}

}  // namespace

QString NetStateInfo::strNetType() {
  if (!gType) gType = SpUtil::getString("net", "none");
  return *gType;
}

QString NetStateInfo::ipAddress() {
  if (!gAddress) gAddress = SpUtil::getString("ipAddr", "unknown");
  return *gAddress;
}

bool NetStateInfo::isNetActive() {
  return strNetType() != QLatin1String("none");
}

QString NetStateInfo::typeOf(const QStringList& results) {
  // The array order is the preference order. For example, {"mobile", "wifi"} gives "wifi".
  for (const char* t : {"wifi", "mobile", "ethernet", "vpn", "none", "other"}) {
    if (results.contains(QLatin1String(t))) return QString::fromLatin1(t);
  }
  // A kind we do not name (bluetooth) counts as other.
  return results.isEmpty() ? QStringLiteral("none") : QStringLiteral("other");
}

QCoro::Task<> NetStateInfo::initNetConfig() {
  QStringList first;
  try {
    first = co_await source().checkConnectivity();
  } catch (const std::exception& e) {
    lrLogError("NetStateInfo", "initNetConfig",
               QStringLiteral("connectivity read failed: ") + e.what());
    // No watch is connected on this path, so changes are not followed until initNetConfig() runs
    // again.
    co_return;
  }
  GuardedZone::guarded(update(first));
  QObject::disconnect(gWatch);
  gWatch =
      QObject::connect(&source(), &toolkit::ConnectivitySource::connectivityChanged, &source(),
                       [](const QStringList& results) { GuardedZone::guarded(update(results)); });
}

QCoro::Task<> NetStateInfo::update(QStringList results) {
  const QString type = typeOf(results);
  lrLogInfo("NetStateInfo", "update", "netStatus,Now get is  " + type);
  lrLogInfo("NetStateInfo", "update",
            "netStatus,Already store is  " + SpUtil::getString("net", "none") + " strNetType is  " +
                strNetType());
  const QString address = co_await getIpv4AndIpV6Addresses();
  // The comparison uses the stored preference, not gType. An unchanged type refreshes only the
  // address and fires no event.
  if (SpUtil::getString("net", "none") == type) {
    gAddress = address;
    SpUtil::setString("ipAddr", address);
    co_return;
  }
  netTypeChange(type, address);
  lrLogInfo("NetStateInfo", "update", "netStatus, last is  " + strNetType());
}

void NetStateInfo::netTypeChange(const QString& type, const QString& address) {
  gAddress = address;
  SpUtil::setString("ipAddr", address);
  gType = type;
  SpUtil::setString("net", type);
  // The event carries whether the new type is anything other than "none".
  eventBus().fire(NetStateChange(type != QLatin1String("none")));
  if (gClearHttpDns) gClearHttpDns();
}

QCoro::Task<QString> NetStateInfo::getIpv4AndIpV6Addresses() {
  const QString wanted = source().primaryInterface();
  QList<toolkit::InterfaceAddress> list;
  try {
    list = source().listAddresses(&list);
  } catch (const std::exception&) {
    // Use what was listed before the failure.
  }
  QString v4;
  QString v6;
  for (const auto& a : list) {
    // Entries of other interfaces and empty addresses are skipped. Later matches overwrite earlier
    // ones, so the last address of each family wins.
    if (a.interfaceName != wanted || a.address.isEmpty()) continue;
    if (a.ipv6) {
      QString text = a.address;
      // Example: on interface "eth0", "fe80::1%eth0" becomes "fe80::1".
      text.remove("%" + wanted);
      v6 = text;
    } else {
      v4 = a.address;
    }
  }
  co_return !v4.isEmpty() ? v4 : v6;
}

void NetStateInfo::setConnectivitySource(toolkit::ConnectivitySource* s) {
  QObject::disconnect(gWatch);
  // Dropping the watch means initNetConfig() must run again to follow the new source.
  gSource = s;
}

void NetStateInfo::setHttpDnsCacheClearer(std::function<void()> clear) {
  gClearHttpDns = std::move(clear);
}

void NetStateInfo::resetForTesting() {
  QObject::disconnect(gWatch);
  gType.reset();
  gAddress.reset();
  // gClearHttpDns is kept.
  gSource = nullptr;
}

#pragma once

// NetStateInfo: the current network type and local address, kept up to date
// by watching the connectivity facility. A change of type is stored, fired as
// NetStateChange on the bus and clears the HTTP-DNS address cache.
//
// strNetType: "wifi", "mobile", "ethernet", "vpn", "none" or "other"; initially
// the preference "net" (default "none"). ipAddress: the address of the primary
// interface (the default-route interface; macOS builds used en0); initially the
// preference "ipAddr" (default "unknown"). Call from the App thread.

#include <QString>
#include <QStringList>
#include <functional>

#include <qcoro/qcorotask.h>

namespace toolkit {
class ConnectivitySource;
}

class NetStateInfo {
 public:
  static QString strNetType();
  static QString ipAddress();
  static bool isNetActive();

  // Reads the current connectivity and then follows its changes. When the
  // first read fails it ends before following changes.
  static QCoro::Task<> initNetConfig();
  // Records a new type and address: preferences, NetStateChange, HTTP-DNS.
  static void netTypeChange(const QString& type, const QString& address);
  // The primary interface's last IPv4 address, else its last IPv6 address
  // (scope suffix removed), else "".
  static QCoro::Task<QString> getIpv4AndIpV6Addresses();
  // One update for one list of connectivity results.
  static QCoro::Task<> update(QStringList results);
  // The type for a list of results: wifi, mobile, ethernet, vpn, none,
  // other, in that order of preference; an empty list gives "none".
  static QString typeOf(const QStringList& results);

  // The connectivity facility (default: the Linux one, made at first use).
  // The caller keeps ownership.
  static void setConnectivitySource(toolkit::ConnectivitySource* source);
  // Clears the HTTP-DNS address cache; installed by the HTTP-DNS client.
  static void setHttpDnsCacheClearer(std::function<void()> clear);

  static void resetForTesting();
};

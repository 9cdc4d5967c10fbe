#pragma once

// Connectivity facility: the current connection types and the machine's
// interface addresses, with a signal when the connection changes.
//
// Results are the texts "wifi", "mobile", "ethernet", "vpn", "bluetooth",
// "other" and "none". On Linux (LinuxConnectivity) the primary interface is
// the one of the IPv4 default route in /proc/net/route (else the first
// interface that is up and not loopback); its kind comes from its name and
// /sys/class/net/<name>: a "wireless" entry or a "wl" prefix is wifi; "tun",
// "tap", "wg", "ppp", "ipsec" are vpn; "wwan", "rmnet" are mobile; "bnep" is
// bluetooth; any other is ethernet. No usable interface gives "none".
// Changes are noticed through QNetworkInformation when a backend loads.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

namespace toolkit {

struct InterfaceAddress {
  QString interfaceName;
  QString address;  // text form; IPv6 may carry a "%scope" suffix
  bool ipv6 = false;
};

class ConnectivitySource : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // The current results; throws std::runtime_error when they cannot be read.
  virtual QCoro::Task<QStringList> checkConnectivity() = 0;
  // Addresses of every interface, loopback and link-local ones left out, in
  // interface order. Throws std::runtime_error when listing fails; partial
  // lists are delivered through `partial` first.
  virtual QList<InterfaceAddress> listAddresses(QList<InterfaceAddress>* partial = nullptr) = 0;
  // The interface whose address identifies this machine on the network.
  virtual QString primaryInterface() = 0;

 signals:
  void connectivityChanged(const QStringList& results);
};

class LinuxConnectivity : public ConnectivitySource {
  Q_OBJECT
 public:
  explicit LinuxConnectivity(QObject* parent = nullptr);
  QCoro::Task<QStringList> checkConnectivity() override;
  QList<InterfaceAddress> listAddresses(QList<InterfaceAddress>* partial = nullptr) override;
  QString primaryInterface() override;

  // The kind text of an interface name (see above); sysfsRoot for tests.
  static QString kindOf(const QString& interfaceName,
                        const QString& sysfsRoot = QStringLiteral("/sys/class/net"));
  // The interface of the IPv4 default route in a /proc/net/route text.
  static QString defaultRouteInterface(const QString& procNetRoute);

 private:
  QStringList current();
  QStringList m_last;
};

}  // namespace toolkit

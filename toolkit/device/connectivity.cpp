#include "device/connectivity.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkInformation>
#include <QNetworkInterface>
#include <QRegularExpression>

namespace toolkit {

LinuxConnectivity::LinuxConnectivity(QObject* parent) : ConnectivitySource(parent) {
  if (QNetworkInformation::loadDefaultBackend() && QNetworkInformation::instance()) {
    auto* info = QNetworkInformation::instance();
    auto recheck = [this]() {
      const QStringList now = current();
      if (now != m_last) {
        m_last = now;
        emit connectivityChanged(now);
      }
    };
    connect(info, &QNetworkInformation::reachabilityChanged, this, recheck);
    connect(info, &QNetworkInformation::transportMediumChanged, this, recheck);
  }
}

QString LinuxConnectivity::kindOf(const QString& name, const QString& sysfsRoot) {
  if (name.isEmpty()) return QStringLiteral("none");
  if (QFileInfo::exists(sysfsRoot + "/" + name + "/wireless") ||
      name.startsWith(QLatin1String("wl")))
    return QStringLiteral("wifi");
  for (const char* p : {"tun", "tap", "wg", "ppp", "ipsec"}) {
    if (name.startsWith(QLatin1String(p))) return QStringLiteral("vpn");
  }
  for (const char* p : {"wwan", "rmnet"}) {
    if (name.startsWith(QLatin1String(p))) return QStringLiteral("mobile");
  }
  if (name.startsWith(QLatin1String("bnep"))) return QStringLiteral("bluetooth");
  return QStringLiteral("ethernet");
}

QString LinuxConnectivity::defaultRouteInterface(const QString& procNetRoute) {
  const QStringList lines = procNetRoute.split(QLatin1Char('\n'));
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QStringList f = lines[i].split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    // Iface Destination Gateway Flags ...; destination 0 is the default route.
    if (f.size() >= 4 && f[1] == QLatin1String("00000000")) return f[0];
  }
  return {};
}

QString LinuxConnectivity::primaryInterface() {
  QFile f(QStringLiteral("/proc/net/route"));
  if (f.open(QIODevice::ReadOnly)) {
    const QString name = defaultRouteInterface(QString::fromLatin1(f.readAll()));
    if (!name.isEmpty()) return name;
  }
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    const auto flags = i.flags();
    if ((flags & QNetworkInterface::IsUp) && (flags & QNetworkInterface::IsRunning) &&
        !(flags & QNetworkInterface::IsLoopBack))
      return i.name();
  }
  return {};
}

QStringList LinuxConnectivity::current() {
  const QString primary = primaryInterface();
  if (primary.isEmpty()) return {QStringLiteral("none")};
  return {kindOf(primary)};
}

QCoro::Task<QStringList> LinuxConnectivity::checkConnectivity() {
  m_last = current();
  co_return m_last;
}

QList<InterfaceAddress> LinuxConnectivity::listAddresses(QList<InterfaceAddress>* partial) {
  QList<InterfaceAddress> out;
  for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
    for (const QNetworkAddressEntry& e : i.addressEntries()) {
      const QHostAddress a = e.ip();
      if (a.isNull() || a.isLoopback() || a.isLinkLocal()) continue;
      const bool v6 = a.protocol() == QAbstractSocket::IPv6Protocol;
      QString text = a.toString();
      if (v6 && !a.scopeId().isEmpty() && !text.contains(QLatin1Char('%')))
        text += "%" + a.scopeId();
      out.append({i.name(), text, v6});
    }
  }
  if (partial) *partial = out;
  return out;
}

}  // namespace toolkit

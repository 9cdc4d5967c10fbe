/*
 * Decides whether the player may open an address. nonPublicKind classifies a literal IP address:
 * IPv4 and IPv4-mapped IPv6 through a table of prefix ranges, other IPv6 through prefix tests,
 * with NAT64 addresses judged by their embedded IPv4 part. refusal first requires a valid http(s)
 * URL with a host, then applies the engine's loopback rule, or for other addresses refuses
 * non-public literals, localhost names and any host whose lookup yields no address or any
 * non-public one.
 */
#include "models/playback/play_address.h"

#include <QHostInfo>
#include <QUrl>
#include <memory>

#include "utils/build_settings.h"
#include "utils/call_gate.h"

namespace {

struct V4Range {
  quint32 base;
  int bits;
  const char* kind;
};

constexpr quint32 v4(int a, int b, int c, int d) {
  return (quint32(a) << 24) | (quint32(b) << 16) | (quint32(c) << 8) | quint32(d);
}

QString v4Kind(quint32 ip) {
  static constexpr V4Range kRanges[] = {
      {v4(0, 0, 0, 0), 8, "unspecified"},     {v4(10, 0, 0, 0), 8, "private"},
      {v4(100, 64, 0, 0), 10, "shared"},      {v4(127, 0, 0, 0), 8, "loopback"},
      {v4(169, 254, 0, 0), 16, "link-local"}, {v4(172, 16, 0, 0), 12, "private"},
      {v4(192, 0, 0, 0), 24, "reserved"},     {v4(192, 0, 2, 0), 24, "reserved"},
      {v4(192, 168, 0, 0), 16, "private"},    {v4(198, 18, 0, 0), 15, "reserved"},
      {v4(198, 51, 100, 0), 24, "reserved"},  {v4(203, 0, 113, 0), 24, "reserved"},
      {v4(224, 0, 0, 0), 4, "multicast"},     {v4(240, 0, 0, 0), 4, "reserved"},
  };
  for (const V4Range& r : kRanges) {
    const quint32 mask = r.bits == 0 ? 0 : ~quint32(0) << (32 - r.bits);
    if ((ip & mask) == (r.base & mask)) return QString::fromLatin1(r.kind);
  }
  return QString();
}

bool isLoopback(const QHostAddress& a) {
  return PlayAddress::nonPublicKind(a) == QLatin1String("loopback");
}

}  // namespace

QString PlayAddress::nonPublicKind(const QHostAddress& address) {
  if (address.isNull()) return QStringLiteral("no address");
  bool mapped = false;
  // Qt sets mapped for a plain IPv4 address as well as an IPv4-mapped IPv6 one, so both take the
  // table path.
  const quint32 ip4 = address.toIPv4Address(&mapped);
  if (mapped) return v4Kind(ip4);
  const Q_IPV6ADDR ip6 = address.toIPv6Address();
  if (address == QHostAddress(QHostAddress::AnyIPv6)) return QStringLiteral("unspecified");
  if (address.isLoopback()) return QStringLiteral("loopback");
  // fc00::/7 covers first bytes fc and fd, hence the mask 0xfe.
  if ((ip6[0] & 0xfe) == 0xfc) return QStringLiteral("private");
  // Link-local (fe80::/10) and site-local (fec0::/10) differ only in the top two bits of the
  // second byte.
  if (ip6[0] == 0xfe && (ip6[1] & 0xc0) == 0x80) return QStringLiteral("link-local");
  if (ip6[0] == 0xfe && (ip6[1] & 0xc0) == 0xc0) return QStringLiteral("site-local");
  if (ip6[0] == 0xff) return QStringLiteral("multicast");
  // 64:ff9b::/96 (NAT64) carries an IPv4 address in its last four bytes.
  static constexpr quint8 kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  bool nat64 = true;
  for (int i = 0; i < 12 && nat64; ++i) nat64 = ip6[i] == kNat64[i];
  if (nat64) return v4Kind(v4(ip6[12], ip6[13], ip6[14], ip6[15]));
  // 2001:db8::/32 is for documentation only.
  if (ip6[0] == 0x20 && ip6[1] == 0x01 && ip6[2] == 0x0d && ip6[3] == 0xb8)
    return QStringLiteral("reserved");
  return QString();
}

QCoro::Task<QString> PlayAddress::refusal(QString text, bool fromEngine) {
  // StrictMode makes malformed text invalid instead of repairing it, so such text is refused by
  // the first check.
  const QUrl url(text, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty())
    co_return QStringLiteral("not an http(s) address");
  const QString host = url.host();
  const QHostAddress literal(host);
  // The engine's address is judged before the private-origins setting, so that setting never
  // admits an engine address that is https or not loopback.
  if (fromEngine) {
    if (scheme != QLatin1String("http") || literal.isNull() || !isLoopback(literal))
      co_return QStringLiteral("the download engine's address is not plain http on loopback");
    co_return QString();
  }
  if (BuildSettings::value(QStringLiteral("player/allowPrivateOrigins")) == QLatin1String("1"))
    co_return QString();
  if (!literal.isNull()) {
    const QString kind = nonPublicKind(literal);
    co_return kind.isEmpty() ? QString() : QStringLiteral("a ") + kind + QStringLiteral(" address");
  }
  // Names that end in .localhost are refused without a lookup.
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
      host.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive))
    co_return QStringLiteral("a loopback name");

  auto gate = std::make_shared<CallGate>();
  auto found = std::make_shared<QHostInfo>();
  // The gate is the lookup's context object and the callback holds shared copies of it and of the
  // result, so both outlive the wait until the coroutine resumes.
  QHostInfo::lookupHost(host, gate.get(), [gate, found](const QHostInfo& info) {
    *found = info;
    gate->open();
  });
  co_await gate->wait();
  if (found->error() != QHostInfo::NoError || found->addresses().isEmpty())
    co_return QStringLiteral("its host names no address: ") + found->errorString();
  // One non-public address among several refuses the whole host.
  for (const QHostAddress& a : found->addresses()) {
    const QString kind = nonPublicKind(a);
    if (!kind.isEmpty())
      co_return QStringLiteral("its host names a ") + kind + QStringLiteral(" address");
  }
  co_return QString();
}

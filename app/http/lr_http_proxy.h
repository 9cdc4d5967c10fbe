#pragma once

// LRHttpProxy: the HTTP-DNS resolver of the service client and its address
// cache (one per process, in memory only).
//
// parseIp(host) answers the address to use for host: the cached one, else
// the HTTP-DNS service's preferred address (lowest "iWeight", IPv4 before
// IPv6; IPv6 kept in brackets), else on any failure the host name itself,
// which is then cached too, so a failed host is not asked for again until
// clearCacheIps() (called on every change of the network type). Entries never
// expire by time.
//
// The lookup is GET https://<httpdns host>/api/v2/d?host=<host>&format=json
// with the header "Authorization: Digest ts=..,algorithm=HMAC-SHA256,appid=..,
// nc=..,sign=.." whose sign is the HMAC-SHA256, under the key, of
// "GET\n\n\n" + the identity block + "\n" + path-and-query. Key, appid and nc
// are settings of the build (httpdns/key, httpdns/appid, httpdns/nc); the host
// is httpdns/host.
//
// Thread rule: App thread only. Concurrent lookups of one host are allowed:
// the first to finish stores its choice and the others answer it.

#include <QHash>
#include <QString>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <nlohmann/json.hpp>

// The HTTP-DNS answer's records; every key optional, written back in order.
struct StGeo {
  using Json = nlohmann::ordered_json;
  std::optional<QString> strRegion, strProvince, strCity, strRegionCode, strProvinceCode,
      strCityCode, strISP, strISPCode;
  std::optional<Json> lTimestamp;
  std::optional<QString> strISORegion, strISORegionCode;
  std::optional<Json> fLongitude, fLatitude;
  static StGeo fromJson(const Json& j);
  Json toJson() const;
};

struct Ips {
  using Json = nlohmann::ordered_json;
  std::optional<QString> strIP;
  std::optional<qint64> iWeight, uiTTL, uiOrigTTL;
  std::optional<QString> strISPCode;
  static Ips fromJson(const Json& j);
  Json toJson() const;
};

struct DnsData {
  using Json = nlohmann::ordered_json;
  std::optional<QString> strHost;
  std::optional<Json> IPv;
  std::optional<std::vector<Ips>> ips;
  std::optional<StGeo> stGeo;
  std::optional<QString> strIP, strCIP;
  std::optional<Json> CIPv;
  static DnsData fromJson(const Json& j);
  Json toJson() const;
};

struct DnsInfo {
  using Json = nlohmann::ordered_json;
  std::optional<Json> retCode;
  std::optional<QString> msg;
  std::optional<DnsData> data;
  static DnsInfo fromJson(const Json& j);
  Json toJson() const;
};

class LRHttpProxy {
 public:
  static LRHttpProxy& instance();

  QCoro::Task<QString> parseIp(QString host);
  std::optional<QString> getIp(const QString& host) const;
  void clearCacheIps();

  // The "Authorization" value for a path and query such as
  // "/api/v2/d?host=h&format=json".
  QString authorizationHeader(const QString& pathAndQuery) const;
  // The text that is signed, and its HMAC-SHA256 in hex.
  QString signText(const QString& pathAndQuery) const;
  static QString hmacSha(const QByteArray& key, const QString& text);

  // Chooses the address from an answer; throws when it lacks data, strCIP
  // or ips, when an entry lacks iWeight or strIP, or when the list is empty.
  static QString chooseAddress(const DnsInfo& info);

 private:
  LRHttpProxy() = default;
  std::optional<QHash<QString, QString>> m_cache;
};

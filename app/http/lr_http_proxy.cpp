/*
 * Reads and writes the HTTP-DNS answer records and runs the resolver. parseIp signs a GET to the
 * HTTP-DNS service, reads the body into DnsInfo, picks one address with chooseAddress and caches
 * it per host. The cache lives in the single LRHttpProxy instance; it stays absent until the first
 * lookup and is dropped by clearCacheIps, which the instance registers with NetStateInfo when it
 * is created. Any failure of transfer, reading or choice caches the host name itself, so later
 * calls answer it without asking again. authorizationHeader and signText derive ts from the nc
 * setting the same way, so the signed text and the header agree.
 */
#include "http/lr_http_proxy.h"
#include "http/reply_tracker.h"

#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <algorithm>
#include <stdexcept>
#include "utils/debug_print.h"

#include <QCoroNetworkReply>

#include "config/net_state_info.h"
#include "http/http_utils.h"
#include "http/service_context.h"
#include "utils/json_reader.h"

namespace {

using Json = nlohmann::ordered_json;
namespace JR = JsonReader;

// A key that is missing or holds null both come back as absent, so toJson writes null for either
// case.
std::optional<Json> optAny(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return *it;
}

// Absent text becomes JSON null, so every text key of a record is written even when it was never
// read.
Json textOrNull(const std::optional<QString>& s) {
  return s ? Json(s->toStdString()) : Json(nullptr);
}

template <typename T>
Json valueOrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

void logFileInfo(const QString& line) {
  lrLogInfo(QStringLiteral("http"), QStringLiteral("httpdns"), line);
}

}  // namespace

// ------------------------------------------------------------------ records

StGeo StGeo::fromJson(const Json& j) {
  JR::requireObject(j, "stGeo");
  StGeo g;
  g.strRegion = JR::opt<QString>(j, "strRegion");
  g.strProvince = JR::opt<QString>(j, "strProvince");
  g.strCity = JR::opt<QString>(j, "strCity");
  g.strRegionCode = JR::opt<QString>(j, "strRegionCode");
  g.strProvinceCode = JR::opt<QString>(j, "strProvinceCode");
  g.strCityCode = JR::opt<QString>(j, "strCityCode");
  g.strISP = JR::opt<QString>(j, "strISP");
  g.strISPCode = JR::opt<QString>(j, "strISPCode");
  // lTimestamp, fLongitude and fLatitude are kept as raw JSON through optAny, so a value of any
  // JSON type is accepted and written back unchanged.
  g.lTimestamp = optAny(j, "lTimestamp");
  g.strISORegion = JR::opt<QString>(j, "strISORegion");
  g.strISORegionCode = JR::opt<QString>(j, "strISORegionCode");
  g.fLongitude = optAny(j, "fLongitude");
  g.fLatitude = optAny(j, "fLatitude");
  return g;
}

Json StGeo::toJson() const {
  Json j = Json::object();
  j["strRegion"] = textOrNull(strRegion);
  j["strProvince"] = textOrNull(strProvince);
  j["strCity"] = textOrNull(strCity);
  j["strRegionCode"] = textOrNull(strRegionCode);
  j["strProvinceCode"] = textOrNull(strProvinceCode);
  j["strCityCode"] = textOrNull(strCityCode);
  j["strISP"] = textOrNull(strISP);
  j["strISPCode"] = textOrNull(strISPCode);
  j["lTimestamp"] = lTimestamp.value_or(nullptr);
  j["strISORegion"] = textOrNull(strISORegion);
  j["strISORegionCode"] = textOrNull(strISORegionCode);
  j["fLongitude"] = fLongitude.value_or(nullptr);
  j["fLatitude"] = fLatitude.value_or(nullptr);
  return j;
}

Ips Ips::fromJson(const Json& j) {
  JR::requireObject(j, "ips");
  Ips i;
  i.strIP = JR::opt<QString>(j, "strIP");
  i.iWeight = JR::opt<qint64>(j, "iWeight");
  i.uiTTL = JR::opt<qint64>(j, "uiTTL");
  i.uiOrigTTL = JR::opt<qint64>(j, "uiOrigTTL");
  i.strISPCode = JR::opt<QString>(j, "strISPCode");
  return i;
}

Json Ips::toJson() const {
  Json j = Json::object();
  j["strIP"] = textOrNull(strIP);
  j["iWeight"] = valueOrNull(iWeight);
  j["uiTTL"] = valueOrNull(uiTTL);
  j["uiOrigTTL"] = valueOrNull(uiOrigTTL);
  j["strISPCode"] = textOrNull(strISPCode);
  return j;
}

DnsData DnsData::fromJson(const Json& j) {
  JR::requireObject(j, "data");
  DnsData d;
  d.strHost = JR::opt<QString>(j, "strHost");
  d.IPv = optAny(j, "IPv");
  // ips stays absent (not empty) when the key is missing; toJson then omits the key instead of
  // writing an empty array.
  if (const Json* arr = JR::optArray(j, "ips")) {
    d.ips.emplace();
    for (size_t i = 0; i < arr->size(); ++i)
      d.ips->push_back(JR::withContext("ips[" + std::to_string(i) + "]",
                                       [&] { return Ips::fromJson((*arr)[i]); }));
  }
  if (const Json* g = JR::optObject(j, "stGeo")) d.stGeo = StGeo::fromJson(*g);
  d.strIP = JR::opt<QString>(j, "strIP");
  d.strCIP = JR::opt<QString>(j, "strCIP");
  d.CIPv = optAny(j, "CIPv");
  return d;
}

Json DnsData::toJson() const {
  Json j = Json::object();
  j["strHost"] = textOrNull(strHost);
  j["IPv"] = IPv.value_or(nullptr);
  // Only ips, stGeo and data are omitted when absent; every other key is written, as null if
  // absent.
  if (ips) {
    Json arr = Json::array();
    for (const auto& i : *ips) arr.push_back(i.toJson());
    j["ips"] = arr;
  }
  if (stGeo) j["stGeo"] = stGeo->toJson();
  j["strIP"] = textOrNull(strIP);
  j["strCIP"] = textOrNull(strCIP);
  j["CIPv"] = CIPv.value_or(nullptr);
  return j;
}

DnsInfo DnsInfo::fromJson(const Json& j) {
  JR::requireObject(j, "answer");
  DnsInfo d;
  d.retCode = optAny(j, "retCode");
  d.msg = JR::opt<QString>(j, "msg");
  if (const Json* data = JR::optObject(j, "data"))
    d.data = JR::withContext("data", [&] { return DnsData::fromJson(*data); });
  return d;
}

Json DnsInfo::toJson() const {
  Json j = Json::object();
  j["retCode"] = retCode.value_or(nullptr);
  j["msg"] = textOrNull(msg);
  if (data) j["data"] = data->toJson();
  return j;
}

// ------------------------------------------------------------------ resolver

LRHttpProxy& LRHttpProxy::instance() {
  // The static initializer runs once, on the first call, so the cache clearer is registered with
  // NetStateInfo exactly once.
  static LRHttpProxy* proxy = [] {
    // Every change of the network type drops the addresses.
    NetStateInfo::setHttpDnsCacheClearer([] { LRHttpProxy::instance().clearCacheIps(); });
    return new LRHttpProxy();
  }();
  return *proxy;
}

// Reads the cache only and never starts a lookup. A host whose lookup failed answers its own name
// here.
std::optional<QString> LRHttpProxy::getIp(const QString& host) const {
  if (!m_cache || !m_cache->contains(host)) return std::nullopt;
  return m_cache->value(host);
}

void LRHttpProxy::clearCacheIps() {
  // Resets the cache to absent; an empty cache is left alone, which answers the same as an absent
  // one.
  if (m_cache && !m_cache->isEmpty()) m_cache.reset();
}

QString LRHttpProxy::hmacSha(const QByteArray& key, const QString& text) {
  return QString::fromLatin1(
      QMessageAuthenticationCode::hash(text.toUtf8(), key, QCryptographicHash::Sha256).toHex());
}

// ts is nc divided by 1000 in integer arithmetic: nc "123456" gives ts "123". An nc that is not a
// number gives ts "0".
QString LRHttpProxy::signText(const QString& pathAndQuery) const {
  const QString nc = ServiceContext::setting(QStringLiteral("httpdns/nc"));
  const QString ts = QString::number(nc.toLongLong() / 1000);
  const QString identity =
      QStringLiteral("algorithm:HMAC-SHA256\nappid:%1\nnc:%2\nts:%3")
          .arg(ServiceContext::setting(QStringLiteral("httpdns/appid")), nc, ts);
  return QStringLiteral("GET\n\n\n") + identity + QLatin1Char('\n') + pathAndQuery;
}

QString LRHttpProxy::authorizationHeader(const QString& pathAndQuery) const {
  const QString nc = ServiceContext::setting(QStringLiteral("httpdns/nc"));
  const QString ts = QString::number(nc.toLongLong() / 1000);
  // The key is the UTF-8 bytes of the httpdns/key setting; the sign is lower-case hex of the HMAC
  // over signText.
  const QString sign = hmacSha(ServiceContext::setting(QStringLiteral("httpdns/key")).toUtf8(),
                               signText(pathAndQuery));
  return QStringLiteral("Digest ts=%1,algorithm=HMAC-SHA256,appid=%2,nc=%3,sign=%4")
      .arg(ts, ServiceContext::setting(QStringLiteral("httpdns/appid")), nc, sign);
}

// Each throw here is caught by parseIp, which then falls back to the host name.
QString LRHttpProxy::chooseAddress(const DnsInfo& info) {
  if (!info.data) throw std::runtime_error("HTTP-DNS answer without data");
  if (!info.data->strCIP) throw std::runtime_error("HTTP-DNS answer without strCIP");
  if (!info.data->ips || info.data->ips->empty())
    throw std::runtime_error("HTTP-DNS answer without addresses");
  // The list is copied so the sort leaves the caller's answer untouched.
  std::vector<Ips> ips = *info.data->ips;
  for (const auto& i : ips)
    if (!i.iWeight || !i.strIP)
      throw std::runtime_error("HTTP-DNS address without iWeight or strIP");
  // Sorts by ascending weight; equal weights keep the answer's order. Example: [v6 "::1" w1, v4
  // "a" w3, v4 "b" w2] sorts to ::1, b, a, and the first entry without ':' is "b". When only IPv6
  // entries exist, the lowest-weight one is taken and wrapped, as in "[::1]", so it fits a URL
  // authority.
  std::stable_sort(ips.begin(), ips.end(),
                   [](const Ips& a, const Ips& b) { return *a.iWeight < *b.iWeight; });
  auto v4 = std::find_if(ips.begin(), ips.end(),
                         [](const Ips& i) { return !i.strIP->contains(QLatin1Char(':')); });
  const QString chosen = v4 != ips.end() ? *v4->strIP : *ips.front().strIP;
  return chosen.contains(QLatin1Char(':')) ? QLatin1Char('[') + chosen + QLatin1Char(']') : chosen;
}

QCoro::Task<QString> LRHttpProxy::parseIp(QString host) {
  // A cache hit, including a cached failure, answers without any network call.
  if (m_cache && m_cache->contains(host)) co_return m_cache->value(host);
  if (!m_cache) m_cache.emplace();

  // The host is percent-encoded, and the same string serves both as the URL's path and query and
  // as the signed text, so the two match byte for byte.
  const QString pathAndQuery = QStringLiteral("/api/v2/d?host=") +
                               QString::fromLatin1(HttpQuery::encodeComponent(host)) +
                               QStringLiteral("&format=json");
  const QUrl url =
      QUrl::fromEncoded((QStringLiteral("https://") +
                         ServiceContext::setting(QStringLiteral("httpdns/host")) + pathAndQuery)
                            .toUtf8(),
                        QUrl::StrictMode);
  QNetworkAccessManager manager;
  // The lookup always connects directly, whatever proxy rule the App uses; the transfer timeout is
  // 15 s.
  manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  QNetworkRequest req(url);
  req.setTransferTimeout(15000);
  req.setSslConfiguration(HttpUtils::tlsConfiguration());
  req.setRawHeader("Authorization", authorizationHeader(pathAndQuery).toUtf8());
  QNetworkReply* reply = manager.get(req);
  ReplyTracker::track(reply);
  co_await qCoro(reply).waitForFinished();
  // The status is 0 when no HTTP answer came; success needs both no reply error and a status from
  // 200 to 299.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray body = reply->readAll();
  const bool transferOk =
      reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299;
  reply->deleteLater();

  // A check after the await: another lookup of the same host may have stored its choice while this
  // one waited, and the first to finish wins. The cache may also have been cleared meanwhile, so
  // later steps create it again before inserting.
  if (m_cache && m_cache->contains(host)) co_return m_cache->value(host);
  try {
    if (!transferOk) throw std::runtime_error("HTTP-DNS transfer failed");
    // The body is parsed, read into records and the address chosen; any of these steps that throws
    // a std::exception ends in the fallback below.
    const QString chosen = chooseAddress(DnsInfo::fromJson(JsonReader::parse(body.toStdString())));
    if (!m_cache) m_cache.emplace();
    m_cache->insert(host, chosen);
    logFileInfo(QStringLiteral("lr_http_proxy====") + host + QStringLiteral("===>") + chosen);
    co_return chosen;
  } catch (const std::exception&) {
    if (!m_cache) m_cache.emplace();
    logFileInfo(QStringLiteral("lr_http_proxy=====") + host + QStringLiteral("===>") +
                m_cache->value(host, QStringLiteral("null")));
    // The host name itself is cached, so callers connect by name and no new lookup is made until
    // clearCacheIps runs.
    m_cache->insert(host, host);
    co_return host;
  }
}

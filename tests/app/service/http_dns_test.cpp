// HTTP-DNS: the lookup, the address choice and the one repeat of a failed request.

#include <QRegularExpression>

#include "config/net_state_info.h"
#include "http/http_utils.h"
#include "http/lr_http_proxy.h"
#include "http/service_context.h"
#include "models/config_model.h"
#include "service_env.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

using namespace svc;
using Json = nlohmann::ordered_json;

class HttpDnsTest : public ServiceTest {};

namespace {

// The fake records headers as [name, value] pairs. The name is matched case-insensitively, and an
// empty string is returned if it is missing.
std::string headerOf(const json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (QString::fromStdString(h[0]).compare(QString::fromStdString(name), Qt::CaseInsensitive) ==
        0)
      return h[1];
  return {};
}

// Parses answer text into the lookup record that chooseAddress reads.
DnsInfo answer(const char* text) {
  return DnsInfo::fromJson(JsonReader::parse(text));
}

}  // namespace

TEST_F(HttpDnsTest, RefusedConnectionIsRepeatedOnceAtTheHttpDnsAddress) {
  // Nothing listens on 127.0.0.2: the first attempt is refused.
  HttpUtils::setStaticHosts({{kApiHost, "127.0.0.2"}});
  HttpUtils http;
  const auto r = syncAwait(http.request4BaseResult("service/pc/conf/all"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "200");

  const json lookups = apiRequests("/api/v2/d");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0]["query"]["host"], kApiHost);
  EXPECT_EQ(apiChecks()[0]["sign"], "ok") << "the fake checks the Authorization digest";

  const json calls = apiRequests("/api/service/pc/conf/all");
  // The refused first attempt never reached the service, so only the repeat is counted.
  ASSERT_EQ(calls.size(), 1u) << "exactly one repeat reached the service";
  EXPECT_EQ(headerOf(calls[0], "Host"), kApiHost);
  EXPECT_TRUE(calls[0]["tls"].get<bool>());
  // The looked-up address stays cached for this host.
  EXPECT_EQ(LRHttpProxy::instance().getIp(kApiHost), QStringLiteral("127.0.0.1"));

  // Later requests go to the cached address without a new lookup.
  ASSERT_TRUE(syncAwait(http.request4BaseResult("service/pc/conf/all")));
  EXPECT_EQ(apiRequests("/api/v2/d").size(), 1u);
  EXPECT_EQ(apiRequests("/api/service/pc/conf/all").size(), 2u);
}

// The certificate check uses the host name even when the connection goes to an address. The name
// is not in the certificate, so TLS fails before any request reaches the service.
TEST_F(HttpDnsTest, CertificateIsVerifiedAgainstTheHostNameNotTheAddress) {
  // The server certificate names 127.0.0.1 but not "wrong.lirra.test".
  const QString base = QStringLiteral("https://wrong.lirra.test:%1/api/").arg(env().api->port());
  HttpUtils::setStaticHosts({{"wrong.lirra.test", "127.0.0.1"}});
  HttpOptions o;
  o.baseUrl = base;
  HttpUtils http(o);
  HttpRequestOptions r;
  EXPECT_FALSE(syncAwait(http.request("service/pc/conf/all", r)));
  EXPECT_TRUE(apiRequests("/api/service/pc/conf/all").empty());
  EXPECT_GE(env().api->stats()["tls_failures"].get<int>(), 1);
}

TEST_F(HttpDnsTest, AFailingRequestIsSentTwiceNeverMore) {
  // Both attempts get 503. The expected counts are exactly two requests and one lookup between
  // them.
  env().api->setFault({{"path", "/api/service/pc/conf/all"}, {"status", 503}});
  HttpUtils http;
  EXPECT_FALSE(syncAwait(http.request4BaseResult("service/pc/conf/all")));
  EXPECT_EQ(apiRequests("/api/service/pc/conf/all").size(), 2u);
  EXPECT_EQ(apiRequests("/api/v2/d").size(), 1u);
}

TEST_F(HttpDnsTest, AFailedLookupCachesTheHostNameItself) {
  // When the lookup fails, the host name itself is cached as its address. parseIp then returns the
  // name and does not ask again until the cache is cleared.
  env().api->setFault({{"path", "/api/v2/d"}, {"status", 500}});
  EXPECT_EQ(syncAwait(LRHttpProxy::instance().parseIp("h.lirra.test")),
            QStringLiteral("h.lirra.test"));
  EXPECT_EQ(LRHttpProxy::instance().getIp("h.lirra.test"), QStringLiteral("h.lirra.test"));
  // Not asked again until the cache is cleared.
  EXPECT_EQ(syncAwait(LRHttpProxy::instance().parseIp("h.lirra.test")),
            QStringLiteral("h.lirra.test"));
  EXPECT_EQ(apiRequests("/api/v2/d").size(), 1u);
  env().api->clearFaults();
  LRHttpProxy::instance().clearCacheIps();
  EXPECT_EQ(syncAwait(LRHttpProxy::instance().parseIp("h.lirra.test")),
            QStringLiteral("127.0.0.1"));
  EXPECT_EQ(apiRequests("/api/v2/d").size(), 2u);

  // An answer without strCIP is a failure even with good addresses.
  apiControl("POST", "/__control/dns",
             {{"host", "n.lirra.test"},
              {"answer", {{"data", {{"ips", {{{"strIP", "10.0.0.1"}, {"iWeight", 1}}}}}}}}});
  EXPECT_EQ(syncAwait(LRHttpProxy::instance().parseIp("n.lirra.test")),
            QStringLiteral("n.lirra.test"));
}

TEST_F(HttpDnsTest, AddressChoice) {
  EXPECT_EQ(
      LRHttpProxy::chooseAddress(answer(
          R"({"data":{"strCIP":"1.1.1.1","ips":[{"strIP":"10.0.0.20","iWeight":20},{"strIP":"10.0.0.10","iWeight":10}]}})")),
      "10.0.0.10");
  // Any IPv4 address comes before IPv6, even when the IPv6 entry has the lower weight (5 against
  // 9).
  EXPECT_EQ(
      LRHttpProxy::chooseAddress(answer(
          R"({"data":{"strCIP":"x","ips":[{"strIP":"::2","iWeight":5},{"strIP":"10.0.0.9","iWeight":9}]}})")),
      "10.0.0.9")
      << "IPv4 before IPv6";
  // With only IPv6 entries, the lowest weight wins and is returned in brackets, ready for a URL.
  EXPECT_EQ(
      LRHttpProxy::chooseAddress(answer(
          R"({"data":{"strCIP":"x","ips":[{"strIP":"fe::2","iWeight":5},{"strIP":"fe::1","iWeight":1}]}})")),
      "[fe::1]");
  // A missing strCIP, an empty or missing ips list, an entry without iWeight, or no data at all
  // each make the answer throw.
  for (const char* bad :
       {R"({"data":{"ips":[{"strIP":"1.2.3.4","iWeight":1}]}})",
        R"({"data":{"strCIP":"x","ips":[]}})", R"({"data":{"strCIP":"x"}})",
        R"({"data":{"strCIP":"x","ips":[{"strIP":"1.2.3.4"}]}})", R"({"retCode":0})"})
    EXPECT_THROW(LRHttpProxy::chooseAddress(answer(bad)), std::exception) << bad;
}

TEST_F(HttpDnsTest, AuthorizationHeaderHasFivePartsInOrder) {
  // The value is "Digest " followed by five comma-separated parts in a fixed order. The sign part
  // must be 64 lowercase hex digits, the hex length of an HMAC-SHA256 digest.
  const QString v = LRHttpProxy::instance().authorizationHeader("/api/v2/d?host=a&format=json");
  ASSERT_TRUE(v.startsWith("Digest "));
  const QStringList parts = v.mid(7).split(',');
  ASSERT_EQ(parts.size(), 5);
  EXPECT_EQ(parts[0], "ts=1718000000");
  EXPECT_EQ(parts[1], "algorithm=HMAC-SHA256");
  EXPECT_EQ(parts[2], "appid=314159");
  EXPECT_EQ(parts[3], "nc=1718000000123");
  EXPECT_TRUE(QRegularExpression("^sign=[0-9a-f]{64}$").match(parts[4]).hasMatch())
      << parts[4].toStdString();
  // The signed text is GET, two empty lines, the key:value pairs in alphabetical order, and then
  // the path.
  EXPECT_EQ(LRHttpProxy::instance().signText("/p"),
            "GET\n\n\nalgorithm:HMAC-SHA256\nappid:314159\nnc:1718000000123\nts:1718000000\n/p");
}

TEST_F(HttpDnsTest, RecordsWriteBackInOrder) {
  const char* text =
      R"({"retCode":0,"msg":"ok","data":{"strHost":"h","IPv":4,"ips":[{"strIP":"1.2.3.4","iWeight":1,"uiTTL":60,"uiOrigTTL":60,"strISPCode":"c"}],"strIP":"9.9.9.9","strCIP":"8.8.8.8","CIPv":4}})";
  // Writing a parsed answer back gives the same text, field order included.
  EXPECT_EQ(JsonReader::dump(answer(text).toJson()), text);
}

TEST_F(HttpDnsTest, ANetworkTypeChangeDropsTheAddresses) {
  // Fills the cache for one host before the network change.
  ASSERT_EQ(syncAwait(LRHttpProxy::instance().parseIp("c.lirra.test")),
            QStringLiteral("127.0.0.1"));
  // A change of network type drops every cached address.
  NetStateInfo::netTypeChange("ethernet", "10.1.1.1");
  EXPECT_FALSE(LRHttpProxy::instance().getIp("c.lirra.test").has_value());
  // Sets the network type back to wifi, the value the other tests start from.
  NetStateInfo::netTypeChange("wifi", "10.1.1.1");
}

TEST_F(HttpDnsTest, QualityRecordsMeasureFromTheFirstAttempt) {
  // A frequency of 100 samples every request. ConfigModel reads the switches when it is built, so
  // the value has to be written before it is constructed.
  syncAwait(SpUtil::setInt("cgi_frequency", 100));
  ConfigModel sampled;  // reads the switches now: every request is sampled
  ServiceContext::setSwitches(&sampled.switches());
  ASSERT_TRUE(sampled.openCGI());

  HttpUtils http;
  ASSERT_TRUE(syncAwait(http.request4BaseResult("service/pc/conf/all")));
  // Both attempts fail after a pause; the App clock moves 1234 ms while the
  // first one is under way, and the record counts from its start.
  env().api->setFault({{"path", "/api/service/home/index"}, {"status", 503}, {"stall_ms", 300}});
  bool finished = false;
  // The closure outlives the coroutine that refers to its captures.
  auto body = [&]() -> QCoro::Task<> {
    EXPECT_FALSE(co_await http.request4BaseResult("service/home/index"));
    finished = true;
  };
  auto task = body();
  // Waits for the first attempt to arrive before moving the clock, so the 1234 ms falls inside it.
  ASSERT_TRUE(spinUntil([] { return apiRequests("/api/service/home/index").size() == 1; }));
  testClock().advance(1234);
  ASSERT_TRUE(spinUntil([&] { return finished; }));
  EXPECT_EQ(apiRequests("/api/service/home/index").size(), 2u);
  // Two records are expected: one for the successful conf call and one for the failed pair.
  ASSERT_TRUE(spinUntil([] { return logRecords().size() == 2; }));
  const std::string ok = logRecords()[0];
  const std::string failed = logRecords()[1];
  EXPECT_NE(
      ok.find(
          "ACT:LIR_CGI_REQUEST|SUBTYPE:/api/service/pc/conf/all|ERROR_CODE:0|TIME_OUT:0|rspsize:"),
      std::string::npos)
      << ok;
  EXPECT_NE(failed.find("ACT:LIR_CGI_REQUEST|SUBTYPE:/api/service/home/"
                        "index|ERROR_CODE:503|TIME_OUT:1234|rspsize:0|"
                        "FREQUENCY:100|"),
            std::string::npos)
      << "one record for the repeat, none for the first attempt: " << failed;

  // A completed answer that is not JSON is still a plain success.
  setState({{"envelopes", json::object()}});
  HttpOptions text;
  text.baseUrl = QString::fromStdString(env().api->url("/files/"));
  apiControl("POST", "/__control/file", {{"name", "lyric.txt"}, {"base64", "W3RpXQ=="}});
  HttpUtils lyric(text);
  HttpRequestOptions o;
  const auto r = syncAwait(lyric.request("lyric.txt", o));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "[ti]");

  // Detaches the local ConfigModel's switches before it is destroyed, and sets sampling back to 0.
  ServiceContext::setSwitches(nullptr);
  syncAwait(SpUtil::setInt("cgi_frequency", 0));
}

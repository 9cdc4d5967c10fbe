// Request signing, the envelope and the server clock.

#include <QCryptographicHash>
#include <algorithm>
#include <limits>

#include "http/api_service.h"
#include "http/http_utils.h"
#include "http/user_api_service.h"
#include "service_env.h"
#include "utils/json_reader.h"

using namespace svc;
using Json = nlohmann::ordered_json;

namespace {

// The signature written out independently of HttpUtils: md5(constant + the
// sorted letters and digits of the encoded query + body digest + path).
std::string referenceSign(const std::string& encodedQuery, const std::string& bodyDigest,
                          const std::string& path) {
  // Only ASCII letters and digits of the encoded query count, so the "=", "&" and "%" separators
  // drop out. The cast to unsigned char keeps isalnum defined for bytes above 127. Sorting makes
  // the result independent of key order. For example, "pn=1&rn=100" keeps "pn1rn100", which sorts
  // to "0011nnpr".
  std::string chars;
  for (char c : encodedQuery)
    if (std::isalnum(static_cast<unsigned char>(c))) chars += c;
  std::sort(chars.begin(), chars.end());
  // The order of the parts is fixed: key, sorted characters, body digest, then the path with its
  // "/api/" prefix.
  const std::string text = std::string(kSignKey) + chars + bodyDigest + path;
  return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

std::string md5(const std::string& s) {
  return QCryptographicHash::hash(QByteArray::fromStdString(s), QCryptographicHash::Md5)
      .toHex()
      .toStdString();
}

// The query is taken by value, so erasing "sign" leaves the caller's object untouched. The rest is
// encoded in its own key order, giving the text the reference hashes.
std::string withoutSign(Json q) {
  q.erase("sign");
  return HttpQuery::encode(q).toStdString();
}

}  // namespace

class SigningTest : public ServiceTest {};

TEST_F(SigningTest, SignedQueryHasTheFixedKeysAndTheReferenceSignature) {
  HttpUtils http;
  // The second argument is the data (the body) and the fourth is the query to sign. For a get the
  // body digest is expected to be empty.
  const auto q = http.encryptParam("service/home/index", Json{{"pn", 1}, {"rn", 100}}, "get",
                                   Json{{"pn", 1}, {"rn", 100}});
  ASSERT_TRUE(q);
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so this checks the order too: the three fixed keys
  // first, then the caller's keys, then "sign" last.
  for (auto it = q->begin(); it != q->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"uid", "token", "timestamp", "pn", "rn", "sign"}));
  // The fixture leaves the App logged out, so uid is -1 and the token is empty. The timestamp
  // equals the manual clock that SetUp fixed.
  EXPECT_EQ((*q)["uid"], -1);
  EXPECT_EQ((*q)["token"], "");
  EXPECT_EQ((*q)["timestamp"], testClock().nowMs());
  EXPECT_EQ((*q)["sign"], referenceSign(withoutSign(*q), "", "/api/service/home/index"));
}

TEST_F(SigningTest, KeyOrderDoesNotChangeTheSignatureButOneCharacterDoes) {
  HttpUtils http;
  // With a null body only the query feeds the signature, so the comparisons below isolate the
  // query's effect.
  const auto sign = [&](const Json& query) {
    return (*http.encryptParam("service/home/index", nullptr, "get", query))["sign"]
        .get<std::string>();
  };
  const std::string base = sign(Json{{"pn", 1}, {"rn", 100}, {"kw", "abc"}});
  // The same keys and values in another order give the same sorted character list, so the
  // signature is equal.
  EXPECT_EQ(sign(Json{{"kw", "abc"}, {"rn", 100}, {"pn", 1}}), base);
  EXPECT_NE(sign(Json{{"pn", 1}, {"rn", 100}, {"kw", "abd"}}), base);
  // Changing 100 to 101 changes the multiset of digits, so even a one-digit change alters the
  // hash.
  EXPECT_NE(sign(Json{{"pn", 1}, {"rn", 101}, {"kw", "abc"}}), base);
}

TEST_F(SigningTest, BodyDigestCoversJsonBodiesOnly) {
  HttpUtils http;
  // An empty JSON object with no query still counts as having no body digest: the expected digest
  // is "".
  const auto empty = http.encryptParam("service/playlist", Json::object(), "post", std::nullopt);
  EXPECT_EQ((*empty)["sign"], referenceSign(withoutSign(*empty), "", "/api/service/playlist"));

  const auto body = http.encryptParam("service/playlist", Json{{"a", 1}}, "post", std::nullopt);
  // A non-empty JSON body is digested as md5 of its compact dump followed by the sign key. That
  // digest sits between the sorted characters and the path.
  EXPECT_EQ((*body)["sign"],
            referenceSign(withoutSign(*body), md5(std::string(R"({"a":1})") + kSignKey),
                          "/api/service/playlist"));

  HttpOptions form;
  form.contentType = "application/x-www-form-urlencoded";
  HttpUtils formClient(form);
  const auto unsignedQuery =
      formClient.encryptParam("service/playlist", Json{{"a", 1}}, "post", Json{{"x", "1"}});
  // A form-encoded client returns the query exactly as given, with no uid, token, timestamp or
  // sign added.
  EXPECT_EQ(*unsignedQuery, (Json{{"x", "1"}})) << "a form post cannot be signed";
}

TEST_F(SigningTest, NonAsciiValuesAreSignedOverTheirPercentEscapes) {
  HttpUtils http;
  const auto q =
      http.encryptParam("search/music/list", nullptr, "get", Json{{"keyword", "周 a&b=c"}});
  const std::string encoded = withoutSign(*q);
  // The space, "&" and "=" inside the value must be escaped so they cannot split the query. The
  // reference then sorts the escapes' hex characters, not raw bytes.
  EXPECT_NE(encoded.find("keyword=%E5%91%A8%20a%26b%3Dc"), std::string::npos) << encoded;
  EXPECT_EQ((*q)["sign"], referenceSign(encoded, "", "/api/search/music/list"));
}

TEST_F(SigningTest, TheFakeVerifiesSignedGetsAndPosts) {
  // A signed GET with a non-ASCII value, through the whole client.
  HttpUtils http;
  HttpRequestOptions o;
  o.data = Json{{"keyword", "周杰伦 & co"}, {"pn", 0}};
  o.encrypt = true;
  // encrypt makes the client sign the data itself. The fake records one check per API request and
  // judges the signature independently.
  const auto r = syncAwait(http.request("ucenter/login/qrCode", o));
  ASSERT_TRUE(r);
  EXPECT_EQ(BaseResult::fromJson(r->body).code, "200");

  // A signed POST with a JSON body.
  const auto posted =
      syncAwait(ApiService::submitUserSource(Json{{"source", 7}, {"sourceId", 42}, {"op", 1}}));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->code, "200");

  const json checks = apiChecks();
  // Exactly two checks, one per request above, because SetUp's resetFakes cleared the checks of
  // earlier tests.
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& c : checks) {
    EXPECT_EQ(c["sign"], "ok") << c.dump();
    EXPECT_TRUE(c["problems"].empty()) << c.dump();
  }
}

TEST_F(SigningTest, TheFakeRefusesATamperedSignature) {
  HttpUtils http;
  HttpRequestOptions o;
  auto q = http.encryptParam("ucenter/login/qrCode", nullptr, "get", Json::object());
  (*q)["sign"] = std::string(32, '0');
  // The tampered query is passed as explicit query parameters so the fake receives the zeroed
  // signature.
  o.queryParameters = *q;
  const auto r = syncAwait(http.request("ucenter/login/qrCode", o));
  // The transport still succeeds; the refusal comes as envelope code 403 inside a normal answer.
  ASSERT_TRUE(r);
  EXPECT_EQ(BaseResult::fromJson(r->body).code, "403");
  EXPECT_EQ(apiChecks().back()["sign"], "bad");
}

TEST_F(SigningTest, EnvelopeReadingTable) {
  const qint64 now = testClock().nowMs();
  struct Row {
    const char* body;
    const char* code;
    bool hasMsg;
    qint64 curTime;
  } rows[] = {
      {R"({"code":200})", "200", false, now},
      {R"({"code":"200","msg":"success","curTime":77})", "200", true, 77},
      {R"({"msg":"x"})", "null", true, now},
      {R"({"code":20006,"msg":"","data":[1]})", "20006", true, now},
  };
  for (const Row& row : rows) {
    const BaseResult r = BaseResult::fromJson(QByteArray(row.body));
    EXPECT_EQ(r.code, QString::fromLatin1(row.code)) << row.body;
    EXPECT_EQ(r.msg.has_value(), row.hasMsg) << row.body;
    EXPECT_EQ(r.curTime, row.curTime) << row.body;
  }
  EXPECT_THROW(BaseResult::fromJson(QByteArray("not json")), std::exception);
  // A round trip keeps unknown keys such as "lrcx" and drops curTime. It writes code, the extra
  // keys, msg, then data, whatever the input order.
  EXPECT_EQ(JsonReader::dump(
                BaseResult::fromJson(
                    QByteArray(R"({"curTime":1,"data":{"a":1},"msg":"m","code":200,"lrcx":3})"))
                    .toJson()),
            R"({"code":200,"lrcx":3,"msg":"m","data":{"a":1}})");
}

TEST_F(SigningTest, StatusOtherThan200) {
  HttpUtils http;
  setState({{"envelopes", {{"service/pc/conf/all", {{"_status", 204}, {"code", 200}}}}}});
  // A 204 status throws ApiException carrying that status, while the 500 below returns an empty
  // result without throwing.
  try {
    syncAwait(http.request4BaseResult("service/pc/conf/all"));
    ADD_FAILURE() << "a 204 must fail with ApiException";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.code(), 204);
  }
  setState({{"envelopes", {{"service/pc/conf/all", {{"_status", 500}, {"code", 200}}}}}});
  EXPECT_FALSE(syncAwait(http.request4BaseResult("service/pc/conf/all")));
  // Clearing the envelopes restores the fake's normal answers for later requests.
  setState({{"envelopes", json::object()}});
}

TEST_F(SigningTest, ServerClockIsSetByTheFirstAnswerAndResetBy435) {
  // Before any answer has set it, svrNow simply mirrors the manual local clock.
  EXPECT_EQ(HttpUtils::svrNow(), testClock().nowMs()) << "unset: the local clock";

  apiControl("POST", "/__control/clock", {{"now_ms", 2000000000000LL}});
  HttpUtils http;
  ASSERT_TRUE(syncAwait(http.request4BaseResult("service/pc/conf/all")));
  EXPECT_EQ(HttpUtils::svrNow(), 2000000000000LL);
  testClock().advance(500);
  // The server time runs on with the local clock: 500 ms local gives 2000000000000 + 500.
  EXPECT_EQ(HttpUtils::svrNow(), 2000000000500LL);

  // A later answer does not move it...
  apiControl("POST", "/__control/clock", {{"now_ms", 2100000000000LL}});
  ASSERT_TRUE(syncAwait(http.request4BaseResult("service/pc/conf/all")));
  EXPECT_EQ(HttpUtils::svrNow(), 2000000000500LL);

  // ...but an envelope with code 435 resets it, and the call is not repeated.
  setState({{"envelopes", {{"service/home/index", {{"code", 435}, {"curTime", 5000}}}}}});
  const auto r =
      syncAwait(http.request4BaseResult("service/home/index", nullptr, "get", std::nullopt, true));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "435");
  EXPECT_EQ(HttpUtils::svrNow(), 5000);
  // One recorded request shows that the 435 answer reset the clock without a retry.
  EXPECT_EQ(apiRequests("/api/service/home/index").size(), 1u);
  setState({{"envelopes", json::object()}});
  apiControl("POST", "/__control/clock", {{"now_ms", nullptr}});

  // The worked example: server mark 1,000,000 taken at local 400,000.
  HttpUtils::clearSvrNowForTesting();
  testClock().setNow(400000);
  HttpUtils::resetSvrNow(1000000);
  testClock().setNow(400500);
  // The offset is 1,000,000 − 400,000 = 600,000, so local 400,500 reads as 1,000,500.
  EXPECT_EQ(HttpUtils::svrNow(), 1000500);
  HttpUtils::resetSvrNow(0);
  EXPECT_EQ(HttpUtils::svrNow(), 1000500) << "0 leaves the clock as it was";

  // A service time at the end of the range stops there as the local time
  // passes, instead of wrapping round to a time before the epoch.
  HttpUtils::resetSvrNow(std::numeric_limits<qint64>::max() - 100);
  testClock().advance(500);
  // Max − 100 plus 500 ms would overflow qint64, so the sum is clamped at the maximum.
  EXPECT_EQ(HttpUtils::svrNow(), std::numeric_limits<qint64>::max());
}

TEST_F(SigningTest, UrlJoiningAndPlaceholders) {
  HttpOptions o;
  o.baseUrl = "https://x.test/api/";
  HttpUtils http(o);
  // A leading slash on a relative path is not a root path; it is joined under the base's "/api/".
  EXPECT_EQ(http.getUrl("/service/home/index"), "https://x.test/api/service/home/index");
  EXPECT_EQ(http.getUrl("https://other.test/a"), "https://other.test/a");
  // Dot segments are resolved after joining, so "a/../b/./c" becomes "b/c" under the base path.
  EXPECT_EQ(http.getUri("a/../b/./c").path(), "/api/b/c");

  // ":id" takes the value of data's "id" (encoded), and a get sends data as its query.
  HttpUtils api;
  HttpRequestOptions r;
  r.data = Json{{"id", "12 3"}};
  const auto answer = syncAwait(api.request("ucenter/users/pub/:id", r));
  ASSERT_TRUE(answer);
  const json sent = apiRequests("/api/ucenter/users/pub/12%203");
  ASSERT_EQ(sent.size(), 1u) << apiRequests("").dump();
  // The placeholder takes the escaped "12%203", and the get also sends the data as query. uid and
  // token follow; with encrypt unset there is no timestamp or sign.
  EXPECT_EQ(sent[0]["target"], "/api/ucenter/users/pub/12%203?id=12%203&uid=-1&token=");
}

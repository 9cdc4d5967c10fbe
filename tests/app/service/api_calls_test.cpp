// App service calls: server configuration, version calls, login calls, orders.

#include "http/api_service.h"
#include "http/delayed_check.h"
#include "http/pay_model.h"
#include "http/user_api_service.h"
#include "models/upgrade_model.h"
#include "models/user_model.h"
#include "service_env.h"
#include "utils/debug_print.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

using namespace svc;
using Json = nlohmann::ordered_json;

// The fixture resets the envelope overrides and the current user model after each test, because
// both are process-wide and would carry into the next test.
class ApiCallsTest : public ServiceTest {
 protected:
  void TearDown() override {
    setState({{"envelopes", json::object()}});
    UserModel::setCurrent(nullptr);
    ServiceTest::TearDown();
  }
};

TEST_F(ApiCallsTest, ServerConfigurationIsStoredByTypeAndNeverReplacesTheAppsOwnKeys) {
  // These app-owned keys are preset so the test can show that server values for the same keys do
  // not replace them.
  syncAwait(SpUtil::setString("proxy", "DIRECT"));
  syncAwait(SpUtil::setBool("isLogin", false));
  syncAwait(SpUtil::setBool("isDark", true));
  syncAwait(SpUtil::setString("deskLyricFontColor", "white"));
  syncAwait(SpUtil::setDouble("deskLyricX", 10));
  // The configuration mixes server switches of each scalar type with null, array and object
  // values, and with keys the app owns or that are not switches.
  json conf = json::parse(R"({"openHappyDns": false, "cgi_frequency": 5, "svrPCDefaultQAudio": 2.0,
        "vipCenterPayHint": "hint", "record_number": null, "appuid": [1], "logintype": {"a": 1},
        "ratio": 1.5, "proxy": "PROXY 10.0.0.1:8080", "dev_id": "evil", "encryptedUser": "x", "k_env": "test",
        "isLogin": true, "isDark": false, "deskLyricShow": true, "deskLyricFontColor": "red",
        "deskLyricFontSize": 99, "desk_lyric_open_fl": false, "deskLyricX": 500.0, "deskLyricY": 1,
        "deskLyricDevicePixelRatio": 3.0})");
  setState({{"conf", conf}});
  bool done = false;
  // The callback must run on success as well as on failure.
  syncAwait(ApiService::getServerConfig([&] { done = true; }));
  EXPECT_TRUE(done);
  // The server's own switches, stored by the JSON type of their values.
  EXPECT_TRUE(SpUtil::containsKey("openHappyDns"));
  // The default is true, so a stored false is told apart from a missing key.
  EXPECT_FALSE(SpUtil::getBool("openHappyDns", true));
  EXPECT_EQ(SpUtil::getInt("cgi_frequency"), 5);
  EXPECT_TRUE(SpUtil::containsKey("svrPCDefaultQAudio"));
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("svrPCDefaultQAudio", 0), 2.0);
  EXPECT_EQ(SpUtil::getString("vipCenterPayHint"), "hint");
  // Null, arrays and objects are skipped; so is every key that is not a
  // server switch.
  for (const char* skipped :
       {"record_number", "appuid", "logintype", "ratio", "encryptedUser", "k_env", "deskLyricShow",
        "deskLyricFontSize", "desk_lyric_open_fl", "deskLyricY", "deskLyricDevicePixelRatio"})
    EXPECT_FALSE(SpUtil::containsKey(skipped)) << skipped;
  // The server sent a PROXY value, but the preset "DIRECT" stays.
  EXPECT_EQ(SpUtil::getString("proxy"), "DIRECT");
  // dev_id keeps the test environment's device id, not the server's value.
  EXPECT_EQ(SpUtil::getString("dev_id"), "dev-0001");
  EXPECT_FALSE(SpUtil::getBool("isLogin"));
  EXPECT_TRUE(SpUtil::getBool("isDark"));
  EXPECT_EQ(SpUtil::getString("deskLyricFontColor"), "white");
  EXPECT_DOUBLE_EQ(SpUtil::getDouble("deskLyricX", -1), 10);
  // Removes the keys this test wrote so later tests start from their defaults. cgi_frequency is
  // then written back as 0 rather than removed.
  for (const char* k : {"openHappyDns", "cgi_frequency", "svrPCDefaultQAudio", "vipCenterPayHint",
                        "isDark", "deskLyricFontColor", "deskLyricX"})
    syncAwait(SpUtil::remove(k));
  syncAwait(SpUtil::setInt("cgi_frequency", 0));

  // A failed fetch keeps what the preferences held and still finishes.
  env().api->setFault({{"path", "/api/service/pc/conf/all"}, {"status", 500}});
  done = false;
  syncAwait(ApiService::getServerConfig([&] { done = true; }));
  EXPECT_TRUE(done);
}

// The version calls accept status 201 as success. The collect list with the same 201 gives nothing
// and marks its state failed.
TEST_F(ApiCallsTest, VersionCallsTakeAny2xxWhileCollectListsNeed200) {
  setState(
      {{"envelopes",
        {{"service/version/check/pc", {{"_status", 201}, {"code", 200}, {"data", {{"update", 1}}}}},
         {"service/version/popup/pc", {{"code", 200}, {"data", json::array({1})}}},
         {"service/collect/4/list",
          {{"_status", 201}, {"code", 200}, {"data", json::object()}}}}}});
  EXPECT_EQ(syncAwait(ApiService::updateCheck()), (Json{{"update", 1}}));
  // The popup data is an array, so the call returns an empty object.
  EXPECT_EQ(syncAwait(ApiService::updateCheckPopup()), Json::object())
      << "data that is not an object";
  // Shared state the call writes its outcome into; it is read after the call returns.
  auto state = std::make_shared<ResultHttpRequestState>();
  EXPECT_FALSE(syncAwait(ApiService::getUserCollectSource(Json{{"pn", 1}}, 4, state)));
  EXPECT_EQ(state->state, HttpRequestState::failed);
}

TEST_F(ApiCallsTest, LoginAnswers) {
  setState({{"envelopes", {{"ucenter/users/login", {{"code", "A1"}, {"msg", "bad code"}}}}}});
  // The non-numeric code "A1" comes back as statusCode 0, while respCode carries the HTTP status
  // 200 and msg carries the server's text.
  LoginResult r = syncAwait(UserApiService::loginByPhone("13800000000", "1234"));
  EXPECT_FALSE(r.result);
  EXPECT_EQ(r.respCode, 200);
  EXPECT_EQ(r.statusCode, 0);
  EXPECT_EQ(r.msg, "bad code");

  setState({{"envelopes", {{"ucenter/users/login", {{"code", 200}, {"msg", "success"}}}}}});
  r = syncAwait(UserApiService::loginByQRCode("q1"));
  // Code 200 without data is still a failure, and the 200 shows up in statusCode.
  EXPECT_FALSE(r.result) << "no data: no user";
  EXPECT_EQ(r.statusCode, 200);

  setState({{"envelopes", json::object()}});
  env().api->setFault({{"path", "/api/ucenter/users/login"}, {"status", 503}});
  r = syncAwait(UserApiService::loginByQRCode("q1"));
  // When HTTP itself fails, respCode is 0 and msg is a fixed failure text rather than anything
  // from the server.
  EXPECT_EQ(r.respCode, 0);
  EXPECT_EQ(r.msg, "登录失败");
  env().api->clearFaults();

  // Each refusal sent one LIR_LOGIN record with its ERROR_TYPE.
  ASSERT_TRUE(spinUntil([] { return logRecords().size() == 3; }));
  std::string all;
  for (const auto& rec : logRecords()) all += rec.get<std::string>() + "\n";
  // The phone login logs LOG_TYPE phonenumber. Both QR logins log LOG_TYPE unknown, each with its
  // own statusCode as ERROR_TYPE (200, then 0).
  EXPECT_NE(all.find("ACT:LIR_LOGIN|EVENT_TYPE:LOG|PSRC:|LOG_TYPE:phonenumber|ERROR_TYPE:0|"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("LOG_TYPE:unknown|ERROR_TYPE:200|"), std::string::npos) << all;
  EXPECT_NE(all.find("LOG_TYPE:unknown|ERROR_TYPE:0|"), std::string::npos) << all;
}

// qr_users maps the code "Q 9" to user 9, whose token is "tok-9". The login answer is printed to
// debug output, but the token must not appear in it.
TEST_F(ApiCallsTest, QrLoginAdoptsTheUser) {
  setState({{"users", {{{"id", 9}, {"token", "tok-9"}}}}, {"qr_users", {{"Q 9", 9}}}});
  UserModel model;
  UserModel::setCurrent(&model);
  QString debugLines;
  // Captures debug prints. The sink is reset right after the call so later output is not
  // collected.
  setDebugPrintSink([&](const QString& line) { debugLines += line + "\n"; });
  const LoginResult r = syncAwait(UserApiService::loginByQRCode("Q 9"));
  setDebugPrintSink({});
  EXPECT_TRUE(r.result);
  EXPECT_FALSE(debugLines.isEmpty()) << "the answer was printed";
  EXPECT_EQ(debugLines.indexOf("tok-9"), -1)
      << "the token stays out of the local log: " << debugLines.toStdString();
  // The model takes over the user asynchronously, so the test waits for the login flag.
  ASSERT_TRUE(spinUntil([&] { return model.isLogin(); }));
  EXPECT_EQ(model.userId(), 9);
  EXPECT_TRUE(SpUtil::getBool("userchg"));
  EXPECT_EQ(SpUtil::getString("openId"), "");
  // The code holds a space and "&". It must be encoded so the fake reads the whole string as one
  // qrCode value and does not split it at "&".
  EXPECT_EQ(syncAwait(UserApiService::queryQRCodeStatus("Q 9&x")), 1);
  const json status = apiRequests("/api/ucenter/login/qrCodeStatus");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["query"]["qrCode"], "Q 9&x") << "the code is encoded into the path";
}

TEST_F(ApiCallsTest, OrdersUseTheProductsPayType) {
  // Automatic pay must use payType 64 and add tradeType; one-time pay uses 38 without tradeType.
  // No current user is logged in here, and the query carries userId "-1".
  for (bool autoPay : {true, false}) {
    // Clears the recorded pay requests and orders each round, so index 0 always belongs to this
    // round.
    setState({{"pay_requests", json::array()}, {"orders_created", json::array()}});
    const auto code = syncAwait(
        UserApiService::createOrder("sg", "sr", "年卡 VIP", "88.5", autoPay, "yt", "pcVipCenter"));
    ASSERT_TRUE(code) << autoPay;
    const json st = apiControl("GET", "/__control/state");
    ASSERT_EQ(st["orders_created"].size(), 1u);
    EXPECT_EQ(st["orders_created"][0]["payType"], autoPay ? 64 : 38);
    EXPECT_EQ(st["orders_created"][0]["fromSrc"], "pcVipCenter");
    const json q = st["pay_requests"][0]["query"];
    EXPECT_EQ(q["payType"], autoPay ? "64" : "38");
    EXPECT_EQ(q.contains("tradeType"), autoPay);
    EXPECT_EQ(q["userId"], "-1");
    EXPECT_EQ(q["cash"], "88.5");
    // Even after one decode of the query, goodsUnit is still percent-encoded.
    EXPECT_EQ(q["goodsUnit"], "%E5%B9%B4%E5%8D%A1%20VIP")
        << "goodsUnit is encoded twice on the wire";
    // The returned code text is the pay URL prefix followed by the customerid that went out in the
    // pay request.
    EXPECT_EQ(*code,
              QString("weixin://wxpay/bizpayurl?pr=") + QString::fromStdString(q["customerid"]));
  }
  // A pay answer whose code is not 200 still gives its code.
  setState({{"pay_code", 500}});
  EXPECT_TRUE(
      syncAwait(PayModel::getPayQrCode("1", false, "O1", "n", "y")).startsWith("weixin://"));
  setState({{"pay_code", 200}});
}

TEST_F(ApiCallsTest, OrderPages) {
  setState(json::parse(
      R"({"order_pages": {"1": {"pageNum": 1, "pages": 2, "list": [{"id": 1, "orderPrice": 9.9}]}}})"));
  const auto page = syncAwait(UserApiService::vipOrderList(1));
  ASSERT_TRUE(page && page->list);
  EXPECT_EQ(page->list->size(), 1u);
  // Fields missing from the page entry are written as null, in the fixed field order.
  EXPECT_EQ(
      JsonReader::dump(page->list->at(0).toJson()),
      R"({"id":1,"gearName":null,"orderId":null,"productId":null,"payStatus":null,"orderPrice":9.9,"payPrice":null,"actualPrice":null,"refund":null,"createTime":null,"payType":null,"uid":null})");
  // A page without navigatepageNums writes an empty array for it.
  EXPECT_EQ(page->toJson()["navigatepageNums"], Json::array());
  EXPECT_EQ(apiChecks().back()["sign"], "ok");

  // data is an empty object with no list, so the call yields nothing.
  setState({{"envelopes",
             {{"pay/order/list", {{"code", 200}, {"msg", "success"}, {"data", json::object()}}}}}});
  EXPECT_FALSE(syncAwait(UserApiService::vipOrderList(1)));
}

TEST_F(ApiCallsTest, ListLoadsAreRetriedFiveSecondsLongerEachTime) {
  auto state = std::make_shared<ResultHttpRequestState>();
  std::vector<qint64> attempts;
  // The loader reschedules itself through delayedCheckQuery after every attempt, including the
  // successful fourth one. The delay grows by 5 s each time, so attempts come at +0, +5, +15 and
  // +30 s.
  std::function<void(ResultHttpRequestStatePtr)> loader = [&](ResultHttpRequestStatePtr s) {
    attempts.push_back(testClock().nowMs());
    s->state = attempts.size() >= 4 ? HttpRequestState::success : HttpRequestState::failed;
    delayedCheckQuery(loader, s);
  };
  const qint64 start = testClock().nowMs();
  loader(state);
  // One 60 s advance fires the three timers in turn, since each timer is scheduled when the one
  // before it fires.
  testClock().advance(60000);
  ASSERT_EQ(attempts.size(), 4u);
  EXPECT_EQ(attempts[1] - start, 5000);
  EXPECT_EQ(attempts[2] - attempts[1], 10000);
  EXPECT_EQ(attempts[3] - attempts[2], 15000);
  // The counter reaches 20 with the call made after the fourth, successful attempt. The assertion
  // above shows no fifth attempt ran within the 60 s.
  EXPECT_EQ(state->delaySeconds, 20);
  EXPECT_EQ(toString(state->state), "HttpRequestState.success");
}

TEST_F(ApiCallsTest, PopUpCheckReportsAndShowsTheDialog) {
  // The popup has must set to 1. checkPop is not started by the user, so the dialog gets byUser
  // false, and a download report for id 31 is posted.
  setState(
      {{"version", {{"popup", {{"id", 31}, {"update", 1}, {"version", "2.0.0"}, {"must", 1}}}}}});
  UpgradeModel model;
  std::optional<std::pair<QString, bool>> shown;
  model.setDialog(
      [&](const UpdateInfo& info, bool byUser) { shown.emplace(info.version, byUser); });
  syncAwait(model.checkPop());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first, "2.0.0");
  EXPECT_FALSE(shown->second);
  // The report is posted asynchronously, so the test waits for it.
  ASSERT_TRUE(spinUntil([] { return apiRequests("/api/service/version/report/pc").size() == 1; }));
  EXPECT_EQ(
      json::parse(apiRequests("/api/service/version/report/pc")[0]["body"].get<std::string>()),
      (json{{"op", "download"}, {"vcId", 31}}));

  // An answer with only "update" keeps the other fields; a wrong type changes nothing.
  setState({{"version", {{"check", {{"update", 1}}}, {"popup", {{"fileSize", "big"}}}}}});
  syncAwait(model.checkUpdate());
  EXPECT_EQ(model.updateInfo().version, "2.0.0");
  EXPECT_EQ(model.updateInfo().id, 31);
  shown.reset();
  syncAwait(model.checkPop());
  EXPECT_EQ(model.updateInfo().fileSize, 0);
  EXPECT_FALSE(shown) << "an answer that cannot be read shows nothing";
}

// The account model: membership rules, automatic login outcomes, records.

#include <limits>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "models/user_model.h"
#include "service_env.h"
#include "utils/encrypt.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

using namespace svc;
using Json = nlohmann::ordered_json;

namespace {

// One day in milliseconds: 24 × 60 × 60 × 1000 = 86,400,000.
constexpr qint64 kDay = 86400000;

// User 7 with token tok-7 and only the three membership fields set; no userInfo.
User member(std::optional<qint64> vipType, std::optional<qint64> expire,
            std::optional<qint64> actExpire) {
  User u;
  u.id = 7;
  u.token = "tok-7";
  PayInfo p;
  p.vipType = vipType;
  p.expireDate = expire;
  p.actExpireDate = actExpire;
  u.payInfo = p;
  return u;
}

// Puts the user where init reads it: the JSON text AES-encrypted under encryptedUser, with isLogin
// true and isOfflineLogin false. Each write is awaited so the model sees all of it.
void storeUser(const Json& user) {
  const QString cipher = syncAwait(Encrypt::aesEncrypt(QString::fromStdString(user.dump())));
  syncAwait(SpUtil::setString("encryptedUser", cipher));
  syncAwait(SpUtil::setBool("isLogin", true));
  syncAwait(SpUtil::setBool("isOfflineLogin", false));
}

}  // namespace

class AccountTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    loginEvents.clear();
    // Each LoginChangeEvent appends its isLogin, so tests can check both the count and the order
    // of outcomes.
    sub = eventBus().on<LoginChangeEvent>(
        [this](const LoginChangeEvent& e) { loginEvents.push_back(e.isLogin); });
  }
  void TearDown() override {
    // Clearing the current model and the stored user keeps one test's login from reaching the
    // next.
    UserModel::setCurrent(nullptr);
    syncAwait(SpUtil::remove("encryptedUser"));
    ServiceTest::TearDown();
  }
  std::vector<bool> loginEvents;
  Subscription sub;
};

// Edges read from the rows: expiry equal to now is already over; a later activity end keeps type 1
// paid only when expireDate is present; type 2 is free, type 3 and no type are neither, and isVip
// is paid or free.
TEST_F(AccountTest, MembershipTable) {
  const qint64 now = testClock().nowMs();
  struct Row {
    const char* name;
    std::optional<qint64> type, expire, act;
    bool paid, free;
    const char* icon;
  } rows[] = {
      {"paid, running", 1, now + kDay, std::nullopt, true, false, "vip_icon.webp"},
      {"paid, ended", 1, now - 1, std::nullopt, false, false, "not_vip_icon.webp"},
      {"paid, ends now", 1, now, std::nullopt, false, false, "not_vip_icon.webp"},
      {"paid, activity end later", 1, now - kDay, now + kDay, true, false, "vip_icon.webp"},
      {"no expireDate, activity only", 1, std::nullopt, now + kDay, false, false,
       "not_vip_icon.webp"},
      {"free, running", 2, now + kDay, std::nullopt, false, true, "act_vip_icon.webp"},
      {"type 3", 3, now + kDay, now + kDay, false, false, "not_vip_icon.webp"},
      {"no type", std::nullopt, now + kDay, std::nullopt, false, false, "not_vip_icon.webp"},
  };
  UserModel model;
  for (const Row& r : rows) {
    model.setUserForTesting(member(r.type, r.expire, r.act));
    EXPECT_EQ(model.isPaidVip(), r.paid) << r.name;
    EXPECT_EQ(model.isFreeVip(), r.free) << r.name;
    EXPECT_EQ(model.isVip(), r.paid || r.free) << r.name;
    EXPECT_EQ(model.vipIcon(), QString::fromLatin1(r.icon)) << r.name;
  }
  // Without a user there is no membership and the expiry text is empty.
  model.setUserForTesting(std::nullopt);
  EXPECT_FALSE(model.isVip());
  EXPECT_EQ(model.expireDateStr(), "");
}

TEST_F(AccountTest, ALocalClockAheadDoesNotEndMembershipEarly) {
  UserModel model;
  const qint64 service = testClock().nowMs();
  model.setUserForTesting(member(1, service + kDay / 2, std::nullopt));
  // The login answer's curTime was the service time; the local clock runs a day ahead.
  model.setSyncTimes(service, service + kDay);
  testClock().advance(kDay);
  EXPECT_TRUE(model.isPaidVip());
}

TEST_F(AccountTest, AServiceTimeAtTheEndOfTheRangeStopsThere) {
  UserModel model;
  const qint64 local = testClock().nowMs();
  // max − 100 plus 500 ms elapsed would pass the largest qint64, so the result stops at the
  // maximum; pairing min + 100 with a local time 500 ms ahead goes 400 below the minimum and stops
  // there.
  model.setSyncTimes(std::numeric_limits<qint64>::max() - 100, local);
  testClock().advance(500);
  EXPECT_EQ(model.serviceTime(), std::numeric_limits<qint64>::max());
  model.setSyncTimes(std::numeric_limits<qint64>::min() + 100, testClock().nowMs() + 500);
  EXPECT_EQ(model.serviceTime(), std::numeric_limits<qint64>::min());
}

TEST_F(AccountTest, RestoreLoginRefusedLogsOut) {
  // The fake service knows user 7 only with token tok-7, so the stored stale token is refused.
  setState({{"users", {{{"id", 7}, {"token", "tok-7"}}}}});
  storeUser(Json{{"id", 7}, {"token", "stale"}});
  UserModel model;
  syncAwait(model.init());
  ASSERT_TRUE(spinUntil([&] { return !loginEvents.empty(); }));
  EXPECT_EQ(loginEvents, std::vector<bool>{false});
  EXPECT_FALSE(model.user().has_value());
  EXPECT_FALSE(model.isLogin());
  EXPECT_FALSE(SpUtil::containsKey("encryptedUser"));
  EXPECT_TRUE(SpUtil::getBool("isLogin")) << "the preference stays; the absent user decides";
  // One refusal, one request: a refused login is not tried again.
  EXPECT_EQ(apiRequests("/api/ucenter/users/login").size(), 1u);
}

TEST_F(AccountTest, NoAnswerTwiceKeepsTheStoredLogin) {
  storeUser(Json{{"id", 7}, {"token", "tok-7"}});
  // Every login request gets a 503, so the stored user is kept instead of being dropped.
  env().api->setFault({{"path", "/api/ucenter/users/login"}, {"status", 503}});
  UserModel model;
  syncAwait(model.init());
  ASSERT_TRUE(spinUntil([&] { return !loginEvents.empty(); }));
  EXPECT_EQ(loginEvents, std::vector<bool>{true});
  EXPECT_TRUE(model.isLogin());
  EXPECT_EQ(model.userId(), 7);
  // Two login attempts, each repeated once through HTTP-DNS.
  EXPECT_EQ(apiRequests("/api/ucenter/users/login").size(), 4u);
  const json body =
      json::parse(apiRequests("/api/ucenter/users/login")[0]["body"].get<std::string>());
  // The restore request carries authType 5 with the stored token and uid.
  EXPECT_EQ(body, (json{{"authType", 5}, {"token", "tok-7"}, {"uid", 7}}));
}

TEST_F(AccountTest, AcceptedRestoreLoginStoresTheUserAgain) {
  setState({{"users", {{{"id", 7}, {"token", "tok-7"}, {"userInfo", {{"nickname", "Ann"}}}}}}});
  storeUser(Json{{"id", 7}, {"token", "tok-7"}});
  UserModel model;
  syncAwait(model.init());
  ASSERT_TRUE(spinUntil([&] { return !loginEvents.empty(); }));
  EXPECT_EQ(loginEvents, std::vector<bool>{true});
  EXPECT_EQ(model.nickname(), "Ann");
  // The stored record is rewritten with the nickname the service returned, so decoding it gives
  // Ann.
  const QString plain = syncAwait(Encrypt::aesDecrypt(SpUtil::getString("encryptedUser")));
  EXPECT_EQ(User::fromJson(JsonReader::parse(plain.toStdString())).userInfo->nickname,
            QStringLiteral("Ann"));
  EXPECT_FALSE(SpUtil::getBool("userchg")) << "an automatic login leaves userchg as it was";
}

TEST_F(AccountTest, UnreadableStoredUserStartsLoggedOut) {
  // These bytes do not decrypt to a user, so init starts logged out and sends no login.
  syncAwait(SpUtil::setString("encryptedUser", "00ff"));
  UserModel model;
  syncAwait(model.init());
  EXPECT_FALSE(model.user().has_value());
  EXPECT_TRUE(apiRequests("/api/ucenter/users/login").empty());
}

TEST_F(AccountTest, LogoutKeepsThePreferenceButNotTheUser) {
  UserModel model;
  UserModel::setCurrent(&model);
  syncAwait(SpUtil::setBool("isLogin", true));
  model.setUserForTesting(member(1, 0, 0));
  EXPECT_TRUE(model.isLogin());
  // Logout drops the user and sets userchg, but the isLogin preference stays true.
  model.logout();
  EXPECT_FALSE(model.isLogin());
  EXPECT_TRUE(SpUtil::getBool("isLogin"));
  EXPECT_TRUE(SpUtil::getBool("userchg"));
  User minus;
  minus.id = -1;
  model.setUserForTesting(minus);
  EXPECT_FALSE(model.isLogin()) << "id -1 is nobody";
}

TEST_F(AccountTest, UserRecordsRoundTrip) {
  const char* text =
      R"({"id":7,"token":"t","userInfo":{"id":7,"nickname":"Ann","headImg":null,"bgImg":null,"mobile":null,"authType":1,"email":null,"prov":null,"city":null,"address":null,"birthday":null,"school":null,"headOuterImg":null,"description":null,"status":null,"createTime":null,"updateTime":null,"isVip":null,"vipType":null,"ipCity":null,"medalWareInfo":{"artist":"A","artistId":3,"img":null,"content":null,"medalId":null,"bgColor":null,"fontColor":null,"nameAlign":null,"icon":null,"type":null},"gender":null},"isPrivateFriend":null,"isSendInvite":null,"isBind":null,"hasName":null,"payInfo":{"isVip":1,"isSigned":null,"vipType":2,"expireDate":100,"payExpireDate":null,"actExpireDate":200,"lastPayType":null,"redFlower":null},"payRights":[{"k":[1,2]}],"firstLogin":null,"bid":null,"redFlower":null,"ipCity":"X"})";
  User u = User::fromJson(JsonReader::parse(text));
  u.curTime = 5;
  // Dumping reproduces the input byte for byte, nulls and key order included, even with curTime
  // set, so curTime is never written out.
  EXPECT_EQ(JsonReader::dump(u.toJson()), text);
  const User back = User::fromJson(u.toJson());
  EXPECT_FALSE(back.curTime.has_value());
  EXPECT_TRUE(back.sameRecord(u));

  // A record with only an id writes no userInfo or payInfo keys; a fractional id or a string
  // vipType makes fromJson throw.
  const User bare = User::fromJson(JsonReader::parse(R"({"id":1})"));
  EXPECT_FALSE(bare.toJson().contains("userInfo"));
  EXPECT_FALSE(bare.toJson().contains("payInfo"));
  EXPECT_THROW(User::fromJson(JsonReader::parse(R"({"id":1.5})")), std::exception);
  EXPECT_THROW(User::fromJson(JsonReader::parse(R"({"payInfo":{"vipType":"1"}})")), std::exception);
}

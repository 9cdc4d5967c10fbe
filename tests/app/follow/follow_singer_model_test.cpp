// The followed artists: loaded page by page after a login and on the top
// bar's refresh, never twice when a load starts again, and followed or
// unfollowed at once with the change undone when the service refuses it,
// against the music service fake.

#include <algorithm>

#include <gtest/gtest.h>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "models/follow_singer_model.h"
#include "models/user_model.h"
#include "service_env.h"
#include "utils/sp_util.h"

using svc::json;

namespace {

constexpr qint64 kUid = 1001;
const std::string kListPath = "/api/service/collect/7/list";

class FollowTest : public svc::ServiceTest {
 protected:
  void SetUp() override {
    svc::ServiceTest::SetUp();
    svc::setState({{"users", {{{"id", kUid}, {"token", "tok-1001"}}}},
                   {"follows", json::object()},
                   {"follow_refuse", nullptr},
                   {"follow_ops", json::array()}});
    UserModel::setCurrent(&user);
    user.setLoginDialog([this]() -> QCoro::Task<> {
      ++loginDialogs;
      co_return;
    });
    subs.push_back(eventBus().on<FollowArtistEvent>(
        nullptr, [this](const FollowArtistEvent& e) { localChanges.push_back(e.artistId); }));
    subs.push_back(eventBus().on<FollowedArtistEvent>(
        nullptr, [this](const FollowedArtistEvent& e) { accepted.push_back(e.artistId); }));
    subs.push_back(eventBus().on<NotifyFollowSingerCountChangeEvent>(
        nullptr, [this](const NotifyFollowSingerCountChangeEvent&) { ++countChanges; }));
    model.init();
  }
  void TearDown() override {
    subs.clear();
    UserModel::setCurrent(nullptr);
    svc::syncAwait(SpUtil::setBool("isLogin", false));
    svc::ServiceTest::TearDown();
  }

  static void follows(const std::vector<qint64>& ids) {
    svc::setState({{"follows", {{std::to_string(kUid), ids}}}});
  }
  static std::vector<qint64> range(qint64 from, qint64 count) {
    std::vector<qint64> out;
    for (qint64 i = 0; i < count; ++i) out.push_back(from + i);
    return out;
  }
  // Logs in as kUid the way a login ends: LoginChangeEvent(true).
  void login() {
    svc::syncAwait(SpUtil::setBool("isLogin", true));
    User u;
    u.id = kUid;
    u.token = "tok-1001";
    user.setUserForTesting(u);
    svc::syncAwait(user.onLastLogin(false));
  }
  // Waits until pages page requests have come and no load runs.
  bool loaded(std::size_t pages) {
    return svc::spinUntil(
        [&] { return svc::apiRequests(kListPath).size() >= pages && !model.isLoading(); });
  }
  std::vector<std::string> pagesAsked() const {
    std::vector<std::string> out;
    for (const auto& r : svc::apiRequests(kListPath)) out.push_back(r.at("query").value("pn", ""));
    return out;
  }
  std::vector<qint64> listIds() const {
    std::vector<qint64> out;
    for (const auto& a : model.followSingerList()) out.push_back(a->id);
    return out;
  }
  // The operation-log records of refused follow calls, as the log service
  // got them (records of earlier tests may still arrive: they all succeeded).
  static std::vector<std::string> followRecords() {
    std::vector<std::string> out;
    for (const auto& r : svc::logRecords())
      if (r.get<std::string>().find("|ACT:LIR_COLL|") != std::string::npos &&
          r.get<std::string>().find("|SUCC:0|") != std::string::npos)
        out.push_back(r.get<std::string>());
    return out;
  }
  json followOps() const { return svc::apiControl("GET", "/__control/state").at("follow_ops"); }
  ArtistInfoPtr artist(qint64 id, int fans) const {
    auto a = std::make_shared<ArtistInfo>();
    a->id = id;
    a->name = QStringLiteral("歌手%1").arg(id);
    a->fansCnt = fans;
    a->tid = QStringLiteral("tid-%1").arg(id);
    return a;
  }

  UserModel user;
  SingerByFollowModel model;
  int loginDialogs = 0;
  int countChanges = 0;
  std::vector<qint64> localChanges;
  std::vector<qint64> accepted;
  std::vector<Subscription> subs;
};

}  // namespace

TEST_F(FollowTest, LoadsPageByPageAfterALogin) {
  struct Case {
    int total;
    std::vector<std::string> pages;
    LoaderState state;
  };
  // A total that is an exact multiple of 200 asks for one more page, which
  // comes back empty (NoData, still a success).
  const Case cases[] = {{0, {"1"}, LoaderState::NoData},
                        {199, {"1"}, LoaderState::Succeed},
                        {200, {"1", "2"}, LoaderState::NoData},
                        {450, {"1", "2", "3"}, LoaderState::Succeed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    svc::resetFakes();
    follows(range(1, c.total));
    login();
    ASSERT_TRUE(loaded(c.pages.size()));
    const SingerByFollowModel& m = model;
    EXPECT_EQ(pagesAsked(), c.pages);
    EXPECT_EQ(m.followSingerList().size(), c.total);
    EXPECT_EQ(m.total(), c.total);
    EXPECT_EQ(m.loaderState(), c.state);
    if (c.total) {
      EXPECT_EQ(m.followSingerList().first()->id, 1) << "the service's order";
      EXPECT_TRUE(m.isFollowed(c.total));
    }
    const json q = svc::apiRequests(kListPath).at(0).at("query");
    EXPECT_EQ(q.value("userId", ""), "1001");
    EXPECT_EQ(q.value("fromUid", ""), "1001");
    EXPECT_EQ(q.value("rn", ""), "200");
    user.logout();
    ASSERT_TRUE(svc::spinUntil([&] { return m.followSingerList().isEmpty(); }))
        << "a logout empties the list";
  }
}

TEST_F(FollowTest, ARestartedLoadDoesNotDuplicate) {
  follows(range(1, 250));
  login();
  ASSERT_TRUE(loaded(2));
  // A second login event (the restore after an offline login), and two more
  // fired at once: every load starts again at page 1.
  login();
  ASSERT_TRUE(loaded(4));
  EXPECT_EQ(listIds(), range(1, 250));
  // Two loads side by side share the page counter, so they may ask for
  // fewer pages between them; each artist still comes once.
  eventBus().fire(LoginChangeEvent{true});
  eventBus().fire(LoginChangeEvent{true});
  ASSERT_TRUE(loaded(7));
  svc::spinUntil([&] {
    return model.followSingerList().size() >= 250 && svc::apiRequests(kListPath).size() >= 7;
  });
  EXPECT_EQ(listIds(), range(1, 250));
}

TEST_F(FollowTest, AFailedLoadIsRetriedAfterFiveSeconds) {
  follows({301, 302});
  svc::apiControl("POST", "/__control/faults",
                  {{"path", kListPath}, {"status", 500}, {"times", 2}});
  login();
  ASSERT_TRUE(loaded(2));
  EXPECT_EQ(model.loaderState(), LoaderState::Failed);
  EXPECT_TRUE(model.followSingerList().isEmpty());
  svc::testClock().advance(5000);
  ASSERT_TRUE(svc::spinUntil([&] { return model.followSingerList().size() == 2; }));
  EXPECT_EQ(model.loaderState(), LoaderState::Succeed);
  EXPECT_EQ(listIds(), (std::vector<qint64>{301, 302}));
}

TEST_F(FollowTest, TopBarRefreshReloadsUnlessALoadRuns) {
  follows({301, 302});
  login();
  ASSERT_TRUE(loaded(1));
  follows({303, 301, 302});
  eventBus().fire(PageRefreshEvent{});
  ASSERT_TRUE(loaded(2));
  EXPECT_EQ(listIds(), (std::vector<qint64>{303, 301, 302}));

  // The refresh right behind a login event finds the login's load running.
  eventBus().fire(LoginChangeEvent{true});
  eventBus().fire(PageRefreshEvent{});
  ASSERT_TRUE(loaded(3));
  QCoreApplication::processEvents();
  EXPECT_EQ(svc::apiRequests(kListPath).size(), 3u);
  EXPECT_EQ(listIds(), (std::vector<qint64>{303, 301, 302}));
}

TEST_F(FollowTest, FollowAndUnfollowAtOnceThenAsTheServiceSays) {
  follows({301, 305});
  login();
  ASSERT_TRUE(loaded(1));
  const int fans301 = model.followSingerList().at(0)->fansCnt;
  ASSERT_EQ(model.followSingerList().at(1)->fansCnt, 0);

  // Following an artist not in the list puts it in front at once.
  model.submitFollowSingerSource(artist(303, 9800));
  ASSERT_EQ(listIds(), (std::vector<qint64>{303, 301, 305}));
  EXPECT_TRUE(model.isFollowed(303));
  EXPECT_EQ(model.followSingerList().at(0)->fansCnt, 9801);
  EXPECT_EQ(model.followSingerList().at(0)->fansCntText, QStringLiteral("9801"));
  ASSERT_TRUE(svc::spinUntil([&] { return accepted.size() == 1; }));
  EXPECT_EQ(accepted[0], 303);

  // Unfollowing keeps the entry, with followed false; a count of 0 stays 0.
  model.submitFollowSingerSource(artist(301, fans301));
  model.submitFollowSingerSource(artist(305, 0));
  EXPECT_FALSE(model.isFollowed(301));
  EXPECT_EQ(model.getArtist(artist(301, 0))->fansCnt, fans301 - 1);
  EXPECT_EQ(model.getArtist(artist(305, 0))->fansCnt, 0);
  ASSERT_TRUE(svc::spinUntil([&] { return accepted.size() == 3; }));

  // Following again finds the entry: op 1, no second entry.
  model.submitFollowSingerSource(artist(301, 0));
  EXPECT_TRUE(model.isFollowed(301));
  EXPECT_EQ(model.getArtist(artist(301, 0))->fansCnt, fans301);
  ASSERT_TRUE(svc::spinUntil([&] { return accepted.size() == 4; }));
  // The two unfollows were under way together: their answers come in any order.
  std::sort(accepted.begin() + 1, accepted.end() - 1);
  EXPECT_EQ(accepted, (std::vector<qint64>{303, 301, 305, 301}));
  EXPECT_EQ(listIds(), (std::vector<qint64>{303, 301, 305}));

  const json ops = followOps();
  ASSERT_EQ(ops.size(), 4u);
  std::vector<int> opValues;
  for (const auto& o : ops) {
    opValues.push_back(o.at("op").get<int>());
    EXPECT_EQ(o.at("source"), 7);
    EXPECT_EQ(o.at("uid"), kUid);
    EXPECT_EQ(o.at("token"), "tok-1001");
  }
  EXPECT_EQ(opValues, (std::vector<int>{1, 2, 2, 1}));
  EXPECT_EQ(ops[0].at("sourceId"), json::array({303}));
  EXPECT_EQ(countChanges, 4);
  ASSERT_TRUE(svc::spinUntil([&] { return localChanges.size() == 4; }));

  // The service's own list followed the calls.
  const json state = svc::apiControl("GET", "/__control/state");
  EXPECT_EQ(state.at("follows").at("1001"), json::array({301, 303}));
}

TEST_F(FollowTest, ARefusedOrUnansweredFollowIsUndone) {
  follows({301});
  login();
  ASSERT_TRUE(loaded(1));
  const int fans301 = model.followSingerList().at(0)->fansCnt;

  svc::setState({{"follow_refuse", {{"code", 500}, {"msg", "busy"}}}});
  model.submitFollowSingerSource(artist(304, 123456));
  EXPECT_TRUE(model.isFollowed(304)) << "at once, before the answer";
  EXPECT_EQ(model.followSingerList().at(0)->fansCntText, QStringLiteral("12.3w"));
  ASSERT_TRUE(svc::spinUntil([&] { return !model.isFollowed(304); }));
  ASSERT_EQ(listIds(), (std::vector<qint64>{304, 301})) << "the entry stays, unfollowed";
  EXPECT_EQ(model.followSingerList().at(0)->fansCnt, 123456);

  model.submitFollowSingerSource(artist(301, fans301));
  EXPECT_FALSE(model.isFollowed(301));
  ASSERT_TRUE(svc::spinUntil([&] { return model.isFollowed(301); }));
  EXPECT_EQ(model.followSingerList().at(1)->fansCnt, fans301);

  // No answer at all (the call and its HTTP-DNS retry get status 500).
  svc::setState({{"follow_refuse", nullptr}});
  svc::apiControl("POST", "/__control/faults",
                  {{"path", "/api/service/collect"}, {"status", 500}, {"times", 2}});
  model.submitFollowSingerSource(artist(301, fans301));
  EXPECT_FALSE(model.isFollowed(301));
  ASSERT_TRUE(svc::spinUntil([&] { return model.isFollowed(301); }));
  EXPECT_TRUE(accepted.empty());

  // A refused call is recorded with SUCC 0 (the held entry's name, the given
  // artist's trace id); a call without an answer is not recorded.
  ASSERT_TRUE(svc::spinUntil([&] { return followRecords().size() >= 2; }));
  QCoreApplication::processEvents();
  const auto records = followRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("|STYPE:1|ID:304|NAME:歌手304|SUCC:0|TYPE:1|TID:tid-304|"),
            std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find("|ID:301|NAME:林一川|SUCC:0|TYPE:2|TID:tid-301|"), std::string::npos)
      << records[1];
}

TEST_F(FollowTest, FollowingWhileLoggedOutOpensTheLoginDialog) {
  model.submitFollowSingerSource(artist(303, 1));
  QCoreApplication::processEvents();
  EXPECT_EQ(loginDialogs, 1);
  EXPECT_TRUE(model.followSingerList().isEmpty());
  EXPECT_FALSE(model.isFollowed(303));
  EXPECT_EQ(countChanges, 0);
  EXPECT_TRUE(localChanges.empty());
  EXPECT_TRUE(svc::apiRequests("/api/service/collect").empty());
}

// ZelPaidFreeListenCardModel: fetched after a login, counted down on the
// manual App clock, reset by a logout.

#include <QDeadlineTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "models/ad/zel_paid_free_listen_card_model.h"
#include "models/user_model.h"
#include "playback_env.h"
#include "utils/app_clock.h"
#include "utils/sp_util.h"

using namespace playback_test;

namespace {

const char* kCardPath = "pay/ct/durationAndUrl";

class ListenCard : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    setState({{"users", json::array({{{"id", 7}, {"token", "tk7"}}})},
              {"listen_cards",
               {{"7", {{"listenCardDuration", 5000}, {"url", "https://pay.test/card"}}}}}});
    User u;
    u.id = 7;
    u.token = QStringLiteral("tk7");
    user.setUserForTesting(u);
    UserModel::setCurrent(&user);
    login(true);
  }
  void TearDown() override {
    login(false);
    UserModel::setCurrent(nullptr);
    PlaybackTest::TearDown();
  }
  void login(bool on) { syncAwait(SpUtil::setBool(QStringLiteral("isLogin"), on)); }

  UserModel user;
};

}  // namespace

TEST_F(ListenCard, NothingIsFetchedForALoggedOutUser) {
  login(false);
  ZelPaidFreeListenCardModel m;
  m.init();
  syncAwait(m.loadConfigData());
  eventBus().fire(LoginChangeEvent{false});
  // Time for a request to reach the fake, were one sent.
  QDeadlineTimer settle(300);
  spinUntil([&] { return settle.hasExpired(); });
  EXPECT_TRUE(requests(kCardPath).empty());
  EXPECT_TRUE(m.isPayListenCardExpireTime());
}

TEST_F(ListenCard, ALoginFetchesTheCardAndItCountsDownToZero) {
  ZelPaidFreeListenCardModel m;
  m.init();
  QSignalSpy changed(&m, &ZelPaidFreeListenCardModel::changed);
  eventBus().fire(LoginChangeEvent{true});
  ASSERT_TRUE(spinUntil([&] { return m.remaining() == 5000; }));
  const json sent = requests(kCardPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(m.url(), "https://pay.test/card");
  EXPECT_FALSE(m.isPayListenCardExpireTime());
  EXPECT_FALSE(isPayListenCardExpireTime(&m));

  std::vector<qint64> seen;
  for (int i = 0; i < 7; ++i) {
    AppClock::advance(1000);
    seen.push_back(m.remaining());
  }
  EXPECT_EQ(seen, (std::vector<qint64>{4000, 3000, 2000, 1000, 0, 0, 0}));
  EXPECT_FALSE(m.isCounting());
  EXPECT_TRUE(m.isPayListenCardExpireTime());
  EXPECT_EQ(changed.count(), 1 + 5);  // the start and five ticks
}

TEST_F(ListenCard, NoCardLeavesTheIndicatorFree) {
  for (const json& card :
       {json({{"listenCardDuration", 0}, {"url", ""}}), json::object(),
        json({{"envelope",
               {{"code", 500}, {"msg", "busy"}, {"data", {{"listenCardDuration", 9000}}}}}})}) {
    SCOPED_TRACE(card.dump());
    setState({{"listen_cards", {{"7", card}}}});
    ZelPaidFreeListenCardModel m;
    syncAwait(m.loadConfigData());
    EXPECT_EQ(m.remaining(), 0);
    EXPECT_FALSE(m.isCounting());
    EXPECT_TRUE(m.isPayListenCardExpireTime());
  }
}

TEST_F(ListenCard, ALogoutStopsARunningCardAtOnce) {
  ZelPaidFreeListenCardModel m;
  m.init();
  syncAwait(m.loadConfigData());
  AppClock::advance(1000);
  ASSERT_EQ(m.remaining(), 4000);

  QSignalSpy changed(&m, &ZelPaidFreeListenCardModel::changed);
  login(false);
  eventBus().fire(LoginChangeEvent{false});
  ASSERT_TRUE(spinUntil([&] { return changed.count() == 1; }));
  EXPECT_EQ(m.remaining(), 0);
  EXPECT_EQ(m.listenCardDuration(), 0);
  EXPECT_FALSE(m.isCounting());
  EXPECT_TRUE(m.isPayListenCardExpireTime());

  // A new login fetches again and starts from the new duration.
  setState({{"listen_cards", {{"7", {{"listenCardDuration", 60000}, {"url", "u2"}}}}}});
  login(true);
  eventBus().fire(LoginChangeEvent{true});
  ASSERT_TRUE(spinUntil([&] { return m.remaining() == 60000; }));
  AppClock::advance(1000);
  EXPECT_EQ(m.remaining(), 59000);
}

TEST_F(ListenCard, AFailedFetchKeepsTheCard) {
  ZelPaidFreeListenCardModel m;
  syncAwait(m.loadConfigData());
  ASSERT_EQ(m.remaining(), 5000);
  for (const json& fault : {json({{"status", 500}}), json({{"close_after", 0}})}) {
    SCOPED_TRACE(fault.dump());
    resetFake();
    addFault(kCardPath, fault);
    syncAwait(m.loadConfigData());
    EXPECT_EQ(m.remaining(), 5000);
    EXPECT_TRUE(m.isCounting());
  }
  setState({{"listen_cards", {{"7", {{"listenCardDuration", "5000"}}}}}});
  resetFake();
  syncAwait(m.loadConfigData());
  EXPECT_EQ(m.listenCardDuration(), 5000);
}

TEST_F(ListenCard, AnAnswerAfterALogoutIsDropped) {
  addFault(kCardPath, {{"stall_ms", 300}, {"times", 1}});
  ZelPaidFreeListenCardModel m;
  auto loading = m.loadConfigData();
  login(false);
  syncAwait(std::move(loading));
  EXPECT_EQ(m.remaining(), 0);
  EXPECT_FALSE(m.isCounting());
}

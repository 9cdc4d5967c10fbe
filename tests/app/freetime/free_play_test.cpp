// ZelAdFreePlayModel: the free-time answer, the stored configuration and
// the countdown on the manual App clock.

#include <QQuickItem>
#include <QSignalSpy>
#include <memory>

#include <gtest/gtest.h>

#include "config/global_config.h"
#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/toast.h"
#include "models/ad/zel_ad_free_play_model.h"
#include "playback_env.h"
#include "utils/app_clock.h"
#include "utils/json_reader.h"
#include "utils/sp_util.h"

using namespace playback_test;

namespace {

const char* kPath = "service/advert/config";
const QString kKey = QString::fromLatin1(ZelAdFreePlayModel::kConfigKey);

void answer(const json& data) {
  setState({{"advert_config", data}});
}

bool request(ZelAdFreePlayModel& m, bool showToast = false) {
  return syncAwait(m.doRequestConfig(showToast));
}

json stored() {
  return json::parse(SpUtil::getString(kKey).toStdString());
}

// Records every signal of the model in order, with the tick values.
struct Recorder {
  explicit Recorder(ZelAdFreePlayModel& m) {
    QObject::connect(&m, &ZelAdFreePlayModel::timeOverCheck, &m, [this](qint64 s) {
      checks.push_back(s);
      events.push_back("check");
    });
    QObject::connect(&m, &ZelAdFreePlayModel::freeTimeRanOut, &m,
                     [this] { events.push_back("ranOut"); });
    QObject::connect(&m, &ZelAdFreePlayModel::freeTimeGranted, &m,
                     [this] { events.push_back("granted"); });
  }
  int count(const std::string& e) const { return int(std::count(events.begin(), events.end(), e)); }
  std::vector<qint64> checks;
  std::vector<std::string> events;
};

class FreePlay : public PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    syncAwait(SpUtil::remove(kKey));
    answer({{"mvMusicFreeCount", 0}, {"openFreePlaySign", 1}, {"mvDuration", 30}});
    Toast::cancel();
  }
  void TearDown() override {
    GlobalConfig::setHomeBodyItem(nullptr);
    PlaybackTest::TearDown();
  }
};

}  // namespace

TEST_F(FreePlay, NothingStoredAndNoAnswerLeavesNoTime) {
  addFault(kPath, {{"status", 500}});
  ZelAdFreePlayModel m;
  EXPECT_FALSE(request(m));
  EXPECT_EQ(m.availableTime(), 0);
  EXPECT_FALSE(m.isCounting());
  EXPECT_FALSE(m.initialTimestamp().has_value());
  EXPECT_EQ(m.openFreePlaySign(), 1);
  EXPECT_FALSE(SpUtil::containsKey(kKey));
}

TEST_F(FreePlay, NewTimeIsStoredAnnouncedAndSwitchesToTheFullSong) {
  struct Case {
    const char* name;
    qint64 count;
    bool showToast;
    const char* toast;  // nullptr: none
  } cases[] = {
      {"600 s with the toast", 600, true, "已解锁10分钟免费听歌时长"},
      {"90 s rounds up to 2 minutes", 90, true, "已解锁2分钟免费听歌时长"},
      {"without the toast", 600, false, nullptr},
  };
  QQuickItem body;
  GlobalConfig::setHomeBodyItem(&body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Toast::cancel();
    answer({{"mvMusicFreeCount", c.count}, {"openFreePlaySign", 1}, {"mvDuration", 30}});
    ZelAdFreePlayModel m;
    Recorder rec(m);
    EXPECT_TRUE(request(m, c.showToast));
    EXPECT_EQ(m.availableTime(), c.count);
    EXPECT_TRUE(m.isCounting());
    EXPECT_EQ(rec.count("granted"), 1);
    EXPECT_EQ(Toast::instance()->showing(), c.toast != nullptr);
    if (c.toast) {
      EXPECT_EQ(Toast::instance()->text(), QString::fromUtf8(c.toast));
    }
    EXPECT_EQ(stored(), json({{"initialTimestamp", kClockStart},
                              {"mvMusicFreeCount", c.count},
                              {"openFreePlaySign", 1},
                              {"mvDuration", 30}}));
  }
}

TEST_F(FreePlay, AnAnswerThatDoesNotRaiseTheTimeTouchesNothing) {
  QQuickItem body;
  GlobalConfig::setHomeBodyItem(&body);
  answer({{"mvMusicFreeCount", 600}});
  ZelAdFreePlayModel m;
  ASSERT_TRUE(request(m));
  Recorder rec(m);
  for (qint64 count : {600, 300}) {
    SCOPED_TRACE(count);
    Toast::cancel();
    answer({{"mvMusicFreeCount", count}});
    EXPECT_FALSE(request(m, true));
    EXPECT_EQ(m.availableTime(), count);
    EXPECT_FALSE(Toast::instance()->showing());
  }
  EXPECT_EQ(rec.count("granted"), 0);
}

TEST_F(FreePlay, CountdownPassesEveryValueToTheTimeOverCheckAndRunsOutOnce) {
  answer({{"mvMusicFreeCount", 25}});
  ZelAdFreePlayModel m;
  ASSERT_TRUE(request(m));
  Recorder rec(m);
  QSignalSpy changed(&m, &ZelAdFreePlayModel::changed);
  for (int i = 0; i < 40; ++i) AppClock::advance(1000);

  std::vector<qint64> expected;
  for (qint64 s = 24; s >= 0; --s) expected.push_back(s);
  EXPECT_EQ(rec.checks, expected);
  EXPECT_EQ(rec.count("ranOut"), 1);
  // The player hears of the run-out before the time-over check gets its 0.
  ASSERT_GE(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[rec.events.size() - 2], "ranOut");
  EXPECT_EQ(changed.count(), 25);
  EXPECT_EQ(m.availableTime(), 0);
  EXPECT_FALSE(m.isCounting());
}

TEST_F(FreePlay, TheCountdownKeepsOneStartAcrossRestartsAndFailedRequests) {
  // Stored an hour ago with 4000 s: 400 s are left, and stay on that line.
  const json config = {{"initialTimestamp", kClockStart - 3600 * 1000},
                       {"mvMusicFreeCount", 4000},
                       {"openFreePlaySign", 1},
                       {"mvDuration", 30}};
  syncAwait(SpUtil::setString(kKey, QString::fromStdString(config.dump())));
  addFault(kPath, {{"close_after", 1}});
  ZelAdFreePlayModel m;
  Recorder rec(m);
  m.init();
  EXPECT_EQ(m.availableTime(), 400);
  ASSERT_TRUE(spinUntil([] { return !requests(kPath).empty(); }));
  AppClock::advance(1000);
  EXPECT_EQ(m.availableTime(), 399);

  // A failed request keeps the count, its start and the countdown.
  EXPECT_FALSE(request(m));
  EXPECT_EQ(*m.initialTimestamp(), kClockStart - 3600 * 1000);
  AppClock::advance(1000);
  EXPECT_EQ(m.availableTime(), 398);
  EXPECT_EQ(stored(), config);
  EXPECT_EQ(rec.count("ranOut"), 0);
}

TEST_F(FreePlay, AStoredCountSpentBeforeTheStartEndsAtZeroWithoutADialog) {
  const json config = {{"initialTimestamp", kClockStart - 3600 * 1000},
                       {"mvMusicFreeCount", 600},
                       {"openFreePlaySign", 0},
                       {"mvDuration", 30}};
  syncAwait(SpUtil::setString(kKey, QString::fromStdString(config.dump())));
  addFault(kPath, {{"status", 500}});
  ZelAdFreePlayModel m;
  Recorder rec(m);
  m.init();
  EXPECT_EQ(m.availableTime(), 0);
  EXPECT_EQ(m.openFreePlaySign(), 0);
  EXPECT_FALSE(m.isCounting());
  for (int i = 0; i < 3; ++i) AppClock::advance(1000);
  EXPECT_EQ(m.availableTime(), 0);
  EXPECT_TRUE(rec.events.empty());
}

TEST_F(FreePlay, AnswerOfNoTimeWhileCountingEndsTheCountdownAtTheNextTick) {
  answer({{"mvMusicFreeCount", 100}});
  ZelAdFreePlayModel m;
  ASSERT_TRUE(request(m));
  Recorder rec(m);
  answer({{"mvMusicFreeCount", 0}});
  EXPECT_FALSE(request(m));
  AppClock::advance(1000);
  EXPECT_EQ(rec.checks, std::vector<qint64>{0});
  EXPECT_EQ(rec.count("ranOut"), 1);
  EXPECT_FALSE(m.isCounting());
}

TEST_F(FreePlay, AnUnusableAnswerChangesNothing) {
  struct Case {
    const char* name;
    json data;   // the data of a success envelope, or
    json fault;  // a transport or HTTP fault
  } cases[] = {
      {"HTTP 500", nullptr, {{"status", 500}}},
      {"connection closed", nullptr, {{"close_after", 1}}},
      {"data not an object", "x", nullptr},
      {"data null", {{"envelope", {{"code", 200}, {"data", nullptr}}}}, nullptr},
      {"count as text", {{"mvMusicFreeCount", "900"}}, nullptr},
      {"offer title a number", {{"mvMusicFreeCount", 900}, {"isAllDay", {{"title", 5}}}}, nullptr},
      {"reward received as text",
       {{"mvMusicFreeCount", 900}, {"isAllDay", {{"rewards", json::array({{{"received", "1"}}})}}}},
       nullptr},
  };
  answer({{"mvMusicFreeCount", 300}, {"openFreePlaySign", 1}, {"mvDuration", 30}});
  ZelAdFreePlayModel m;
  ASSERT_TRUE(request(m));
  const json before = stored();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetFake();
    if (!c.fault.is_null()) addFault(kPath, c.fault);
    answer(c.data.is_null() ? json({{"mvMusicFreeCount", 900}}) : c.data);
    AppClock::advance(1000);
    const qint64 left = m.availableTime();
    EXPECT_FALSE(request(m));
    EXPECT_EQ(m.freeCount(), 300);
    EXPECT_EQ(m.availableTime(), left);
    EXPECT_EQ(*m.initialTimestamp(), kClockStart);
    EXPECT_TRUE(m.isCounting());
    EXPECT_EQ(stored(), before);
  }
}

TEST_F(FreePlay, TheAllDayOfferIsReadAndReported) {
  struct Case {
    const char* name;
    json offer;  // null: no "isAllDay" key
    bool has;
    qint64 watched, needWatch;
  } cases[] = {
      {"absent", nullptr, false, 0, 0},
      {"empty object", json::object(), true, 0, 3},
      {"watched only", {{"watched", 2}}, true, 2, 0},
      {"full",
       {{"watched", 1},
        {"needWatch", 4},
        {"title", "t"},
        {"subTitle", "s"},
        {"btn1", "a"},
        {"btn2", "b"},
        {"originalWatch", 5},
        {"rewards", json::array({{{"received", 1}, {"increase", "+10"}, {"text", "x"}}})}},
       true,
       1,
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json data = {{"mvMusicFreeCount", 60}};
    if (!c.offer.is_null()) data["isAllDay"] = c.offer;
    answer(data);
    syncAwait(SpUtil::remove(kKey));
    ZelAdFreePlayModel m;
    m.init();  // asks the service, and makes the model the record's source
    ASSERT_TRUE(spinUntil([&] { return m.initialTimestamp().has_value(); }));
    ASSERT_EQ(m.hasAllDayOffer(), c.has);
    if (c.has) {
      EXPECT_EQ(m.allDay()->watched, c.watched);
      EXPECT_EQ(m.allDay()->needWatch, c.needWatch);
    }
  }
  // The last case's record: the need-watch number as GROUP, watched as NUM.
  ASSERT_TRUE(spinUntil([] {
    return logRecords().dump().find(
               "check_free_all_day|ENTRYINPAGE:experimental|ADTYPE:PlayViewReward|"
               "SUBTYPE:free_all_day|GROUP:4|NUM:1") != std::string::npos;
  })) << logRecords().dump();
}

TEST_F(FreePlay, LoginLogoutAndRefreshEachAskAgain) {
  ZelAdFreePlayModel m;
  m.init();
  ASSERT_TRUE(spinUntil([] { return requests(kPath).size() == 1; })) << requests(kPath).dump();
  eventBus().fire(LoginChangeEvent{true});
  eventBus().fire(LoginChangeEvent{false});
  eventBus().fire(PageRefreshEvent{});
  ASSERT_TRUE(spinUntil([] { return requests(kPath).size() == 4; }));
  for (const json& c : checks(kPath)) EXPECT_EQ(c["sign"], "none");
}

TEST_F(FreePlay, AnUnreadableStoredConfigIsIgnored) {
  for (const char* text : {"not json", "[1,2]", R"({"mvMusicFreeCount":"x"})"}) {
    SCOPED_TRACE(text);
    syncAwait(SpUtil::setString(kKey, QString::fromUtf8(text)));
    addFault(kPath, {{"status", 500}});
    ZelAdFreePlayModel m;
    m.init();
    EXPECT_EQ(m.availableTime(), 0);
    EXPECT_FALSE(m.isCounting());
    EXPECT_FALSE(m.initialTimestamp().has_value());
    resetFake();
  }
}

// The free-time indicator: when it shows, its time text, and its records.

#include "dialogs_env.h"
#include "log/lr_log.h"
#include "models/ad/zel_ad_free_play_model.h"
#include "models/user_model.h"
#include "widget/free_time_indicator_progress.h"

using namespace dialogs_test;

// Only the first row shows: not a paid member, not a free member, card time expired, and
// openFreePlaySign exactly 1. Signs 0 and 2 both hide it, so the sign must equal 1 and not merely
// be set. Each other row breaks at least one of these four conditions.
TEST(FreeTimeIndicator, ShownOnlyToNonMembersWithoutCardTimeWhileOffered) {
  struct Row {
    bool paid, freeVip, cardExpired;
    qint64 sign;
    bool shown;
  };
  const Row rows[] = {
      {false, false, true, 1, true},   {true, false, true, 1, false},
      {false, true, true, 1, false},   {true, true, true, 1, false},
      {false, false, false, 1, false}, {false, false, true, 0, false},
      {false, false, true, 2, false},  {true, false, false, 0, false},
  };
  for (const Row& r : rows) {
    FreeTimeInputs in;
    in.paidVip = r.paid;
    in.freeVip = r.freeVip;
    in.cardExpired = r.cardExpired;
    in.openFreePlaySign = r.sign;
    // A fixed positive time, so the four flags alone decide each row.
    in.availableTime = 100;
    EXPECT_EQ(isShowFreeTime(in), r.shown)
        << "paid " << r.paid << " free " << r.freeVip << " card expired " << r.cardExpired
        << " sign " << r.sign;
  }
}

// Below 3600 s the text is MM:SS; from 3600 s on it is HH:MM:SS. So 3599 gives 59:59 and 3661
// gives 01:01:01 (1 h, 1 min, 1 s). Zero and negative times both read 00:00 and count as expired,
// while one second left does not.
TEST(FreeTimeIndicator, RemainingTimeTexts) {
  struct Row {
    qint64 seconds;
    const char* text;
    bool expired;
  };
  const Row rows[] = {
      {3599, "59:59", false},     {3600, "01:00:00", false}, {-5, "00:00", true},
      {0, "00:00", true},         {1, "00:01", false},       {59, "00:59", false},
      {36000, "10:00:00", false}, {3661, "01:01:01", false},
  };
  for (const Row& r : rows) {
    FreeTimeInputs in;
    in.availableTime = r.seconds;
    EXPECT_EQ(FreeTimeIndicatorProgress::expireTime(in), QString(r.text)) << r.seconds;
    EXPECT_EQ(FreeTimeIndicatorProgress::isExpireTime(in), r.expired) << r.seconds;
  }
}

TEST(FreeTimeIndicator, RecordFieldsInOrderWithTheStoredValue) {
  // Pins the key order of the record and that the available time is stored as given: -3 stays -3.
  EXPECT_EQ(
      JsonReader::dump(FreeTimeIndicatorProgress::record("showBtn", -3)),
      R"({"ENTRYINPAGE":"pc_barFreePlay","BTN_NAME":"PlayFreeVIP","ADOP":"showBtn","ADTYPE":"PlayViewReward","AVAILABLE_TIME":-3})");
}

class FreeTimeControlTest : public DialogsTest {
 protected:
  // The indicator's records that reached the log service.
  static std::vector<std::string> records(const std::string& op) {
    std::vector<std::string> out;
    for (const auto& r : svc::logRecords()) {
      const std::string s = r.get<std::string>();
      if (s.find("pc_barFreePlay") != std::string::npos &&
          s.find("ADOP:" + op + "|") != std::string::npos)
        out.push_back(s);
    }
    return out;
  }
};

TEST_F(FreeTimeControlTest, CountsDownAndSendsShowBtnOnceForItsLife) {
  // 3601 free seconds is one second over an hour, so the first text is 01:00:01 and the second
  // tick crosses into the MM:SS form.
  svc::setState({{"advert_config",
                  {{"mvMusicFreeCount", 3601}, {"openFreePlaySign", 1}, {"mvDuration", 30}}}});
  ZelAdFreePlayModel freePlay;
  ASSERT_TRUE(syncAwait(freePlay.doRequestConfig()));
  FreeTimeIndicatorProgress control(Store::userModel, &freePlay);
  EXPECT_TRUE(control.shown());
  EXPECT_TRUE(control.hasTime());
  EXPECT_EQ(control.timeText(), "01:00:01");
  QSignalSpy spy(&control, &FreeTimeIndicatorProgress::changed);
  testClock().advance(1000);
  EXPECT_EQ(control.timeText(), "01:00:00");
  testClock().advance(1000);
  EXPECT_EQ(control.timeText(), "59:59");
  testClock().advance(3000);
  EXPECT_EQ(spy.count(), 5) << "one notification per second of the countdown";

  // Also waits until no posts are in flight, so a second showBtn still on its way would be counted
  // before the size check.
  ASSERT_TRUE(spinUntil([] { return !records("showBtn").empty() && LRLog::postsInFlight() == 0; }));
  const auto shown = records("showBtn");
  ASSERT_EQ(shown.size(), 1u) << "showBtn once although the control refreshed every second";
  // The record carries the time at first show, 3601, not the counted-down value.
  EXPECT_NE(shown[0].find("AVAILABLE_TIME:3601|"), std::string::npos) << shown[0];

  // A new control sends it again.
  FreeTimeIndicatorProgress again(Store::userModel, &freePlay);
  ASSERT_TRUE(
      spinUntil([] { return records("showBtn").size() == 2 && LRLog::postsInFlight() == 0; }));
}

TEST_F(FreeTimeControlTest, MembersSeeNothingAndATapWithoutTimeStillRecordsAndOpens) {
  svc::setState({{"advert_config", {{"mvMusicFreeCount", 0}, {"openFreePlaySign", 1}}}});
  ZelAdFreePlayModel freePlay;
  syncAwait(freePlay.doRequestConfig());
  FreeTimeIndicatorProgress control(Store::userModel, &freePlay);
  EXPECT_TRUE(control.shown());
  EXPECT_FALSE(control.hasTime()) << "only the button, no pill";

  int opened = 0;
  // The comma expression counts the call and then reports the dialog as opened.
  FreeTimeIndicatorProgress::setUnlockDialogOpener([&] { return ++opened, true; });
  control.tap();
  EXPECT_EQ(opened, 1);
  // Clears the opener, whose lambda holds opened by reference, before that local goes out of
  // scope.
  FreeTimeIndicatorProgress::setUnlockDialogOpener({});
  ASSERT_TRUE(
      spinUntil([] { return records("clickEffect").size() == 1 && LRLog::postsInFlight() == 0; }));

  // Membership ends one day (86400000 ms) after the manual clock's now, so the user becomes a paid
  // member and the same control now hides, following the user model.
  logIn(AppClock::nowMs() + 86400000);
  EXPECT_TRUE(Store::userModel->isPaidVip());
  EXPECT_FALSE(control.shown()) << "a paid member never sees it";
}

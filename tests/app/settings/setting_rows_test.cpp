// The shared settings rows and the option popup: when a select row is an
// empty placeholder, and how the popup selects and closes.

#include "extensions/dialog_utils.h"
#include "pages/setting/setting_common.h"
#include "settings_env.h"

using namespace settings_test;

// A row is shown only when index lies inside options, and content is that option's text, else
// empty. -1, 3 against three options, and any index against no options all give placeholders.
TEST(SettingRows, SelectRowIsAPlaceholderWithoutAValidSelection) {
  const QStringList three{"a", "b", "c"};
  const struct {
    const char* name;
    QStringList options;
    int index;
    bool shown;
    const char* content;
  } rows[] = {
      {"first", three, 0, true, "a"},   {"last", three, 2, true, "c"},
      {"-1", three, -1, false, ""},     {"past the end", three, 3, false, ""},
      {"no options", {}, 0, false, ""}, {"no options, -1", {}, -1, false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // One badge is given for three options, so the list is padded to the option count.
    const QVariantMap row = setting_common::selectRow("标题", r.options, r.index, {"vip.svg"});
    EXPECT_EQ(row["shown"].toBool(), r.shown);
    EXPECT_EQ(row["content"].toString(), QString::fromUtf8(r.content));
    EXPECT_EQ(row["title"].toString(), "标题");
    // One badge per option, "" where none was given.
    EXPECT_EQ(row["badges"].toStringList().size(), r.options.size());
  }
}

// open shows the popup at (300, 200) with a callback that records each chosen index, then waits
// for current(). The spinUntil result is dropped, so open can return null, which each test checks
// with ASSERT_NE.
class SettingPopupTest : public SettingsTest {
 protected:
  SettingPopupMenu* open(const QStringList& options, int selected) {
    SettingPopupMenu::show(options, selected, {}, QPointF(300, 200),
                           [this](int i) { chosen.push_back(i); });
    spinUntil([] { return SettingPopupMenu::current() != nullptr; });
    return SettingPopupMenu::current();
  }
  std::vector<int> chosen;
};

// select closes the popup, calls back once with the index and clears current().
TEST_F(SettingPopupTest, ATapSelectsCallsBackOnceAndCloses) {
  SettingPopupMenu* menu = open({"16", "20", "24"}, 2);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(openDialogs(), std::vector<QString>{"SettingPopupMenu"});
  EXPECT_EQ(menu->selectedIndex(), 2);
  // The anchor keeps the y of the point passed to show.
  EXPECT_DOUBLE_EQ(menu->anchorY(), 200);
  menu->select(0);
  EXPECT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  EXPECT_EQ(chosen, std::vector<int>{0});
  EXPECT_EQ(SettingPopupMenu::current(), nullptr);
}

// dismiss closes the popup and never calls back.
TEST_F(SettingPopupTest, APressOutsideClosesWithoutACallback) {
  SettingPopupMenu* menu = open({"夜间模式", "日间模式"}, 1);
  ASSERT_NE(menu, nullptr);
  menu->dismiss();
  EXPECT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  EXPECT_TRUE(chosen.empty());
}

// While "/AlertPage" is the top route, select and dismiss do nothing: the popup stays open and no
// callback runs. Once TopRoute names the popup again, dismiss closes it.
TEST_F(SettingPopupTest, ClosingActsOnlyWhileThePopupIsTheTopRoute) {
  SettingPopupMenu* menu = open({"a", "b"}, 0);
  ASSERT_NE(menu, nullptr);
  // Another route came on top (a dialog opened from elsewhere).
  TopRoute::set("/AlertPage");
  menu->select(1);
  menu->dismiss();
  QCoreApplication::processEvents();
  EXPECT_EQ(openDialogs(), std::vector<QString>{"SettingPopupMenu"});
  EXPECT_TRUE(chosen.empty());
  TopRoute::set("SettingPopupMenu");
  menu->dismiss();
  EXPECT_TRUE(spinUntil([] { return openDialogs().empty(); }));
}

// With no options, select(0) is out of range: the popup still closes, with no callback.
TEST_F(SettingPopupTest, APopupWithNoOptionsSelectsNothing) {
  SettingPopupMenu* menu = open({}, -1);
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->options().isEmpty());
  menu->select(0);
  EXPECT_TRUE(spinUntil([] { return openDialogs().empty(); }));
  EXPECT_TRUE(chosen.empty());
}

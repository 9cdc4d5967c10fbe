// Safe dialogs, toasts and the small view helpers.

#include <gtest/gtest.h>
#include <QQuickItem>
#include <QQuickWindow>

#include "config/global_config.h"
#include "extensions/dialog_utils.h"
#include "extensions/toast.h"
#include "extensions/view_extensions.h"
#include "main/installed_hooks.h"
#include "models/dialog_control_model.h"
#include "test_support.h"
#include "theme/skin_color.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"
#include "utils/sp_util.h"
#include "utils/string_extension.h"
#include "utils/utils.h"

namespace {

using testsupport::drainEvents;
using testsupport::syncAwait;

constexpr qint64 kStart = 1767607200000LL;

class ViewHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    AppClock::useManualTime(kStart);
    GlobalConfig::resetForTesting();
    TopRoute::set("");
    Toast::cancel();
    // Toasts reach the theme through what the start-up installs.
    installLayerHooks();
  }
  void TearDown() override {
    Toast::cancel();
    GlobalConfig::resetForTesting();
    AppClock::useRealTime();
  }
  void showHomeBody() { GlobalConfig::setHomeBodyItem(&body); }
  QQuickItem body;
};

struct Shown {
  std::optional<QVariant> result;
  QCoro::Task<> task;
  Shown(QString name) : task(run(std::move(name), props())) {}
  static QVariantMap props() { return {{"title", QStringLiteral("创建歌单")}}; }
  QCoro::Task<> run(QString name, QVariantMap properties) {
    const QUrl view(QStringLiteral("qrc:/x/Dialog.qml"));
    QVariant r = co_await showSafeDialog(name, view, properties);
    result = r;
  }
};

TEST_F(ViewHelpers, SafeDialogIsShownOnceAtATime) {
  SafeDialogHost* host = SafeDialogHost::instance();
  // Without the home body nothing is shown.
  Shown none("crate_playlist_dialog");
  ASSERT_TRUE(none.result);
  EXPECT_EQ(*none.result, QVariant(false));
  EXPECT_TRUE(host->dialogs().isEmpty());

  showHomeBody();
  TopRoute::set("recommendPage");
  Shown first("crate_playlist_dialog");
  EXPECT_FALSE(first.result) << "open until it closes";
  ASSERT_EQ(host->dialogs().size(), 1);
  const QVariantMap entry = host->dialogs().first().toMap();
  EXPECT_EQ(entry.value("name"), "crate_playlist_dialog");
  EXPECT_EQ(entry.value("source").toUrl(), QUrl("qrc:/x/Dialog.qml"));
  EXPECT_EQ(entry.value("properties").toMap().value("title"), "创建歌单");
  EXPECT_EQ(TopRoute::name(), "crate_playlist_dialog");

  Shown second("crate_playlist_dialog");
  ASSERT_TRUE(second.result);
  EXPECT_EQ(*second.result, QVariant(false)) << "the same dialog is not stacked";
  EXPECT_EQ(host->dialogs().size(), 1);

  // Another dialog may go on top; closing it gives the first back the top.
  Shown other("delPlayList_dialog");
  EXPECT_EQ(host->dialogs().size(), 2);
  host->close("delPlayList_dialog", true);
  ASSERT_TRUE(testsupport::spinUntil([&] { return other.result.has_value(); }));
  EXPECT_EQ(*other.result, QVariant(true));
  EXPECT_EQ(TopRoute::name(), "crate_playlist_dialog");
  EXPECT_FALSE(first.result);

  host->close("crate_playlist_dialog", QStringLiteral("list name"));
  ASSERT_TRUE(testsupport::spinUntil([&] { return first.result.has_value(); }));
  EXPECT_EQ(*first.result, QVariant(QStringLiteral("list name")));
  EXPECT_EQ(TopRoute::name(), "recommendPage");
  EXPECT_TRUE(host->dialogs().isEmpty());
  host->close("crate_playlist_dialog", 1);  // closing twice is harmless

  // The dialog can be shown again once it closed.
  Shown again("crate_playlist_dialog");
  EXPECT_FALSE(again.result);
  host->close("crate_playlist_dialog");
  ASSERT_TRUE(testsupport::spinUntil([&] { return again.result.has_value(); }));
}

TEST_F(ViewHelpers, ToastReplacedAtOnceKeepsItsFinishTime) {
  QStringList finished;
  ToastOptions a;
  a.durationSeconds = 2;
  a.onFinish = [&] { finished << "a"; };
  Toast::show("first", a);
  EXPECT_TRUE(Toast::instance()->showing());
  AppClock::advance(500);
  ToastOptions b;
  b.durationSeconds = 3;
  b.onFinish = [&] { finished << "b"; };
  Toast::show("second", b);
  EXPECT_EQ(Toast::instance()->text(), "second") << "replaced at once";
  AppClock::advance(1499);
  EXPECT_TRUE(finished.isEmpty());
  AppClock::advance(1);
  EXPECT_EQ(finished, QStringList{"a"}) << "the first toast's own time";
  EXPECT_TRUE(Toast::instance()->showing());
  AppClock::advance(1500);
  EXPECT_EQ(finished, (QStringList{"a", "b"}));
  EXPECT_FALSE(Toast::instance()->showing());

  // Defaults, and a cancelled toast still finishes at its own time.
  ToastOptions c;
  c.onFinish = [&] { finished << "c"; };
  Toast::show("third", c);
  EXPECT_EQ(Toast::instance()->backgroundColor(), 0xAA000000u);
  EXPECT_EQ(Toast::instance()->textColor(), 0xFFFFFFFFu);
  EXPECT_TRUE(Toast::instance()->modal());
  Toast::cancel();
  EXPECT_FALSE(Toast::instance()->showing());
  AppClock::advance(1999);
  EXPECT_EQ(finished.size(), 2);
  AppClock::advance(1);
  EXPECT_EQ(finished, (QStringList{"a", "b", "c"}));
}

TEST_F(ViewHelpers, ShowToastFollowsTheThemeAndNeedsTheHomeBody) {
  syncAwait(SpUtil::getInstance());
  syncAwait(SpUtil::setBool("isDark", false));
  bool playPage = false;
  GlobalConfig::setPageStateProviders({[] { return QString("discoverPage"); },
                                       [] { return QString(); }, [] { return true; },
                                       [&] { return playPage; }});
  Utils::showToast("hidden");
  StringExt::toast("also hidden");
  EXPECT_FALSE(Toast::instance()->showing()) << "no home body, no toast";

  showHomeBody();
  const struct {
    bool dark, playPage;
    quint32 background, text;
  } rows[] = {
      {false, false, 0xFFFBFBFC, 0xFF000000},
      {false, true, 0xFF393939, 0xFFFFFFFF},
      {true, false, 0xFF393939, 0xFFFFFFFF},
  };
  for (const auto& r : rows) {
    syncAwait(SpUtil::setBool("isDark", r.dark));
    playPage = r.playPage;
    Utils::showToast("hello");
    EXPECT_TRUE(Toast::instance()->showing());
    EXPECT_EQ(Toast::instance()->text(), "hello");
    EXPECT_EQ(Toast::instance()->backgroundColor(), r.background) << r.dark << r.playPage;
    EXPECT_EQ(Toast::instance()->textColor(), r.text) << r.dark << r.playPage;
  }
  Toast::cancel();
  for (const char* empty : {"", "null"}) {
    StringExt::toast(empty);
    EXPECT_FALSE(Toast::instance()->showing()) << empty;
  }
  StringExt::toast("NULL");
  EXPECT_EQ(Toast::instance()->text(), "NULL");
}

// What a lower floor reaches through an installed hook fails loudly while
// the hook is missing: nothing shown, an error line in the local log.
TEST_F(ViewHelpers, MissingHooksWriteAnErrorLine) {
  QStringList errors;
  setLocalLogSink({{},
                   {},
                   [&](const QString& tag, const QString& sub, const QString& msg,
                       const std::source_location&) { errors << tag + "/" + sub + " " + msg; }});
  showHomeBody();
  Utils::setToastPresenter({});
  Utils::showToast("nobody shows this");
  EXPECT_FALSE(Toast::instance()->showing());
  DialogControlModel::setFreeTimeDialogOpener({});
  EXPECT_FALSE(DialogControlModel::openFreeTimeDialog(FreeTimeType::listen));
  EXPECT_TRUE(SafeDialogHost::instance()->dialogs().isEmpty());
  setLocalLogSink({});
  EXPECT_EQ(errors, (QStringList{"utils/toast no toast presenter installed: nobody shows this",
                                 "dialog/freeTime no unlock dialog opener installed (kind 2)"}));

  installLayerHooks();
  Utils::showToast("shown again");
  EXPECT_EQ(Toast::instance()->text(), "shown again");
}

TEST_F(ViewHelpers, SafeStateOnlyWhileTheViewIsShown) {
  int applied = 0;
  EXPECT_FALSE(StateExt::safeState(nullptr, [&] { ++applied; }));
  QObject plain;
  EXPECT_TRUE(StateExt::safeState(&plain, [&] { ++applied; }));
  QQuickItem loose;  // not in a window
  EXPECT_FALSE(StateExt::safeState(&loose, [&] { ++applied; }));
  QQuickWindow window;
  QQuickItem shown(window.contentItem());
  EXPECT_TRUE(StateExt::safeState(&shown, [&] { ++applied; }));
  EXPECT_TRUE(StateExt::safeStateSimple(&shown));
  EXPECT_EQ(applied, 2);
  QPointer<QObject> gone(new QObject);
  delete gone.data();
  EXPECT_FALSE(StateExt::safeState(gone, [&] { ++applied; }));
  EXPECT_EQ(applied, 2);
}

TEST_F(ViewHelpers, TimeAgoIsTheLocalDate) {
  // Asia/Shanghai (UTC+8): 2024-03-05 20:30 UTC is already 6 March.
  EXPECT_EQ(DateTimeExt::timeAgo(QDateTime(QDate(2024, 3, 5), QTime(20, 30), Qt::UTC)),
            "2024-03-06");
  EXPECT_EQ(DateTimeExt::timeAgo(QDateTime(QDate(2024, 3, 5), QTime(9, 15))), "2024-03-05");
}

}  // namespace

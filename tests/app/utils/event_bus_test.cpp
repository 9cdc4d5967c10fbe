#include <gtest/gtest.h>
#include <QObject>
#include <memory>
#include <stdexcept>

#include "eventbus/event_bus.h"
#include "eventbus/events.h"
#include "extensions/guarded_zone.h"
#include "test_support.h"
#include "utils/app_clock.h"

// A step that throws, with a name the stack trace shows (the test program
// exports its symbols).
[[gnu::noinline]] void lirraTestThrowingStep(int n) {
  if (n > 0) throw std::runtime_error("step failed");
}

namespace {

using testsupport::drainEvents;

TEST(EventBus, DeliversAfterFireReturnsInFiringOrderAcrossTypes) {
  std::vector<QString> seen;
  Subscription a = eventBus().on<LoginChangeEvent>(
      [&](const LoginChangeEvent& e) { seen.push_back(e.isLogin ? "login:true" : "login:false"); });
  Subscription b = eventBus().on<WindowInnerSizeEvent>(
      [&](const WindowInnerSizeEvent& e) { seen.push_back("width:" + QString::number(e.width)); });
  eventBus().fire(LoginChangeEvent(true));
  eventBus().fire(WindowInnerSizeEvent(800));
  eventBus().fire(LoginChangeEvent(false));
  EXPECT_TRUE(seen.empty()) << "no handler may run before fire() returns";
  drainEvents();
  EXPECT_EQ(seen, (std::vector<QString>{"login:true", "width:800", "login:false"}));
}

TEST(EventBus, OnlyEventsFiredAfterSubscribingAreDelivered) {
  int count = 0;
  eventBus().fire(PageRefreshEvent());  // nobody listens: dropped
  Subscription late = eventBus().on<PageRefreshEvent>([&](const PageRefreshEvent&) { ++count; });
  drainEvents();
  EXPECT_EQ(count, 0);

  // Fired before the subscription but delivered after it was made: not replayed.
  eventBus().fire(PageRefreshEvent());
  Subscription later =
      eventBus().on<PageRefreshEvent>([&](const PageRefreshEvent&) { count += 100; });
  drainEvents();
  EXPECT_EQ(count, 1);
}

TEST(EventBus, ThrowingHandlerIsIsolatedAndReachesTheZoneHandler) {
  QStringList errors;
  GuardedZone::setHandler([&](const QString& e, const QString&) { errors << e; });
  std::vector<int> order;
  Subscription s1 = eventBus().on<ThemeChangeEvent>([&](const ThemeChangeEvent&) {
    order.push_back(1);
    throw std::runtime_error("handler broke");
  });
  Subscription s2 =
      eventBus().on<ThemeChangeEvent>([&](const ThemeChangeEvent&) { order.push_back(2); });
  EXPECT_NO_THROW(eventBus().fire(ThemeChangeEvent()));
  eventBus().fire(ThemeChangeEvent());
  drainEvents();
  GuardedZone::setHandler(nullptr);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(errors, (QStringList{"handler broke", "handler broke"}));
}

TEST(GuardedZoneTest, TheReportedStackIsTheThrowersNotTheCatchers) {
  QStringList errors, stacks;
  GuardedZone::setHandler([&](const QString& e, const QString& stack) {
    errors << e;
    stacks << stack;
  });
  // Thrown after an await: the error travels to the guard on a later turn
  // of the loop, far from the throw.
  GuardedZone::guarded([]() -> QCoro::Task<> {
    co_await AppClock::sleep(0);
    lirraTestThrowingStep(1);
  }());
  drainEvents();
  // And a timer callback run through the zone.
  GuardedZone::run([] { lirraTestThrowingStep(2); });
  GuardedZone::setHandler(nullptr);
  ASSERT_EQ(errors, (QStringList{"step failed", "step failed"}));
  for (const QString& s : stacks)
    EXPECT_TRUE(s.contains("lirraTestThrowingStep")) << s.toStdString();
  // An error of a throw that was not recorded (a plain exception_ptr made
  // without a throw) falls back to the calling point.
  EXPECT_FALSE(
      GuardedZone::stackTraceOf(std::make_exception_ptr(std::runtime_error("x"))).isEmpty());
}

TEST(EventBus, CancelledAndContextBoundSubscriptionsStop) {
  int plain = 0;
  int bound = 0;
  auto context = std::make_unique<QObject>();
  Subscription p =
      eventBus().on<SearchHintKeyDownEvent>([&](const SearchHintKeyDownEvent&) { ++plain; });
  Subscription c = eventBus().on<SearchHintKeyDownEvent>(
      context.get(), [&](const SearchHintKeyDownEvent&) { ++bound; });
  EXPECT_EQ(eventBus().subscriberCount<SearchHintKeyDownEvent>(), 2u);
  eventBus().fire(SearchHintKeyDownEvent(true));
  // Cancelled after firing but before delivery: gets nothing.
  p.cancel();
  drainEvents();
  EXPECT_EQ(plain, 0);
  EXPECT_EQ(bound, 1);
  context.reset();
  eventBus().fire(SearchHintKeyDownEvent(false));
  drainEvents();
  EXPECT_EQ(bound, 1);
  EXPECT_EQ(eventBus().subscriberCount<SearchHintKeyDownEvent>(), 0u);
  {
    Subscription scoped = eventBus().on<ShowDeskLyric>([&](const ShowDeskLyric&) { ++plain; });
  }
  eventBus().fire(ShowDeskLyric());
  drainEvents();
  EXPECT_EQ(plain, 0);
}

TEST(EventBus, EventFieldsArriveIntact) {
  QString tab;
  qint64 index = -1;
  Subscription s =
      eventBus().on<SearchResultPageChangeEvent>([&](const SearchResultPageChangeEvent& e) {
        tab = e.tabName;
        index = e.index;
      });
  eventBus().fire(SearchResultPageChangeEvent("单曲", 2));
  drainEvents();
  EXPECT_EQ(tab, "单曲");
  EXPECT_EQ(index, 2);
}

}  // namespace

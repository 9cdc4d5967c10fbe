/*
 * Tests for the looper of a sync application: immediates, one-shot and repeating timers, file
 * descriptor and signal watches, and message emission. Each test drives the loop with the pass and
 * waitPass helpers. The fixture makes a fresh application per test, and record builds handlers
 * that append a name to trail so run order can be compared exactly. Deleting a returned Routine
 * cancels it. Registrations for owners other than the application are refused. Teardown must free
 * every pending handler without running it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Application.h"
#include "engine_test_util.h"

namespace {

using enginetest::makeSync;
using enginetest::pass;
using enginetest::waitPass;
using p2p::Object;
using p2p::Routine;
using p2p::SyncApplication;

class LooperTest : public ::testing::Test {
 protected:
  void SetUp() override { app.reset(makeSync()); }
  std::unique_ptr<SyncApplication> app;
  std::vector<std::string> trail;

  p2p::Handler record(const std::string& name) {
    // name is captured by value, so the handler stays valid after the caller's string is gone;
    // this is captured to reach trail.
    return [this, name](Object*) { trail.push_back(name); };
  }
  // Queues an immediate owned by the application and returns its Routine, which tests delete to
  // cancel it.
  Routine* later(const std::string& name) { return app->immediate(record(name), app.get()); }
  // A timer that ends the wait loop below.
  bool runUntil(const bool& flag, int maxPasses = 1000) {
    // Keeps waiting until the flag is set, bounded by maxPasses so a timer that never fires cannot
    // hang the test.
    for (int i = 0; i < maxPasses && !flag; ++i) waitPass(app.get());
    return flag;
  }
};

TEST_F(LooperTest, ImmediatesRunInOrderOnePerPass) {
  later("A");
  later("B");
  later("C");
  EXPECT_TRUE(trail.empty());
  // One pass runs only the first queued immediate; B and C wait for later passes.
  pass(app.get());
  EXPECT_EQ(trail, std::vector<std::string>{"A"});
  pass(app.get());
  pass(app.get());
  EXPECT_EQ(trail, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(app->routineManager()->pendingImmediates(), 0u);
}

TEST_F(LooperTest, DeletedImmediatesNeverRunAndNestedOnesGoLast) {
  app->immediate(
      [this](Object*) {
        trail.push_back("A");
        // This immediate is queued while A runs, so it goes behind C, which was already waiting.
        later("nested");
      },
      app.get());
  Routine* b = later("B");
  later("C");
  // B is deleted before any pass, so over five passes the trail is A, C, nested.
  delete b;
  for (int i = 0; i < 5; ++i) pass(app.get());
  EXPECT_EQ(trail, (std::vector<std::string>{"A", "C", "nested"}));

  // Deleting the current (armed) immediate arms the next one.
  trail.clear();
  Routine* first = later("first");
  later("second");
  // first was the armed immediate, so deleting it hands the turn to second, which runs in the very
  // next pass.
  delete first;
  pass(app.get());
  EXPECT_EQ(trail, std::vector<std::string>{"second"});
}

TEST_F(LooperTest, OneShotTimerRunsOnceAndCancelledOneNever) {
  int fired = 0, cancelled = 0;
  bool done = false;
  app->onTimeout(
      timeval{0, 2000}, [&](Object*) { ++fired; }, app.get());
  Routine* dropped = app->onTimeout(
      timeval{0, 1000}, [&](Object*) { ++cancelled; }, app.get());
  app->onTimeout(
      timeval{0, 20000}, [&](Object*) { done = true; }, app.get());
  delete dropped;
  ASSERT_TRUE(runUntil(done));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelled, 0);
}

TEST_F(LooperTest, IntervalRunsUntilItsHandlerDeletesIt) {
  int ticks = 0;
  bool done = false;
  Routine* interval = nullptr;
  interval = app->onInterval(
      timeval{0, 1000},
      [&](Object*) {
        // On the third tick the handler deletes its own interval and schedules a 10 ms one-shot to
        // end the wait; ticks must then stay at 3.
        if (++ticks == 3) {
          delete interval;
          app->onTimeout(
              timeval{0, 10000}, [&](Object*) { done = true; }, app.get());
        }
      },
      app.get());
  ASSERT_NE(interval, nullptr);
  ASSERT_TRUE(runUntil(done));
  EXPECT_EQ(ticks, 3);
}

TEST_F(LooperTest, ReadableWatchRepeatsWriteableFiresOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int readable = 0, writeable = 0;
  Routine* r = app->onReadable(
      fds[0], [&](Object*) { ++readable; }, app.get());
  Routine* w = app->onWriteable(
      fds[1], [&](Object*) { ++writeable; }, app.get());
  // One byte makes the read end readable, and the write end is writable from the start.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  for (int i = 0; i < 3; ++i) pass(app.get());
  EXPECT_EQ(readable, 3);  // the byte stays unread, so every pass sees it
  // The write end stays writable for all three passes, yet its handler runs only once.
  EXPECT_EQ(writeable, 1);
  delete r;
  delete w;
  // Both watches are deleted, so a further pass adds no calls.
  pass(app.get());
  EXPECT_EQ(readable, 3);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(LooperTest, SignalWatch) {
  int seen = 0;
  Routine* s = app->onSignal(
      SIGUSR1, [&](Object*) { ++seen; }, app.get());
  ASSERT_NE(s, nullptr);
  // raise delivers SIGUSR1 to this process. The loop waits up to ten passes for the handler to see
  // it.
  raise(SIGUSR1);
  for (int i = 0; i < 10 && seen == 0; ++i) waitPass(app.get());
  EXPECT_EQ(seen, 1);
  delete s;
}

TEST_F(LooperTest, EmitDefersSyncEmitCallsAtOnceOffMessageCancels) {
  std::vector<Object*> got;
  auto* one = app->onMessage(
      7, [&](Object* o) { got.push_back(o); }, app.get());
  auto* two = app->onMessage(
      7, [&](Object* o) { got.push_back(o); }, app.get());
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);

  // emit only schedules delivery: nothing has run yet, and after the passes both registrations
  // receive the owner pointer.
  app->emit(7, app.get());
  EXPECT_TRUE(got.empty());
  for (int i = 0; i < 3; ++i) pass(app.get());
  EXPECT_EQ(got, (std::vector<Object*>{app.get(), app.get()}));

  got.clear();
  // syncEmit calls both handlers before it returns.
  app->syncEmit(7, app.get());
  EXPECT_EQ(got.size(), 2u);

  got.clear();
  app->emit(7, app.get());
  // Unregistering after emit but before any pass cancels that registration's pending delivery,
  // leaving one registration for message 7.
  app->offMessage(one, app.get());
  for (int i = 0; i < 3; ++i) pass(app.get());
  EXPECT_EQ(got.size(), 1u);  // only the remaining registration ran
  EXPECT_EQ(app->routineManager()->registrations(7), 1u);

  // With no listener for message 99, emit queues no immediate.
  app->emit(99, app.get());  // nobody listens: nothing scheduled
  EXPECT_EQ(app->routineManager()->pendingImmediates(), 0u);
}

TEST_F(LooperTest, SyncEmitSurvivesHandlersThatUnregister) {
  int calls = 0;
  p2p::MessageExecutorPair_s* a = nullptr;
  p2p::MessageExecutorPair_s* b = nullptr;
  // The first call removes both registrations, yet the second still runs in this syncEmit;
  // afterwards message 5 has none.
  auto drop = [&](Object*) {
    ++calls;
    if (a) app->offMessage(a, app.get());
    if (b) app->offMessage(b, app.get());
    a = b = nullptr;
  };
  a = app->onMessage(5, drop, app.get());
  b = app->onMessage(5, drop, app.get());
  app->syncEmit(5, app.get());
  EXPECT_EQ(calls, 2);  // removed during the dispatch, still called in it
  EXPECT_EQ(app->routineManager()->registrations(5), 0u);
}

TEST_F(LooperTest, HandlerUnregisteringItsOwnEmissionIsSafe) {
  int calls = 0;
  p2p::MessageExecutorPair_s* reg = nullptr;
  reg = app->onMessage(
      3,
      [&](Object*) {
        ++calls;
        app->offMessage(reg, app.get());  // cancels the second, pending emission
      },
      app.get());
  // Two emissions are queued; the first run unregisters, so the second delivery never happens.
  app->emit(3, app.get());
  app->emit(3, app.get());
  for (int i = 0; i < 4; ++i) pass(app.get());
  EXPECT_EQ(calls, 1);
}

TEST_F(LooperTest, NothingRunsAfterTeardown) {
  auto counter = std::make_shared<int>(0);
  {
    // Every registration below copies bump and with it counter; any copy that survived teardown
    // would keep use_count above 1.
    auto bump = [counter](Object*) { ++*counter; };
    app->immediate(bump, app.get());
    app->immediate(bump, app.get());
    app->onTimeout(timeval{0, 0}, bump, app.get());
    app->onInterval(timeval{0, 1000}, bump, app.get());
    app->onMessage(11, bump, app.get());
    app->emit(11, app.get());
  }
  app.reset();  // teardown without a single pass
  EXPECT_EQ(*counter, 0);
  EXPECT_EQ(counter.use_count(), 1);  // every handler copy was freed
  // Teardown clears the global application and engine pointers.
  EXPECT_EQ(p2p::kApp, nullptr);
  EXPECT_EQ(p2p::kEngine, nullptr);
}

TEST_F(LooperTest, ForeignOwnersAreNotServed) {
  Object stranger;
  // A stranger that is not the application gets nullptr from both kinds of registration.
  EXPECT_EQ(app->immediate(record("x"), &stranger), nullptr);
  EXPECT_EQ(app->onMessage(1, record("x"), &stranger), nullptr);
}

}  // namespace

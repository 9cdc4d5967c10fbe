/*
 * Unit tests for the framework layer. They cover serial stamping and destroy on objects, the
 * owning function wrapper, the single-slot event registry, the per-owner event registry and the
 * byte queue wrapper. Each test drives one piece through its public calls and checks the visible
 * outcome. Widget and Hub are small subclasses that give callbacks the concrete type, and
 * FailingInit makes init report a failure. The tests share no state except the per-thread serial
 * counter, which is why the serial test uses a fresh thread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/Buffer.h"
#include "framework/MultiObservable.h"
#include "framework/Object.h"
#include "framework/Observable.h"
#include "framework/function.h"

namespace {

using p2p::Object;

// An observable with the typed registration every engine class offers.
class Widget : public p2p::Observable {
 public:
  // Forwards to onAs with this, so the stored callback is called with a Widget* rather than the
  // base type. It returns the widget, which lets registrations be chained as in the replacement
  // test.
  Widget* on(const char* name, p2p::function<void(Widget*)> fn) {
    return onAs(this, name, std::move(fn));
  }
  // Bumped by the self-removing callback, so the test can prove it ran exactly once across two
  // triggers.
  int hits = 0;
};

// Passing Hub as the template argument lets callbacks receive Hub* and lets on() return Hub* for
// chaining.
class Hub : public p2p::MultiObservable<Hub> {};

class FailingInit : public Object {
 public:
  // A nonzero init result; the test below still expects create to return a named object with a
  // nonzero serial, not null.
  int init() override { return 7; }
};

TEST(Object, SerialNumbersArePerThreadAndDestroyMarksDead) {
  uint32_t first = 0, second = 0;
  // A new thread starts its own serial counter, so the two objects made here must get 1 and 2,
  // whatever the main thread created before.
  std::thread t([&] {
    std::unique_ptr<Object> a(Object::create<Object>("A"));
    std::unique_ptr<Object> b(Object::create<Object>("B"));
    first = a->serialNo();
    second = b->serialNo();
    EXPECT_STREQ(b->className(), "B");
    // The object stays allocated until the unique_ptr frees it, but after destroy its serial must
    // read kDeadSerial.
    b->destroy();
    EXPECT_EQ(b->serialNo(), Object::kDeadSerial);
  });
  t.join();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
}

TEST(Object, FailingInitStillYieldsAStampedObject) {
  std::unique_ptr<FailingInit> o(Object::create<FailingInit>("FailingInit"));
  ASSERT_NE(o, nullptr);
  EXPECT_STREQ(o->className(), "FailingInit");
  EXPECT_NE(o->serialNo(), 0u);
}

TEST(Function, CopiesOwnTheirCallable) {
  auto shared = std::make_shared<int>(41);
  p2p::function<int()> copy;
  {
    p2p::function<int()> original([shared] { return ++*shared; });
    copy = original;
    // The original and the copy share the one int through their captured pointers, so this call
    // moves it from 41 to 42 and the copy later sees 43.
    EXPECT_EQ(original(), 42);
  }
  // The original and its captured copy are gone; the clone still works.
  EXPECT_EQ(copy(), 43);
  // Two holders are left: the local pointer and the capture inside copy. The original's capture
  // was released when the block ended.
  EXPECT_EQ(shared.use_count(), 2);
  // Assigning nullptr must destroy the held callable and its capture, so the count drops to 1 and
  // the wrapper tests false.
  copy = nullptr;
  EXPECT_FALSE(copy);
  EXPECT_EQ(shared.use_count(), 1);
}

int twice(int v) {
  return 2 * v;
}

TEST(Function, HoldsPlainFunctionPointersAndIsEmptyByDefault) {
  p2p::function<int(int)> f(&twice);
  p2p::function<int(int)> g = f;
  EXPECT_EQ(g(21), 42);
  p2p::function<int(int)> none;
  EXPECT_FALSE(none);
  // A null function pointer must give an empty wrapper, the same as default construction.
  p2p::function<int(int)> nullPtr(static_cast<int (*)(int)>(nullptr));
  EXPECT_FALSE(nullPtr);
}

TEST(Observable, SecondRegistrationReplacesTheFirst) {
  Widget w;
  std::vector<std::string> log;
  // Both registrations use one name, so the second replaces the first slot instead of queueing
  // behind it; only "second" is logged.
  w.on("done", [&](Widget*) { log.push_back("first"); })->on("done", [&](Widget*) {
    log.push_back("second");
  });
  w.trigger("done");
  EXPECT_EQ(log, std::vector<std::string>{"second"});
}

TEST(Observable, NamesAreComparedByTextNotAddress) {
  Widget w;
  char name[] = "done";  // same text at another address
  int calls = 0;
  w.on("done", [&](Widget*) { ++calls; });
  EXPECT_TRUE(w.isCallable(name));
  w.trigger(name);
  EXPECT_EQ(calls, 1);
}

TEST(Observable, CallbackRemovingItselfRunsToItsEnd) {
  Widget w;
  std::string trail;
  w.on("done", [&](Widget* self) {
    trail += "a";
    // off runs while this callable is executing. The registry must keep it alive until it returns,
    // or the lines after this one would touch freed captures.
    self->off("done");
    trail += "b";  // the running callable must still be alive here
    self->hits++;
  });
  w.trigger("done");
  // The second trigger finds nothing registered, so trail and hits stay at a single run.
  w.trigger("done");
  EXPECT_EQ(trail, "ab");
  EXPECT_EQ(w.hits, 1);
  EXPECT_FALSE(w.isCallable("done"));
}

TEST(Observable, EmptyFunctionRemovesAndTriggerIsHarmless) {
  Widget w;
  w.on("done", [](Widget*) {});
  // Registering an empty function under an existing name acts as removal.
  w.on("done", p2p::function<void(Widget*)>());
  EXPECT_FALSE(w.isCallable("done"));
  w.trigger("done");
  w.trigger("never-registered");
}

TEST(Observable, WarnAndErrorAreEventsAndDestroyKeepsOnlyTheWarning) {
  Widget w;
  int seenError = 0;
  std::string seenWarn;
  w.on("error", [&](Widget* self) { seenError = self->lastErrorCode(); });
  w.on("warn", [&](Widget* self) { seenWarn = self->lastWarnMessage(); });
  // error and warn store their code and message first and then fire the event of the same name, so
  // each callback reads the value just stored.
  w.error(-5, "broken");
  w.warn(3, "slow");
  EXPECT_EQ(seenError, -5);
  EXPECT_EQ(seenWarn, "slow");

  // destroy drops all registrations and the stored error, but the last warning code and message
  // survive it.
  w.destroy();
  EXPECT_FALSE(w.isCallable("error"));
  EXPECT_FALSE(w.isCallable("warn"));
  EXPECT_EQ(w.lastErrorCode(), 0);
  EXPECT_EQ(w.lastErrorMessage(), "");
  EXPECT_EQ(w.lastWarnCode(), 3);
  EXPECT_EQ(w.lastWarnMessage(), "slow");
  EXPECT_EQ(w.serialNo(), Object::kDeadSerial);
}

TEST(MultiObservable, RemovalDuringDispatchTakesEffectNextTime) {
  Hub hub;
  // Owners at known address order.
  Object owners[2];
  Object* a = &owners[0];
  Object* b = &owners[1];
  std::vector<std::string> calls;
  hub.on(
      "ready", [&](Hub*) { calls.push_back("B"); }, b);
  hub.on(
      "ready",
      [&](Hub* h) {
        calls.push_back("A");
        h->offAll(b);
        h->on(
            "ready", [&](Hub*) { calls.push_back("late"); }, &owners[1]);
        h->off("ready", &owners[1]);
      },
      a);
  hub.trigger("ready");
  EXPECT_EQ(calls, (std::vector<std::string>{"A", "B"}));
  calls.clear();
  hub.trigger("ready");
  EXPECT_EQ(calls, (std::vector<std::string>{"A"}));
}

TEST(MultiObservable, OwnersAreCalledInAddressOrderOnePerOwner) {
  Hub hub;
  Object owners[3];
  std::vector<int> calls;
  hub.on(
      "x", [&](Hub*) { calls.push_back(2); }, &owners[2]);
  hub.on(
      "x", [&](Hub*) { calls.push_back(0); }, &owners[0]);
  hub.on(
      "x", [&](Hub*) { calls.push_back(-1); }, &owners[1]);
  hub.on(
      "x", [&](Hub*) { calls.push_back(1); }, &owners[1]);  // replaces -1
  hub.trigger("x");
  // The order follows owner addresses 0, 1, 2, not the registration order 2, 0, 1.
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));
}

TEST(MultiObservable, EmptyFunctionAndNullOwnerRemove) {
  Hub hub;
  Object a, b;
  auto noop = [](Hub*) {};
  hub.on("x", noop, &a)->on("x", noop, &b)->on("y", noop, &a);

  // An empty function removes only owner a's entry for "x"; b's entry keeps the event alive.
  hub.on("x", p2p::function<void(Hub*)>(), &a);
  EXPECT_TRUE(hub.isCallable("x"));  // b still listens
  hub.off("x", &b);
  EXPECT_FALSE(hub.isCallable("x"));  // no owner left: event removed

  hub.on("x", noop, &a)->on("x", noop, &b);
  // A null owner removes every owner's entry for "x" but leaves "y" alone.
  hub.off("x", nullptr);
  EXPECT_FALSE(hub.isCallable("x"));
  EXPECT_TRUE(hub.isCallable("y"));

  // offAll removes owner a from every event; "y" had no other owner, so it goes.
  hub.offAll(&a);
  EXPECT_FALSE(hub.isCallable("y"));
}

TEST(MultiObservable, ErrorsAreRecordedAndDestroyEmpties) {
  Hub hub;
  Object a;
  int code = 0;
  hub.on(
      "error", [&](Hub* h) { code = h->lastErrorCode(); }, &a);
  hub.error(9, "gone");
  EXPECT_EQ(code, 9);
  hub.warn(4, "w");
  hub.destroy();
  EXPECT_FALSE(hub.isCallable("error"));
  EXPECT_EQ(hub.lastErrorCode(), 0);
  // As with Observable, destroy clears the error code to 0 but keeps the warning code 4.
  EXPECT_EQ(hub.lastWarnCode(), 4);
}

TEST(Buffer, ForwardsTheQueueOperations) {
  p2p::Buffer a, b;
  a.add("world\r\nrest");
  a.prepend("hello ", 6);
  // 11 added bytes plus 6 prepended bytes give 17.
  EXPECT_EQ(a.length(), 17u);
  std::string line;
  // readln returns the text before CRLF without the line end; the 4 bytes of "rest" stay queued.
  ASSERT_TRUE(a.readln(line));
  EXPECT_EQ(line, "hello world");
  EXPECT_FALSE(a.readln(line));  // "rest" has no line end yet

  // printf returns the number of bytes written: "12-ab" is 5.
  EXPECT_EQ(b.printf("%d-%s", 12, "ab"), 5);
  b.addBuffer(a);  // moves "rest"
  EXPECT_EQ(a.length(), 0u);
  EXPECT_EQ(b.toString(), "12-abrest");

  p2p::Buffer c;
  c.add("<<", 2);
  b.prependBuffer(c);
  EXPECT_EQ(b.toString(), "<<12-abrest");
  // drain discards the 2 bytes "<<", and remove then copies out the next 2 bytes, "12".
  b.drain(2);
  char out[3] = {0};
  EXPECT_EQ(b.remove(out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "12");

  p2p::Buffer d;
  EXPECT_EQ(b.removeBuffer(d, 3), 3);
  EXPECT_EQ(d.toString(), "-ab");
  p2p::Buffer e;
  // After a by-reference add, both e and b show "rest": the source keeps its bytes.
  e.addBufferReference(b);
  EXPECT_EQ(e.toString(), "rest");
  EXPECT_EQ(b.toString(), "rest");
  // pullup(-1) makes the whole content contiguous and returns it; asking for 10 of 4 bytes returns
  // null.
  ASSERT_NE(e.pullup(-1), nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e.pullup(4)), 4), "rest");
  EXPECT_EQ(e.pullup(10), nullptr);  // fewer bytes than asked
}

TEST(Buffer, ReserveCommitAndLengthCallback) {
  p2p::Buffer buf;
  size_t changes = 0;
  buf.addCallback([](evbuffer*, const evbuffer_cb_info* info,
                     void* arg) { *static_cast<size_t*>(arg) += info->n_added; },
                  &changes);
  evbuffer_iovec vec[1];
  // At least one writable extent is requested for 8 bytes. iov_len is then set to the amount
  // actually written, which is what commitSpace adds.
  ASSERT_GE(buf.reserveSpace(8, vec, 1), 1);
  std::memcpy(vec[0].iov_base, "abcdefgh", 8);
  vec[0].iov_len = 8;
  ASSERT_EQ(buf.commitSpace(vec, 1), 0);
  EXPECT_EQ(buf.toString(), "abcdefgh");
  // The callback adds n_added from each change, so committing 8 bytes brings the counter to 8.
  EXPECT_EQ(changes, 8u);
  evbuffer_iovec peeked[4];
  int n = buf.peek(-1, peeked, 4);
  ASSERT_GE(n, 1);
  EXPECT_EQ(peeked[0].iov_len, 8u);
}

}  // namespace

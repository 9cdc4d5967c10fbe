#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <atomic>

#include "channels/channel_registry.h"

namespace {

using toolkit::MethodCall;
using toolkit::MethodChannel;
using toolkit::MethodReply;
using toolkit::MethodResult;

// Runs the event loop until pred holds (at most 10 s, as a guard only).
bool spinUntil(const std::function<bool()>& pred) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!pred() && elapsed.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!pred()) QThread::yieldCurrentThread();
  }
  return pred();
}

MethodResult call(const MethodChannel& ch, const QString& m, const QVariant& v) {
  std::optional<MethodResult> out;
  auto run = [&]() -> QCoro::Task<> { out = co_await ch.invokeMethod(m, v); };
  auto t = run();
  spinUntil([&] { return out.has_value(); });
  return *out;
}

TEST(ChannelValues, OnlyMapsOfStringsNumbersAndBooleans) {
  const QVariantMap ok{{"s", "x"},
                       {"i", 1},
                       {"l", qlonglong(1) << 40},
                       {"d", 1.5},
                       {"b", true},
                       {"n", QVariant::fromValue(nullptr)},
                       {"list", QVariantList{1, "a"}}};
  EXPECT_TRUE(toolkit::isChannelValue(ok));
  EXPECT_EQ(toolkit::copyChannelValue(ok), QVariant(ok));
  EXPECT_FALSE(toolkit::isChannelValue(QDateTime::currentDateTime()));
  EXPECT_FALSE(
      toolkit::isChannelValue(QVariantMap{{"nested", QVariantMap{{"bytes", QByteArray("x")}}}}));
  EXPECT_THROW(toolkit::copyChannelValue(QVariant::fromValue(static_cast<QObject*>(nullptr))),
               std::invalid_argument);
}

TEST(MethodChannel, ArgumentsAndRepliesAreCopies) {
  QObject ctx;
  MethodChannel ch("test.copy");
  QVariantMap received;
  ch.setMethodCallHandler(&ctx, [&](const MethodCall& c, MethodReply reply) {
    received = c.arguments.toMap();
    reply.success(QVariantMap{{"echo", received.value("k")}});
  });
  QVariantMap sent{{"k", "before"}};
  std::optional<MethodResult> out;
  auto run = [&]() -> QCoro::Task<> { out = co_await ch.invokeMethod("m", sent); };
  auto t = run();
  sent["k"] = "after";  // the sender changes its map once the call is sent
  spinUntil([&] { return out.has_value(); });
  ASSERT_TRUE(out->ok());
  EXPECT_EQ(received.value("k").toString(), "before");
  EXPECT_EQ(out->value.toMap().value("echo").toString(), "before");
  EXPECT_EQ(call(ch, "bad", QVariant()).kind, MethodResult::Success);
}

TEST(MethodChannel, MissingHandlerUnrepliedAndBadValues) {
  EXPECT_EQ(call(MethodChannel("test.none"), "m", 1).kind, MethodResult::NotImplemented);
  QObject ctx;
  MethodChannel silent("test.silent");
  silent.setMethodCallHandler(&ctx, [](const MethodCall&, MethodReply) {});
  const MethodResult r = call(silent, "m", 1);
  EXPECT_EQ(r.kind, MethodResult::Error);
  EXPECT_EQ(r.errorCode, "no_reply");
  MethodChannel bad("test.bad");
  bad.setMethodCallHandler(&ctx, [](const MethodCall&, MethodReply reply) {
    reply.success(QDateTime::currentDateTime());
    reply.success(1);  // only the first answer counts
  });
  EXPECT_EQ(call(bad, "m", 1).errorCode, "bad_value");
  MethodChannel async("test.async");
  async.setAsyncMethodCallHandler(&ctx, [](MethodCall c) -> QCoro::Task<QVariant> {
    if (c.method == "fail") throw std::runtime_error("refused");
    co_return c.arguments.toInt() * 2;
  });
  EXPECT_EQ(call(async, "double", 21).value.toInt(), 42);
  const MethodResult f = call(async, "fail", 0);
  EXPECT_EQ(f.kind, MethodResult::Error);
  EXPECT_EQ(f.errorMessage, "refused");
}

// Parameters by value: the frame outlives the caller's lambda.
QCoro::Task<> callFromHere(MethodChannel ch, std::atomic<QThread*>* resumed,
                           std::atomic<bool>* done) {
  MethodResult r = co_await ch.invokeMethod("m");
  *resumed = QThread::currentThread();
  *done = r.ok();
}

// The handler lives on a second thread; the caller is the main thread.
TEST(MethodChannel, HandlerRunsOnItsThreadAndReplyReturnsToTheCallersThread) {
  QThread worker;
  worker.start();
  QObject handlerCtx;
  handlerCtx.moveToThread(&worker);
  std::atomic<QThread*> handlerThread{nullptr};
  MethodChannel ch("test.threads");
  ch.setMethodCallHandler(&handlerCtx, [&](const MethodCall& c, MethodReply reply) {
    handlerThread = QThread::currentThread();
    reply.success(c.arguments);
  });
  QThread* resumedOn = nullptr;
  std::optional<MethodResult> out;
  auto run = [&]() -> QCoro::Task<> {
    out = co_await ch.invokeMethod("ping", "x");
    resumedOn = QThread::currentThread();
  };
  auto t = run();
  spinUntil([&] { return out.has_value(); });
  EXPECT_EQ(handlerThread.load(), &worker);
  EXPECT_EQ(resumedOn, QThread::currentThread());
  EXPECT_EQ(out->value.toString(), "x");

  // And the other way round: a caller on the worker thread gets its reply there.
  QObject mainCtx;
  MethodChannel back("test.threads.back");
  back.setMethodCallHandler(&mainCtx,
                            [](const MethodCall&, MethodReply reply) { reply.success(true); });
  std::atomic<QThread*> workerResumed{nullptr};
  std::atomic<bool> done{false};
  QObject* starter = new QObject();
  starter->moveToThread(&worker);
  QMetaObject::invokeMethod(
      starter, [&]() { callFromHere(back, &workerResumed, &done); }, Qt::QueuedConnection);
  spinUntil([&] { return done.load(); });
  EXPECT_TRUE(done.load());
  EXPECT_EQ(workerResumed.load(), &worker);
  QMetaObject::invokeMethod(
      starter, [starter] { delete starter; }, Qt::BlockingQueuedConnection);
  handlerCtx.moveToThread(QThread::currentThread());
  worker.quit();
  worker.wait();
}

TEST(EventChannel, ListenersGetCopiesInOrderOnTheirThread) {
  QObject ctx;
  toolkit::EventChannel ch("test.events");
  QVariantList got;
  {
    toolkit::EventListener l = ch.listen(&ctx, [&](const QVariant& e) { got << e; });
    QVariantMap m{{"n", 1}};
    EXPECT_EQ(ch.send(m), 1);
    m["n"] = 2;
    ch.send(m);
    EXPECT_TRUE(got.isEmpty()) << "posted, not called in place";
    spinUntil([&] { return got.size() == 2; });
    EXPECT_EQ(got[0].toMap().value("n").toInt(), 1);
    EXPECT_EQ(got[1].toMap().value("n").toInt(), 2);
  }
  EXPECT_EQ(ch.send(3), 0) << "the listener ended with its handle";
  EXPECT_THROW(ch.send(QDateTime::currentDateTime()), std::invalid_argument);
}

constexpr char kExitChild[] = "LIRRA_CHANNELS_EXIT_CHILD";

// A call still queued when the application object goes: its reply ends
// unanswered while Qt deletes the queued events, and must not post again.
int exitWithACallQueued(int argc, char** argv) {
  auto* app = new QCoreApplication(argc, argv);
  QObject ctx;
  MethodChannel ch(QStringLiteral("test/exit"));
  ch.setMethodCallHandler(&ctx, [](const MethodCall&, MethodReply reply) { reply.success(1); });
  auto run = [&]() -> QCoro::Task<> { co_await ch.invokeMethod(QStringLiteral("m"), {}); };
  auto t = run();
  delete app;
  return 0;
}

TEST(MethodChannel, TheExitWithACallStillQueuedEnds) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QString::fromLatin1(kExitChild), QStringLiteral("1"));
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {});
  ASSERT_TRUE(child.waitForStarted());
  // A guard only: the child ends at once unless it deadlocks.
  const bool ended = child.waitForFinished(60000);
  if (!ended) child.kill();
  ASSERT_TRUE(ended) << "the exit deadlocked";
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsSet(kExitChild)) return exitWithACallQueued(argc, argv);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

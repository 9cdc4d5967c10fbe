// MethodChannelLrDownload against a stand-in of the program's download
// bridge registered on "lr_download", "lr_download_event" and
// "lr_download_log". Time limits run on the manual AppClock.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "channels/channel_registry.h"
#include "lr_download/lr_download_platform.h"
#include "lr_download/method_channel_lr_download.h"
#include "main/installed_hooks.h"
#include "utils/app_clock.h"
#include "utils/debug_print.h"

namespace {

using toolkit::MethodCall;
using toolkit::MethodReply;

// Runs the event loop until pred holds (at most 10 s, a guard only).
bool spinUntil(const std::function<bool()>& pred) {
  QElapsedTimer elapsed;
  elapsed.start();
  while (!pred() && elapsed.elapsed() < 10000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (!pred()) QThread::yieldCurrentThread();
  }
  return pred();
}

// Lets every posted reply and event arrive.
void drain() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// The bridge's side: answers the App's calls as the program does and sends
// the events the test asks for.
class FakeBridge : public QObject {
 public:
  enum class DlMode {
    EventAfterAnswer,   // the program's order: answer, then "notifyUrl"
    EventBeforeAnswer,  // "notifyUrl" posted before the answer
    AnswerOnly,         // answered, the event never comes
    Hold,               // neither: the test answers and sends events itself
    Error,              // an error answer, no event
  };

  QVariant initAnswer = true;
  bool initFails = false;
  DlMode dlMode = DlMode::EventAfterAnswer;
  QList<MethodCall> calls;
  QList<MethodReply> held;

  FakeBridge() {
    m_channel.setMethodCallHandler(this, [this](const MethodCall& call, MethodReply reply) {
      calls << call;
      if (call.method == QLatin1String("initP2P")) {
        if (initFails)
          reply.error("init_failed", "engine did not start");
        else
          reply.success(initAnswer);
      } else if (call.method == QLatin1String("dlTask")) {
        onTask(call, reply);
      } else if (call.method == QLatin1String("clearSize")) {
        reply.success(true);
      } else {
        reply.notImplemented();
      }
    });
  }
  ~FakeBridge() override { m_channel.clearMethodCallHandler(); }

  static QString loopbackUrl(const QString& resId, int type) {
    return QStringLiteral("http://127.0.0.1:38123/%1.%2").arg(resId).arg(type);
  }

  void notifyUrl(const QString& resId, const QString& taskType, const QString& url) const {
    toolkit::EventChannel(MethodChannelLrDownload::kEventChannel)
        .send(QVariantMap{
            {"eventName", "notifyUrl"}, {"id", resId}, {"taskType", taskType}, {"url", url}});
  }

  QList<MethodCall> callsOf(const QString& method) const {
    QList<MethodCall> out;
    for (const auto& c : calls)
      if (c.method == method) out << c;
    return out;
  }

 private:
  void onTask(const MethodCall& call, MethodReply reply) {
    const QVariantMap info = call.arguments.toMap().value("taskInfo").toMap();
    const QString resId = info.value("resId").toString();
    const int type = info.value("taskType").toInt();
    const QString url = loopbackUrl(resId, type);
    switch (dlMode) {
      case DlMode::EventAfterAnswer:
        reply.success(url);
        notifyUrl(resId, QString::number(type), url);
        break;
      case DlMode::EventBeforeAnswer:
        notifyUrl(resId, QString::number(type), url);
        // The answer leaves only after the event was delivered.
        QMetaObject::invokeMethod(
            this, [reply, url] { reply.success(url); }, Qt::QueuedConnection);
        break;
      case DlMode::AnswerOnly:
        reply.success(url);
        break;
      case DlMode::Hold:
        held << reply;
        break;
      case DlMode::Error:
        reply.error("task_failed", "no such resource");
        break;
    }
  }

  toolkit::MethodChannel m_channel{MethodChannelLrDownload::kMethodChannel};
};

PlayTask task(const QString& resId, P2PType type = P2PType::eP2PTypePlay) {
  PlayTask t;
  t.resId = resId;
  t.url = QStringLiteral("http://cdn.test/%1.mp3?sig=abc").arg(resId);
  t.sUrl = QStringLiteral("https://cdn.test/%1.mp3?sig=abc").arg(resId);
  t.br = 320;
  t.taskType = type;
  t.fileDuration = 215000;
  t.changeList = type == P2PType::eP2PTypePlay;
  return t;
}

// A startPlayTask in flight.
struct Request {
  std::optional<QString> url;
  QCoro::Task<> running;
};

std::unique_ptr<Request> start(MethodChannelLrDownload& client, PlayTask t) {
  auto r = std::make_unique<Request>();
  auto body = [](MethodChannelLrDownload* c, PlayTask pt, Request* out) -> QCoro::Task<> {
    auto answer = c->startPlayTask(std::move(pt));
    out->url = co_await std::move(answer);
  };
  r->running = body(&client, std::move(t), r.get());
  return r;
}

bool initClient(MethodChannelLrDownload& client) {
  std::optional<bool> out;
  auto body = [](MethodChannelLrDownload* c, std::optional<bool>* o) -> QCoro::Task<> {
    auto answer = c->initP2P(QStringLiteral("uuid-1"), QStringLiteral("/tmp/cache/data.cache"));
    *o = co_await std::move(answer);
  };
  auto running = body(&client, &out);
  spinUntil([&] { return out.has_value(); });
  return out.value_or(false);
}

class LrDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    AppClock::useManualTime(1767607200000LL);
    setDebugPrintSink([this](const QString& line) { lines << line; });
  }
  void TearDown() override {
    setDebugPrintSink({});
    AppClock::useRealTime();
  }
  bool printed(const QString& line) const { return lines.contains(line); }

  QStringList lines;
};

TEST(PlayTaskRecord, FullIdJsonAndLogText) {
  PlayTask t = task("r9", P2PType::eP2PTypePreplay);
  t.changeList = false;
  EXPECT_EQ(t.fullId(), "r9.1");
  EXPECT_EQ(task("r9").fullId(), "r9.0");

  const QVariantMap json = t.toJson();
  EXPECT_EQ(json.keys(),
            (QStringList{"br", "changeList", "fileDuration", "resId", "sUrl", "taskType", "url"}));
  EXPECT_EQ(json["taskType"].typeId(), QMetaType::Int);
  EXPECT_EQ(json["taskType"].toInt(), 1);
  EXPECT_EQ(json["br"].toLongLong(), 320);
  EXPECT_EQ(json["fileDuration"].toLongLong(), 215000);
  EXPECT_EQ(json["changeList"].typeId(), QMetaType::Bool);
  EXPECT_TRUE(toolkit::isChannelValue(json));

  EXPECT_EQ(
      t.toString(),
      R"({"resId":"r9","url":"http://cdn.test/r9.mp3?sig=abc","sUrl":"https://cdn.test/r9.mp3?sig=abc",)"
      R"("br":320,"taskType":"eP2PTypePreplay","fileDuration":215000})");
}

TEST_F(LrDownload, WithoutAStartedEngineTheCdnUrlIsAnsweredAndNothingSent) {
  struct Case {
    const char* name;
    bool bridge;      // a bridge is registered at all
    QVariant answer;  // its answer to initP2P
  } cases[] = {
      {"no bridge", false, {}},
      {"engine did not start", true, false},
      {"answer without a value", true, QVariant()},
      {"answer not a bool", true, QStringLiteral("true")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeBridge> bridge;
    if (c.bridge) {
      bridge = std::make_unique<FakeBridge>();
      bridge->initAnswer = c.answer;
    }
    MethodChannelLrDownload client;
    EXPECT_FALSE(initClient(client));
    EXPECT_FALSE(client.isInitSuc());

    auto r = start(client, task("a"));
    ASSERT_TRUE(spinUntil([&] { return r->url.has_value(); }));
    EXPECT_EQ(*r->url, task("a").url);

    auto clearing = client.clearSize();
    drain();
    if (bridge) {
      ASSERT_EQ(bridge->calls.size(), 1);
      EXPECT_EQ(bridge->calls[0].method, "initP2P");
    }
  }
}

TEST_F(LrDownload, InitSendsPathAndUidAndAnErrorReachesTheCaller) {
  FakeBridge bridge;
  {
    MethodChannelLrDownload client;
    EXPECT_TRUE(initClient(client));
    EXPECT_TRUE(client.isInitSuc());
    ASSERT_EQ(bridge.calls.size(), 1);
    EXPECT_EQ(bridge.calls[0].arguments.toMap(),
              (QVariantMap{{"path", "/tmp/cache/data.cache"}, {"uid", "uuid-1"}}));
  }

  bridge.initFails = true;
  MethodChannelLrDownload client;
  bool threw = false;
  auto body = [](MethodChannelLrDownload* c, bool* t) -> QCoro::Task<> {
    try {
      co_await c->initP2P("uuid-1", "/p");
    } catch (const LrDownloadError& e) {
      *t = e.code == QLatin1String("init_failed");
    }
  };
  auto running = body(&client, &threw);
  ASSERT_TRUE(spinUntil([&] { return running.isReady(); }));
  EXPECT_TRUE(threw);
  EXPECT_FALSE(client.isInitSuc());
}

TEST_F(LrDownload, APlayTaskIsAnsweredByItsEventInEitherOrder) {
  for (auto mode : {FakeBridge::DlMode::EventAfterAnswer, FakeBridge::DlMode::EventBeforeAnswer}) {
    SCOPED_TRACE(mode == FakeBridge::DlMode::EventAfterAnswer ? "event after answer"
                                                              : "event before answer");
    FakeBridge bridge;
    bridge.dlMode = mode;
    MethodChannelLrDownload client;
    ASSERT_TRUE(initClient(client));

    auto r = start(client, task("song7"));
    ASSERT_TRUE(spinUntil([&] { return r->url.has_value(); }));
    EXPECT_EQ(*r->url, FakeBridge::loopbackUrl("song7", 0));
    EXPECT_TRUE(client.pendingTaskIds().isEmpty());

    const auto sent = bridge.callsOf("dlTask");
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].arguments.toMap(), (QVariantMap{{"taskInfo", task("song7").toJson()}}));
    EXPECT_TRUE(printed("new task id : song7.0"));
  }
}

TEST_F(LrDownload, TasksInFlightAreMatchedByResourceAndType) {
  FakeBridge bridge;
  bridge.dlMode = FakeBridge::DlMode::Hold;
  MethodChannelLrDownload client;
  ASSERT_TRUE(initClient(client));

  auto a = start(client, task("a"));
  auto b = start(client, task("b"));
  auto aPre = start(client, task("a", P2PType::eP2PTypePreplay));
  auto aAgain = start(client, task("a"));  // joins the first request
  drain();
  EXPECT_EQ(bridge.callsOf("dlTask").size(), 3);
  EXPECT_TRUE(printed("already exist task id : a.0"));
  QStringList ids = client.pendingTaskIds();
  ids.sort();
  EXPECT_EQ(ids, (QStringList{"a.0", "a.1", "b.0"}));

  // Events in another order than the calls, one for nobody, one of
  // another kind, and then the answers of the calls.
  bridge.notifyUrl("b", "0", "http://127.0.0.1:1/b");
  bridge.notifyUrl("zzz", "0", "http://127.0.0.1:1/zzz");
  toolkit::EventChannel(MethodChannelLrDownload::kEventChannel)
      .send(QVariantMap{{"eventName", "progress"}, {"id", "a"}, {"taskType", "0"}, {"url", "x"}});
  drain();
  ASSERT_TRUE(b->url.has_value());
  EXPECT_EQ(*b->url, "http://127.0.0.1:1/b");
  EXPECT_FALSE(a->url.has_value());
  EXPECT_FALSE(aPre->url.has_value());

  bridge.notifyUrl("a", "1", "http://127.0.0.1:1/a-pre");
  bridge.notifyUrl("a", "0", "");  // the engine gave no URL
  for (const auto& reply : bridge.held) reply.success(QString());
  ASSERT_TRUE(spinUntil([&] { return a->url && aPre->url && aAgain->url; }));
  EXPECT_EQ(*aPre->url, "http://127.0.0.1:1/a-pre");
  EXPECT_EQ(*a->url, "");
  EXPECT_EQ(*aAgain->url, "");
  EXPECT_TRUE(client.pendingTaskIds().isEmpty());
  EXPECT_TRUE(printed(
      R"(eventChannel event : {"eventName":"progress","id":"a","taskType":"0","url":"x"})"));
}

TEST_F(LrDownload, ATaskWithoutItsEventEndsAtTheTimeLimitWithTheCdnUrl) {
  FakeBridge bridge;
  bridge.dlMode = FakeBridge::DlMode::AnswerOnly;
  MethodChannelLrDownload client;
  ASSERT_TRUE(initClient(client));

  auto first = start(client, task("lost"));
  drain();
  AppClock::advance(MethodChannelLrDownload::kTaskTimeLimitMs - 1000);
  auto joined = start(client, task("lost"));
  drain();
  EXPECT_FALSE(first->url.has_value());
  EXPECT_EQ(bridge.callsOf("dlTask").size(), 1);

  AppClock::advance(1000);
  ASSERT_TRUE(spinUntil([&] { return first->url && joined->url; }));
  EXPECT_EQ(*first->url, task("lost").url);
  EXPECT_EQ(*joined->url, task("lost").url);
  EXPECT_TRUE(client.pendingTaskIds().isEmpty());
  // The signed query of the CDN URL stays out of the log.
  for (const QString& line : lines) EXPECT_FALSE(line.contains("sig=abc")) << line.toStdString();

  // The song is not blocked: the next request asks the bridge again, and a
  // late event of the first task is harmless.
  bridge.notifyUrl("lost", "0", "http://127.0.0.1:1/late");
  drain();
  bridge.dlMode = FakeBridge::DlMode::EventAfterAnswer;
  auto again = start(client, task("lost"));
  ASSERT_TRUE(spinUntil([&] { return again->url.has_value(); }));
  EXPECT_EQ(*again->url, FakeBridge::loopbackUrl("lost", 0));
  EXPECT_EQ(bridge.callsOf("dlTask").size(), 2);
  EXPECT_EQ(AppClock::pendingTimers(), 0);
}

TEST_F(LrDownload, AFailedTaskCallAnswersTheCdnUrlAtOnce) {
  FakeBridge bridge;
  bridge.dlMode = FakeBridge::DlMode::Error;
  MethodChannelLrDownload client;
  ASSERT_TRUE(initClient(client));
  auto r = start(client, task("bad"));
  ASSERT_TRUE(spinUntil([&] { return r->url.has_value(); }));
  EXPECT_EQ(*r->url, task("bad").url);
  EXPECT_TRUE(client.pendingTaskIds().isEmpty());
  EXPECT_EQ(AppClock::pendingTimers(), 0);
}

TEST_F(LrDownload, ClearSizeIsSentOnlyToAStartedEngine) {
  FakeBridge bridge;
  MethodChannelLrDownload client;
  auto before = client.clearSize();
  drain();
  EXPECT_TRUE(bridge.calls.isEmpty());

  ASSERT_TRUE(initClient(client));
  auto clearing = client.clearSize();
  ASSERT_TRUE(spinUntil([&] { return clearing.isReady(); }));
  const auto sent = bridge.callsOf("clearSize");
  ASSERT_EQ(sent.size(), 1);
  EXPECT_FALSE(sent[0].arguments.isValid() && !sent[0].arguments.isNull());
  EXPECT_TRUE(client.unInitP2P());
  EXPECT_TRUE(client.isInitSuc());
}

TEST_F(LrDownload, BridgeLogLinesArePrinted) {
  MethodChannelLrDownload client;
  const toolkit::EventChannel log(MethodChannelLrDownload::kLogChannel);
  log.send(QVariantMap{{"tag", "zo2d/init"}, {"content", "engine started"}});
  log.send(QVariantMap{{"tag", "zo2d/dlTask"}});
  log.send(QVariantMap{{"tag", "zo2d/dlTask"}, {"content", "start http://cdn.test/a.mp3?sig=abc"}});
  drain();
  EXPECT_TRUE(printed("zo2d/init-engine started="));
  EXPECT_TRUE(printed("zo2d/dlTask-="));
  EXPECT_TRUE(printed("zo2d/dlTask-start http://cdn.test/a.mp3?...="));
}

TEST_F(LrDownload, TheCurrentPlatformIsTheLastClientBuilt) {
  MethodChannelLrDownload client;
  EXPECT_EQ(LrDownloadPlatform::instance(), &client);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // What the start-up installs into the lower floors (main/installed_hooks.h).
  installLayerHooks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

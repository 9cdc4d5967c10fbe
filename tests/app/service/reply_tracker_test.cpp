// The exit ends the requests still waiting, so that no transfer thread works
// while the application object is destroyed.

#include "http/reply_tracker.h"
#include "http/http_utils.h"
#include "service_env.h"

using namespace svc;

class ReplyTrackerTest : public ServiceTest {
 protected:
  void TearDown() override {
    ReplyTracker::resetForTesting();
    ServiceTest::TearDown();
  }
};

TEST_F(ReplyTrackerTest, ExitEndsAWaitingRequestAndEveryLaterOne) {
  env().api->setFault({{"path", "/api/service/home/index"}, {"stall_ms", 30000}, {"times", 1}});
  std::optional<std::optional<BaseResult>> outcome;
  HttpUtils http;
  // The closure outlives the coroutine that refers to its captures.
  auto body = [&]() -> QCoro::Task<> {
    outcome = co_await http.request4BaseResult("service/home/index");
  };
  auto task = body();
  ASSERT_TRUE(spinUntil([] { return apiRequests("/api/service/home/index").size() == 1; }));
  EXPECT_FALSE(outcome.has_value());

  EXPECT_EQ(ReplyTracker::abortAll(), 1);
  ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); })) << "the waiting request ended";
  EXPECT_FALSE(*outcome) << "an aborted request is a failure, never a result";

  // After the exit began, a new request fails at once and is never repeated.
  const auto late = syncAwait(http.request4BaseResult("service/pc/conf/all"));
  EXPECT_FALSE(late);
  EXPECT_TRUE(apiRequests("/api/service/pc/conf/all").empty());
}

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Application.h"
#include "defer.h"
#include "engine_test_util.h"

namespace {

using enginetest::LogCapture;
using enginetest::makeSync;

std::vector<int>* gDeleted = nullptr;

class Doomed : public p2p::Object {
 public:
  explicit Doomed(int id, Doomed* next = nullptr) : id_(id), next_(next) { stamp("Doomed"); }
  ~Doomed() override {
    if (gDeleted) gDeleted->push_back(id_);
    if (next_) p2p::defer::del(next_);  // queued while the queue is being run
  }

 private:
  int id_;
  Doomed* next_;
};

class DeferTest : public ::testing::Test {
 protected:
  void SetUp() override { gDeleted = &deleted; }
  void TearDown() override { gDeleted = nullptr; }
  std::vector<int> deleted;
};

TEST_F(DeferTest, DeletesLaterInOrderAndOnce) {
  std::unique_ptr<p2p::SyncApplication> app(makeSync());
  LogCapture log;
  auto* a = new Doomed(1);
  auto* b = new Doomed(2);
  p2p::defer::del(a);
  p2p::defer::del(b);
  p2p::defer::del(a);  // twice: warned, deleted once
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(p2p::defer::pending(), 2u);
  EXPECT_TRUE(
      log.saw("Object Doomed: " + std::to_string(a->serialNo()) + " has been defer deleted"));
  p2p::defer::process();
  EXPECT_EQ(deleted, (std::vector<int>{1, 2}));
}

TEST_F(DeferTest, ObjectsQueuedByDestructorsGoInTheSameCall) {
  std::unique_ptr<p2p::SyncApplication> app(makeSync());
  auto* tail = new Doomed(3);
  auto* head = new Doomed(4, tail);
  p2p::defer::del(head);
  p2p::defer::process();
  EXPECT_EQ(deleted, (std::vector<int>{4, 3}));
  EXPECT_EQ(p2p::defer::pending(), 0u);
}

TEST_F(DeferTest, DestroyedObjectIsWarnedButStillDeleted) {
  std::unique_ptr<p2p::SyncApplication> app(makeSync());
  LogCapture log;
  auto* d = new Doomed(5);
  d->destroy();
  p2p::defer::del(d);
  EXPECT_TRUE(log.saw("access invalid object"));
  p2p::defer::process();
  EXPECT_EQ(deleted, std::vector<int>{5});
}

TEST_F(DeferTest, TeardownDeletesWhatIsLeft) {
  auto* app = makeSync();
  p2p::defer::del(new Doomed(6));
  p2p::defer::del(new Doomed(7));
  delete app;
  EXPECT_EQ(deleted, (std::vector<int>{6, 7}));
}

// The timer drives the queue; its period is injected so the loop's wait is
// short (the engine default stays 500 ms).
TEST_F(DeferTest, TimerTickDeletes) {
  event_base* base = event_base_new();
  p2p::kEngine = base;
  p2p::defer::init(timeval{0, 1000});
  p2p::defer::del(new Doomed(8));
  EXPECT_TRUE(deleted.empty());
  while (deleted.empty()) event_base_loop(base, EVLOOP_ONCE);
  EXPECT_EQ(deleted, std::vector<int>{8});
  p2p::defer::destroy();
  p2p::kEngine = nullptr;
  event_base_free(base);
  EXPECT_EQ(p2p::defer::kDefaultPeriod.tv_sec, 0);
  EXPECT_EQ(p2p::defer::kDefaultPeriod.tv_usec, 500000);
}

TEST_F(DeferTest, SecondInitWarnsAndKeepsNothingPending) {
  std::unique_ptr<p2p::SyncApplication> app(makeSync());
  LogCapture log;
  p2p::defer::del(new Doomed(9));
  p2p::defer::init();
  EXPECT_TRUE(log.saw("defer has been inited or forget to destroy last defer"));
  EXPECT_EQ(deleted, std::vector<int>{9});
}

}  // namespace

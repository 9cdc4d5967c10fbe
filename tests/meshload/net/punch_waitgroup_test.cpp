// The wait group of the port-guessing attempts: queue limits, who is let
// go, the cool-down and its timer's lifetime.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/punch/WaitGroup.h"

namespace p2p::net::punch {
namespace {

struct Recorder : Waiter {
  Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void onAttack() override {
    log->push_back("attack " + name);
    if (then) then();
  }
  void onBet() override {
    log->push_back("bet " + name);
    if (then) then();
  }
  std::string name;
  std::vector<std::string>* log;
  std::function<void()> then;
};

struct Fixture : ::testing::Test {
  void SetUp() override {
    base = event_base_new();
    group = std::make_unique<WaitGroup>(base);
    for (int i = 0; i < 6; ++i) w.push_back(std::make_unique<Recorder>(std::to_string(i), &log));
  }
  void TearDown() override {
    group.reset();
    event_base_free(base);
  }
  event_base* base = nullptr;
  std::unique_ptr<WaitGroup> group;
  std::vector<std::unique_ptr<Recorder>> w;
  std::vector<std::string> log;
};

using PunchWaitGroup = Fixture;

TEST_F(PunchWaitGroup, QueuesHoldFiveAndTheFirstAttackerGoes) {
  group->lockState = 1;  // a guess runs: nobody is let go
  for (int i = 0; i < 5; ++i) EXPECT_EQ(group->joinAttack(w[i].get()), 0);
  EXPECT_EQ(group->joinAttack(w[5].get()), WaitGroup::kQueueFull);
  EXPECT_EQ(group->attackQueue.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(group->joinBet(w[i].get()), 0);
  EXPECT_EQ(group->joinBet(w[5].get()), WaitGroup::kQueueFull);
  EXPECT_TRUE(log.empty());

  group->lockState = 0;
  group->notifyAll();
  EXPECT_EQ(log, (std::vector<std::string>{"attack 0"}));  // attackers before bettors
  group->erase(w[0].get());
  EXPECT_EQ(group->attackQueue.size(), 4u);
  EXPECT_EQ(group->betQueue.size(), 4u);
}

TEST_F(PunchWaitGroup, BettorsGoTogetherOnlyWithoutAttackers) {
  // The first in an empty queue notifies at once.
  EXPECT_EQ(group->joinBet(w[0].get()), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"bet 0"}));
  group->joinBet(w[1].get());
  group->joinBet(w[2].get());
  log.clear();
  // Bettor 0 takes the lock and drops bettor 2 (say its worker stopped):
  // 2 is not called.
  w[0]->then = [this] {
    group->erase(w[0].get());
    group->erase(w[2].get());
  };
  group->notifyAll();
  EXPECT_EQ(log, (std::vector<std::string>{"bet 0", "bet 1"}));
}

TEST_F(PunchWaitGroup, CoolDownThenTheNextAttackerGoes) {
  group->lockState = 1;
  group->joinAttack(w[0].get());
  group->unlock();
  EXPECT_EQ(group->lockState, 2u);
  ASSERT_TRUE(group->coolingDown());
  timeval left{};
  evtimer_pending(group->timer, &left);
  timeval now{};
  event_base_gettimeofday_cached(base, &now);
  EXPECT_GE(left.tv_sec - now.tv_sec, 59);  // 60 s
  group->notifyAll();
  EXPECT_TRUE(log.empty());  // not while cooling down
  group->coolDownEnded();    // what the timer does when it fires
  EXPECT_EQ(group->lockState, 0u);
  EXPECT_FALSE(group->coolingDown());
  EXPECT_EQ(log, (std::vector<std::string>{"attack 0"}));
}

TEST_F(PunchWaitGroup, TheTimerFiresOnTheLoopAndDiesWithItsOwner) {
  group->coolDownUs = 1000;
  group->lockState = 1;
  group->joinAttack(w[0].get());
  group->unlock();
  for (int i = 0; i < 200 && group->lockState != 0; ++i) event_base_loop(base, EVLOOP_ONCE);
  EXPECT_EQ(group->lockState, 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"attack 0"}));

  // A group destroyed while cooling down leaves no timer behind.
  group->unlock();
  ASSERT_TRUE(group->coolingDown());
  group.reset();
  timeval tv{0, 5000};
  event_base_loopexit(base, &tv);
  event_base_dispatch(base);
  EXPECT_EQ(log.size(), 1u);
}

}  // namespace
}  // namespace p2p::net::punch

// Two engines on loopback, each on a thread of its own (their networks are
// thread-local), detect against the binding/relay fake, punch towards each
// other by peer name and carry a byte stream over XNTP.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "fake_process.h"
#include "net/Bus.h"
#include "net/Connection.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/net.h"
#include "net/stun/Detector.h"
#include "net/xntp/Recver.h"
#include "net/xntp/Sender.h"
#include "net/xntp/Transmission.h"

namespace p2p::net {
namespace {

using lirra::testing::FakeProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

FakeProcess& binding() {
  static FakeProcess fake("binding_fake");
  return fake;
}

uint16_t bindingPort() {
  return json::parse(binding().control("GET", "/__control/binding").body)["ports"][0]
      .get<uint16_t>();
}

// One engine thread with its own network. Everything that touches the
// network runs on that thread: tests hand it closures.
class Node {
 public:
  explicit Node(uint16_t stunPort) : stunPort_(stunPort) {
    thread_ = std::thread([this] { run(); });
  }
  ~Node() {
    stop_ = true;
    frozen_ = false;
    if (thread_.joinable()) thread_.join();
  }

  // Runs fn on the node's thread and waits for it (at most 5 s).
  template <class F>
  bool call(F fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> g(m_);
      tasks_.push_back([fn, done]() mutable {
        fn();
        *done = true;
      });
    }
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!*done) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The node stops running its loop (a killed or hung peer), and goes on.
  void freeze() { frozen_ = true; }

  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  std::string name;  // written once on the node's thread before `ready`

  // What the node's peer connection saw (its thread writes, tests read
  // after `call` or under the mutex).
  std::mutex seen;
  std::vector<std::string> events;
  std::string received;
  int lastError = 0;
  std::atomic<bool> connected{false};
  std::atomic<bool> complete{false};
  std::atomic<size_t> receivedBytes{0};
  Clock::time_point errorAt{};
  Connection* connection = nullptr;  // the node's thread only

  // Handlers of a connection: events recorded, bytes collected, the
  // incoming stream's end answered with a close.
  void watch(Connection* c) {
    connection = c;
    for (const char* e : {"contacted", "connected", "complete", "disconnect", "terminate"}) {
      c->on(
          e,
          [this, e](Connection* x) {
            std::lock_guard<std::mutex> g(seen);
            events.push_back(e);
            if (std::string(e) == "connected") connected = true;
            if (std::string(e) == "complete") {
              complete = true;
              x->transmission()->close();
            }
            if (std::string(e) == "terminate") connection = nullptr;
          },
          &owner_);
    }
    c->on(
        "error",
        [this](Connection* x) {
          std::lock_guard<std::mutex> g(seen);
          events.push_back("error " + std::to_string(x->lastErrorCode()));
          lastError = x->lastErrorCode();
          errorAt = Clock::now();
        },
        &owner_);
    c->readerHook = [this](Connection* x) {
      p2p::Buffer& in = x->transmission()->recver->inOrder;
      std::lock_guard<std::mutex> g(seen);
      received += in.toString();
      in.drain(in.length());
      receivedBytes = received.size();
    };
  }

  bool waitingFor(const std::string& peer) {
    if (!kWaitBuses) return false;
    for (Bus* b : *kWaitBuses)
      if (static_cast<WaitBus*>(b)->peerName == peer) return true;
    return false;
  }

 private:
  void run() {
    std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
    Detector::kServer = Detector::kServer6 = Address();
    net::init();
    kListener = [this](void* c) { watch(static_cast<Connection*>(c)); };
    kMyself->on(
        "ready",
        [this](Peer* p) {
          name = p->name();
          ready = true;
        },
        &owner_);
    kMyself->on(
        "error", [this](Peer*) { failed = true; }, &owner_);
    kContext->detectWith({Address::fromText("127.0.0.1", stunPort_)});
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::deque<std::function<void()>> now;
      {
        std::lock_guard<std::mutex> g(m_);
        now.swap(tasks_);
      }
      for (auto& t : now) t();
      const timeval slice{0, 5000};
      event_base_loopexit(kEngine, &slice);
      event_base_loop(kEngine, EVLOOP_ONCE);
    }
    if (connection) connection->offAll(&owner_);
    if (kMyself) kMyself->offAll(&owner_);
    net::destroy();
    app.reset();
  }

  uint16_t stunPort_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::mutex m_;
  std::deque<std::function<void()>> tasks_;
  p2p::Object owner_;
};

template <class F>
bool waitFor(F done, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling other threads
  }
  return true;
}

std::string randomBytes(size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

struct PeerPair : ::testing::Test {
  void SetUp() override {
    binding().reset();
    const uint16_t port = bindingPort();
    a = std::make_unique<Node>(port);
    b = std::make_unique<Node>(port);
    ASSERT_TRUE(waitFor([&] { return (a->ready && b->ready) || a->failed || b->failed; }, 10));
    ASSERT_TRUE(a->ready && b->ready) << "both nodes detect against the fake";
    ASSERT_NE(a->name, b->name);
  }
  // A connects to B by name and both connections reach the connected state.
  void connect() {
    ASSERT_TRUE(a->call([&] {
      Connection* c = kContext->connect(b->name, 0);
      ASSERT_NE(c, nullptr);
      a->watch(c);
      EXPECT_EQ(kContext->connect(b->name, 0), c) << "one connection per name";
      EXPECT_EQ(kContext->find(b->name), c);
    }));
    ASSERT_TRUE(waitFor([&] { return a->connected && b->connected; }, 10))
        << "both sides connected";
    ASSERT_TRUE(a->call([&] {
      ASSERT_NE(a->connection, nullptr);
      EXPECT_EQ(a->connection->state(), Connection::Connected);
      EXPECT_EQ(a->connection->currentLevel(), 62);
      EXPECT_NE(a->connection->currentBus(), nullptr);
    }));
    ASSERT_TRUE(b->call([&] {
      ASSERT_NE(b->connection, nullptr) << "the passive side's connection reached the listener";
      EXPECT_EQ(b->connection->state(), Connection::Connected);
      EXPECT_EQ(kContext->find(a->name), b->connection);
    }));
  }
  std::unique_ptr<Node> a, b;
};

TEST_F(PeerPair, EightMebibytesArriveWholeAndACloseLeavesBothWaiting) {
  connect();
  const std::string data = randomBytes(8 << 20);
  ASSERT_TRUE(a->call([&] {
    p2p::Buffer out;
    out.add(data);
    EXPECT_EQ(a->connection->transmission()->write(out), 0);
    EXPECT_EQ(a->connection->transmission()->close(), 0);
  }));
  ASSERT_TRUE(waitFor([&] { return b->complete.load(); }, 30))
      << "B got " << b->receivedBytes << " of " << data.size() << " bytes";
  {
    std::lock_guard<std::mutex> g(b->seen);
    ASSERT_EQ(b->received.size(), data.size());
    EXPECT_TRUE(b->received == data) << "byte-identical";
  }
  // B answers the end of A's stream with its own close: both sides wait,
  // each former path now a waiting path of the peer's name.
  bool aWaiting = false, bWaiting = false;
  ASSERT_TRUE(waitFor(
      [&] {
        a->call([&] { aWaiting = a->waitingFor(b->name); });
        b->call([&] { bWaiting = b->waitingFor(a->name); });
        return aWaiting && bWaiting;
      },
      10));
  ASSERT_TRUE(a->call([&] {
    if (a->connection) {
      EXPECT_TRUE(a->connection->buses().empty());
      EXPECT_EQ(a->connection->currentBus(), nullptr);
    }
    EXPECT_EQ(kContext->connect(b->name, 0), nullptr) << "no new connection while waiting";
  }));
  std::lock_guard<std::mutex> g(a->seen);
  std::string seenA;
  for (auto& e : a->events) seenA += e + " ";
  std::string seenB;
  for (auto& e : b->events) seenB += e + " ";
  EXPECT_EQ(a->lastError, 0) << "A: " << seenA << " B: " << seenB;
}

TEST_F(PeerPair, APeerThatStopsAnsweringIsReportedLost) {
  connect();
  const std::string data = randomBytes(4 << 20);
  ASSERT_TRUE(a->call([&] {
    p2p::Buffer out;
    out.add(data);
    EXPECT_EQ(a->connection->transmission()->write(out), 0);
  }));
  ASSERT_TRUE(waitFor([&] { return b->receivedBytes > 0; }, 10));
  b->freeze();
  const auto frozenAt = Clock::now();
  // The sender's silence limit is 5 s, its feedback timeout at most a few
  // seconds more.
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> g(a->seen);
        return a->lastError != 0;
      },
      15));
  std::lock_guard<std::mutex> g(a->seen);
  EXPECT_EQ(a->lastError, 7) << "connection lost!";
  const double after = std::chrono::duration<double>(a->errorAt - frozenAt).count();
  EXPECT_GE(after, 4.0);
  EXPECT_LE(after, 12.0);
  std::printf("lost reported %.2f s after the peer stopped\n", after);
}

}  // namespace
}  // namespace p2p::net

// Two or more engines on loopback for the peer HTTP tests: each on its own
// thread, detected against the binding fake, reachable by peer name.
#pragma once

#include <event2/event.h>
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "fake_process.h"
#include "http/buffer_ops.h"
#include "http/http.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/url.h"
#include "http/xntp/conn_pool.h"
#include "http/xntp/connection.h"
#include "net/Address.h"
#include "net/Connection.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/net.h"
#include "net/stun/Detector.h"

namespace p2p::http::peer_engines {

using lirra::testing::FakeProcess;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
// A function-local static, so the fake process is started on first use and shared by every caller
// in the test binary.
inline FakeProcess& binding() {
  static FakeProcess fake("binding_fake");
  return fake;
}

inline uint16_t bindingPort() {
  // The port is the first entry of the "ports" array in the fake's control answer; a missing or
  // malformed answer makes the JSON parse or conversion throw.
  return json::parse(binding().control("GET", "/__control/binding").body)["ports"][0]
      .get<uint16_t>();
}

template <class F>
bool waitFor(F done, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  // Polls every 5 ms; once the deadline has passed it returns false without checking `done` again.
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling other threads
  }
  return true;
}

// What A saw of one exchange (written on A's thread under the mutex).
struct Fetched {
  bool complete = false;
  int status = 0;
  int error = 0;
  std::string body;
};

// One engine thread with the HTTP module; tests hand it closures.
class Node {
 public:
  Node(uint16_t stunPort, std::function<void()> setUp) : stunPort_(stunPort), setUp_(setUp) {
    // The thread starts in the body, after every member is constructed, so `run` never sees an
    // unbuilt queue, mutex or flag.
    thread_ = std::thread([this] { run(); });
  }
  ~Node() {
    // `run` checks this flag once per loop pass, which lasts at most about 5 ms, then tears down
    // on its own thread before the join returns.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  template <class F>
  bool call(F fn) {
    // Shared ownership keeps the flag alive if the wait times out and `call` returns before the
    // task runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard<std::mutex> g(m_);
      tasks_.push_back([fn, done]() mutable {
        fn();
        *done = true;
      });
    }
    // Answers false if the closure has not finished within 5 seconds.
    return waitFor([&] { return done->load(); }, 5);
  }

  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  // `ready` is stored after `name`, so a thread that sees `ready` true also sees the name.
  std::string name;  // written once on the node's thread before `ready`

 private:
  void run() {
    std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
    net::Detector::kServer = net::Detector::kServer6 = net::Address();
    http::init();
    if (setUp_) setUp_();
    // Both listeners are keyed to `owner_`, so `offAll` can remove them before the HTTP module and
    // application go away.
    net::kMyself->on(
        "ready",
        [this](net::Peer* p) {
          name = p->name();
          ready = true;
        },
        &owner_);
    net::kMyself->on(
        "error", [this](net::Peer*) { failed = true; }, &owner_);
    net::kContext->detectWith({net::Address::fromText("127.0.0.1", stunPort_)});
    while (!stop_) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard<std::mutex> g(m_);
        // The queue is swapped out under the lock and run outside it, so a task may queue further
        // tasks without deadlocking.
        now.swap(tasks_);
      }
      for (auto& t : now) t();
      // 5000 microseconds: each pass blocks at most 5 ms, so new tasks and `stop_` are noticed
      // quickly.
      const timeval slice{0, 5000};
      event_base_loopexit(kEngine, &slice);
      event_base_loop(kEngine, EVLOOP_ONCE);
    }
    if (net::kMyself) net::kMyself->offAll(&owner_);
    http::destroy();
    app.reset();
  }

  uint16_t stunPort_;
  std::function<void()> setUp_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::deque<std::function<void()>> tasks_;
  p2p::Object owner_;
};

}  // namespace p2p::http::peer_engines

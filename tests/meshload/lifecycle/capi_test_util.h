#pragma once

// Helpers for the C API tests: a running engine on a temporary folder, the
// host's captured log lines, and small loopback probes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "../support/loopback_hosts.h"
#include "meshload/zo2d.h"
#include "vod/zo2d_engine.h"

namespace capitest {

inline const char kAppId[] = "appid-test";
inline const char kAppKey[] = "appkey-test";

// The engine's log lines of every level, through the C API's sinks.
class HostLog {
 public:
  HostLog() {
    current() = this;
    DI2V_araDidezi(&HostLog::onDebug, &HostLog::onInfo, nullptr, &HostLog::onWarn,
                   &HostLog::onError);
  }
  ~HostLog() {
    DI2V_araDidezi(nullptr, nullptr, nullptr, nullptr, nullptr);
    current() = nullptr;
  }
  bool saw(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static HostLog*& current() {
    static HostLog* c = nullptr;
    return c;
  }
  static void add(const char* level, const char* text) {
    if (HostLog* c = current()) {
      std::lock_guard lock(c->mutex_);
      c->lines_.push_back(std::string(level) + text);
    }
  }
  static void onDebug(const char* t) { add("D ", t); }
  static void onInfo(const char* t) { add("I ", t); }
  static void onWarn(const char* t) { add("W ", t); }
  static void onError(const char* t) { add("E ", t); }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::string host() {
  char buf[64] = {0};
  ZO2D_host(buf, sizeof buf);
  return buf;
}

inline uint16_t port() {
  return p2p::zo2d::kRealPort.load();
}

// A plain connect to 127.0.0.x:port; true when it was accepted.
inline bool connects(uint16_t port, const char* addr = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, addr, &sin.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

// Starts the engine on dir, its service hosts on loopback (keys that the
// folder's hp.conf has stay).
inline int startOn(const std::string& dir) {
  meshloadtest::writeLoopbackHosts(dir);
  return ZO2D_init(kAppId, kAppKey, "com.lirra.test", dir.c_str(), "uid", "1.0.0", "os", "maker",
                   "model", "device-1");
}

// Brings every test back to a stopped engine and the first values of the
// stored start settings.
class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ZO2D_destroy();
    p2p::zo2d::kInitCB = nullptr;
    p2p::zo2d::kNetStateCallback = nullptr;
    p2p::zo2d::kUpload = 1;
    p2p::zo2d::kRunMode = 1;
    p2p::zo2d::kNetType = 6;
  }
  std::string dir() const { return tmp_ / "zo2d"; }

  enginetest::TempDir tmp_;
};

// Counts the init-done callback's calls and waits for them.
class InitCalls {
 public:
  static void callback(int32_t running) {
    std::lock_guard lock(mutex());
    calls().push_back(running);
    cond().notify_all();
  }
  static void reset() {
    std::lock_guard lock(mutex());
    calls().clear();
  }
  // Waits (bounded) until n calls have come; the calls so far.
  static std::vector<int> waitFor(size_t n) {
    std::unique_lock lock(mutex());
    cond().wait_for(lock, std::chrono::seconds(20), [n] { return calls().size() >= n; });
    return calls();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cond() {
    static std::condition_variable c;
    return c;
  }
  static std::vector<int>& calls() {
    static std::vector<int> c;
    return c;
  }
};

}  // namespace capitest

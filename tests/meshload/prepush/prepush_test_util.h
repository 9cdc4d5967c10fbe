#pragma once

// Equipment of the pre-push tests: access to the manager's table and the
// task's handlers, a listener that records a task's events, a test clock
// and a cache answer under the test's hand.

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "http/response.h"
#include "vod/PrePush.h"
#include "vod/PrePushTask.h"
#include "vod/zo2d_commands.h"

namespace p2p::test {

struct PrePushAccess {
  static void getUrl(PrePushTask& t) { t.GetUrl(); }
  static void parsed(PrePushTask& t, http::Response* r) { t.onParsed(r); }
  static void chunk(PrePushTask& t, http::Response* r) { t.onChunk(r); }
  static void success(PrePushTask& t, http::Response* r) { t.onSuccess(r); }
  static void complete(PrePushTask& t, http::Response* r) { t.onComplete(r); }
  static void timeout(PrePushTask& t) { t.onTimeout(); }
  static void detailSuccess(PrePushTask& t, http::Response* r) { t.onDetailSuccess(r); }

  static void update(PrePushManager& m, const std::vector<proto_pcdn::Task>& records) {
    m.OnUpdatePushTasks(records);
  }
  static void tick(PrePushManager& m) { m.OnTimer(); }
  static void clear(PrePushManager& m) { m.OnClearPushTasks(); }
  static const std::map<std::string, std::shared_ptr<PrePushTask>>& table(PrePushManager& m) {
    return m.tasks_;
  }
  static std::list<std::shared_ptr<PrePushTask>>& low(PrePushManager& m) { return m.low_; }
  static std::list<std::shared_ptr<PrePushTask>>& normal(PrePushManager& m) { return m.normal_; }
  static std::list<std::shared_ptr<PrePushTask>>& high(PrePushManager& m) { return m.high_; }
  static std::list<std::shared_ptr<PrePushTask>>& running(PrePushManager& m) { return m.running_; }
  static bool hasTimer(PrePushManager& m) { return m.checkTimer_ != nullptr; }
  static Routine* timer(PrePushManager& m) { return m.checkTimer_; }
};

}  // namespace p2p::test

namespace prepushtest {

using p2p::PrePushTask;
using Access = p2p::test::PrePushAccess;

inline int64_t& now() {
  static int64_t n = 1'700'000'000'000;
  return n;
}
inline int64_t testClock() {
  return now();
}

// The cache's answer: absent (-2) unless the test filled it.
struct CacheAnswer {
  bool present = false;
  ZO2DResInfo info;
};
inline CacheAnswer& cache() {
  static CacheAnswer c;
  return c;
}
inline int32_t testResInfo(const char*, ZO2DResInfo* info) {
  if (!cache().present) return -2;
  *info = cache().info;
  return 0;
}

// One event of a task, as the listener saw it.
struct Event {
  std::string kind;  // "stopped", "progress", "success", "failed"
  double ratio = 0;
  int code = 0;
};

class Recorder : public p2p::ITaskEvents {
 public:
  void OnTaskStopped(const std::shared_ptr<PrePushTask>&) override {
    events.push_back({"stopped"});
  }
  void OnTaskProgress(const std::shared_ptr<PrePushTask>&, double ratio) override {
    events.push_back({"progress", ratio});
  }
  void OnTaskSuccessed(const std::shared_ptr<PrePushTask>&) override {
    events.push_back({"success"});
  }
  void OnTaskFailed(const std::shared_ptr<PrePushTask>&, int code) override {
    events.push_back({"failed", 0, code});
  }
  std::vector<Event> events;
};

// An engine on the test's thread (kApp, kConfig), the test clock and the
// test cache.
class PrePushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    PrePushTask::clock = &testClock;
    PrePushTask::resInfo = &testResInfo;
    cache() = CacheAnswer{};
    now() = 1'700'000'000'000;
  }
  void TearDown() override {
    PrePushTask::resInfo = &ZO2D_getResInfo;
    app_.reset();
  }
  void setConfig(const char* key, int value) {
    p2p::kConfig->produce("fs");
    p2p::kConfig->set<int>(key, value);
  }

  std::unique_ptr<p2p::SyncApplication> app_;
};

}  // namespace prepushtest

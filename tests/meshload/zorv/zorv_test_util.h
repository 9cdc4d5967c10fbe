#pragma once

// Equipment of the download-task tests: access to the task table and the
// task's handlers, a collector of result records, and a fixture with a
// running interface on temporary folders.

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "Command.h"
#include "capi_test_util.h"
#include "http/response.h"
#include "zorv_wrapper/DU2RUviraduda.h"
#include "zorv_wrapper/ZORVTask.h"

namespace p2p::test {

struct Access {
  static std::list<ZORVTask*>& tasks(DU2RUviraduda& d) { return d.tasks_; }
  static uint64_t nextTaskID(DU2RUviraduda& d) { return d.nextTaskID_; }
  static void chunk(ZORVTask& t, http::Response* r) { t.onChunk(r); }
  static void parsed(ZORVTask& t, http::Response* r) { t.onParsed(r); }
  static void success(ZORVTask& t, http::Response* r) { t.onSuccess(r); }
  static void progress(ZORVTask& t, int64_t d, int64_t total) { t.ProgressUpdate(d, total); }
  static void setZoPath(ZORVTask& t, bool on) { t.haveZoPath_ = on; }
  static const std::string& partial(ZORVTask& t) { return t.partialLine_; }
};

}  // namespace p2p::test

namespace zorvtest {

using p2p::DU2RUviraduda;
using Access = p2p::test::Access;

inline const char kConfig[] = R"({"appID":"id","appKey":"secret-key","appName":"com.lirra.test"})";

// The records that reached the plain functions, in arrival order.
struct Record {
  int kind;  // 1 progress, 2 finish, 3 error
  int32_t task;
  int32_t speed;
  int64_t downloaded, total;
  int32_t module, code;
};

class Records {
 public:
  static Records& current() {
    static Records r;
    return r;
  }
  static void progress(int32_t t, int32_t s, int64_t d, int64_t total) {
    current().add({1, t, s, d, total, 0, 0});
  }
  static void finish(int32_t t) { current().add({2, t, 0, 0, 0, 0, 0}); }
  static void error(int32_t t, int32_t m, int32_t c) { current().add({3, t, 0, 0, 0, m, c}); }

  void add(const Record& r) {
    std::lock_guard lock(mutex_);
    list_.push_back(r);
    cond_.notify_all();
  }
  // Waits (bounded) for a record of that kind; all records so far.
  std::vector<Record> waitFor(int kind, int32_t task = 0) {
    std::unique_lock lock(mutex_);
    cond_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const Record& r : list_)
        if (r.kind == kind && (task == 0 || r.task == task)) return true;
      return false;
    });
    return list_;
  }
  std::vector<Record> all() {
    std::lock_guard lock(mutex_);
    return list_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    list_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Record> list_;
};

// Runs fn on DI2Z_UZAD (where tasks live) and waits for it.
template <class F>
void onCommandThread(F fn) {
  p2p::RCPtr<p2p::Command> cmd(new p2p::CommonCommand([fn] { fn(); }));
  ASSERT_TRUE(p2p::spZORVWrapper.load()->sendCommand(cmd));
}

// A running interface; every test ends with it taken down.
class ZorvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Records::current().clear();
    meshloadtest::writeLoopbackHosts(cacheDir_ + "/zo2d");
    ASSERT_EQ(iface()->Init("1.0.0", "guid-1", cacheDir_.c_str(), kConfig), 0);
  }
  void TearDown() override {
    iface()->UnInit();
    iface()->taskLimit = 1000;
    p2p::ZORVTask::clock = savedClock_;
    p2p::GlobalInfo::GetInstance()->reset();
  }
  static DU2RUviraduda* iface() { return DU2RUviraduda::instance(); }
  int start(const std::string& url, const std::string& param) {
    return iface()->Start(url.c_str(), param.c_str(), &Records::progress, &Records::finish,
                          &Records::error);
  }
  // The task with that id (read on DI2Z_UZAD, used while it is idle).
  p2p::ZORVTask* task(int id) {
    p2p::ZORVTask* found = nullptr;
    onCommandThread([&] {
      for (p2p::ZORVTask* t : Access::tasks(*iface()))
        if (t->taskID == static_cast<uint64_t>(id)) found = t;
    });
    return found;
  }
  size_t taskCount() {
    size_t n = 0;
    onCommandThread([&] { n = Access::tasks(*iface()).size(); });
    return n;
  }

  enginetest::TempDir tmp_;
  std::string cacheDir_ = tmp_ / "cache";
  int64_t (*savedClock_)() = p2p::ZORVTask::clock;
};

}  // namespace zorvtest

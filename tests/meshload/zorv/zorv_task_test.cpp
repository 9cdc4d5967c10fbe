// One download task's response handling: progress lines of the engine's
// download feedback, plain data, the progress throttle and the speed, fed
// chunk by chunk with the task clock under the test's hand.

#include "zorv_test_util.h"

namespace {

using namespace zorvtest;
using p2p::ZORVTask;

int64_t gNow = 0;
int64_t testClock() {
  return gNow;
}

class TaskChunks : public ZorvTest {
 protected:
  void SetUp() override {
    ZorvTest::SetUp();
    ZORVTask::clock = &testClock;
    gNow = 1'000'000;
    task_ = std::make_unique<ZORVTask>(iface(), "http://cdn.test/a.mp3");
    task_->taskID = 4242;
    task_->resID = "res-a";
    task_->callbackThread = p2p::spZORVCallbackThread.load();
    task_->progressFn = &Records::progress;
    task_->finishFn = &Records::finish;
    task_->errorFn = &Records::error;
    task_->startMs = gNow;
    resp_ = new p2p::http::Response();
    resp_->status = 200;
    resp_->on("success", [this](p2p::http::Response* r) { Access::success(*task_, r); });
    resp_->on("complete", [this](p2p::http::Response*) { ++completes_; });
  }
  void TearDown() override {
    task_.reset();
    delete resp_;
    ZorvTest::TearDown();
  }
  void feed(const std::string& bytes, int64_t advanceMs = 200) {
    gNow += advanceMs;
    resp_->body.add(bytes);
    Access::chunk(*task_, resp_);
  }
  std::vector<Record> progressRecords() {
    std::vector<Record> out;
    for (const Record& r : Records::current().all())
      if (r.kind == 1) out.push_back(r);
    return out;
  }

  std::unique_ptr<ZORVTask> task_;
  p2p::http::Response* resp_ = nullptr;
  int completes_ = 0;
};

TEST_F(TaskChunks, ProgressLineSplitAcrossChunksIsKeptAndFinishes) {
  task_->taskType = 2;
  Access::setZoPath(*task_, true);
  feed("{\"filesize\":1000,\"download\":400,\"complete\":0}\r\n{\"filesize\":1000,\"down");
  EXPECT_EQ(task_->nwrote, 400);
  EXPECT_EQ(Access::partial(*task_), "{\"filesize\":1000,\"down") << "the cut line waits";
  feed("load\":1000,\"complete\":1}\r\n");
  EXPECT_TRUE(task_->succeeded) << "the line completed by the second chunk finishes the task";
  EXPECT_EQ(task_->state, ZORVTask::kFinished);
  EXPECT_EQ(completes_, 0) << "not a failed end";
  const auto records = Records::current().waitFor(2, 4242);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().kind, 2);
  const auto progress = progressRecords();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].downloaded, 400);
  EXPECT_EQ(progress[1].downloaded, 1000);
  EXPECT_EQ(progress[1].total, 1000);
}

TEST_F(TaskChunks, BadProgressLinesAreSkippedWithoutTouchingTheSize) {
  feed("");                // no body: nothing
  task_->feedback = true;  // the loopback response announced progress lines
  feed("{\"filesize\":1000,\"download\":300}\r\nnot json\r\n[1,2]\r\n\"text\"\r\n");
  EXPECT_EQ(task_->fileSize, 1000) << "bad lines leave the size";
  EXPECT_EQ(task_->nwrote, 300);
  feed("{\"filesize\":1000,\"download\":200}\r\n");
  EXPECT_EQ(task_->nwrote, 300) << "the count never goes back";
  feed("{\"filesize\":1000,\"download\":1000,\"complete\":1}\r\n");
  EXPECT_TRUE(task_->succeeded);
  Records::current().waitFor(2, 4242);
}

TEST_F(TaskChunks, CompletionWithoutTheWholeFileEndsTheResponse) {
  task_->feedback = true;
  feed("{\"filesize\":1000,\"download\":600,\"complete\":1}\r\n");
  EXPECT_FALSE(task_->succeeded);
  EXPECT_EQ(completes_, 1) << "\"complete\" 1 short of the size ends the response";
}

// A task writing its target file fails, never finishes, when the file does
// not get the whole body: the last buffered bytes do not reach the device
// (a full disk: /dev/full takes writes into the buffer and fails the
// flush), the last chunk's write fails while the success is handled, or
// the body ends short of the size.
TEST_F(TaskChunks, ATargetFileThatMissesBytesIsAFailureNotAFinish) {
  const std::string shortFile = tmp_ / "short.mp3";
  struct Case {
    const char* name;
    std::string path;
    int64_t size;
    size_t fed;        // bytes fed as chunks before the success
    size_t lastChunk;  // bytes still in the body when the success comes
  } cases[] = {
      {"flush of the last buffered bytes fails", "/dev/full", 1000, 1000, 0},
      {"the last chunk's write fails", "/dev/full", 1000000, 0, 1000000},
      {"the body ends short of the size", shortFile, 1000, 600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Records::current().clear();
    task_ = std::make_unique<ZORVTask>(iface(), "http://cdn.test/a.mp3");
    task_->taskID = 4243;
    task_->callbackThread = p2p::spZORVCallbackThread.load();
    task_->finishFn = &Records::finish;
    task_->errorFn = &Records::error;
    task_->startMs = gNow;
    task_->filePath = c.path;
    task_->fileSize = c.size;
    task_->file = std::fopen(c.path.c_str(), "wb");
    ASSERT_NE(task_->file, nullptr);
    // A fresh answer: the success takes its handlers away.
    delete resp_;
    resp_ = new p2p::http::Response();
    resp_->status = 200;
    resp_->on("success", [this](p2p::http::Response* r) { Access::success(*task_, r); });
    resp_->on("complete", [this](p2p::http::Response*) { ++completes_; });
    completes_ = 0;
    if (c.fed) feed(std::string(c.fed, 'a'));
    resp_->body.add(std::string(c.lastChunk, 'b'));
    resp_->trigger("success");
    // Everything posted to the callback thread has run.
    p2p::RCPtr<p2p::Command> sync(new p2p::CommonCommand([] {}));
    ASSERT_TRUE(p2p::spZORVCallbackThread.load()->sendCommand(sync));
    bool finished = false, failed = false;
    for (const Record& r : Records::current().all()) {
      finished = finished || r.kind == 2;
      failed = failed || (r.kind == 3 && r.code == ZORVTask::kErrFileWrite);
    }
    EXPECT_FALSE(finished) << "a file without the whole body is not finished";
    EXPECT_TRUE(failed || completes_ > 0) << "the failure is reported (or the retry takes over)";
    EXPECT_EQ(task_->file, nullptr) << "the file is closed";
  }
}

TEST_F(TaskChunks, SpeedIsZeroWhenNoTimeHasPassed) {
  // The first progress at the very start instant: no division by zero.
  Access::progress(*task_, 5000, 10000);
  gNow += 1000;
  Access::progress(*task_, 1024 * 1000, 2048 * 1000);
  Records::current().waitFor(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (progressRecords().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto progress = progressRecords();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].speed, 0);
  EXPECT_EQ(progress[1].speed, 1000) << "1000 KiB in one second";
}

TEST_F(TaskChunks, DataOfUnknownSizeIsCountedAndAKnownSizeStopsCounting) {
  feed(std::string(500, 'a'));
  EXPECT_EQ(task_->nwrote, 500) << "an unknown size (0) drops no chunk";
  Records::current().waitFor(1);
  EXPECT_EQ(progressRecords().back().total, 500) << "total is at least the bytes received";

  task_->fileSize = 800;
  feed(std::string(300, 'b'));
  EXPECT_EQ(task_->nwrote, 800);
  feed(std::string(100, 'c'));
  EXPECT_EQ(task_->nwrote, 800) << "nothing is counted past the known size";
}

TEST_F(TaskChunks, ProgressIsThrottledUnlessTheFileCompletes) {
  task_->fileSize = 300;
  feed(std::string(100, 'a'), 200);
  feed(std::string(100, 'b'), 50);  // 50 ms later: no record
  feed(std::string(100, 'c'), 10);  // completes the file: a record
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (progressRecords().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto progress = progressRecords();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].downloaded, 100);
  EXPECT_EQ(progress[1].downloaded, 300);
}

TEST_F(TaskChunks, ARedirectLeavesTheSizeToTheFollowUp) {
  resp_->status = 302;
  resp_->length = 99;
  Access::parsed(*task_, resp_);
  EXPECT_EQ(task_->fileSize, 0);
  resp_->status = 206;
  resp_->contentRange = {100, 199, 5000};
  Access::parsed(*task_, resp_);
  EXPECT_EQ(task_->fileSize, 5000) << "the total of Content-Range";
}

}  // namespace

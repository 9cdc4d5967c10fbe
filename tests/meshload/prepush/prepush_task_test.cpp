// One pre-push task on an engine of the test's thread: the loopback URL per
// channel, the answer parsing (progress lines and plain bytes), the start
// guards and limits, the end codes, the pre-pushed byte accounting and the
// task-detail answer's validation. Clock and cache answers are the test's.

#include <unistd.h>

#include "framework/LocalPropertyManager.h"
#include "prepush_test_util.h"
#include "vod/zo2d_engine.h"

namespace {

using namespace prepushtest;
using p2p::http::Response;

// Test fixture for one task. Each test starts with a fresh task whose ids are res1 and push1 and
// whose task number is 5000, plus a heap response with status 200 and a recorder that collects the
// task's events. Tests that loop over cases call TearDown and SetUp again, so every case starts
// from this same state with empty counters.
class Task : public PrePushTest {
 protected:
  void SetUp() override {
    PrePushTest::SetUp();
    events_.events.clear();
    successes_ = completes_ = 0;
    task_ = PrePushTask::create(&events_);
    task_->resID = "res1";
    task_->pushTaskID = "push1";
    task_->taskID = 5000;
    task_->sourceUrl = "http://cdn.example/a.mp3";
    resp_ = new Response();
    resp_->status = 200;
    // Counts the response's success and then passes it to the task's success handler. A case can
    // therefore check both that the response ended well and that the task turned this into a
    // "success" event.
    resp_->on("success", [this](Response* r) {
      ++successes_;
      Access::success(*task_, r);
    });
    resp_->on("complete", [this](Response*) { ++completes_; });
  }
  void TearDown() override {
    // The task is released before the response it was fed is deleted.
    task_.reset();
    delete resp_;
    PrePushTest::TearDown();
  }
  // Mimics a network chunk arriving: the bytes are appended to the body and then the task's chunk
  // handler runs. The plain-bytes test shows that this handler drains the body.
  void feed(const std::string& bytes) {
    resp_->body.add(bytes);
    Access::chunk(*task_, resp_);
  }
  // Keeps only the progress ratios, in the order they arrived, and leaves out stopped, success and
  // failed events.
  std::vector<double> ratios() const {
    std::vector<double> out;
    for (const Event& e : events_.events)
      if (e.kind == "progress") out.push_back(e.ratio);
    return out;
  }

  Recorder events_;
  std::shared_ptr<PrePushTask> task_;
  Response* resp_ = nullptr;
  int successes_ = 0;
  int completes_ = 0;
};

// The file service's progress lines, chunk by chunk.
TEST_F(Task, FeedbackLinesGiveProgressAndOneEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<double> ratios;
    int successes, completes;
    int64_t fileSize;
  };
  // Ratios are download divided by filesize: 40/100 gives 0.4 and 50/200 gives 0.25. A "complete"
  // flag ends the task through the complete path, not through success. After a line that is not
  // JSON, the expected size is 0 even though the good line before it had set 100.
  const Case cases[] = {
      {"two lines to the end",
       {"{\"filesize\":100,\"download\":40}\r\n{\"filesize\":100,\"download\":100}\r\n"},
       {0.4, 1.0},
       1,
       0,
       100},
      {"complete before the size",
       {"{\"filesize\":100,\"download\":40,\"complete\":1}\r\n"},
       {0.4},
       0,
       1,
       100},
      {"a line that is no JSON object",
       {"{\"filesize\":100,\"download\":40}\r\n", "not json\r\n"},
       {0.4},
       0,
       0,
       0},
      {"byte-order mark",
       {"\xEF\xBB\xBF{\"filesize\":200,\"download\":50}\r\n"},
       {0.25},
       0,
       0,
       200},
      {"a line cut by the chunk's end",
       {"{\"filesize\":100,\"download\":40}\r\n{\"filesize\":100,", "\"download\":100}\r\n"},
       {0.4, 1.0},
       1,
       0,
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // An xfeedback header of "1" on the parsed response puts the task into progress-line mode,
    // which the next line asserts.
    resp_->headers["xfeedback"] = "1";
    Access::parsed(*task_, resp_);
    ASSERT_TRUE(task_->feedback);
    for (const std::string& chunk : c.chunks) feed(chunk);
    EXPECT_EQ(ratios(), c.ratios);
    EXPECT_EQ(successes_, c.successes);
    EXPECT_EQ(completes_, c.completes);
    EXPECT_EQ(task_->fileSize, c.fileSize);
    // State and the last event are checked only in cases that expect a success, because the other
    // cases end with no success event.
    if (c.successes == 1) {
      EXPECT_EQ(task_->state, PrePushTask::kSucceeded);
      ASSERT_FALSE(events_.events.empty());
      EXPECT_EQ(events_.events.back().kind, "success");
    }
  }
}

// Plain bytes: the size from Content-Range, progress per chunk, nothing
// counted past the size or from a non-body status.
TEST_F(Task, PlainBytesCountAgainstTheRangeTotal) {
  // This is a 206 response for bytes 0 to 99 of a 5000-byte resource. The size comes from the
  // range total (5000), not from the length (100), so 100 bytes give 100/5000 = 0.02.
  resp_->status = 206;
  resp_->contentRange = {0, 99, 5000};
  resp_->length = 100;
  Access::parsed(*task_, resp_);
  EXPECT_EQ(task_->fileSize, 5000);
  EXPECT_FALSE(task_->feedback);
  feed(std::string(100, 'a'));
  EXPECT_EQ(task_->nwrote, 100);
  EXPECT_EQ(ratios(), std::vector<double>{0.02});
  EXPECT_EQ(resp_->body.length(), 0u) << "the bytes are thrown away";
  // Once nwrote has reached the size, more bytes are not counted.
  task_->nwrote = 5000;
  feed("xyz");
  EXPECT_EQ(task_->nwrote, 5000) << "nothing past the size";
  // A non-body status such as 500 also adds nothing to nwrote.
  resp_->status = 500;
  feed("error page");
  EXPECT_EQ(task_->nwrote, 5000);
}

// The loopback URL per channel, with a port in place of a running engine.
TEST_F(Task, LoopbackUrlPerChannel) {
  // The real port is swapped for 4321 so URLs can be built without a running engine. Every check
  // below is an EXPECT, so the restore at the end always runs.
  const uint16_t savedPort = p2p::zo2d::kRealPort.load();
  p2p::zo2d::kRealPort = 4321;
  struct Case {
    int channel;
    int p2pTimeout;
    const char* source;
    std::vector<std::string> has, hasNot;
  };
  const std::string base = "http://127.0.0.1:4321/rado.vhost/";
  // Channel 1 uses the source's host and path with multipart and xresid, and has no P2P keys.
  // Channels 2 and 4 use the placeholder host with the push task id and xonlyp2pdown. Channel 3
  // keeps the source host and adds xhttps=1 for an https source. A p2pTimeout of 600 s appears as
  // xfdpt=600000.
  const Case cases[] = {
      {1,
       0,
       "http://cdn.example/a.mp3",
       {base + "cdn.example/a.mp3?xmode=multipart&xresid=res1", "&xtasktype=2", "&xtaskpri=1",
        "&xcachetag=DAZPrePush", "&xcustag=DAZPrePush", "&xzorvtask=1&xtaskid=5000"},
       {"xfdpt", "xonlyp2pdown"}},
      {2,
       600,
       "http://cdn.example/a.mp3",
       {base + "prepush.placeholder.invalid/push1?", "&xonlyp2pdown=1", "&xfdpt=600000"},
       {"cdn.example"}},
      {3,
       600,
       "https://cdn.example/b.mp3",
       {base + "cdn.example/b.mp3?", "&xhttps=1", "&xfdpt=600000"},
       {"xonlyp2pdown"}},
      {4, 600, "", {base + "prepush.placeholder.invalid/push1?", "&xonlyp2pdown=1"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    task_->channel = c.channel;
    task_->p2pTimeout = c.p2pTimeout;
    task_->sourceUrl = c.source;
    Access::getUrl(*task_);
    const std::string url = task_->localUrl;
    for (const std::string& part : c.has) EXPECT_NE(url.find(part), std::string::npos) << url;
    for (const std::string& part : c.hasNot) EXPECT_EQ(url.find(part), std::string::npos) << url;
    // Every URL ends with the 25 characters "&xzorvtask=1&xtaskid=5000".
    EXPECT_EQ(url.substr(url.size() - 25), "&xzorvtask=1&xtaskid=5000");
  }
  // No URL: the details are missing, no CDN URL for a CDN channel, no ids.
  task_->channel = 5;
  Access::getUrl(*task_);
  EXPECT_EQ(task_->localUrl, "");
  task_->channel = 1;
  task_->sourceUrl.clear();
  Access::getUrl(*task_);
  EXPECT_EQ(task_->localUrl, "");
  task_->sourceUrl = "http://cdn.example/a.mp3";
  task_->pushTaskID.clear();
  Access::getUrl(*task_);
  EXPECT_EQ(task_->localUrl, "");
  p2p::zo2d::kRealPort = savedPort;
}

TEST_F(Task, StartGuardsAndTheDownloadLimit) {
  // An expiry one second in the past makes Start return 1 before any request is made.
  task_->expireTime = static_cast<uint64_t>(now()) - 1000;
  EXPECT_EQ(task_->Start(), 1) << "expired";
  EXPECT_EQ(task_->request, nullptr);
  // An expireTime of 0 passes the expiry guard. The cache answer with status 1 then stops the
  // start instead.
  task_->expireTime = 0;
  cache().present = true;
  cache().info.status = 1;
  EXPECT_EQ(task_->Start(), 1) << "already complete in the cache";
  EXPECT_EQ(task_->request, nullptr);
  EXPECT_TRUE(events_.events.empty()) << "a task that does not start reports nothing";

  // Limits: CDN + P2P timeout, or the configured minutes when both are 0.
  task_->startTime = static_cast<uint64_t>(now());
  now() += 1200 * 1000;
  EXPECT_FALSE(task_->IsDownloadTimeout()) << "600 + 600 s, not exceeded";
  now() += 1;
  EXPECT_TRUE(task_->IsDownloadTimeout());
  task_->p2pTimeout = 0;  // channel 1: the CDN timeout alone
  task_->startTime = static_cast<uint64_t>(now());
  now() += 600 * 1000 + 1;
  EXPECT_TRUE(task_->IsDownloadTimeout());
  task_->cdnTimeout = 0;
  // With both timeouts at 0, the configured 2 minutes apply, so the limit is 120000 ms.
  setConfig("fs/default_prepush_down_task_timeout", 2);
  task_->startTime = static_cast<uint64_t>(now());
  now() += 120 * 1000;
  EXPECT_FALSE(task_->IsDownloadTimeout());
  now() += 1;
  EXPECT_TRUE(task_->IsDownloadTimeout());
  task_->startTime = 0;
  EXPECT_FALSE(task_->IsDownloadTimeout()) << "never started";
}

// The end of a failed download: the resource's CDN status, else its error,
// else the response's; a time-out keeps its own code.
TEST_F(Task, FailedDownloadCodes) {
  struct Case {
    const char* name;
    bool timedOut;
    int32_t cdnStatus, cdnError;
    int32_t expected;
  };
  // A CDN status from 400 up wins, as with 404. A status of 200 falls back to the CDN error 7.
  // With nothing from the cache the expected code is 0. A time-out reports its own fixed code
  // whatever the CDN says.
  const Case cases[] = {
      {"CDN status", false, 404, 7, 404},
      {"CDN error below 400", false, 200, 7, 7},
      {"nothing from the cache: the response's code", false, 0, 0, 0},
      {"time-out wins over the CDN status", true, 500, 7, 209207},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    task_->state = PrePushTask::kRunning;
    // A source URL that expires 60 s from now keeps the failure from turning into a detail
    // refresh.
    task_->uriExpireTime = static_cast<uint64_t>(now()) + 60000;  // no detail refresh
    cache().present = true;
    cache().info.cdnHttpStatus = c.cdnStatus;
    cache().info.cdnErrorCode = c.cdnError;
    if (c.timedOut) Access::timeout(*task_);
    Access::complete(*task_, resp_);
    ASSERT_EQ(events_.events.size(), 1u);
    EXPECT_EQ(events_.events[0].kind, "failed");
    EXPECT_EQ(events_.events[0].code, c.expected);
    EXPECT_EQ(task_->state, PrePushTask::kFailed);
  }
}

// Channel 4, or a CDN failure after the source URL expired, asks for the
// details again instead of failing; Stop ends that exchange too.
TEST_F(Task, FailuresThatAskForDetailsAgain) {
  // A configured detail server lets the task open a detail request instead of reporting a failure.
  p2p::kConfig->produce("fs");
  p2p::kConfig->update("fs", R"({"prepush_server":"127.0.0.1:9"})");
  task_->channel = 4;
  task_->state = PrePushTask::kRunning;
  Access::complete(*task_, resp_);
  EXPECT_TRUE(events_.events.empty()) << "no end yet: the details are asked for";
  EXPECT_NE(task_->detailRequest, nullptr);
  // While the details are being fetched, the task already counts as failed. Since Stop acts only
  // on running tasks, no event follows.
  EXPECT_EQ(task_->state, PrePushTask::kFailed);
  task_->Stop();
  EXPECT_TRUE(events_.events.empty()) << "a failed task is not running: Stop changes nothing";

  TearDown();
  SetUp();
  p2p::kConfig->produce("fs");
  p2p::kConfig->update("fs", R"({"prepush_server":"127.0.0.1:9"})");
  task_->channel = 5;
  // Channel 5 has no URL yet, so Start succeeds by sending the detail request and the task counts
  // as running.
  EXPECT_EQ(task_->Start(), 0) << "channel 5 starts with the detail request";
  EXPECT_EQ(task_->state, PrePushTask::kRunning);
  ASSERT_NE(task_->detailRequest, nullptr);
  task_->Stop();
  EXPECT_EQ(task_->detailRequest, nullptr) << "Stop cancels the detail exchange as well";
  ASSERT_EQ(events_.events.size(), 1u);
  EXPECT_EQ(events_.events[0].kind, "stopped");
}

// Pre-pushed bytes: what the cache gained since the start, or all of it
// when the resource shrank.
TEST_F(Task, PrePushedBytesAreCountedOncePerEnd) {
  enginetest::TempDir dir;
  struct Case {
    uint64_t atStart, atEnd, added;
  };
  // The cache grew from 1000 to 5000, which counts 4000. An unchanged size counts 0. A shrink to
  // 300 counts all 300 bytes.
  const Case cases[] = {{1000, 5000, 4000}, {1000, 1000, 0}, {1000, 300, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atEnd);
    p2p::LocalPropertyManager counters(dir / "localpro");
    p2p::kLocalProManager = &counters;
    // The task is not recreated between cases, so it is set back to running for Stop to act again.
    task_->state = PrePushTask::kRunning;
    task_->cachedBytesAtStart = c.atStart;
    cache().present = true;
    cache().info.downloadSize = static_cast<int64_t>(c.atEnd);
    task_->Stop();
    EXPECT_EQ(counters.todayPrepushs(), c.added);
    // The global pointer is cleared before the counters go out of scope at the end of the
    // iteration.
    p2p::kLocalProManager = nullptr;
  }
}

// The detail answer: what is refused, and how an accepted one changes the task.
TEST_F(Task, DetailAnswers) {
  struct Case {
    const char* name;
    int32_t code;
    int32_t action, channel;
    std::string resid, taskid, uri;
    uint32_t expireIn;
    int32_t channelBefore;
    bool accepted;
    int32_t channelAfter;
  };
  const std::string cdn = "http://cdn.example/c.mp3";
  // An accepted answer needs code 0, the add action, the same resource and task ids, a channel
  // from 1 to 4 and a URL without loopback keys. Channel 3 replaces channel 5, but a channel-1
  // task that is refreshing its URL keeps channel 1.
  const Case cases[] = {
      {"channel 3 for a channel-5 task", 0, 1, 3, "res1", "push1", cdn, 0, 5, true, 3},
      {"channel 3 for a refreshing channel-1 task", 0, 1, 3, "res1", "push1", cdn, 60, 1, true, 1},
      {"channel 1", 0, 1, 1, "res1", "push1", cdn, 0, 5, true, 1},
      {"error code", 3, 1, 3, "res1", "push1", cdn, 0, 5, false, 5},
      {"delete action", 0, 2, 3, "res1", "push1", cdn, 0, 5, false, 5},
      {"still channel 5", 0, 1, 5, "res1", "push1", cdn, 0, 5, false, 5},
      // A channel outside 1 to 4 is no answer: the task would ask again at
      // once, without end.
      {"channel 0", 0, 1, 0, "res1", "push1", cdn, 0, 5, false, 5},
      {"channel 6", 0, 1, 6, "res1", "push1", cdn, 0, 5, false, 5},
      {"other resource", 0, 1, 3, "res2", "push1", cdn, 0, 5, false, 5},
      {"other task", 0, 1, 3, "res1", "push2", cdn, 0, 5, false, 5},
      {"URL with a loopback key", 0, 1, 3, "res1", "push1", cdn + "?a=1&xcachetag=x", 0, 5, false,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    task_->channel = c.channelBefore;
    // The source URL is cleared so that the URL of an accepted answer shows up in the check.
    task_->sourceUrl.clear();
    std::string body;
    {
      std::vector<char> buf(4096);
      kor::VekOutputStream<kor::BufferWriterBuff> os(buf.data(), buf.size());
      // The error code is written at tag 0 ahead of the structure and only when it is nonzero. The
      // fields follow at tags 0 to 10; tag 6 carries priority 2.
      if (c.code) os.write(c.code, 0);
      os.writeHead(kor::kVekStructBegin, 2);
      os.write(c.action, 0);
      os.write(c.channel, 1);
      os.write(c.uri, 2);
      os.write(c.resid, 3);
      os.write(c.taskid, 5);
      os.write(static_cast<int32_t>(2), 6);
      if (c.expireIn) os.write(c.expireIn, 10);
      os.writeHead(kor::kVekStructEnd, 0);
      body.assign(os.data(), os.length());
    }
    resp_->body.add(body);
    Access::detailSuccess(*task_, resp_);
    EXPECT_EQ(task_->detailReady, c.accepted);
    EXPECT_EQ(task_->channel, c.channelAfter);
    if (c.accepted) {
      EXPECT_EQ(task_->sourceUrl, c.uri);
      EXPECT_EQ(task_->priority, 2);
      // The expiry runs from now, truncated to whole seconds, plus expireIn seconds, or 7200 s
      // when tag 10 is absent. For example, expireIn 60 adds 60000 ms.
      const uint64_t expect = static_cast<uint64_t>(now() / 1000 * 1000) +
                              (c.expireIn ? c.expireIn * 1000ull : 7200000ull);
      EXPECT_EQ(task_->uriExpireTime, expect);
    }
  }
}

// The detail request holds only what is known: tags 0, 5 and 7 here.
TEST(TaskDetailRequest, EmptyTextsAreLeftOut) {
  proto_pcdn::TaskDetailReq req;
  req.strTaskID = "t";
  req.iPlatform = 3;
  req.strUniqueID = "u";
  std::string bytes;
  ASSERT_TRUE(proto_pcdn::encodeBounded(req, bytes));
  EXPECT_EQ(bytes, std::string("\x06\x01t\x50\x03\x76\x01u", 8));
  // A 20000-character task id does not fit the encoder's bound, so encoding fails.
  req.strTaskID = std::string(20000, 'a');
  EXPECT_FALSE(proto_pcdn::encodeBounded(req, bytes)) << "does not fit 16384 bytes";
}

// usableRecord returns an empty string for a usable record. A resource or task id with loopback
// keys or "..", and a URI with loopback keys, a fragment, a space or a scheme other than http(s),
// are refused. An empty URI or one with leading blanks passes.
TEST(TaskRecord, UsableRecords) {
  struct Case {
    const char* resid;
    const char* taskid;
    const char* uri;
    bool usable;
  };
  const Case cases[] = {
      {"res_1.a-b~", "t1", "http://cdn.example/a.mp3?sig=1&x=2", true},
      {"r", "t", "", true},
      {"r", "t", "   https://cdn.example/a.mp3", true},
      {"r&xcachetag=x", "t", "", false},
      {"r", "t/../x", "", false},
      {"r", "t", "http://cdn.example/a.mp3?xcachetag=other", false},
      {"r", "t", "http://cdn.example/a.mp3?a=1&xonlyp2pdown=1", false},
      {"r", "t", "http://cdn.example/a.mp3#frag", false},
      {"r", "t", "http://cdn.example/a b.mp3", false},
      {"r", "t", "ftp://cdn.example/a.mp3", false},
  };
  for (const Case& c : cases) {
    proto_pcdn::Task r;
    r.strResID = c.resid;
    r.strTaskID = c.taskid;
    r.strUri = c.uri;
    EXPECT_EQ(PrePushTask::usableRecord(r).empty(), c.usable) << c.resid << " " << c.uri;
  }
  // A resource id of 257 characters is refused.
  proto_pcdn::Task longId;
  longId.strResID = std::string(257, 'a');
  longId.strTaskID = "t";
  EXPECT_FALSE(PrePushTask::usableRecord(longId).empty());
}

}  // namespace

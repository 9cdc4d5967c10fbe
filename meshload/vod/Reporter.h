#pragma once

// p2p::vod::Reporter: Meshload's flow report. Every "fs/report_timer_sec"
// seconds (60) it builds a proto_report::FlowReq of what the engine fetched
// and served since the last report (ReporterContent.cpp), gzips it, signs
// it and POSTs it to https://<fs/report_server>/report/api/v2/flow, directly
// or through the host's request relay ("fs/enable_plx_request" 1; a relay
// answer other than 200 is followed by one direct attempt). The answer may
// carry pre-push tasks for the pre-push manager; with "fs/enable_pre_push"
// at 0 the answer is where pending pre-push is cleared. finalReport sends a
// last report at shutdown and turns uploads off.
//
// A report that fails is not sent again: its deltas are gone (the snapshot
// moves when the content is built) and the next report is a full one.
//
// Owned by the media proxy (vod::Server: created in init, started in
// prepare, deleted in destroy); main engine thread only, no locks.

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Looper.h"
#include "framework/Object.h"
#include "framework/test_access.h"
#include "vod/ReporterProto.h"

namespace p2p::http {
class Request;
}

namespace p2p::vod {

// Set by the quota and hotspot rules of the content; process-wide, touched
// only by the main engine's reporter.
extern bool isHotspot;
extern bool preOverflowUpload;
extern bool preHotspotUpload;
extern std::string sInnerIP;

class Reporter : public Object {
 public:
  // The last reported values of one resource's compared counters.
  struct ResStat {
    uint64_t traffic[8] = {};
    uint64_t scenes[3][6] = {};
    uint64_t counts[9] = {};
    uint64_t extras[3] = {};
    int64_t downloadMs = 0;
    bool notHold = false;
    bool mismatch = false;
    int32_t action = 0;
    uint8_t state = 0;
    bool seen = false;
  };
  // The last reported punch totals: IPv4 then IPv6, each attempts,
  // successes, passive, success ms, failure ms.
  struct PunchStat {
    uint64_t values[2][5] = {};
  };
  // What the last answer handling did (the log tells the same).
  struct Answer {
    enum Kind { kNone, kNotRead, kUndecodable, kRefused, kEmpty, kHanded };
    Kind kind = kNone;
    int32_t code = 0;
    std::vector<proto_pcdn::Task> tasks;
    // UpdatePushTasks was called, with its answer.
    bool updated = false;
    int updateResult = 0;
    // ClearPushTasks was called, with its answer.
    bool cleared = false;
    int clearResult = 0;
  };

  Reporter();
  ~Reporter() override;

  int init() override;
  // Stops the timer and forgets the exchanges in flight (their handlers are
  // removed and the requests cancelled).
  int destroy() override;

  // Starts the interval timer ("fs/report_timer_sec"; 0 is taken as the
  // default, a zero-period timer would spin the loop).
  void start();
  // At shutdown: with "fs/final_report" 1, "fs/upload" becomes 0 and one
  // last report is started (not awaited).
  void finalReport();
  // One reporting pass.
  void doTick();
  // Sends one encoded report; direct forces plain HTTPS.
  void doRequest(const std::string& content, bool direct);

  // The encoded FlowReq of this pass, empty when there is nothing to
  // report; text gets its readable form (left as it was when empty).
  std::string getContent3(std::string& text);
  // The record of this pass (the snapshots move); false when there is
  // nothing to report.
  bool buildContent(proto_report::FlowReq& req);

  bool fullReport() const { return fullReport_; }
  int32_t failures() const { return failures_; }
  const Answer& lastAnswer() const { return lastAnswer_; }
  // Exchanges started and completed (each relay attempt and each direct
  // retry counts).
  uint64_t started() const { return started_; }
  uint64_t completed() const { return completed_; }
  size_t inFlight() const { return pending_.size(); }
  const std::map<std::string, ResStat>& snapshot() const { return resStats_; }

  // Set while a final report's exchange runs (any thread may read it: the
  // shutdown waits on it, bounded).
  static std::atomic<bool> finalPending;

 private:
  friend struct test::Access;

  void onSuccess(uint32_t status, const std::string& body);
  void onComplete(http::Request* req, const std::string& content, uint32_t reportType, bool relayed,
                  bool final);

  Routine* timer_ = nullptr;
  bool fullReport_ = true;
  int32_t failures_ = 0;
  std::map<std::string, ResStat> resStats_;
  PunchStat punchStat_;
  Answer lastAnswer_;
  std::set<http::Request*> pending_;
  uint64_t started_ = 0;
  uint64_t completed_ = 0;
  bool finalRunning_ = false;
};

}  // namespace p2p::vod

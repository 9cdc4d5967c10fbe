// The flow reporter's timer, exchange and answer handling (Reporter.h); the
// content is built in ReporterContent.cpp.

#include "vod/Reporter.h"

#include <filesystem>
#include <sstream>
#include <system_error>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/VekBuffer.h"
#include "framework/VekException.h"
#include "framework/logger.h"
#include "http/auth/oauth_mac_token.h"
#include "http/compress.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/default_config.h"
#include "vod/PrePush.h"
#include "vod/Server.h"

namespace p2p::vod {

// Process-wide: true from finalReport until its exchange completes or the reporter is destroyed.
std::atomic<bool> Reporter::finalPending{false};

namespace {

// False when there is no config or its path is empty. The error_code overload turns a filesystem
// error into false instead of an exception.
bool configExists() {
  if (!kConfig || kConfig->file().empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(kConfig->file(), ec);
}

// Seconds between ticks; 0 keeps the default, since a zero-period repeating
// timer would run the loop hot and flood the service.
constexpr uint32_t kDefaultTimerSec = 60;

}  // namespace

Reporter::Reporter() = default;

Reporter::~Reporter() {
  Reporter::destroy();
}

int Reporter::init() {
  return Object::init();
}

// The set is swapped out so that pending_ is already empty while each request loses its handlers,
// is cancelled and has its deletion deferred.
int Reporter::destroy() {
  if (timer_) {
    delete timer_;
    timer_ = nullptr;
    logger::debug("reporter stop");
  }
  std::set<http::Request*> pending;
  pending.swap(pending_);
  for (http::Request* r : pending) {
    r->offAll();
    if (r->response) r->response->offAll();
    r->cancel();
    p2p::defer::del(r);
  }
  // A final report still in flight is abandoned, so the shared flag cannot stay set.
  if (finalRunning_) {
    finalRunning_ = false;
    finalPending = false;
  }
  return Object::destroy();
}

void Reporter::start() {
  logger::debug("reporter start");
  uint32_t sec = configOr<unsigned int>("fs/report_timer_sec", kDefaultTimerSec);
  if (sec == 0) {
    logger::warn("reporter timer of 0 s refused, using %u s", kDefaultTimerSec);
    sec = kDefaultTimerSec;
  }
  if (!kApp) {
    logger::error("reporter start without an engine: no reports");
    return;
  }
  // Deleting the old timer keeps one timer even if start runs twice. The callback uses this, so
  // destroy must delete it first.
  delete timer_;
  timer_ = kApp->onInterval(
      timeval{static_cast<time_t>(sec), 0}, [this](Object*) { doTick(); }, kApp);
  if (!timer_) logger::error("reporter timer not created: no reports");
}

void Reporter::finalReport() {
  if (configOr<unsigned int>("fs/final_report", 1) != 1) return;
  logger::info("finalReport");
  if (kConfig && kConfig->set<int>("fs/upload", 0) != 0)
    logger::error("finalReport could not set fs/upload");
  // started_ tells whether doTick sent anything. Content under 5 characters sends nothing, and the
  // flags are cleared at once.
  const uint64_t before = started_;
  finalRunning_ = true;
  finalPending = true;
  doTick();
  if (started_ == before) {
    // Nothing was sent: nothing to wait for.
    finalRunning_ = false;
    finalPending = false;
  }
}

void Reporter::doTick() {
  logger::info("Tick sver:%s, com:%s, bt:%s", Server::version_, Server::commitid_,
               Server::buildtime_);
  logger::info("report type: %u, config exist: %d",
               configOr<unsigned int>("fs/incremental_report", 1), configExists() ? 1 : 0);
  std::string text;
  const std::string content = getContent3(text);
  // Content shorter than 5 characters is not sent.
  if (content.size() < 5) return;
  std::string rest = text;
  // Logs in 960-character pieces: 2000 characters give 960, 960 and 80.
  while (rest.size() > 960) {
    logger::info("stat info content3: %s", rest.substr(0, 960).c_str());
    rest.erase(0, 960);
  }
  logger::info("stat info content3: %s", rest.c_str());
  doRequest(content, false);
}

void Reporter::doRequest(const std::string& content, bool direct) {
  const uint32_t reportType = configOr<unsigned int>("fs/incremental_report", 1);
  logger::info("report type: %u, config exist: %d", reportType, configExists() ? 1 : 0);
  http::Request* req = nullptr;
  bool relayed = false;
  // The relay is tried only when enabled and not already a direct retry; relayed is true only if a
  // relay request was made.
  if (!direct && configOr<unsigned int>("fs/enable_plx_request", 0) == 1) {
    req = http::Request::with("plx");
    relayed = req != nullptr;
  }
  if (!req) req = http::Request::with("tcp");
  // With no request at all, the failure is counted and the next report is a full one.
  if (!req) {
    logger::error("reporter request not sent: no stream");
    ++failures_;
    fullReport_ = true;
    return;
  }
  Buffer in;
  in.add(content);
  Buffer zipped;
  // A gzip result below 1 sends the uncompressed content.
  const int32_t ret = http::compress::gzip(in, zipped);
  if (ret < 1) {
    logger::warn("zip error, ret:%d, str:%s", ret, "no output");
    req->setBody(content);
  } else {
    req->setHeader("Content-Encoding", "gzip");
    req->setBody(zipped);
  }
  req->setUrl("https://" + rado::reportServerHost() + "/report/api/v2/flow");
  req->method = http::kPost;
  if (kApp) req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
  req->setHeader("X-Package", kApp ? kApp->appName : std::string());
  req->setHeader("Accept-Encoding", "gzip");
  req->setHeader("Content-Type", "application/octet-stream");
  req->response->timeout = timeval{10, 0};
  // Captured when sending, so only the exchange started during finalReport can end the final
  // state.
  const bool final = finalRunning_;
  req->on("timeout", [](http::Request*) { logger::warn("reporter request timeout"); });
  req->response->on("error", [this](http::Response* r) {
    logger::error("reporter error:%d %s", r->errorCode(), r->errorText().c_str());
    ++failures_;
  });
  // An HTTP error status (400 to 599) is a failed exchange as well.
  req->response->on("failure", [this](http::Response* r) {
    logger::error("reporter error:%d %s", r->status, "http status");
    ++failures_;
  });
  req->response->on("success", [this](http::Response* r) {
    onSuccess(static_cast<uint32_t>(r->status), r->body.toString());
  });
  // The content is copied into the handler so that a failed relay can be resent directly.
  req->response->on("complete", [this, req, content, reportType, relayed, final](http::Response*) {
    onComplete(req, content, reportType, relayed, final);
  });
  // Counted before execute, so finalReport sees a request even when execute fails; pending_ lets
  // destroy cancel it.
  pending_.insert(req);
  ++started_;
  if (req->execute() != 0) logger::warn("reporter request not started");
}

void Reporter::onSuccess(uint32_t status, const std::string& body) {
  logger::debug("reporter success");
  failures_ = 0;
  lastAnswer_ = Answer{};
  const bool prePush = configOr<unsigned int>("fs/enable_pre_push", 0) == 1;
  // The answer is decoded only with pre-push enabled and status 200; other answers are marked
  // kNotRead.
  if (prePush && status == 200) {
    proto_report::FlowRsp rsp;
    try {
      kor::VekInputStream<kor::MapBufferReader> is(body.data(), body.size());
      rsp.readFrom(is);
    } catch (const kor::VekDecodeException& e) {
      logger::error("error flow response");
      lastAnswer_.kind = Answer::kUndecodable;
      return;
    }
    if (logger::canLog("rado", logger::kDebug)) {
      std::ostringstream os;
      kor::VekDisplayer d(os);
      rsp.display(d);
      logger::debug("reporter success. body:%s", os.str().c_str());
    }
    lastAnswer_.code = rsp.iCode;
    if (rsp.iCode != 0) {
      logger::error("error flow response, body:%s", rsp.strMessage.c_str());
      lastAnswer_.kind = Answer::kRefused;
      return;
    }
    if (rsp.vecTasks.empty()) {
      logger::debug("flow response, push tasks empty.");
      lastAnswer_.kind = Answer::kEmpty;
      return;
    }
    lastAnswer_.kind = Answer::kHanded;
    lastAnswer_.tasks = rsp.vecTasks;
    lastAnswer_.updated = true;
    // The pre-push manager takes the task list; its result is kept in lastAnswer_.
    lastAnswer_.updateResult = PrePushManager::GetInstance()->UpdatePushTasks(rsp.vecTasks);
    if (lastAnswer_.updateResult != 0)
      logger::error("flow response tasks not taken by the pre-push manager: %d",
                    lastAnswer_.updateResult);
  } else {
    lastAnswer_.kind = Answer::kNotRead;
  }
  // The key is read again: the hand-over above may have taken a moment.
  if (configOr<unsigned int>("fs/enable_pre_push", 0) == 0 &&
      GlobalInfo::GetInstance()->prePushTaskCount.load() >= 1) {
    lastAnswer_.cleared = true;
    lastAnswer_.clearResult = PrePushManager::GetInstance()->ClearPushTasks();
    if (lastAnswer_.clearResult != 0)
      logger::error("pre-push tasks not cleared: %d", lastAnswer_.clearResult);
  }
}

void Reporter::onComplete(http::Request* req, const std::string& content, uint32_t reportType,
                          bool relayed, bool final) {
  // A request without a response counts as status 0.
  const int status = req->response ? req->response->status : 0;
  logger::info("complete, status:%d", status);
  req->offAll();
  if (req->response) req->response->offAll();
  pending_.erase(req);
  p2p::defer::del(req);
  ++completed_;
  // A relayed exchange that did not return 200 is retried once directly. The retry captures
  // finalRunning_ again, so a final report stays pending until it completes.
  if (relayed && status != 200) {
    // The direct retry decides the full-report flag.
    doRequest(content, true);
    return;
  }
  // Non-incremental reporting, or any status other than 200, makes the next report full.
  fullReport_ = reportType != 1 || status != 200;
  if (final && finalRunning_) {
    finalRunning_ = false;
    finalPending = false;
  }
}

}  // namespace p2p::vod

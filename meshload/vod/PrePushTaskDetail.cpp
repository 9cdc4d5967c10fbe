// The task-detail exchange of a pre-push task: a signed POST of a Vek
// TaskDetailReq to "https://<fs/prepush_server>/pn/api/v1/task", answered
// with a TaskDetailRsp whose task record updates the waiting task, which
// then starts again. An exchange that gives no usable answer ends the task
// with 209233.

#include <sstream>

#include "Application.h"
#include "defer.h"
#include "framework/logger.h"
#include "http/auth/oauth_mac_token.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "rado/default_config.h"
#include "vod/PrePushTask.h"
#include "vod/Server.h"
#include "vod/zo2d_engine.h"

namespace p2p {

namespace {

unsigned long long asUll(uint64_t v) {
  return static_cast<unsigned long long>(v);
}

// Renders the decoded answer as text for the debug log only.
std::string shown(const proto_pcdn::TaskDetailRsp& rsp) {
  std::ostringstream os;
  kor::VekDisplayer d(os);
  rsp.display(d);
  return os.str();
}

}  // namespace

// Only one exchange runs per task: 1 while one is pending.
int PrePushTask::GetTaskDetail() {
  if (detailRequest) {
    logger::debug("[RADO]task detail requesting.");
    return 1;
  }
  // The application supplies the uid, versions, unique id and signing key, so without it nothing
  // is sent.
  if (!kApp) {
    logger::debug("[RADO]GetTaskDetail app is null.");
    return 1;
  }
  proto_pcdn::TaskDetailReq req;
  req.strTaskID = pushTaskID;
  req.strUid = kApp->hostUid;
  // The protocol version is filled only when a VOD server is registered; otherwise it is left at
  // the request's default.
  if (vod::Server* vod = GlobalInfo::GetInstance()->vodServer.load())
    req.strProtoVer = vod->version;
  req.strAppVer = kApp->appVersion;
  req.iPlatform = GlobalInfo::GetInstance()->platform.load();
  req.strUniqueID = kApp->uniqueId;
  std::string body;
  if (!proto_pcdn::encodeBounded(req, body)) {
    logger::error("[RADO]GetTaskDetail body pack tolv error. resID:%s, pushTaskID:%s, taskID:%llu",
                  resID.c_str(), pushTaskID.c_str(), asUll(taskID));
    return 1;
  }
  // Cleared before sending, so that only a success within this exchange can mark the details ready
  // for onDetailComplete.
  detailReady = false;
  http::Request* r = http::Request::with("tcp");
  if (!r) {
    logger::error("[RADO]GetTaskDetail request could not be made. resID:%s, pushTaskID:%s",
                  resID.c_str(), pushTaskID.c_str());
    return 1;
  }
  detailRequest = r;
  r->setUrl("https://" + rado::prePushServerHost() + "/pn/api/v1/task");
  r->signer = http::auth::OAuthMacToken::forApplication(*kApp);
  r->setHeader("X-Package", kApp->appName);
  r->setHeader("Version", zo2d::kVersion);
  r->setBody(body);
  // At most 2 resumes and a 5-second response timeout.
  r->maxResumeTime = 2;
  r->response->timeout = timeval{5, 0};
  r->method = http::kPost;
  const std::weak_ptr<PrePushTask> weak = weak_from_this();
  // success only parses and checks. complete, which follows, decides between a restart and 209233.
  r->response->on("success", [weak](http::Response* resp) {
    if (auto t = weak.lock()) t->onDetailSuccess(resp);
  });
  r->response->on("complete", [weak](http::Response* resp) {
    if (auto t = weak.lock()) t->onDetailComplete(resp);
  });
  r->execute();
  return 0;
}

void PrePushTask::onDetailSuccess(http::Response* r) {
  // Only a 200 answer is decoded. Every early return below leaves detailReady false, which ends
  // the task with 209233.
  if (r->status != 200) return;
  proto_pcdn::TaskDetailRsp rsp;
  std::string why;
  if (!proto_pcdn::decode(r->body.toString(), rsp, &why)) {
    logger::error("[RADO]error getTaskDetail response. resID:%s, pushTaskID:%s, taskID:%llu (%s)",
                  resID.c_str(), pushTaskID.c_str(), asUll(taskID), why.c_str());
    return;
  }
  logger::debug("get task success. body:%s", shown(rsp).c_str());
  const proto_pcdn::Task& t = rsp.task;
  if (rsp.iCode != 0) {
    logger::error(
        "[RADO]error getTaskDetail response, body:%s. resID:%s, pushTaskID:%s, taskID:%llu",
        rsp.strMessage.c_str(), resID.c_str(), pushTaskID.c_str(), asUll(taskID));
    return;
  }
  if (t.eAction != 1) {
    logger::error("[RADO]error getTaskDetail taskAction. resID:%s, pushTaskID:%s, taskID:%llu",
                  resID.c_str(), pushTaskID.c_str(), asUll(taskID));
    return;
  }
  // Channel 5 asks for these details, and a channel outside 1 to 4 says
  // nothing: taking either would ask for them again at once, without end.
  if (t.eChannel < 1 || t.eChannel > 4) {
    logger::error("[RADO]error getTaskDetail taskChannel. resID:%s, pushTaskID:%s, taskID:%llu",
                  resID.c_str(), pushTaskID.c_str(), asUll(taskID));
    return;
  }
  // The record must describe this exact resource and push task.
  if (t.strResID != resID || t.strTaskID != pushTaskID) {
    logger::error(
        "[RADO]error getTaskDetail, pushTaskID:%s, resID:%s, newResID:%s, taskID:%s, newTaskID:%s.",
        pushTaskID.c_str(), resID.c_str(), t.strResID.c_str(), pushTaskID.c_str(),
        t.strTaskID.c_str());
    return;
  }
  // The source URL goes into the loopback URL as it stands.
  if (const std::string problem = usableRecord(t); !problem.empty()) {
    logger::error("[RADO]error getTaskDetail source URL. resID:%s, pushTaskID:%s: %s",
                  resID.c_str(), pushTaskID.c_str(), problem.c_str());
    return;
  }
  fileHash = t.strFileHash;
  // Zero timeouts from the service keep the current ones.
  if (t.uP2PTimeout != 0) p2pTimeout = static_cast<int32_t>(t.uP2PTimeout);
  if (t.uCDNTimeout != 0) cdnTimeout = static_cast<int32_t>(t.uCDNTimeout);
  sourceUrl = t.strUri;
  if (t.lContentLength > 0) fileSize = t.lContentLength;
  // For example, with now at 1,000,000 ms and uUriExpireIn 60, the expiry is 1,060,000 ms. An
  // expiry of 0 means 7,200,000 ms from now.
  uriExpireTime = nowWholeSecondsMs() +
                  (t.uUriExpireIn != 0 ? static_cast<uint64_t>(t.uUriExpireIn) * 1000 : 7200000);
  // Channel 1 also drops the P2P limit. Channels 3 and 4 are taken only by a channel-5 task; a
  // task already on a channel that refreshes with 3 or 4 moves to channel 1.
  switch (t.eChannel) {
    case 1:
      channel = 1;
      p2pTimeout = 0;
      break;
    case 2:
      channel = 2;
      break;
    case 3:
    case 4:
      channel = channel == 5 ? t.eChannel : 1;
      break;
    default:
      break;
  }
  // Service priorities map 0 to 1, 1 to 0 and 2 to 2; any other value keeps the current priority.
  switch (t.ePriority) {
    case 0:
      priority = 1;
      break;
    case 1:
      priority = 0;
      break;
    case 2:
      priority = 2;
      break;
    default:
      break;
  }
  // Set only after every check has passed and every field has been copied.
  detailReady = true;
}

void PrePushTask::onDetailComplete(http::Response* r) {
  logger::debug("[RADO]%p, getTaskDetail complete, status:%d. resID:%s, pushTaskID:%s, taskID:%llu",
                static_cast<void*>(this), r->status, resID.c_str(), pushTaskID.c_str(),
                asUll(taskID));
  // The old exchange is forgotten before Start, so a restart on channel 4 or 5 can send a new one.
  r->offAll();
  forgetDetailRequest();
  if (!detailReady) {
    DownloadError(kErrNoDetail);
    return;
  }
  // Start refuses a running task, so running becomes new. Failed and stopped tasks pass as they
  // are.
  if (state == kRunning) state = kNew;
  // Any refusal of the restart, such as expiry or the quota, is reported as 209233.
  if (Start() != 0) DownloadError(kErrNoDetail);
}

}  // namespace p2p

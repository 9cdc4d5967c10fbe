// The job report half of p2p::rado::TaskStatModule: collecting ended
// records, building and packing the JobReq, the cache of undelivered
// reports and their requests.

#include <zlib.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/utilities.h"
#include "http/auth/oauth_mac_token.h"
#include "http/compress.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "net/net.h"
#include "rado/TaskStatModule.h"
#include "rado/TaskStatProto.h"
#include "rado/default_config.h"
#include "rado/rado_log.h"
#include "vod/zo2d_engine.h"

namespace proto_report {

bool pack(const JobReq& req, size_t initSize, size_t maxSize, std::string& out) {
  out.clear();
  if (initSize == 0 || initSize > maxSize) return false;
  for (size_t size = initSize; size <= maxSize; size *= 2) {
    std::string buffer(size, '\0');
    kor::VekOutputStream<kor::BufferWriterBuff> os(buffer.data(), buffer.size());
    try {
      req.writeTo(os);
    } catch (const kor::VekNotEnoughBuff&) {
      continue;
    } catch (const kor::VekException& e) {
      RADO_WARN("[RADO]ReportTaskStat write error: %s", e.what());
      return false;
    }
    out.assign(os.data(), os.length());
    return true;
  }
  return false;
}

std::string displayText(const JobReq& req) {
  std::ostringstream text;
  kor::VekDisplayer d(text);
  req.display(d);
  return text.str();
}

}  // namespace proto_report

namespace p2p::rado {

namespace {

template <class M>
auto valueOf(const M& map, const std::string& key) -> typename M::mapped_type {
  auto it = map.find(key);
  return it == map.end() ? typename M::mapped_type{} : it->second;
}

std::string hexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Low 32 bits, as the job's unsigned fields take them.
uint32_t low32(int64_t v) {
  return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

// sum ÷ count in double precision, truncated toward zero; 0 without a count.
uint32_t mean(int64_t sum, int32_t count) {
  if (count == 0) return 0;
  return low32(static_cast<int64_t>(static_cast<double>(sum) / static_cast<double>(count)));
}

}  // namespace

std::string cdnErrorText(const std::set<TaskStatTuple>& tuples, uint32_t maxErr) {
  if (tuples.empty()) return std::string();
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& [host, ip, code] : tuples) {
    nlohmann::ordered_json item;
    item["host"] = host;
    item["ip"] = ip;
    item["error_code"] = code;
    array.push_back(std::move(item));
    if (array.size() >= maxErr) break;
  }
  try {
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    RADO_WARN("[RADO]ReportTaskStat cdn error text not written: %s", e.what());
    return std::string();
  }
}

proto_report::Job jobOf(const TaskStatInfoStruct& r, uint32_t maxErr) {
  auto byteOf = [&r](const char* k) { return static_cast<int32_t>(valueOf(r.byteValues, k)); };
  auto intOf = [&r](const char* k) { return valueOf(r.intValues, k); };
  auto longOf = [&r](const char* k) { return valueOf(r.longValues, k); };
  auto textOf = [&r](const char* k) { return valueOf(r.stringValues, k); };
  proto_report::Job j;
  j.iSilent = byteOf("isSilent");
  j.strResID = textOf("resID");
  j.uResSize = low32(longOf("size"));
  j.iType = byteOf("type");
  j.iSucc = byteOf("isSuccess");
  j.uStartTime = low32(r.startTime / 1000);
  j.uDnsCost = low32(longOf("dnsCost"));
  j.uTcpConnCost = low32(longOf("connectCost"));
  const int64_t success = longOf("successTimeOffset");
  j.uCost = low32(success != 0 ? success : r.endTime - r.startTime);
  j.strCdnIP = textOf("cdnIP");
  j.strCdnUrl = textOf("cdnUrl");
  auto errors = r.tupleSets.find("cdn_error_info");
  if (errors != r.tupleSets.end()) j.strCdnErrInfo = cdnErrorText(errors->second, maxErr);
  j.uCdnDownBytes = low32(longOf("cdnSize"));
  j.uP2PDownBytes = low32(longOf("p2pSize"));
  j.uPcdnDownBytes = low32(longOf("pcdnSize"));
  j.uCdnSpeed = mean(longOf("cdnSpeedCnt"), intOf("cdnBlks"));
  j.uP2PSpeed = mean(longOf("p2pSpeedCnt"), intOf("p2pBlks"));
  j.uPcdnSpeed = mean(longOf("pcdnSpeedCnt"), intOf("pcdnBlks"));
  j.uServerPeerNum = static_cast<uint32_t>(intOf("serverPeers"));
  j.uTryPeerNum = static_cast<uint32_t>(intOf("tryPeers"));
  j.uPunchSuccPeerNum = static_cast<uint32_t>(intOf("succPeers"));
  j.uFirstByteCost = low32(longOf("firstByteTimeOffset"));
  j.uGetTpCost = low32(longOf("hpTimeOffset"));
  j.uLocateCost = low32(longOf("locateTimeOffset"));
  j.uFirstPeerCost = low32(longOf("firstPeerTimeOffset"));
  j.strFirstPeer = textOf("firstPeerName");
  j.uFirstP2PBlockCost = low32(longOf("firstP2PBlkTimeOffset"));
  j.uConnRefusePeerNum = static_cast<uint32_t>(intOf("conRefusePeers"));
  j.uBlockRefuseTimes = static_cast<uint32_t>(intOf("blkRefuseTimes"));
  j.uNoResPeerNum = static_cast<uint32_t>(intOf("noResPeers"));
  j.uP2PTimeoutBlockNum = static_cast<uint32_t>(intOf("timeoutBlks"));
  j.uP2PLowSpeedBlockNum = static_cast<uint32_t>(intOf("lowSpeedBlks"));
  j.uEnhanceBlockNum = static_cast<uint32_t>(intOf("enhanceBlks"));
  j.uMinPunchCost = low32(longOf("minPunchCost"));
  j.strMinPunchPeer = textOf("minPunchCostPeer");
  j.uMaxPunchCost = low32(longOf("maxPunchCost"));
  j.strMaxPunchPeer = textOf("maxPunchCostPeer");
  j.uAvgPunchCost = mean(longOf("succPeersCost"), intOf("succPeers"));
  j.uFirstLagOffset = low32(longOf("firstLagTimeOffset"));
  j.uLagTimes = static_cast<uint32_t>(intOf("lagTimes"));
  j.uP2PMinBlockCost = low32(longOf("minBlkCost"));
  j.strP2PMinBlockCostPeer = textOf("minBlkCostPeer");
  j.uP2PMaxBlockCost = low32(longOf("maxBlkCost"));
  j.strP2PMaxBlockCostPeer = textOf("maxBlkCostPeer");
  j.uPlayBuffer = static_cast<uint32_t>(intOf("play_buffer"));
  j.uPreP2PTimeout = static_cast<uint32_t>(intOf("pre_p2p_timeout"));
  j.uPreHttpSize = static_cast<uint32_t>(intOf("pre_http_size"));
  j.uP2PDownBytesV6 = low32(longOf("p2pSizeV6"));
  j.uP2PSpeedV6 = mean(longOf("p2pSpeedV6Cnt"), intOf("p2pBlksV6"));
  j.uServerPeerNumV6 = static_cast<uint32_t>(intOf("serverPeersV6"));
  j.uTryPeerNumV6 = static_cast<uint32_t>(intOf("tryPeersV6"));
  j.uPunchSuccPeerNumV6 = static_cast<uint32_t>(intOf("succPeersV6"));
  j.uAvgPunchCostV6 = mean(longOf("succPeersCostV6"), intOf("succPeersV6"));
  return j;
}

int TaskStatModule::CheckAndReportTaskStatInfo() {
  if (!enabled()) return 1;
  const int64_t at = now();
  const int64_t endWait =
      static_cast<int64_t>(configOr<unsigned int>("fs/task_stat_end_wait", 10)) * 1000;
  for (auto it = records_.begin(); it != records_.end();) {
    const TaskStatInfoStruct& rec = it->second;
    if (rec.endTime != 0 && at - rec.endTime > endWait) {
      RADO_DEBUG("[RADO]CheckTaskStat push to report. task resID:%s, cost:%llu", it->first.c_str(),
                 static_cast<unsigned long long>(at - rec.endTime));
      pending_.push_back(std::move(it->second));
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  const int64_t interval =
      static_cast<int64_t>(configOr<unsigned int>("fs/task_stat_report_interval", 60)) * 1000;
  if (at - lastReportTime_ <= interval) return 0;
  if (pending_.empty()) return 0;

  proto_report::JobReq req;
  if (kApp) {
    req.strHostUid = kApp->hostUid;
    req.strAppID = kApp->appId;
    req.strUniqueID = kApp->uniqueId;
    req.iPlatform = Application::platform_.load();
  }
  req.strSdkVer = zo2d::kVersion;
  req.iNatType = net::kMyself ? static_cast<int32_t>(net::kMyself->natType()) : 0;

  const uint32_t sample = configOr<unsigned int>("fs/task_stat_report_sample", 1);
  const uint32_t maxErr = configOr<unsigned int>("fs/task_stat_max_err", 5);
  for (const TaskStatInfoStruct& rec : pending_) {
    bool report = valueOf(rec.byteValues, "isSuccess") >= 2;
    auto errors = rec.tupleSets.find("cdn_error_info");
    if (errors != rec.tupleSets.end() && !errors->second.empty()) report = true;
    if (!report) {
      report = sample <= 1 || static_cast<uint32_t>(random_()) % sample == 0;
    }
    if (report) req.vecJobs.push_back(jobOf(rec, maxErr));
  }
  pending_.clear();
  lastReportTime_ = at;

  const uint32_t bufInit = configOr<unsigned int>("fs/report_buf_init", 8192);
  const uint32_t bufMax = configOr<unsigned int>("fs/report_buf_max", 1048576);
  std::string content;
  if (req.vecJobs.empty() || bufInit > bufMax ||
      !proto_report::pack(req, bufInit, bufMax, content)) {
    RADO_WARN("[RADO]ReportTaskStat packup error.");
    return 1;
  }
  if (logger::canLog("rado", 0)) {
    const std::string text = proto_report::displayText(req);
    size_t from = 0;
    while (text.size() - from > 960) {
      logger::debug("[RADO]ReportTaskStat content: %s", text.substr(from, 960).c_str());
      from += 960;
    }
    logger::debug("[RADO]ReportTaskStat content: %s", text.substr(from).c_str());
  }
  PushAndReport(content, true);
  return 0;
}

void TaskStatModule::PushAndReport(const std::string& content, bool sendNow) {
  const uint32_t cacheMax = configOr<unsigned int>("fs/report_cache_max", 10);
  if (!content.empty()) {
    RADO_DEBUG("[RADO]PushAndReport content: %s", hexOf(content).c_str());
    // A cache of 0 keeps nothing: the report goes out once and is not kept
    // when its request fails.
    if (cacheMax > 0) {
      while (reportCache_.size() >= cacheMax) reportCache_.pop_front();
      reportCache_.push_back(content);
    }
  }
  if (!sendNow) return;
  std::list<std::string> taken;
  taken.swap(reportCache_);
  if (cacheMax == 0 && !content.empty()) taken.push_back(content);
  RADO_DEBUG("[RADO]PushAndReport length: %zu", taken.size());
  for (const std::string& report : taken) {
    if (sender_) {
      sender_(report);
    } else {
      send(report);
    }
  }
}

void TaskStatModule::send(const std::string& report) {
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    RADO_ERROR("jobReport error:%d %s", http::kErrConnectionClosed, "no stream for the request");
    PushAndReport(report, false);
    return;
  }
  inFlight_[req] = kEngine;
  http::compress::setGzipBody(*req, report);
  req->setHeader("X-Package", kApp ? kApp->appName : std::string());
  req->setHeader("Content-Type", "application/octet-stream");
  req->setUrl("https://" + reportServerHost() + "/report/api/v2/jobReport");
  req->method = http::kPost;
  if (kApp) req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
  req->maxResumeTime = 3;
  req->response->timeout = timeval{10, 0};
  req->on("timeout", [](http::Request*) { RADO_WARN("jobReport request timeout"); });
  req->response->on("success", [this, req](http::Response* r) {
    RADO_DEBUG("jobReport success");
    if (r->stream) r->stream->detach();
    r->offAll();
    finish(req);
  });
  req->response->on("error", [](http::Response* r) {
    RADO_ERROR("jobReport error:%d %s", r->errorCode(), r->errorText().c_str());
  });
  req->response->on("complete", [this, req, report](http::Response* r) {
    RADO_INFO("jobReport complete, status:%d", static_cast<int>(r->status));
    r->offAll();
    finish(req);
    PushAndReport(report, false);
  });
  if (req->execute() != 0) RADO_WARN("[RADO]jobReport request did not start.");
}

void TaskStatModule::finish(http::Request* req) {
  if (inFlight_.erase(req) == 0) return;
  req->offAll();
  if (req->response) req->response->offAll();
  p2p::defer::del(req);
}

void TaskStatModule::CancelReports() {
  for (auto it = inFlight_.begin(); it != inFlight_.end();) {
    if (it->second != kEngine) {
      ++it;
      continue;
    }
    http::Request* req = it->first;
    it = inFlight_.erase(it);
    req->offAll();
    if (req->response) req->response->offAll();
    req->cancel();
    p2p::defer::del(req);
  }
}

}  // namespace p2p::rado

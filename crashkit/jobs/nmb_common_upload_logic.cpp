/*
 * Runs one report job. main() takes the record from vekModel. exceptionHandler either stores it
 * through the data manager and continues in that store's completion, or sends it at once.
 * packAndSend serializes the record and starts the HTTP request, which is built once. onResponse
 * checks the answer before handleResponseData applies it. Every outcome ends in finish(), with
 * setError telling success (nullopt) from failure. The callbacks keep only a weak pointer to the
 * job, so an answer that arrives after the job is gone is dropped.
 */
#include "jobs/nmb_common_upload_logic.h"

#include "crashkit_version.h"
#include "env/nmb_build_settings.h"
#include "env/nmb_bundle.h"
#include "env/nmb_device.h"
#include "env/nmb_environment_info.h"
#include "env/nmb_helper.h"
#include "jobs/nmb_data_manager.h"
#include "log/nmb_platform_log.h"
#include "records/nmb_vek_serializer.h"

namespace crashkit {

std::string NMBCommonUploadLogic::requestUrlString() const {
  return nmbDefaultTLSRequestUrl();
}

std::vector<std::pair<std::string, std::string>> NMBCommonUploadLogic::httpHeaderField() const {
  auto& dm = NMBDataManager::sharedManager();
  auto& bundle = NMBBundle::currentBundle();
  auto& device = NMBDevice::currentDevice();
  // A strategy time that is unset or not a number goes out as "0" in the strategylastUpdateTime
  // header.
  const NMBValue strategyTime = dm.fetchValueForKey("com.zentra.nimbra.strategyTime");
  return {
      {"platformId", "4"},
      {"prodId", dm.fetchStringForKey("com.zentra.nimbra.appid")},
      {"cmd", vekCMDString()},
      {"appVer", bundle.fullBundleVersion()},
      {"bundleId", bundle.bundleIdentifier()},
      {"sdkVer", userFriendlyVersion()},
      {"model", device.hardwareModel()},
      {"os", device.fullSystemVersion()},
      {"strategylastUpdateTime",
       strategyTime.isNumber() ? std::to_string(strategyTime.num().asInt64()) : "0"},
  };
}

// Logs the failure, stores it as the job's error and finishes in one step. It leaves shouldRetry
// alone, so a caller that wants no retry sets that first, as main() does.
void NMBCommonUploadLogic::fail(const std::string& description) {
  nmbLogError("report " + vekCMDString() + " not delivered: " + description);
  setError(errorWithDescription(description));
  finish();
}

std::shared_ptr<NMBHttpRequest> NMBCommonUploadLogic::httpRequest() {
  // Built on first use and cached, and requestData_ and the headers are read only then, so
  // packAndSend must fill requestData_ before its first call.
  if (httpRequest_) return httpRequest_;
  // Each request gets a fresh UUID as its aid query value.
  const std::string url = requestUrlString() + "?aid=" + NMBHelper::generateUUID();
  nmbLogDebug("==========\nwill start request to " + url + "\n==========");
  std::weak_ptr<NMBAbstractLogic> weak = weak_from_this();
  httpRequest_ = std::make_shared<NMBHttpRequest>(
      url, requestData_, httpHeaderField(),
      [weak](const std::string& body, const NMBHttpResponse& r,
             const std::optional<NMBHttpError>& e) {
        // Locks the job from the weak pointer; if the job was already destroyed, the response is
        // ignored.
        auto job = std::static_pointer_cast<NMBCommonUploadLogic>(weak.lock());
        if (job) job->onResponse(body, r, e);
      });
  return httpRequest_;
}

void NMBCommonUploadLogic::main() {
  nmbLogDebug("BEGIN: " + description());
  // A job cancelled before it ran only finishes; cancel() has already set its error.
  if (isCancelled()) {
    nmbLogDebug("BEGIN failed: " + description());
    finish();
    return;
  }
  setExecuting(true);
  std::shared_ptr<NMBVekObject> record = vekModel();
  if (!record) {
    // Without a record a retry cannot help, so retries are turned off before the job fails.
    setShouldRetry(false);
    fail("no model to excute");
    return;
  }
  exceptionHandler(record);
}

void NMBCommonUploadLogic::packAndSend(const std::shared_ptr<NMBVekObject>& record,
                                       const NMBValue& reserve) {
  // The reserve is empty on the store-then-send path and requestReservedInfo() on the direct path.
  std::optional<std::string> data = NMBVekSerializer::dataWithVEKObject(record, reserve);
  if (!data) {
    fail("VekSerializer error nil data");
    return;
  }
  requestData_ = std::move(*data);
  if (requestUrlString().empty()) {
    // The record stays stored for a build that names the service.
    fail("no report service (the build setting crash/reportHost is empty)");
    return;
  }
  httpRequest()->start();
}

void NMBCommonUploadLogic::exceptionHandler(const std::shared_ptr<NMBVekObject>& record) {
  nmbLogDebug("start excute " + description() + " with Model:" + record->vekClass().name());
  auto& dm = NMBDataManager::sharedManager();
  // On the store path, the data manager calls the completion from its file queue with the file
  // name it wrote. That name is saved under persistFileKey so deleteStoredRecord can find the file
  // later.
  if (shouldPersist()) {
    std::weak_ptr<NMBAbstractLogic> weak = weak_from_this();
    dm.persistObj(NMBValue::record(record), persistType(), false,
                  [weak, record](const std::string& name, bool ok) {
                    auto job = std::static_pointer_cast<NMBCommonUploadLogic>(weak.lock());
                    if (!job) return;
                    // An empty name or a failed write fails the job, and then reports that storing
                    // failed.
                    if (name.empty() || !ok) {
                      job->fail("persist file error");
                      job->persistentSuccessed(false);
                      return;
                    }
                    NMBDataManager::sharedManager().persistValue(NMBValue::text(name),
                                                                 job->persistFileKey());
                    job->persistentSuccessed(true);
                    if (job->shouldUpload()) {
                      job->packAndSend(record, {});
                    } else {
                      nmbLogDebug("success excute persist " + job->description());
                      job->setError(std::nullopt);
                      job->finish();
                    }
                  });
    return;
  }
  if (shouldUpload()) {
    nmbLogDebug("start request");
    packAndSend(record, requestReservedInfo());
    return;
  }
  // A job that neither stores nor uploads finishes as a success.
  setError(std::nullopt);
  finish();
}

void NMBCommonUploadLogic::deleteStoredRecord() {
  // A job that stored nothing has nothing to delete (what is stored belongs
  // to other jobs).
  if (!shouldPersist()) return;
  // Deletes the file whose name is saved under persistFileKey, in this job's persistType folder.
  NMBDataManager::sharedManager().deleteFileWithKey(persistFileKey(), persistType(), false);
}

void NMBCommonUploadLogic::onResponse(const std::string& body, const NMBHttpResponse& response,
                                      const std::optional<NMBHttpError>& error) {
  nmbLogDebug("---------- Response ---------- status " + std::to_string(response.status) + ", " +
              std::to_string(body.size()) + " bytes");
  if (error) {
    // On a transport error, a reachability state of 1 turns retries off; in every case the stored
    // record stays for a later job.
    if (NMBEnvironmentInfo::sharedInfo()->reachabilityState() == 1) setShouldRetry(false);
    nmbLogError("report " + vekCMDString() + " not delivered: " + error->description +
                " (kept for a later send)");
    setError(NMBError{"com.zentra.nimbra.error", error->code, error->description});
    finish();
    return;
  }
  // The version header must exist, and its part before the first slash must equal the service
  // name; a value with no slash is compared whole.
  const std::optional<std::string> version = response.header("Nimbra-Version");
  if (!version) {
    fail("Response Data invalid : empty server identifier");
    return;
  }
  if (version->substr(0, version->find('/')) != "nimbra") {
    fail("Response Data invalid : invalid server identifier name");
    return;
  }
  // An nstat header of "7" with an empty body is a bare acceptance: the record is deleted without
  // parsing any packet.
  if (response.header("nstat").value_or("") == "7" && body.empty()) {
    reportSuccessed(true);
    deleteStoredRecord();
    setError(std::nullopt);
    finish();
    return;
  }
  // Otherwise a packet needs status 200, a Content-Length equal to the size received, and more
  // than 3 bytes. For example, a 200 answer without a Content-Length header fails.
  if (response.status == 200 && response.contentLength &&
      int64_t(body.size()) == *response.contentLength && body.size() > 3) {
    handleResponseData(body);
    return;
  }
  fail("Response Data invalid");
}

void NMBCommonUploadLogic::handleResponseData(const std::string& body) {
  std::shared_ptr<NMBResponsePkg> pkg = NMBVekSerializer::responsePkgWithData(body);
  if (!pkg) {
    fail("Error While Parsing ResponseData");
    reportSuccessed(false);
    return;
  }
  // The answer's fields are applied before the result is checked, so they are stored even when the
  // result is nonzero.
  if (appliesAnswer()) {
    auto& dm = NMBDataManager::sharedManager();
    if (!pkg->vek_gatewayIp().empty())
      dm.persistValue(NMBValue::text(pkg->vek_gatewayIp()), "com.zentra.nimbra.gateway");
    if (pkg->vek_serverTime() > 0)
      dm.persistValue(NMBValue::integer(pkg->vek_serverTime() - NMBHelper::currentTimeStamp()),
                      "com.zentra.nimbra.timedelta");
    if (!pkg->vek_status().empty())
      dm.persistValue(NMBValue::text(pkg->vek_status()), "com.zentra.nimbra.responseMsg");
    if (pkg->vek_cmd() == 510) baseStrategyRequest(*pkg);
    if (!pkg->vek_zuvi().empty()) NMBDevice::currentDevice().setZUVI(pkg->vek_zuvi());
  }
  // A nonzero result keeps the stored record for a later job; a zero result deletes it.
  if (pkg->vek_result() != 0) {
    reportSuccessed(false);
    setError(errorWithDescription("server response result not valid " +
                                  std::to_string(pkg->vek_result())));
  } else {
    nmbLogDebug("success excute persist & upload " + description());
    reportSuccessed(true);
    deleteStoredRecord();
  }
  finish();
}

void NMBCommonUploadLogic::baseStrategyRequest(const NMBResponsePkg& packet) {
  // Only a bytes sBuffer is decoded; anything else leaves the stored strategy untouched.
  if (!packet.vek_sBuffer().isBytes()) return;
  std::shared_ptr<NMBKvtStrategy> strategy =
      NMBVekSerializer::strategyWithData(packet.vek_sBuffer().str(), true);
  if (!strategy) {
    nmbLogError("the strategy of the answer does not decode; the stored one stays");
    return;
  }
  auto& dm = NMBDataManager::sharedManager();
  dm.saveValue(NMBValue::record(strategy), "com.zentra.nimbra.strategy", true,
               [](auto) { nmbLogInfo("Processed remote strategy"); });
  // The update time is kept under its own key because httpHeaderField reads it for the next
  // request's strategylastUpdateTime header.
  dm.persistValue(NMBValue::integer(strategy->vek_strategylastUpdateTime()),
                  "com.zentra.nimbra.strategyTime");
  auto storeUrl = [&](const std::string& url, const char* scheme, const char* key) {
    if (url.rfind(scheme, 0) == 0) dm.persistValue(NMBValue::text(url), key);
  };
  storeUrl(strategy->vek_url(), "http:", "com.zentra.nimbra.httpurl");
  storeUrl(strategy->vek_httpsUrl(), "https:", "com.zentra.nimbra.tlsurl");
  storeUrl(strategy->vek_expUrl(), "http:", "com.zentra.nimbra.crashhttpurl");
  storeUrl(strategy->vek_httpsExpUrl(), "https:", "com.zentra.nimbra.crashtlsurl");
  // The event count and interval are stored without any check, even when they are zero.
  dm.persistValue(NMBValue::integer(strategy->vek_eventRecordCount()),
                  "com.zentra.nimbra.eventRecordCount");
  dm.persistValue(NMBValue::integer(strategy->vek_eventTimeInterval()),
                  "com.zentra.nimbra.eventTimeInterval");
}

void NMBCommonUploadLogic::cancel() {
  {
    std::lock_guard lock(lock_);
    // Under lock_, only a job that is neither running nor already cancelled is cancelled and given
    // an error; a running job keeps going. The log line below is written in every case.
    if (!isExecuting() && !isCancelled()) {
      NMBAbstractLogic::cancel();
      setError(errorWithDescription("Canceled before execution"));
    }
  }
  nmbLogDebug("CANCEL: " + description());
}

}  // namespace crashkit

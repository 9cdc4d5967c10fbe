/*
 * Turns a record into an upload request body and turns answer bytes back into records.
 * dataWithVEKObject packs the record and stores those bytes as sBuffer in an envelope from
 * requestPackageWithReserveInfo. It then packs the envelope and passes it through encode. Answers
 * go the other way: decode tries gzip, the result is unpacked as an NMBResponsePkg or
 * NMBKvtStrategy, and a failure at any step gives null or none.
 */
#include "records/nmb_vek_serializer.h"

#include "crashkit_version.h"
#include "env/nmb_bundle.h"
#include "env/nmb_device.h"
#include "env/nmb_environment_info.h"
#include "env/nmb_helper.h"
#include "jobs/nmb_data_manager.h"
#include "log/nmb_platform_log.h"
#include "records/nmb_gzip.h"

namespace crashkit {

std::string NMBVekSerializer::encode(const std::string& bytes, NMBError* error) {
  // The caller's error pointer goes straight to the compressor, so a failure is reported only when
  // the caller asks for it. The uncompressed input is the fallback.
  std::optional<std::string> out = nmbGzipCompress(bytes, error);
  return out ? *out : bytes;
}

std::string NMBVekSerializer::decode(const std::string& bytes, NMBError* error) {
  // A local error is used so the failure is always logged, even without a caller pointer. The
  // input comes back unchanged so plain Vek bytes still parse.
  NMBError err;
  std::optional<std::string> out = nmbGzipDecompress(bytes, &err);
  if (out) return *out;
  nmbLogDebug("unzipError:" + err.description);
  if (error) *error = err;
  return bytes;
}

std::shared_ptr<NMBRequestPkg> NMBVekSerializer::requestPackageWithReserveInfo(
    const NMBValue& reserve) {
  auto& dm = NMBDataManager::sharedManager();
  const std::string appId = dm.fetchStringForKey("com.zentra.nimbra.appid");
  // With no stored id, or one of 51 characters or more, no envelope is built and callers get null.
  if (appId.empty() || appId.size() > 50) {
    nmbLogDebug("appid invalid,will not request");
    return nullptr;
  }
  auto& bundle = NMBBundle::currentBundle();
  auto& device = NMBDevice::currentDevice();
  const std::string apn = NMBEnvironmentInfo::sharedInfo()->networkAPN();
  auto pkg = NMBRequestPkg::make();
  pkg->setVek_platformId(4);
  pkg->setVek_prodId(appId);
  pkg->setVek_bundleId(bundle.bundleIdentifier());
  pkg->setVek_version(bundle.fullBundleVersion());
  pkg->setVek_channel(bundle.customizedChannel());
  pkg->setVek_sdkVer(userFriendlyVersion());
  pkg->setVek_model(device.hardwareModel());
  pkg->setVek_osVer(device.fullSystemVersion());
  pkg->setVek_uploadTime(NMBHelper::currentTimeStamp());

  const std::string userId = dm.fetchStringForKey("com.zentra.nimbra.userid");
  const NMBValue first = dm.fetchValueForKey("com.zentra.nimbra.firstInstallation");
  NMBValue::Map reserved;
  NMBValue::put(reserved, NMBValue::text("A21"),
                NMBValue::text(userId.empty() ? "Unknown" : userId));
  NMBValue::put(reserved, NMBValue::text("F12"),
                NMBValue::text(device.developmentDevice() ? "1" : "0"));
  // The value is "1" only for a stored number that is not zero. A missing or non-number value
  // gives "0".
  NMBValue::put(reserved, NMBValue::text("F11"),
                NMBValue::text(first.isNumber() && first.num().asInt64() != 0 ? "1" : "0"));
  NMBValue::put(reserved, NMBValue::text("F09"), NMBValue::text(bundle.bundleBuild()));
  NMBValue::put(reserved, NMBValue::text("D3"), NMBValue::text(bundle.applicatiionName()));
  // The caller's reserve entries are put after the built-in ones; a reserve that is not a map is
  // ignored.
  if (reserve.isMap())
    for (const auto& [k, v] : reserve.entries()) NMBValue::put(reserved, k, v);
  pkg->setVek_reserved(NMBValue::map(std::move(reserved)));

  pkg->setVek_sessionId(dm.fetchStringForKey("com.zentra.nimbra.sessionid"));
  const NMBValue strategyTime = dm.fetchValueForKey("com.zentra.nimbra.strategyTime");
  // A missing or non-number strategy time is sent as 0.
  pkg->setVek_strategylastUpdateTime(strategyTime.isNumber() ? strategyTime.num().asInt64() : 0);
  pkg->setVek_sdkId("com.zentra.nimbra.oa");
  pkg->setVek_deviceId(device.deviceIdentifier());
  pkg->setVek_apn(apn);
  // The same network label fills both apn and networkType.
  pkg->setVek_networkType(apn);
  pkg->setVek_zuvi(dm.fetchStringForKey("com.zentra.nimbra.zuvi"));
  pkg->setVek_idfv(NMBDevice::idfv());
  return pkg;
}

std::optional<std::string> NMBVekSerializer::dataWithVEKObject(
    const std::shared_ptr<NMBVekObject>& record, const NMBValue& reserve) {
  // Only classes derived from NMBVekObjectV2 are accepted, since only that base has the generic
  // pack.
  if (!record || !record->vekClass().isSubclassOf(&NMBVekObjectV2::staticClass()))
    return std::nullopt;
  std::shared_ptr<NMBRequestPkg> pkg = requestPackageWithReserveInfo(reserve);
  if (!pkg) return std::nullopt;
  // If the record fails to pack, sBuffer stays unset and the envelope is still packed.
  if (std::optional<std::string> data = record->toData())
    pkg->setVek_sBuffer(NMBValue::bytes(*data));
  // cmd is chosen by exact class identity, so a subclass of either package keeps the envelope's
  // default cmd.
  if (&record->vekClass() == &NMBUserInfoPackage::staticClass())
    pkg->setVek_cmd(641);
  else if (&record->vekClass() == &NMBExceptionUploadPackage::staticClass())
    pkg->setVek_cmd(631);
  if (nmbDebugLogging()) {
    // Types and sizes only: records carry user and device data.
    nmbLogDebug("---------- Request ----------");
    nmbLogDebug(record->vekClass().name() + " cmd " + std::to_string(pkg->vek_cmd()) + ", " +
                std::to_string(pkg->vek_sBuffer().str().size()) + " bytes");
    nmbLogDebug("---------- Request ----------");
  }
  // A failing envelope pack yields none; a compression failure inside encode falls back to the
  // uncompressed envelope.
  std::optional<std::string> envelope = pkg->toData();
  if (!envelope) return std::nullopt;
  return encode(*envelope);
}

std::shared_ptr<NMBResponsePkg> NMBVekSerializer::responsePkgWithData(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  // decode returns the input when it is not gzip, so plain Vek answers still parse. fromDataAs
  // yields null when the bytes do not unpack.
  auto rsp = NMBVekObject::fromDataAs<NMBResponsePkg>(decode(bytes));
  if (rsp)
    nmbLogDebug("responsePkg: result " + std::to_string(rsp->vek_result()) + ", cmd " +
                std::to_string(rsp->vek_cmd()));
  return rsp;
}

std::shared_ptr<NMBKvtStrategy> NMBVekSerializer::strategyWithData(const std::string& bytes,
                                                                   bool decodeFirst) {
  if (bytes.empty()) return nullptr;
  // With decodeFirst false the bytes are unpacked as they are, with no decompression attempt.
  return NMBVekObject::fromDataAs<NMBKvtStrategy>(decodeFirst ? decode(bytes) : bytes);
}

}  // namespace crashkit

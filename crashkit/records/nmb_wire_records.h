#pragma once

// The records of the kit's report protocol (generic packing by the record
// base, records/nmb_vek_object.h). Each field is "tag name kind r|o default";
// r fields are always written, o fields only when set and different from
// the default. Accessors: vek_<name>() and setVek_<name>(...).

#include <cstdint>
#include <memory>
#include <string>

#include "records/nmb_vek_object.h"

namespace crashkit {

#define NMB_VEK_INT(tag, name, T)            \
  T vek_##name() const {                     \
    return T(get(tag).num().asInt64());      \
  }                                          \
  void setVek_##name(T v) {                  \
    set(tag, NMBValue::integer(int64_t(v))); \
  }
#define NMB_VEK_BOOL(tag, name)     \
  bool vek_##name() const {         \
    return get(tag).num().i != 0;   \
  }                                 \
  void setVek_##name(bool v) {      \
    set(tag, NMBValue::boolean(v)); \
  }
#define NMB_VEK_TEXT(tag, name)             \
  const std::string& vek_##name() const {   \
    return get(tag).str();                  \
  }                                         \
  void setVek_##name(std::string v) {       \
    set(tag, NMBValue::text(std::move(v))); \
  }
#define NMB_VEK_VALUE(tag, name)       \
  const NMBValue& vek_##name() const { \
    return get(tag);                   \
  }                                    \
  void setVek_##name(NMBValue v) {     \
    set(tag, std::move(v));            \
  }

// kvt.RequestPkg: the envelope of every report request.
class NMBRequestPkg : public NMBVekObjectV2 {
 public:
  NMBRequestPkg() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBRequestPkg> make() { return std::make_shared<NMBRequestPkg>(); }
  NMB_VEK_INT(0, platformId, int32_t)
  NMB_VEK_TEXT(1, prodId)
  NMB_VEK_TEXT(2, bundleId)
  NMB_VEK_TEXT(3, version)
  NMB_VEK_TEXT(4, channel)
  NMB_VEK_TEXT(5, sdkVer)
  NMB_VEK_INT(6, cmd, int32_t)
  NMB_VEK_VALUE(7, sBuffer)
  NMB_VEK_TEXT(8, model)
  NMB_VEK_TEXT(9, osVer)
  NMB_VEK_VALUE(10, reserved)
  NMB_VEK_TEXT(11, sessionId)
  NMB_VEK_INT(12, strategylastUpdateTime, int64_t)
  NMB_VEK_TEXT(13, sdkId)
  NMB_VEK_TEXT(14, deviceId)
  NMB_VEK_TEXT(15, apn)
  NMB_VEK_INT(16, uploadTime, int64_t)
  NMB_VEK_TEXT(17, imei)
  NMB_VEK_TEXT(18, zuvi)
  NMB_VEK_TEXT(19, imsi)
  NMB_VEK_TEXT(20, mac)
  NMB_VEK_TEXT(21, androidId)
  NMB_VEK_TEXT(22, networkType)
  NMB_VEK_TEXT(23, idfv)
};

// kvt.ResponsePkg: the answer to every report request.
class NMBResponsePkg : public NMBVekObjectV2 {
 public:
  NMBResponsePkg() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBResponsePkg> make() { return std::make_shared<NMBResponsePkg>(); }
  NMB_VEK_INT(0, result, int8_t)
  NMB_VEK_INT(1, cmd, int32_t)
  NMB_VEK_VALUE(2, sBuffer)
  NMB_VEK_TEXT(3, gatewayIp)
  NMB_VEK_INT(4, serverTime, int64_t)
  NMB_VEK_TEXT(5, status)
  NMB_VEK_TEXT(6, zuvi)
  NMB_VEK_VALUE(7, valueMap)
};

// kvt.KvtSecurity: cipher keys carried with a strategy (nothing encrypts with them).
class NMBKvtSecurity : public NMBVekObjectV2 {
 public:
  NMBKvtSecurity() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBKvtSecurity> make() { return std::make_shared<NMBKvtSecurity>(); }
  NMB_VEK_TEXT(0, encKey)
  NMB_VEK_TEXT(1, encPubKey)
};

// kvt.KvtStrategy: the configuration that the service sends.
class NMBKvtStrategy : public NMBVekObjectV2 {
 public:
  NMBKvtStrategy() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBKvtStrategy> make() { return std::make_shared<NMBKvtStrategy>(); }
  NMB_VEK_BOOL(0, enable)
  NMB_VEK_BOOL(1, enableUserInfo)
  NMB_VEK_BOOL(2, enableQuery)
  NMB_VEK_TEXT(3, url)
  NMB_VEK_TEXT(4, expUrl)
  NMB_VEK_VALUE(5, security)
  NMB_VEK_VALUE(6, valueMap)
  NMB_VEK_INT(7, strategylastUpdateTime, int64_t)
  NMB_VEK_TEXT(8, httpsUrl)
  NMB_VEK_TEXT(9, httpsExpUrl)
  NMB_VEK_INT(10, eventRecordCount, int32_t)
  NMB_VEK_INT(11, eventTimeInterval, int32_t)
  // A strategy equals only itself; its hash is the identity hash x 31
  // + strategylastUpdateTime.
  bool operator==(const NMBKvtStrategy& o) const { return this == &o; }
  size_t hash() const;
};

// kvt.AppInfo: one executable image.
class NMBAppInfo : public NMBVekObjectV2 {
 public:
  NMBAppInfo() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBAppInfo> make() { return std::make_shared<NMBAppInfo>(); }
  NMB_VEK_TEXT(0, name)
  NMB_VEK_TEXT(1, arch)
  NMB_VEK_TEXT(2, UUID)
  NMB_VEK_TEXT(3, baseAddr)
  NMB_VEK_TEXT(4, ver)
  NMB_VEK_VALUE(5, valueMap)
};

// kvt.AppSession: a usage session.
class NMBAppSession : public NMBVekObjectV2 {
 public:
  NMBAppSession() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBAppSession> make() { return std::make_shared<NMBAppSession>(); }
  NMB_VEK_TEXT(0, sessionId)
  NMB_VEK_VALUE(1, events)
};

// kvt.Attachment: an attached text file.
class NMBAttachment : public NMBVekObjectV2 {
 public:
  NMBAttachment() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBAttachment> make() { return std::make_shared<NMBAttachment>(); }
  NMB_VEK_INT(0, type, int8_t)
  NMB_VEK_TEXT(1, fileName)
  NMB_VEK_VALUE(2, data)
};

// kvt.ExceptionUpload: one crash, stall or reported exception.
class NMBExceptionUpload : public NMBVekObjectV2 {
 public:
  NMBExceptionUpload() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBExceptionUpload> make() {
    return std::make_shared<NMBExceptionUpload>();
  }
  NMB_VEK_TEXT(0, type)
  NMB_VEK_INT(1, crashTime, int64_t)
  NMB_VEK_TEXT(2, expName)
  NMB_VEK_TEXT(3, expMessage)
  NMB_VEK_TEXT(4, expAddr)
  NMB_VEK_TEXT(5, crashThread)
  NMB_VEK_TEXT(6, callStack)
  NMB_VEK_VALUE(7, allStacks)
  NMB_VEK_TEXT(8, expuid)
  NMB_VEK_VALUE(9, session)
  NMB_VEK_INT(10, crashCount, int32_t)
  NMB_VEK_TEXT(11, userid)
  NMB_VEK_TEXT(12, deviceId)
  NMB_VEK_VALUE(13, appInfo)
  NMB_VEK_VALUE(14, libInfos)
  NMB_VEK_VALUE(15, plugins)
  NMB_VEK_VALUE(16, attaches)
  NMB_VEK_VALUE(17, valueMap)
  NMB_VEK_VALUE(18, userMap)
  NMB_VEK_TEXT(19, gatewayIp)
  NMB_VEK_BOOL(20, coldStart)
};

// kvt.ExceptionUploadPackage: the body of a request with cmd 631.
class NMBExceptionUploadPackage : public NMBVekObjectV2 {
 public:
  NMBExceptionUploadPackage() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBExceptionUploadPackage> make() {
    return std::make_shared<NMBExceptionUploadPackage>();
  }
  NMB_VEK_VALUE(0, list)
};

// kvt.SummaryInfo: one start of the application.
class NMBSummaryInfo : public NMBVekObjectV2 {
 public:
  NMBSummaryInfo() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBSummaryInfo> make() { return std::make_shared<NMBSummaryInfo>(); }
  NMB_VEK_INT(0, startTime, int64_t)
  NMB_VEK_INT(1, startType, int8_t)
  NMB_VEK_TEXT(2, userId)
  NMB_VEK_TEXT(3, proceName)
  NMB_VEK_TEXT(4, sessionId)
  NMB_VEK_VALUE(5, valueMap)
  NMB_VEK_TEXT(6, gatewayIp)
  NMB_VEK_BOOL(7, coldStart)
};

// kvt.UserInfoPackage: the body of a request with cmd 641.
class NMBUserInfoPackage : public NMBVekObjectV2 {
 public:
  NMBUserInfoPackage() : NMBVekObjectV2(staticClass()) {}
  static const NMBVekClass& staticClass();
  static std::shared_ptr<NMBUserInfoPackage> make() {
    return std::make_shared<NMBUserInfoPackage>();
  }
  NMB_VEK_INT(0, type, int8_t)
  NMB_VEK_TEXT(1, proceName)
  NMB_VEK_TEXT(2, deviceId)
  NMB_VEK_VALUE(3, list)
  NMB_VEK_VALUE(4, valueMap)
};

// Sets up every wire record class (so that their names resolve in element
// descriptions and archives).
void nmbRegisterWireRecords();

}  // namespace crashkit

/*
 * Builds the class description of each report record once, on the first call of its staticClass.
 * Each description is made from a field list, a factory and, for records that hold other records,
 * functions returning those records' classes. The three helpers turn a field name and kind into a
 * declaration with its default: integers and bools take the given number, texts the empty text,
 * and objects a caller-given value or null. The record base packs and unpacks fields by these
 * descriptions, and nmbRegisterWireRecords builds all of them up front. The number after "p_" in
 * each field name matches the tag the header's accessors use.
 */
#include "records/nmb_wire_records.h"

namespace crashkit {

namespace {

// For Bool fields the default becomes a boolean (1 gives true, 0 false); every other kind keeps
// the number as an integer, and no class name is set.
NMBVekFieldDecl nmbWireInt(const char* n, NMBFieldKind k, int64_t def) {
  return {n, k, "", k == NMBFieldKind::Bool ? NMBValue::boolean(def != 0) : NMBValue::integer(def)};
}
// Text fields are objects of class NSString whose default is the empty text, so a required text
// left unset still has a value to write rather than a null.
NMBVekFieldDecl nmbWireText(const char* n) {
  return {n, NMBFieldKind::Object, "NSString", NMBValue::text("")};
}
// Without a given default the field is null, which the stream skips when optional and rejects when
// required; so each required object field below passes a non-null default (an empty byte object or
// an empty list).
NMBVekFieldDecl nmbWireObj(const char* n, const char* cls, NMBValue def = {}) {
  return {n, NMBFieldKind::Object, cls, std::move(def)};
}

}  // namespace

// The class is allocated once and never deleted, so the reference stays valid even while other
// statics are destroyed at exit; C++ runs this initializer only once, even under concurrent first
// calls. The arguments are the class name, the wire name, the base record's class, the fields in
// tag order, and a factory for new instances.
const NMBVekClass& NMBRequestPkg::staticClass() {
  static const NMBVekClass& cls = *new NMBVekClass(
      "NMBRequestPkg", "kvt.RequestPkg", &NMBVekObjectV2::staticClass(),
      {nmbWireInt("vekv2_p_0_r_platformId", NMBFieldKind::Int32, 0),
       nmbWireText("vekv2_p_1_r_prodId"),
       nmbWireText("vekv2_p_2_r_bundleId"),
       nmbWireText("vekv2_p_3_r_version"),
       nmbWireText("vekv2_p_4_o_channel"),
       nmbWireText("vekv2_p_5_r_sdkVer"),
       nmbWireInt("vekv2_p_6_r_cmd", NMBFieldKind::Int32, 0),
       nmbWireObj("vekv2_p_7_r_sBuffer", "NSData", NMBValue::bytes("")),
       nmbWireText("vekv2_p_8_o_model"),
       nmbWireText("vekv2_p_9_o_osVer"),
       nmbWireObj("vekv2_p_10_o_reserved__b0x9i_M09ONSStringONSString", "NSDictionary"),
       nmbWireText("vekv2_p_11_o_sessionId"),
       nmbWireInt("vekv2_p_12_o_strategylastUpdateTime", NMBFieldKind::Int64, 0),
       nmbWireText("vekv2_p_13_o_sdkId"),
       nmbWireText("vekv2_p_14_o_deviceId"),
       nmbWireText("vekv2_p_15_o_apn"),
       nmbWireInt("vekv2_p_16_o_uploadTime", NMBFieldKind::Int64, 0),
       nmbWireText("vekv2_p_17_o_imei"),
       nmbWireText("vekv2_p_18_o_zuvi"),
       nmbWireText("vekv2_p_19_o_imsi"),
       nmbWireText("vekv2_p_20_o_mac"),
       nmbWireText("vekv2_p_21_o_androidId"),
       nmbWireText("vekv2_p_22_o_networkType"),
       nmbWireText("vekv2_p_23_o_idfv")},
      [] { return std::make_shared<NMBRequestPkg>(); });
  return cls;
}

// Only result and cmd are required; result is an Int8 field, so a value of 300 reads back through
// the accessor as 44 (300 - 256). The optional fields default to null or the empty text.
const NMBVekClass& NMBResponsePkg::staticClass() {
  static const NMBVekClass& cls = *new NMBVekClass(
      "NMBResponsePkg", "kvt.ResponsePkg", &NMBVekObjectV2::staticClass(),
      {nmbWireInt("vekv2_p_0_r_result", NMBFieldKind::Int8, 0),
       nmbWireInt("vekv2_p_1_r_cmd", NMBFieldKind::Int32, 0),
       nmbWireObj("vekv2_p_2_o_sBuffer", "NSData"), nmbWireText("vekv2_p_3_o_gatewayIp"),
       nmbWireInt("vekv2_p_4_o_serverTime", NMBFieldKind::Int64, 0),
       nmbWireText("vekv2_p_5_o_status"), nmbWireText("vekv2_p_6_o_zuvi"),
       nmbWireObj("vekv2_p_7_o_valueMap__b0x9i_M09ONSStringONSString", "NSDictionary")},
      [] { return std::make_shared<NMBResponsePkg>(); });
  return cls;
}

// Both keys are required texts with empty defaults, so a fresh object still writes two empty
// texts.
const NMBVekClass& NMBKvtSecurity::staticClass() {
  static const NMBVekClass& cls =
      *new NMBVekClass("NMBKvtSecurity", "kvt.KvtSecurity", &NMBVekObjectV2::staticClass(),
                       {nmbWireText("vekv2_p_0_r_encKey"), nmbWireText("vekv2_p_1_r_encPubKey")},
                       [] { return std::make_shared<NMBKvtSecurity>(); });
  return cls;
}

// The three Bool fields are required and default to true, so a fresh strategy writes all three as
// set. The trailing list gives the class named by field 5 through a function returning
// NMBKvtSecurity's class.
const NMBVekClass& NMBKvtStrategy::staticClass() {
  static const NMBVekClass& cls = *new NMBVekClass(
      "NMBKvtStrategy", "kvt.KvtStrategy", &NMBVekObjectV2::staticClass(),
      {nmbWireInt("vekv2_p_0_r_enable", NMBFieldKind::Bool, 1),
       nmbWireInt("vekv2_p_1_r_enableUserInfo", NMBFieldKind::Bool, 1),
       nmbWireInt("vekv2_p_2_r_enableQuery", NMBFieldKind::Bool, 1), nmbWireText("vekv2_p_3_o_url"),
       nmbWireText("vekv2_p_4_o_expUrl"), nmbWireObj("vekv2_p_5_o_security", "NMBKvtSecurity"),
       nmbWireObj("vekv2_p_6_o_valueMap__b0x9i_M09ONSStringONSString", "NSDictionary"),
       nmbWireInt("vekv2_p_7_o_strategylastUpdateTime", NMBFieldKind::Int64, 0),
       nmbWireText("vekv2_p_8_o_httpsUrl"), nmbWireText("vekv2_p_9_o_httpsExpUrl"),
       nmbWireInt("vekv2_p_10_o_eventRecordCount", NMBFieldKind::Int32, 0),
       nmbWireInt("vekv2_p_11_o_eventTimeInterval", NMBFieldKind::Int32, 0)},
      [] { return std::make_shared<NMBKvtStrategy>(); },
      {[]() -> const NMBVekClass* { return &NMBKvtSecurity::staticClass(); }});
  return cls;
}

// Only the name is required; the map in field 5 is null by default and so is not written until
// set.
const NMBVekClass& NMBAppInfo::staticClass() {
  static const NMBVekClass& cls = *new NMBVekClass(
      "NMBAppInfo", "kvt.AppInfo", &NMBVekObjectV2::staticClass(),
      {nmbWireText("vekv2_p_0_r_name"), nmbWireText("vekv2_p_1_o_arch"),
       nmbWireText("vekv2_p_2_o_UUID"), nmbWireText("vekv2_p_3_o_baseAddr"),
       nmbWireText("vekv2_p_4_o_ver"),
       nmbWireObj("vekv2_p_5_o_valueMap__b0x9i_M09ONSStringONSString", "NSDictionary")},
      [] { return std::make_shared<NMBAppInfo>(); });
  return cls;
}

// The events list is optional and null by default, so a session without events writes only its id.
const NMBVekClass& NMBAppSession::staticClass() {
  static const NMBVekClass& cls =
      *new NMBVekClass("NMBAppSession", "kvt.AppSession", &NMBVekObjectV2::staticClass(),
                       {nmbWireText("vekv2_p_0_r_sessionId"),
                        nmbWireObj("vekv2_p_1_o_events__b0x9i_VONSString", "NSArray")},
                       [] { return std::make_shared<NMBAppSession>(); });
  return cls;
}

// The type is cut to 8 bits; the data field is optional and null until set.
const NMBVekClass& NMBAttachment::staticClass() {
  static const NMBVekClass& cls = *new NMBVekClass(
      "NMBAttachment", "kvt.Attachment", &NMBVekObjectV2::staticClass(),
      {nmbWireInt("vekv2_p_0_r_type", NMBFieldKind::Int8, 0), nmbWireText("vekv2_p_1_r_fileName"),
       nmbWireObj("vekv2_p_2_o_data", "NSData")},
      [] { return std::make_shared<NMBAttachment>(); });
  return cls;
}

// crashCount (default 1) and coldStart (default true) are optional, so under the header's rule a
// record with a count of 1 and a cold start writes neither; a count of 2 or a warm start is
// written. The trailing list names the three record classes that its object and list fields hold.
const NMBVekClass& NMBExceptionUpload::staticClass() {
  static const NMBVekClass& cls = *new NMBVekClass(
      "NMBExceptionUpload", "kvt.ExceptionUpload", &NMBVekObjectV2::staticClass(),
      {nmbWireText("vekv2_p_0_r_type"),
       nmbWireInt("vekv2_p_1_r_crashTime", NMBFieldKind::Int64, 0),
       nmbWireText("vekv2_p_2_r_expName"),
       nmbWireText("vekv2_p_3_o_expMessage"),
       nmbWireText("vekv2_p_4_o_expAddr"),
       nmbWireText("vekv2_p_5_o_crashThread"),
       nmbWireText("vekv2_p_6_o_callStack"),
       nmbWireObj("vekv2_p_7_o_allStacks__b0x9i_M09ONSStringONSString", "NSDictionary"),
       nmbWireText("vekv2_p_8_o_expuid"),
       nmbWireObj("vekv2_p_9_o_session", "NMBAppSession"),
       nmbWireInt("vekv2_p_10_o_crashCount", NMBFieldKind::Int32, 1),
       nmbWireText("vekv2_p_11_o_userid"),
       nmbWireText("vekv2_p_12_o_deviceId"),
       nmbWireObj("vekv2_p_13_o_appInfo", "NMBAppInfo"),
       nmbWireObj("vekv2_p_14_o_libInfos__b0x9i_VONMBAppInfo", "NSArray"),
       nmbWireObj("vekv2_p_15_o_plugins__b0x9i_VONMBAppInfo", "NSArray"),
       nmbWireObj("vekv2_p_16_o_attaches__b0x9i_VONMBAttachment", "NSArray"),
       nmbWireObj("vekv2_p_17_o_valueMap__b0x9i_M09ONSStringONSString", "NSDictionary"),
       nmbWireObj("vekv2_p_18_o_userMap__b0x9i_M09ONSStringONSString", "NSDictionary"),
       nmbWireText("vekv2_p_19_o_gatewayIp"),
       nmbWireInt("vekv2_p_20_o_coldStart", NMBFieldKind::Bool, 1)},
      [] { return std::make_shared<NMBExceptionUpload>(); },
      {[]() -> const NMBVekClass* { return &NMBAppInfo::staticClass(); },
       []() -> const NMBVekClass* { return &NMBAppSession::staticClass(); },
       []() -> const NMBVekClass* { return &NMBAttachment::staticClass(); }});
  return cls;
}

// The one required list defaults to an empty list, so a package with no uploads writes a list with
// count 0 instead of failing on a required null.
const NMBVekClass& NMBExceptionUploadPackage::staticClass() {
  static const NMBVekClass& cls = *new NMBVekClass(
      "NMBExceptionUploadPackage", "kvt.ExceptionUploadPackage", &NMBVekObjectV2::staticClass(),
      {nmbWireObj("vekv2_p_0_r_list__b0x9i_VONMBExceptionUpload", "NSArray", NMBValue::list())},
      [] { return std::make_shared<NMBExceptionUploadPackage>(); },
      {[]() -> const NMBVekClass* { return &NMBExceptionUpload::staticClass(); }});
  return cls;
}

// coldStart is optional with default true, so only a warm start (false) is written.
const NMBVekClass& NMBSummaryInfo::staticClass() {
  static const NMBVekClass& cls = *new NMBVekClass(
      "NMBSummaryInfo", "kvt.SummaryInfo", &NMBVekObjectV2::staticClass(),
      {nmbWireInt("vekv2_p_0_r_startTime", NMBFieldKind::Int64, 0),
       nmbWireInt("vekv2_p_1_r_startType", NMBFieldKind::Int8, 0),
       nmbWireText("vekv2_p_2_o_userId"), nmbWireText("vekv2_p_3_o_proceName"),
       nmbWireText("vekv2_p_4_o_sessionId"),
       nmbWireObj("vekv2_p_5_o_valueMap__b0x9i_M09ONSStringONSString", "NSDictionary"),
       nmbWireText("vekv2_p_6_o_gatewayIp"),
       nmbWireInt("vekv2_p_7_o_coldStart", NMBFieldKind::Bool, 1)},
      [] { return std::make_shared<NMBSummaryInfo>(); });
  return cls;
}

// The summary list is optional and null by default; the trailing list gives NMBSummaryInfo's class
// for its elements.
const NMBVekClass& NMBUserInfoPackage::staticClass() {
  static const NMBVekClass& cls = *new NMBVekClass(
      "NMBUserInfoPackage", "kvt.UserInfoPackage", &NMBVekObjectV2::staticClass(),
      {nmbWireInt("vekv2_p_0_r_type", NMBFieldKind::Int8, 0), nmbWireText("vekv2_p_1_o_proceName"),
       nmbWireText("vekv2_p_2_o_deviceId"),
       nmbWireObj("vekv2_p_3_o_list__b0x9i_VONMBSummaryInfo", "NSArray"),
       nmbWireObj("vekv2_p_4_o_valueMap__b0x9i_M09ONSStringONSString", "NSDictionary")},
      [] { return std::make_shared<NMBUserInfoPackage>(); },
      {[]() -> const NMBVekClass* { return &NMBSummaryInfo::staticClass(); }});
  return cls;
}

// Mixes the object's address with strategylastUpdateTime: at address 4096 with time 5 the hash is
// 4096 × 31 + 5 = 126981. Because equality is identity, the same strategy hashes the same only
// while its time is unchanged; setting the time changes the hash.
size_t NMBKvtStrategy::hash() const {
  return size_t(reinterpret_cast<uintptr_t>(this)) * 31 + size_t(vek_strategylastUpdateTime());
}

// Each nested record's class (security, app info, session, attachment, upload, summary) is built
// before the record that holds it; calls after the first reuse the stored classes.
void nmbRegisterWireRecords() {
  NMBRequestPkg::staticClass();
  NMBResponsePkg::staticClass();
  NMBKvtSecurity::staticClass();
  NMBKvtStrategy::staticClass();
  NMBAppInfo::staticClass();
  NMBAppSession::staticClass();
  NMBAttachment::staticClass();
  NMBExceptionUpload::staticClass();
  NMBExceptionUploadPackage::staticClass();
  NMBSummaryInfo::staticClass();
  NMBUserInfoPackage::staticClass();
}

}  // namespace crashkit

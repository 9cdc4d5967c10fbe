/*
 * Serializes the flow report for a Vek output stream, displays it for logging, and reads the
 * service's answer. Each record's writeTo hands its non-default fields to os.write in tag order,
 * and nested records and lists of records are passed to os.write whole. display mirrors writeTo
 * field for field, with the same skip rules, so a logged report shows what was sent. FlowReq is
 * the root of the outgoing tree (Base, three resource lists, Global); FlowRsp is only read,
 * through readFrom. The four helper macros are undefined at the end of the namespace, so code that
 * includes this header cannot use them.
 */
#pragma once

// The records of the flow report exchange with the maker's report service,
// as Vek structs. Every field goes out in ascending tag order and only when
// it differs from its default (0, empty text, list, map or byte string);
// nested records are framed. uint32 fields take the int64 form from 2^31 up
// (the stream's unsigned rule). Maps go out in ascending key order.
//
//   FlowReq         0 Base (always)  1 list of Resource  2 list of
//                   SmallResource  3 list of SeedlessResource  4 Global
//                   (when not default); the outermost record has no head
//   Base            0 lTime .. 24 lTaskUsedFlow (see the fields below)
//   Resource        0 strResId .. 34 sResSource
//   Scene           0 CDN  1 cache  2 peer v4  3 peer v6  4 peer-CDN
//                   requested  5 peer-CDN received (value of mapSceneDesc)
//   SmallResource   0 strResId .. 19 lNatNotReadyCount
//   Global          0 PunchInfo v4  1 PunchInfo v6  2 strExtra
//   PunchInfo       0 successes  1 failures  2 passive  3 success ms
//                   4 failure ms  5 map PunchLoc -> PunchCount
//   PunchLoc        0 iISPCode  1 lGeoHash (ordered by both, signed)
//   PunchCount      0 uSuccCount  1 uFailCount
//   FlowRsp         0 iCode  1 strMessage  2 list of proto_pcdn::Task
//                   (the answer; every field optional)

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "framework/VekDisplayer.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"
#include "vod/proto_pcdn.h"

namespace proto_report {

// Writes a field only when it is not at its default.
#define REPORT_W(field, tag) \
  if (field != decltype(field){}) os.write(field, tag)
// Containers and strings are tested with empty() instead of a comparison. A vector of Resource or
// a map of Scene has no usable operator!=, because those records declare no equality. Each macro
// expands to a bare if statement with no braces, so every use must stand as its own statement.
#define REPORT_WC(field, tag) \
  if (!field.empty()) os.write(field, tag)
// These are the display versions of the two writers and skip the same defaults. #field turns the
// member name into the label, so lTime is shown as "lTime".
#define REPORT_D(field) \
  if (field != decltype(field){}) d.display(field, #field)
#define REPORT_DC(field) \
  if (!field.empty()) d.display(field, #field)

// Identity and device state of the reporting client. FlowReq always sends it at tag 0, even when
// every field is at its default.
struct Base {
  int64_t lTime = 0;
  std::string strAppID;
  std::string strUniqueID;
  std::string strHostUID;
  std::string strSdkVer;
  std::string strAppVer;
  std::string strOsVer;
  int32_t iPlatform = 0;
  std::string strFactory;
  std::string strModel;
  int32_t iNetType = 0;
  int32_t iNatType = 0;
  int32_t iNatTypeV6 = 0;
  std::string strPeerNameV4;
  std::string strPeerNameV6;
  int32_t iP2PDownSwitch = 0;
  int32_t iP2PUpSwitch = 0;
  int32_t iPCDNDownSwitch = 0;
  int32_t iForeBack = 0;
  std::string strDhtNodeId;
  std::string strIpV6;
  // Raw address bytes. They are sent as a byte string, and display shows them as dotted numbers.
  std::vector<char> vecIntranetIP;
  std::string strSSID;
  int32_t iTaskNums = 0;
  int32_t lTaskUsedFlow = 0;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    REPORT_W(lTime, 0);
    REPORT_WC(strAppID, 1);
    REPORT_WC(strUniqueID, 2);
    REPORT_WC(strHostUID, 3);
    REPORT_WC(strSdkVer, 4);
    REPORT_WC(strAppVer, 5);
    REPORT_WC(strOsVer, 6);
    REPORT_W(iPlatform, 7);
    REPORT_WC(strFactory, 8);
    REPORT_WC(strModel, 9);
    REPORT_W(iNetType, 10);
    REPORT_W(iNatType, 11);
    REPORT_W(iNatTypeV6, 12);
    REPORT_WC(strPeerNameV4, 13);
    REPORT_WC(strPeerNameV6, 14);
    REPORT_W(iP2PDownSwitch, 15);
    REPORT_W(iP2PUpSwitch, 16);
    REPORT_W(iPCDNDownSwitch, 17);
    REPORT_W(iForeBack, 18);
    REPORT_WC(strDhtNodeId, 19);
    REPORT_WC(strIpV6, 20);
    REPORT_WC(vecIntranetIP, 21);
    REPORT_WC(strSSID, 22);
    REPORT_W(iTaskNums, 23);
    REPORT_W(lTaskUsedFlow, 24);
  }
  void display(kor::VekDisplayer& d) const {
    REPORT_D(lTime);
    REPORT_DC(strAppID);
    REPORT_DC(strUniqueID);
    REPORT_DC(strHostUID);
    REPORT_DC(strSdkVer);
    REPORT_DC(strAppVer);
    REPORT_DC(strOsVer);
    REPORT_D(iPlatform);
    REPORT_DC(strFactory);
    REPORT_DC(strModel);
    REPORT_D(iNetType);
    REPORT_D(iNatType);
    REPORT_D(iNatTypeV6);
    REPORT_DC(strPeerNameV4);
    REPORT_DC(strPeerNameV6);
    REPORT_D(iP2PDownSwitch);
    REPORT_D(iP2PUpSwitch);
    REPORT_D(iPCDNDownSwitch);
    REPORT_D(iForeBack);
    REPORT_DC(strDhtNodeId);
    REPORT_DC(strIpV6);
    if (!vecIntranetIP.empty()) {
      std::string ip;
      for (char c : vecIntranetIP) {
        if (!ip.empty()) ip += '.';
        ip += std::to_string(static_cast<unsigned char>(c));
      }
      d.display(ip, "vecIntranetIP");
    }
    REPORT_DC(strSSID);
    REPORT_D(iTaskNums);
    REPORT_D(lTaskUsedFlow);
  }
};

// Byte counts for one scene of a resource, kept under a text key in Resource::mapSceneDesc. A
// Scene whose six counters are all 0 is still written as a map value with no fields, because only
// an empty map is skipped.
struct Scene {
  int64_t lCdnDownBytes = 0;
  int64_t lCacheLoadBytes = 0;
  int64_t lP2PDownBytesV4 = 0;
  int64_t lP2PDownBytesV6 = 0;
  int64_t lPCDNReqBytes = 0;
  int64_t lPCDNDownBytes = 0;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    REPORT_W(lCdnDownBytes, 0);
    REPORT_W(lCacheLoadBytes, 1);
    REPORT_W(lP2PDownBytesV4, 2);
    REPORT_W(lP2PDownBytesV6, 3);
    REPORT_W(lPCDNReqBytes, 4);
    REPORT_W(lPCDNDownBytes, 5);
  }
  void display(kor::VekDisplayer& d) const {
    REPORT_D(lCdnDownBytes);
    REPORT_D(lCacheLoadBytes);
    REPORT_D(lP2PDownBytesV4);
    REPORT_D(lP2PDownBytesV6);
    REPORT_D(lPCDNReqBytes);
    REPORT_D(lPCDNDownBytes);
  }
};

// Flow, timing and peer counters of one tracked resource. Tags run 0..34 in declaration order, so
// each field's tag is its position in the list.
struct Resource {
  std::string strResId;
  std::string strResUrl;
  int64_t lResBytes = 0;
  std::string strResMime;
  int32_t iResNotHold = 0;
  int32_t iResMismatch = 0;
  int32_t iResAction = 0;
  int64_t lCdnDownBytes = 0;
  int64_t lCacheLoadBytes = 0;
  int64_t lP2PDownBytesV4 = 0;
  int64_t lP2PUpBytesV4 = 0;
  int64_t lP2PDownBytesV6 = 0;
  int64_t lP2PUpBytesV6 = 0;
  int64_t lPCDNReqBytes = 0;
  int64_t lPCDNDownBytes = 0;
  int64_t lDownCostMs = 0;
  int64_t lP2PUpConcNum = 0;
  int64_t lGetSeedSuccCount = 0;
  int64_t lGetSeedFailCount = 0;
  int64_t lCheckBlockSuccCount = 0;
  int64_t lCheckBlockFailCount = 0;
  int64_t lTrackerGetPeerNum = 0;
  int64_t lSdhtGetPeerNum = 0;
  int64_t lCdhtGetPeerNum = 0;
  int64_t lTrackerUsePeerNum = 0;
  int64_t lSdhtUsePeerNum = 0;
  int64_t lCdhtUsePeerNum = 0;
  std::string strExtra;
  int32_t iSceneId = 0;
  std::map<std::string, Scene> mapSceneDesc;
  std::string strCustomTag;
  int32_t iPcdnType = 0;
  std::string strFileHash;
  int16_t sResComplete = 0;
  int16_t sResSource = 0;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    REPORT_WC(strResId, 0);
    REPORT_WC(strResUrl, 1);
    REPORT_W(lResBytes, 2);
    REPORT_WC(strResMime, 3);
    REPORT_W(iResNotHold, 4);
    REPORT_W(iResMismatch, 5);
    REPORT_W(iResAction, 6);
    REPORT_W(lCdnDownBytes, 7);
    REPORT_W(lCacheLoadBytes, 8);
    REPORT_W(lP2PDownBytesV4, 9);
    REPORT_W(lP2PUpBytesV4, 10);
    REPORT_W(lP2PDownBytesV6, 11);
    REPORT_W(lP2PUpBytesV6, 12);
    REPORT_W(lPCDNReqBytes, 13);
    REPORT_W(lPCDNDownBytes, 14);
    REPORT_W(lDownCostMs, 15);
    REPORT_W(lP2PUpConcNum, 16);
    REPORT_W(lGetSeedSuccCount, 17);
    REPORT_W(lGetSeedFailCount, 18);
    REPORT_W(lCheckBlockSuccCount, 19);
    REPORT_W(lCheckBlockFailCount, 20);
    REPORT_W(lTrackerGetPeerNum, 21);
    REPORT_W(lSdhtGetPeerNum, 22);
    REPORT_W(lCdhtGetPeerNum, 23);
    REPORT_W(lTrackerUsePeerNum, 24);
    REPORT_W(lSdhtUsePeerNum, 25);
    REPORT_W(lCdhtUsePeerNum, 26);
    REPORT_WC(strExtra, 27);
    REPORT_W(iSceneId, 28);
    REPORT_WC(mapSceneDesc, 29);
    REPORT_WC(strCustomTag, 30);
    REPORT_W(iPcdnType, 31);
    REPORT_WC(strFileHash, 32);
    REPORT_W(sResComplete, 33);
    REPORT_W(sResSource, 34);
  }
  void display(kor::VekDisplayer& d) const {
    REPORT_DC(strResId);
    REPORT_DC(strResUrl);
    REPORT_D(lResBytes);
    REPORT_DC(strResMime);
    REPORT_D(iResNotHold);
    REPORT_D(iResMismatch);
    REPORT_D(iResAction);
    REPORT_D(lCdnDownBytes);
    REPORT_D(lCacheLoadBytes);
    REPORT_D(lP2PDownBytesV4);
    REPORT_D(lP2PUpBytesV4);
    REPORT_D(lP2PDownBytesV6);
    REPORT_D(lP2PUpBytesV6);
    REPORT_D(lPCDNReqBytes);
    REPORT_D(lPCDNDownBytes);
    REPORT_D(lDownCostMs);
    REPORT_D(lP2PUpConcNum);
    REPORT_D(lGetSeedSuccCount);
    REPORT_D(lGetSeedFailCount);
    REPORT_D(lCheckBlockSuccCount);
    REPORT_D(lCheckBlockFailCount);
    REPORT_D(lTrackerGetPeerNum);
    REPORT_D(lSdhtGetPeerNum);
    REPORT_D(lCdhtGetPeerNum);
    REPORT_D(lTrackerUsePeerNum);
    REPORT_D(lSdhtUsePeerNum);
    REPORT_D(lCdhtUsePeerNum);
    REPORT_DC(strExtra);
    REPORT_D(iSceneId);
    REPORT_DC(mapSceneDesc);
    REPORT_DC(strCustomTag);
    REPORT_D(iPcdnType);
    REPORT_DC(strFileHash);
    REPORT_D(sResComplete);
    REPORT_D(sResSource);
  }
};

struct SmallResource {
  std::string strResId;
  std::string strResUrl;
  int64_t lResBytes = 0;
  std::string strResMime;
  int32_t iJoinDht = 0;
  int64_t lCdnDownBytes = 0;
  int64_t lCacheLoadBytes = 0;
  int64_t lP2PDownBytesV4 = 0;
  int64_t lP2PUpBytesV4 = 0;
  int64_t lGetSeedSuccCount = 0;
  int64_t lGetSeedFailCount = 0;
  int64_t lCheckBlockSuccCount = 0;
  int64_t lCheckBlockFailCount = 0;
  int64_t lDownNoPeerCount = 0;
  int64_t lDownFindSuccCount = 0;
  int64_t lDownFindFailCount = 0;
  int64_t lDownFindAllFailCount = 0;
  int64_t lDownTimeoutCount = 0;
  int64_t lCacheSuccCount = 0;
  int64_t lNatNotReadyCount = 0;

  // Any counter not 0 (the idle rule).
  bool anyCounter() const {
    // Only the fifteen fields from lCdnDownBytes onward are tested. The id, URL, size, MIME and
    // iJoinDht are ignored, so a record with only lResBytes set counts as idle.
    return lCdnDownBytes || lCacheLoadBytes || lP2PDownBytesV4 || lP2PUpBytesV4 ||
           lGetSeedSuccCount || lGetSeedFailCount || lCheckBlockSuccCount || lCheckBlockFailCount ||
           lDownNoPeerCount || lDownFindSuccCount || lDownFindFailCount || lDownFindAllFailCount ||
           lDownTimeoutCount || lCacheSuccCount || lNatNotReadyCount;
  }

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    REPORT_WC(strResId, 0);
    REPORT_WC(strResUrl, 1);
    REPORT_W(lResBytes, 2);
    REPORT_WC(strResMime, 3);
    REPORT_W(iJoinDht, 4);
    REPORT_W(lCdnDownBytes, 5);
    REPORT_W(lCacheLoadBytes, 6);
    REPORT_W(lP2PDownBytesV4, 7);
    REPORT_W(lP2PUpBytesV4, 8);
    REPORT_W(lGetSeedSuccCount, 9);
    REPORT_W(lGetSeedFailCount, 10);
    REPORT_W(lCheckBlockSuccCount, 11);
    REPORT_W(lCheckBlockFailCount, 12);
    REPORT_W(lDownNoPeerCount, 13);
    REPORT_W(lDownFindSuccCount, 14);
    REPORT_W(lDownFindFailCount, 15);
    REPORT_W(lDownFindAllFailCount, 16);
    REPORT_W(lDownTimeoutCount, 17);
    REPORT_W(lCacheSuccCount, 18);
    REPORT_W(lNatNotReadyCount, 19);
  }
  void display(kor::VekDisplayer& d) const {
    REPORT_DC(strResId);
    REPORT_DC(strResUrl);
    REPORT_D(lResBytes);
    REPORT_DC(strResMime);
    REPORT_D(iJoinDht);
    REPORT_D(lCdnDownBytes);
    REPORT_D(lCacheLoadBytes);
    REPORT_D(lP2PDownBytesV4);
    REPORT_D(lP2PUpBytesV4);
    REPORT_D(lGetSeedSuccCount);
    REPORT_D(lGetSeedFailCount);
    REPORT_D(lCheckBlockSuccCount);
    REPORT_D(lCheckBlockFailCount);
    REPORT_D(lDownNoPeerCount);
    REPORT_D(lDownFindSuccCount);
    REPORT_D(lDownFindFailCount);
    REPORT_D(lDownFindAllFailCount);
    REPORT_D(lDownTimeoutCount);
    REPORT_D(lCacheSuccCount);
    REPORT_D(lNatNotReadyCount);
  }
};

// The format exists; this system sends none.
struct SeedlessResource {
  std::string strResId;
  std::string strResUrl;
  int64_t lResBytes = 0;
  int64_t lResHoldBytes = 0;
  std::string strResMime;
  int32_t iResAction = 0;
  int64_t lCdnDownBytes = 0;
  int64_t lCacheLoadBytes = 0;
  int64_t lP2PDownBytesV4 = 0;
  int64_t lP2PUpBytesV4 = 0;
  int64_t lP2PDownBytesV6 = 0;
  int64_t lP2PUpBytesV6 = 0;
  int64_t lDownCostMs = 0;
  int64_t lP2PUpConcNum = 0;
  int64_t lCheckBlockSuccCount = 0;
  int64_t lCheckBlockFailCount = 0;
  int64_t lSdhtGetPeerNum = 0;
  int64_t lCdhtGetPeerNum = 0;
  int64_t lSdhtUsePeerNum = 0;
  int64_t lCdhtUsePeerNum = 0;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    REPORT_WC(strResId, 0);
    REPORT_WC(strResUrl, 1);
    REPORT_W(lResBytes, 2);
    // Tags belong to each record. lResHoldBytes takes tag 3 here, so strResMime is tag 4 in this
    // record but tag 3 in Resource and SmallResource. A line copied between records must keep the
    // tag of its own record.
    REPORT_W(lResHoldBytes, 3);
    REPORT_WC(strResMime, 4);
    REPORT_W(iResAction, 5);
    REPORT_W(lCdnDownBytes, 6);
    REPORT_W(lCacheLoadBytes, 7);
    REPORT_W(lP2PDownBytesV4, 8);
    REPORT_W(lP2PUpBytesV4, 9);
    REPORT_W(lP2PDownBytesV6, 10);
    REPORT_W(lP2PUpBytesV6, 11);
    REPORT_W(lDownCostMs, 12);
    REPORT_W(lP2PUpConcNum, 13);
    REPORT_W(lCheckBlockSuccCount, 14);
    REPORT_W(lCheckBlockFailCount, 15);
    REPORT_W(lSdhtGetPeerNum, 16);
    REPORT_W(lCdhtGetPeerNum, 17);
    REPORT_W(lSdhtUsePeerNum, 18);
    REPORT_W(lCdhtUsePeerNum, 19);
  }
  void display(kor::VekDisplayer& d) const {
    REPORT_DC(strResId);
    REPORT_DC(strResUrl);
    REPORT_D(lResBytes);
    REPORT_D(lResHoldBytes);
    REPORT_DC(strResMime);
    REPORT_D(iResAction);
    REPORT_D(lCdnDownBytes);
    REPORT_D(lCacheLoadBytes);
    REPORT_D(lP2PDownBytesV4);
    REPORT_D(lP2PUpBytesV4);
    REPORT_D(lP2PDownBytesV6);
    REPORT_D(lP2PUpBytesV6);
    REPORT_D(lDownCostMs);
    REPORT_D(lP2PUpConcNum);
    REPORT_D(lCheckBlockSuccCount);
    REPORT_D(lCheckBlockFailCount);
    REPORT_D(lSdhtGetPeerNum);
    REPORT_D(lCdhtGetPeerNum);
    REPORT_D(lSdhtUsePeerNum);
    REPORT_D(lCdhtUsePeerNum);
  }
};

// Key of PunchInfo::mapDetail: an ISP code paired with a geohash.
struct PunchLoc {
  int32_t iISPCode = 0;
  int64_t lGeoHash = 0;

  // Orders by iISPCode first, then by lGeoHash, both compared as signed values. For example, {1,
  // 900} sorts before {2, -5}, and {2, -5} sorts before {2, 3}. This order fixes the map's
  // iteration and therefore the order in which the entries are written.
  bool operator<(const PunchLoc& o) const {
    return std::tie(iISPCode, lGeoHash) < std::tie(o.iISPCode, o.lGeoHash);
  }
  bool operator==(const PunchLoc& o) const = default;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    REPORT_W(iISPCode, 0);
    REPORT_W(lGeoHash, 1);
  }
  // Unlike most records, both fields are shown even when they are 0, so a key of {0, 0} still
  // appears in logs.
  void display(kor::VekDisplayer& d) const {
    d.display(iISPCode, "iISPCode");
    d.display(lGeoHash, "lGeoHash");
  }
};

struct PunchCount {
  uint32_t uSuccCount = 0;
  uint32_t uFailCount = 0;

  bool operator==(const PunchCount& o) const = default;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    REPORT_W(uSuccCount, 0);
    REPORT_W(uFailCount, 1);
  }
  // Both counts are always shown, whatever their value.
  void display(kor::VekDisplayer& d) const {
    d.display(uSuccCount, "uSuccCount");
    d.display(uFailCount, "uFailCount");
  }
};

struct PunchInfo {
  int64_t lSuccCount = 0;
  int64_t lFailCount = 0;
  int64_t lPassiveCount = 0;
  int64_t lSuccTotalCostMs = 0;
  int64_t lFailTotalCostMs = 0;
  std::map<PunchLoc, PunchCount> mapDetail;

  // The five counters 0 and no locations.
  bool isDefault() const {
    // PunchInfo declares no operator==, so REPORT_W cannot test it, and Global relies on this
    // method instead. A single location whose counts are both zero still makes the record
    // non-default, because only mapDetail.empty() is checked.
    return lSuccCount == 0 && lFailCount == 0 && lPassiveCount == 0 && lSuccTotalCostMs == 0 &&
           lFailTotalCostMs == 0 && mapDetail.empty();
  }

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    REPORT_W(lSuccCount, 0);
    REPORT_W(lFailCount, 1);
    REPORT_W(lPassiveCount, 2);
    REPORT_W(lSuccTotalCostMs, 3);
    REPORT_W(lFailTotalCostMs, 4);
    REPORT_WC(mapDetail, 5);
  }
  void display(kor::VekDisplayer& d) const {
    REPORT_D(lSuccCount);
    REPORT_D(lFailCount);
    REPORT_D(lPassiveCount);
    REPORT_D(lSuccTotalCostMs);
    REPORT_D(lFailTotalCostMs);
    REPORT_DC(mapDetail);
  }
};

struct Global {
  PunchInfo stPunchV4;
  PunchInfo stPunchV6;
  std::string strExtra;

  bool isDefault() const {
    return stPunchV4.isDefault() && stPunchV6.isDefault() && strExtra.empty();
  }

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    // Each punch record is gated on its own. With only IPv6 data, tag 0 is absent and tag 1 alone
    // is written.
    if (!stPunchV4.isDefault()) os.write(stPunchV4, 0);
    if (!stPunchV6.isDefault()) os.write(stPunchV6, 1);
    REPORT_WC(strExtra, 2);
  }
  void display(kor::VekDisplayer& d) const {
    if (!stPunchV4.isDefault()) d.display(stPunchV4, "stPunchV4");
    if (!stPunchV6.isDefault()) d.display(stPunchV6, "stPunchV6");
    REPORT_DC(strExtra);
  }
};

struct FlowReq {
  Base stBase;
  std::vector<Resource> vecResources;
  std::vector<SmallResource> vecSmallResources;
  std::vector<SeedlessResource> vecSeedlessResources;
  Global stGlobal;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    // Base is written without a check, so even an all-default report carries a tag 0 record.
    os.write(stBase, 0);
    REPORT_WC(vecResources, 1);
    REPORT_WC(vecSmallResources, 2);
    REPORT_WC(vecSeedlessResources, 3);
    // Global is left out only when both punch records are default and strExtra is empty.
    if (!stGlobal.isDefault()) os.write(stGlobal, 4);
  }
  void display(kor::VekDisplayer& d) const {
    d.display(stBase, "stBase");
    REPORT_DC(vecResources);
    REPORT_DC(vecSmallResources);
    REPORT_DC(vecSeedlessResources);
    if (!stGlobal.isDefault()) d.display(stGlobal, "stGlobal");
  }
};

// The answer to a flow report.
struct FlowRsp {
  int32_t iCode = 0;
  std::string strMessage;
  std::vector<proto_pcdn::Task> vecTasks;

  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    *this = FlowRsp{};
    // Every read starts from the reset defaults, so reusing one FlowRsp for several answers
    // carries nothing over from earlier ones.
    is.read(iCode, 0, false);
    is.read(strMessage, 1, false);
    is.read(vecTasks, 2, false);
  }
  void display(kor::VekDisplayer& d) const {
    // All three fields are shown whatever their value, unlike the request records.
    d.display(iCode, "iCode");
    d.display(strMessage, "strMessage");
    d.display(vecTasks, "vecTasks");
  }
};

#undef REPORT_W
#undef REPORT_WC
#undef REPORT_D
#undef REPORT_DC

}  // namespace proto_report

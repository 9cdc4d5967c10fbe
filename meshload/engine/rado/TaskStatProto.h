#pragma once

// The job report's records, as Vek structs. Fields go out in ascending tag
// order and a field that holds its default (0, empty text, empty list) is
// left out. Names beginning with u are unsigned 32-bit values: written in
// the smallest integer width that holds them, as a 64-bit integer from
// 2^31 on.
//
//   JobReq (the request body itself, no struct head around it)
//     0 host user id  1 application id  2 unique id  3 platform (int32)
//     4 library version  5 NAT type (int32)  6 list of Job
//   Job    0 silent  1 resid  2 size  3 type  4 success  5 start (s)
//          6 DNS cost  7 TCP connect cost  8 cost  9 CDN address
//          10 CDN URL  11 CDN errors (JSON)  12-14 CDN, peer (IPv4) and
//          peer-CDN bytes  15-17 their mean speeds  18-20 IPv4 neighbours
//          from the tracker, tried, reached  21 first byte  22 metadata
//          answer  23 tracker answer  24 first neighbour  25 its name
//          26 first peer block  27 refused exchanges  28 refused blocks
//          29 neighbours without the resource  30 timed-out blocks
//          31 slow blocks  32 enhanced blocks  33-36 smallest and largest
//          exchange cost with their neighbours  37 mean exchange cost
//          38 first stall  39 stalls  40-43 fastest and slowest peer block
//          with their peers  44 play buffer  45 pre-load P2P time-out
//          46 pre-load CDN size  47-52 the IPv6 peer bytes, speed,
//          neighbours from the tracker, tried, reached, mean cost

#include <cstdint>
#include <string>
#include <vector>

#include "framework/VekDisplayer.h"
#include "framework/VekOutputStream.h"

namespace proto_report {

struct Job {
  int32_t iSilent = 0;
  std::string strResID;
  uint32_t uResSize = 0;
  int32_t iType = 0;
  int32_t iSucc = 0;
  uint32_t uStartTime = 0;
  uint32_t uDnsCost = 0;
  uint32_t uTcpConnCost = 0;
  uint32_t uCost = 0;
  std::string strCdnIP;
  std::string strCdnUrl;
  std::string strCdnErrInfo;
  uint32_t uCdnDownBytes = 0;
  uint32_t uP2PDownBytes = 0;
  uint32_t uPcdnDownBytes = 0;
  uint32_t uCdnSpeed = 0;
  uint32_t uP2PSpeed = 0;
  uint32_t uPcdnSpeed = 0;
  uint32_t uServerPeerNum = 0;
  uint32_t uTryPeerNum = 0;
  uint32_t uPunchSuccPeerNum = 0;
  uint32_t uFirstByteCost = 0;
  uint32_t uGetTpCost = 0;
  uint32_t uLocateCost = 0;
  uint32_t uFirstPeerCost = 0;
  std::string strFirstPeer;
  uint32_t uFirstP2PBlockCost = 0;
  uint32_t uConnRefusePeerNum = 0;
  uint32_t uBlockRefuseTimes = 0;
  uint32_t uNoResPeerNum = 0;
  uint32_t uP2PTimeoutBlockNum = 0;
  uint32_t uP2PLowSpeedBlockNum = 0;
  uint32_t uEnhanceBlockNum = 0;
  uint32_t uMinPunchCost = 0;
  std::string strMinPunchPeer;
  uint32_t uMaxPunchCost = 0;
  std::string strMaxPunchPeer;
  uint32_t uAvgPunchCost = 0;
  uint32_t uFirstLagOffset = 0;
  uint32_t uLagTimes = 0;
  uint32_t uP2PMinBlockCost = 0;
  std::string strP2PMinBlockCostPeer;
  uint32_t uP2PMaxBlockCost = 0;
  std::string strP2PMaxBlockCostPeer;
  uint32_t uPlayBuffer = 0;
  uint32_t uPreP2PTimeout = 0;
  uint32_t uPreHttpSize = 0;
  uint32_t uP2PDownBytesV6 = 0;
  uint32_t uP2PSpeedV6 = 0;
  uint32_t uServerPeerNumV6 = 0;
  uint32_t uTryPeerNumV6 = 0;
  uint32_t uPunchSuccPeerNumV6 = 0;
  uint32_t uAvgPunchCostV6 = 0;

  // Calls f(tag, name, field) for every field in tag order.
  template <class F>
  void visit(F&& f) const {
    f(0, "iSilent", iSilent);
    f(1, "strResID", strResID);
    f(2, "uResSize", uResSize);
    f(3, "iType", iType);
    f(4, "iSucc", iSucc);
    f(5, "uStartTime", uStartTime);
    f(6, "uDnsCost", uDnsCost);
    f(7, "uTcpConnCost", uTcpConnCost);
    f(8, "uCost", uCost);
    f(9, "strCdnIP", strCdnIP);
    f(10, "strCdnUrl", strCdnUrl);
    f(11, "strCdnErrInfo", strCdnErrInfo);
    f(12, "uCdnDownBytes", uCdnDownBytes);
    f(13, "uP2PDownBytes", uP2PDownBytes);
    f(14, "uPcdnDownBytes", uPcdnDownBytes);
    f(15, "uCdnSpeed", uCdnSpeed);
    f(16, "uP2PSpeed", uP2PSpeed);
    f(17, "uPcdnSpeed", uPcdnSpeed);
    f(18, "uServerPeerNum", uServerPeerNum);
    f(19, "uTryPeerNum", uTryPeerNum);
    f(20, "uPunchSuccPeerNum", uPunchSuccPeerNum);
    f(21, "uFirstByteCost", uFirstByteCost);
    f(22, "uGetTpCost", uGetTpCost);
    f(23, "uLocateCost", uLocateCost);
    f(24, "uFirstPeerCost", uFirstPeerCost);
    f(25, "strFirstPeer", strFirstPeer);
    f(26, "uFirstP2PBlockCost", uFirstP2PBlockCost);
    f(27, "uConnRefusePeerNum", uConnRefusePeerNum);
    f(28, "uBlockRefuseTimes", uBlockRefuseTimes);
    f(29, "uNoResPeerNum", uNoResPeerNum);
    f(30, "uP2PTimeoutBlockNum", uP2PTimeoutBlockNum);
    f(31, "uP2PLowSpeedBlockNum", uP2PLowSpeedBlockNum);
    f(32, "uEnhanceBlockNum", uEnhanceBlockNum);
    f(33, "uMinPunchCost", uMinPunchCost);
    f(34, "strMinPunchPeer", strMinPunchPeer);
    f(35, "uMaxPunchCost", uMaxPunchCost);
    f(36, "strMaxPunchPeer", strMaxPunchPeer);
    f(37, "uAvgPunchCost", uAvgPunchCost);
    f(38, "uFirstLagOffset", uFirstLagOffset);
    f(39, "uLagTimes", uLagTimes);
    f(40, "uP2PMinBlockCost", uP2PMinBlockCost);
    f(41, "strP2PMinBlockCostPeer", strP2PMinBlockCostPeer);
    f(42, "uP2PMaxBlockCost", uP2PMaxBlockCost);
    f(43, "strP2PMaxBlockCostPeer", strP2PMaxBlockCostPeer);
    f(44, "uPlayBuffer", uPlayBuffer);
    f(45, "uPreP2PTimeout", uPreP2PTimeout);
    f(46, "uPreHttpSize", uPreHttpSize);
    f(47, "uP2PDownBytesV6", uP2PDownBytesV6);
    f(48, "uP2PSpeedV6", uP2PSpeedV6);
    f(49, "uServerPeerNumV6", uServerPeerNumV6);
    f(50, "uTryPeerNumV6", uTryPeerNumV6);
    f(51, "uPunchSuccPeerNumV6", uPunchSuccPeerNumV6);
    f(52, "uAvgPunchCostV6", uAvgPunchCostV6);
  }

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    visit([&os](uint8_t tag, const char*, const auto& v) {
      if (!isDefault(v)) os.write(v, tag);
    });
  }

  // The fields that differ from their defaults.
  void display(kor::VekDisplayer& d) const {
    visit([&d](uint8_t, const char* name, const auto& v) {
      if (!isDefault(v)) d.display(v, name);
    });
  }

  static bool isDefault(const std::string& v) { return v.empty(); }
  template <class T>
  static bool isDefault(T v) {
    return v == 0;
  }
};

struct JobReq {
  std::string strHostUid;
  std::string strAppID;
  std::string strUniqueID;
  int32_t iPlatform = 0;
  std::string strSdkVer;
  int32_t iNatType = 0;
  std::vector<Job> vecJobs;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    if (!strHostUid.empty()) os.write(strHostUid, 0);
    if (!strAppID.empty()) os.write(strAppID, 1);
    if (!strUniqueID.empty()) os.write(strUniqueID, 2);
    if (iPlatform != 0) os.write(iPlatform, 3);
    if (!strSdkVer.empty()) os.write(strSdkVer, 4);
    if (iNatType != 0) os.write(iNatType, 5);
    if (!vecJobs.empty()) os.write(vecJobs, 6);
  }

  void display(kor::VekDisplayer& d) const {
    if (!strHostUid.empty()) d.display(strHostUid, "strHostUid");
    if (!strAppID.empty()) d.display(strAppID, "strAppID");
    if (!strUniqueID.empty()) d.display(strUniqueID, "strUniqueID");
    if (iPlatform != 0) d.display(iPlatform, "iPlatform");
    if (!strSdkVer.empty()) d.display(strSdkVer, "strSdkVer");
    if (iNatType != 0) d.display(iNatType, "iNatType");
    if (!vecJobs.empty()) d.display(vecJobs, "vecJobs");
  }
};

// The request body (JobReq's fields, no struct head around them) written
// into a buffer of initSize bytes, doubled while it does not fit and stays
// within maxSize. False (out empty) when it does not fit maxSize, when
// initSize is above maxSize, or when the writer fails otherwise.
bool pack(const JobReq& req, size_t initSize, size_t maxSize, std::string& out);

// The request as the debug text of the Vek displayer.
std::string displayText(const JobReq& req);

}  // namespace proto_report

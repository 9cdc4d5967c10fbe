#pragma once

// The records of the eviction judge exchange with the maker's service, as
// Vek structs. Fields go out in ascending tag order and a field that holds
// its default (0, empty text, empty list) is left out.
//
//   JudgeReq  0 appid  1 node id  2 unique id  3 max resources (int32)
//             4 max cache bytes  5 available bytes (int64)  6 NAT type
//             7 list of Res
//   Res       0 resid  1 file size  2 cache bytes  3 mime  4 last access (s)
//   JudgeRsp  0 ret  1 msg  2 list of Item (grades)  3 list of Item (removals)
//   Item      0 resid  1 grade

#include <cstdint>
#include <string>
#include <vector>

#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"

namespace proto_grade {

struct Res {
  std::string strResID;
  int64_t lFileSize = 0;
  int64_t lCacheBytes = 0;
  std::string strMime;
  int64_t lLastAccess = 0;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    if (!strResID.empty()) os.write(strResID, 0);
    if (lFileSize != 0) os.write(lFileSize, 1);
    if (lCacheBytes != 0) os.write(lCacheBytes, 2);
    if (!strMime.empty()) os.write(strMime, 3);
    if (lLastAccess != 0) os.write(lLastAccess, 4);
  }
};

struct JudgeReq {
  std::string strAppID;
  std::string strNodeID;
  std::string strUniqueID;
  int32_t iMaxResources = 0;
  int64_t lMaxCacheBytes = 0;
  int64_t lAvailableBytes = 0;
  int32_t iNatType = 0;
  std::vector<Res> vecRes;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    if (!strAppID.empty()) os.write(strAppID, 0);
    if (!strNodeID.empty()) os.write(strNodeID, 1);
    if (!strUniqueID.empty()) os.write(strUniqueID, 2);
    if (iMaxResources != 0) os.write(iMaxResources, 3);
    if (lMaxCacheBytes != 0) os.write(lMaxCacheBytes, 4);
    if (lAvailableBytes != 0) os.write(lAvailableBytes, 5);
    if (iNatType != 0) os.write(iNatType, 6);
    if (!vecRes.empty()) os.write(vecRes, 7);
  }
};

struct Item {
  std::string strResID;
  int32_t iGrade = 0;

  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    strResID.clear();
    iGrade = 0;
    is.read(strResID, 0, false);
    is.read(iGrade, 1, false);
  }
};

struct JudgeRsp {
  int32_t iRet = 0;
  std::string strMsg;
  std::vector<Item> vecGrade;
  std::vector<Item> vecRemove;

  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    iRet = 0;
    strMsg.clear();
    vecGrade.clear();
    vecRemove.clear();
    is.read(iRet, 0, false);
    is.read(strMsg, 1, false);
    is.read(vecGrade, 2, false);
    is.read(vecRemove, 3, false);
  }
};

// Records are encoded by kor::encodeBounded (4096 to 16384 bytes).
using kor::encodeBounded;
// Decodes an answer; false (logged) for anything malformed.
bool decode(const std::string& bytes, JudgeRsp& rsp);

}  // namespace proto_grade

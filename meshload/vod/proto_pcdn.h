#pragma once

// proto_pcdn::Task: one pre-push task as the maker's service describes it.
// Lists of them come in the answer to a flow report; one comes in each
// task-detail answer. The system reads these records and never writes one.
//
//   0 eAction (1 add, 2 delete)   1 eChannel (1..5)   2 strUri   3 strResID
//   4 strFileHash   5 strTaskID   6 ePriority (0 low, 1 normal, 2 high)
//   7 uTimeout (s)   8 uP2PTimeout (s)   9 uCDNTimeout (s)
//   10 uUriExpireIn (s)   11 lContentLength
//
// Every field is optional. The unsigned fields are read as 64-bit integers
// and cut to their low 32 bits.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/VekBuffer.h"
#include "framework/VekDisplayer.h"
#include "framework/VekException.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"

namespace proto_pcdn {

struct Task {
  int32_t eAction = 1;
  int32_t eChannel = 1;
  std::string strUri;
  std::string strResID;
  std::string strFileHash;
  std::string strTaskID;
  int32_t ePriority = 0;
  uint32_t uTimeout = 0;
  uint32_t uP2PTimeout = 0;
  uint32_t uCDNTimeout = 0;
  uint32_t uUriExpireIn = 0;
  int64_t lContentLength = 0;

  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    *this = Task{};
    is.read(eAction, 0, false);
    is.read(eChannel, 1, false);
    is.read(strUri, 2, false);
    is.read(strResID, 3, false);
    is.read(strFileHash, 4, false);
    is.read(strTaskID, 5, false);
    is.read(ePriority, 6, false);
    uTimeout = readLow32(is, 7);
    uP2PTimeout = readLow32(is, 8);
    uCDNTimeout = readLow32(is, 9);
    uUriExpireIn = readLow32(is, 10);
    is.read(lContentLength, 11, false);
  }

  // The display form, for log text: eAction and eChannel always, every
  // other field only when it is not empty or 0.
  void display(kor::VekDisplayer& d) const {
    d.display(eAction, "eAction");
    d.display(eChannel, "eChannel");
    if (!strUri.empty()) d.display(strUri, "strUri");
    if (!strResID.empty()) d.display(strResID, "strResID");
    if (!strFileHash.empty()) d.display(strFileHash, "strFileHash");
    if (!strTaskID.empty()) d.display(strTaskID, "strTaskID");
    if (ePriority != 0) d.display(ePriority, "ePriority");
    if (uTimeout != 0) d.display(uTimeout, "uTimeout");
    if (uP2PTimeout != 0) d.display(uP2PTimeout, "uP2PTimeout");
    if (uCDNTimeout != 0) d.display(uCDNTimeout, "uCDNTimeout");
    if (uUriExpireIn != 0) d.display(uUriExpireIn, "uUriExpireIn");
    if (lContentLength != 0) d.display(lContentLength, "lContentLength");
  }

 private:
  template <class S>
  static uint32_t readLow32(kor::VekInputStream<S>& is, uint8_t tag) {
    int64_t wide = 0;
    is.read(wide, tag, false);
    return static_cast<uint32_t>(static_cast<uint64_t>(wide));
  }
};

// The task-detail request: which task's current record is wanted, and who
// asks. Written in tag order; empty texts and a 0 platform are left out.
//
//   0 strTaskID   1 (never filled)   2 strUid   3 strProtoVer
//   4 strAppVer   5 iPlatform   6 (never filled)   7 strUniqueID
struct TaskDetailReq {
  std::string strTaskID;
  std::string strUid;
  std::string strProtoVer;
  std::string strAppVer;
  int32_t iPlatform = 0;
  std::string strUniqueID;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    if (!strTaskID.empty()) os.write(strTaskID, 0);
    if (!strUid.empty()) os.write(strUid, 2);
    if (!strProtoVer.empty()) os.write(strProtoVer, 3);
    if (!strAppVer.empty()) os.write(strAppVer, 4);
    if (iPlatform != 0) os.write(iPlatform, 5);
    if (!strUniqueID.empty()) os.write(strUniqueID, 7);
  }
};

// The task-detail answer: 0 iCode (0 success), 1 strMessage, 2 the task's
// current record. Every field is optional.
struct TaskDetailRsp {
  int32_t iCode = 0;
  std::string strMessage;
  Task task;

  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    *this = TaskDetailRsp{};
    is.read(iCode, 0, false);
    is.read(strMessage, 1, false);
    is.read(task, 2, false);
  }

  void display(kor::VekDisplayer& d) const {
    d.display(iCode, "iCode");
    d.display(strMessage, "strMessage");
    d.display(task, "task");
  }
};

// Records are encoded by kor::encodeBounded (4096 to 16384 bytes).
using kor::encodeBounded;

// Decodes a received record; false for anything malformed (what is the
// caller's to log).
template <class R>
bool decode(const std::string& bytes, R& record, std::string* why = nullptr) {
  try {
    kor::VekInputStream<kor::MapBufferReader> is(bytes.data(), bytes.size());
    record.readFrom(is);
    return true;
  } catch (const kor::VekException& e) {
    if (why) *why = e.what();
    return false;
  }
}

}  // namespace proto_pcdn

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

#include "framework/VekDisplayer.h"
#include "framework/VekInputStream.h"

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

}  // namespace proto_pcdn

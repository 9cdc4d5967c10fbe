#pragma once

// The tracker's locate exchange for one resource: which nodes hold it.
//
//   POST https://<tracker>/dht/api/v3/locate (signed, Vek body, may gzip)
//   LocateReq  0 resid  1 own node name  2 wanted peers (int32)
//              3 install id  4 capability (int64)  5 platform (int32)
//              6 file MD5 (only up to "fs/max_file_md5_len" characters)
//   LocateRsp  0 code (0 ok)  1 msg  2 grade  3 list of node names
//              4 limit (1: the tracker limits this resource)  5 file MD5
//
// Fields go out in ascending tag order; a field holding 0 or "" is left
// out. This file holds the records, the filling of the request, the NAT
// filter of a tracker node and the application of an answer to the
// resource's routing table.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"

namespace p2p::rado::kad {
class Node;
class Table;
}  // namespace p2p::rado::kad

namespace proto_dht {

struct LocateReq {
  std::string strResID;
  std::string strNodeName;
  int32_t iWantPeers = 0;
  std::string strInstallID;
  int64_t lCapability = 0;
  int32_t iPlatform = 0;
  std::string strFileMD5;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    if (!strResID.empty()) os.write(strResID, 0);
    if (!strNodeName.empty()) os.write(strNodeName, 1);
    if (iWantPeers != 0) os.write(iWantPeers, 2);
    if (!strInstallID.empty()) os.write(strInstallID, 3);
    if (lCapability != 0) os.write(lCapability, 4);
    if (iPlatform != 0) os.write(iPlatform, 5);
    if (!strFileMD5.empty()) os.write(strFileMD5, 6);
  }
};

struct LocateRsp {
  int32_t iCode = 0;
  std::string strMsg;
  int32_t iGrade = 0;
  std::vector<std::string> vecNodes;
  int32_t iLimit = 0;
  std::string strFileMD5;

  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    *this = LocateRsp();
    is.read(iCode, 0, false);
    is.read(strMsg, 1, false);
    is.read(iGrade, 2, false);
    is.read(vecNodes, 3, false);
    is.read(iLimit, 4, false);
    is.read(strFileMD5, 5, false);
  }
};

// Decodes an answer; false (logged) for anything malformed.
bool decode(const std::string& bytes, LocateRsp& rsp);

}  // namespace proto_dht

namespace p2p::rado::nan {

// What the request is made of besides the configuration.
struct LocateInputs {
  std::string resid;
  std::string installId;
  int32_t platform = 0;
  std::string fileMD5;
  // The host's network type (6 adds 4 to the capability).
  int32_t netType = 0;
};

// The request record: the own node's name (kad::kMyself), the wanted peer
// count "fs/want_speer_size" (10), the capability 6 + 1 when "fs/upload"
// is 1 + 4 for network type 6, the file MD5 only when it is at most
// "fs/max_file_md5_len" (32) characters long.
proto_dht::LocateReq makeLocateReq(const LocateInputs& in);

// Whether the NAT types of a tracker node rule it out for this node
// ("fs/filter_nat", "fs/useIPv6", the own identities net::kMyself/6).
bool natFiltered(const kad::Node& node);

// The most node names taken from one answer: no more fit a table.
inline constexpr size_t kMaxLocateNodes = 96 * 16;

struct LocateResult {
  bool ok = false;       // decoded, code 0
  bool limited = false;  // limit flag 1: nothing taken
  int32_t grade = 0;
  std::string fileMD5;             // the answer's file MD5, or ""
  std::vector<std::string> peers;  // accepted nodes' peer names, in order
  size_t filtered = 0;
  // Nodes left out for peer names with addresses nothing is sent to
  // (nan::checkNodeAddresses).
  size_t refusedAddress = 0;
  size_t withIPv6 = 0;  // accepted nodes that have an IPv6 peer name
  bool ready = false;   // the table's "ready" was triggered
};

// Applies a 200 answer's body: decodes it, and unless it failed or is
// limited, sets the table's file MD5 (resourceMD5 when the resource has
// one, else the answer's), inserts each accepted node unconnected (not
// those whose peer names fail the address rule, nor those the NAT filter
// rules out), and triggers "ready" when "fs/dht_tracker" is not 0 or
// "fs/tracker_server" is 1 and the table is not empty.
LocateResult applyLocateAnswer(const std::string& body, kad::Table& table, const std::string& resid,
                               const std::string& resourceMD5);

}  // namespace p2p::rado::nan

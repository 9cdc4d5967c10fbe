/*
 * Builds the tracker's locate request from the caller's inputs and the configuration, and turns
 * the tracker's answer into routing-table entries. applyLocateAnswer decodes the body with
 * proto_dht::decode and stops on a nonzero code or the limit flag. Otherwise it parses each listed
 * node name, drops nodes that natFiltered or checkNodeAddresses rule out, inserts the rest into
 * the table, and publishes their peer names to the small-file engine's static list. Configuration
 * values are read on every call, so changes apply to the next request or answer.
 */
#include "rado/nan/Locate.h"

#include <cstring>
#include <memory>

#include "Config.h"
#include "framework/VekException.h"
#include "net/Peer.h"
#include "net/net.h"
#include "rado/delivery/Haystack.h"
#include "rado/kad/Node.h"
#include "rado/kad/Table.h"
#include "rado/nan/NatKind.h"
#include "rado/nan/PeerLink.h"
#include "rado/rado_log.h"

namespace proto_dht {

bool decode(const std::string& bytes, LocateRsp& rsp) {
  try {
    kor::VekInputStream<kor::MapBufferReader> is(bytes.data(), bytes.size());
    // readFrom resets the record before reading, but an exception midway can leave some fields
    // filled; callers must use rsp only when this returns true.
    rsp.readFrom(is);
    return true;
  } catch (const kor::VekException& e) {
    RADO_ERROR("error locate tracker response");
    RADO_WARN("[RADO]locate answer not understood: %s", e.what());
    return false;
  }
}

}  // namespace proto_dht

namespace p2p::rado::nan {

namespace {

// Only the raw IP bytes are compared; ports are ignored. Empty addresses never match, so two
// unknown outer addresses do not count as the same NAT.
bool sameOuterIp(const net::Address& a, const net::Address& b) {
  if (a.ipLength() != b.ipLength() || a.ipLength() == 0) return false;
  return std::memcmp(a.ipBytes(), b.ipBytes(), a.ipLength()) == 0;
}

bool ownSymmetric(net::Peer* me) {
  return me && me->natType() == kNatSymmetric;
}

}  // namespace

proto_dht::LocateReq makeLocateReq(const LocateInputs& in) {
  proto_dht::LocateReq req;
  req.strResID = in.resid;
  req.strNodeName = kad::kMyself ? kad::kMyself->name : std::string();
  req.iWantPeers = static_cast<int32_t>(configOr<unsigned>("fs/want_speer_size", 10));
  req.strInstallID = in.installId;
  // Worked example: with "fs/upload" at 1 and netType 6, the capability is 6 + 1 + 4 = 11.
  int64_t capability = 6;
  if (configOr<unsigned>("fs/upload", 0) == 1) capability += 1;
  if (in.netType == 6) capability += 4;
  req.lCapability = capability;
  req.iPlatform = in.platform;
  // An MD5 longer than the limit (32 by default) stays empty, and writeTo then leaves field 6 out
  // entirely.
  if (in.fileMD5.size() <= configOr<unsigned>("fs/max_file_md5_len", 32))
    req.strFileMD5 = in.fileMD5;
  return req;
}

bool natFiltered(const kad::Node& node) {
  if (configOr<int>("fs/filter_nat", 1) == 0) return false;
  std::unique_ptr<net::Peer> p4(net::Peer::of(node.ipv4PeerName));
  // An IPv4 peer name that does not parse filters the node outright, before IPv6 is considered.
  if (!p4) return true;
  uint8_t t4 = p4->natType();
  bool bad4 = t4 == kNatBlocked;
  // When both sides are symmetric over IPv4, the node is kept only if both share one outer IP,
  // i.e. sit behind the same NAT.
  if (!bad4 && ownSymmetric(net::kMyself) && t4 == kNatSymmetric) {
    bad4 = !sameOuterIp(net::kMyself->info.outer, p4->info.outer);
  }
  if (bad4)
    RADO_INFO("[RADO]filter natType:%s, %s", net::NatTypeMap[t4], node.ipv4PeerName.c_str());
  if (configOr<int>("fs/useIPv6", 1) == 0) return bad4;
  std::unique_ptr<net::Peer> p6(node.ipv6PeerName.empty() ? nullptr
                                                          : net::Peer::of(node.ipv6PeerName));
  if (!p6) return false;
  uint8_t t6 = p6->natType();
  bool bad6 = t6 == kNatBlocked || (ownSymmetric(net::kMyself6) && t6 == kNatSymmetric);
  if (bad6)
    RADO_INFO("[RADO]filter natType6:%s, %s", net::NatTypeMap[t6], node.ipv6PeerName.c_str());
  // With IPv6 enabled and a parsable IPv6 peer name, a node is filtered only when both address
  // families are bad.
  return bad4 && bad6;
}

LocateResult applyLocateAnswer(const std::string& body, kad::Table& table, const std::string& resid,
                               const std::string& resourceMD5) {
  LocateResult out;
  proto_dht::LocateRsp rsp;
  if (!proto_dht::decode(body, rsp)) return out;
  if (rsp.iCode != 0) {
    RADO_ERROR("error locate tracker response, body:%s", rsp.strMsg.c_str());
    return out;
  }
  out.ok = true;
  out.grade = rsp.iGrade;
  // A limited answer still counts as ok, but it returns before the table's file MD5 or any node is
  // touched.
  if (rsp.iLimit == 1) {
    RADO_WARN("[RADO]%p, locate tracker success but limit, resid:%s.", static_cast<void*>(&table),
              resid.c_str());
    out.limited = true;
    return out;
  }
  out.fileMD5 = rsp.strFileMD5;
  // The resource's own MD5 takes precedence; the tracker's value is used only when the resource
  // has none.
  table.fileMD5 = resourceMD5.empty() ? rsp.strFileMD5 : resourceMD5;
  size_t count = rsp.vecNodes.size();
  // Worked example: kMaxLocateNodes is 96 * 16 = 1536, so an answer listing 2000 names has only
  // its first 1536 parsed.
  if (count > kMaxLocateNodes) {
    RADO_WARN("[RADO]locate answer lists %zu nodes, taking the first %zu", count, kMaxLocateNodes);
    count = kMaxLocateNodes;
  }
  for (size_t i = 0; i < count; ++i) {
    kad::Node node = kad::Node::parse(rsp.vecNodes[i], kad::kSourceTracker);
    if (node.name.empty()) continue;  // logged by the decoder
    if (natFiltered(node)) {
      RADO_DEBUG("[RADO]filter node:%s", node.name.c_str());
      ++out.filtered;
      continue;
    }
    // Neither the table nor the small-file engine goes where a tracker
    // answer points that no peer may be.
    if (checkNodeAddresses(node, "a tracker answer") != 0) {
      ++out.refusedAddress;
      continue;
    }
    if (!node.ipv6PeerName.empty()) ++out.withIPv6;
    // The recorded peer name is in the address family the node itself chose to use.
    out.peers.push_back(node.isUseIPv6() ? node.ipv6PeerName : node.ipv4PeerName);
    table.insert(node, false, "");
  }
  // The small-file engine asks these peers too while they are fresh.
  if (!out.peers.empty()) {
    // The time is stamped only when there are peers, so an answer that yields none leaves an
    // earlier list and its time in place.
    delivery::Haystack::sLocateTime = delivery::Haystack::Now();
    delivery::Haystack::sLocatePeers = out.peers;
  }
  RADO_INFO("[RADO]%p, locate tracker success, resid:%s table size:%u", static_cast<void*>(&table),
            resid.c_str(), static_cast<unsigned>(table.size()));
  // Limited or failed answers have already returned, so only a successful answer that left the
  // table non-empty can trigger "ready".
  if ((configOr<unsigned>("fs/dht_tracker", 0) != 0 ||
       configOr<unsigned>("fs/tracker_server", 0) == 1) &&
      table.size() != 0) {
    out.ready = true;
    table.trigger("ready");
  }
  return out;
}

}  // namespace p2p::rado::nan

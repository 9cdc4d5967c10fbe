// Raw bytes from a peer to the file service's peer side, on a test engine
// (peerrig::Rig), cut into the segments the transport delivers: the
// request reader, the route table's peer rules, and every peer route's
// query and header handling ("/res/block", "/res/pieceblock",
// "/res/digest", "/index/sync", "/ping", "/peerres", "/haystack/find",
// "/haystack/block"), with what they apply: the sync stream's partner,
// the peer resource list of "/peerres". Nothing may crash; every answer is
// an HTTP/1.1 status line; a partner holds no id the resource lacks, the
// holder counts are those of the members, and once the peer's end closes
// no partner is left.
//
// Input: byte 0 picks the segment size (peerrig::segmentOf); the rest is
// what the peer sends, where "{B}" stands for node B's name and "{b}" for
// its peer name (the names a peer's connection proves, which no input
// could guess).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "peer_route_rig.h"
#include "rado/nan/Partner.h"

namespace {

using p2p::rado::nan::Master;

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static peerrig::Rig* rig = new peerrig::Rig();
  if (size < 1 || size > 65536) return 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  replaceAll(bytes, "{B}", rig->peerNode());
  replaceAll(bytes, "{b}", peerrig::sender());
  Master* mesh = rig->served->master;
  const std::string answer =
      rig->exchange(bytes, peerrig::segmentOf(data[0]), [&] { peerrig::checkHolders(mesh); });
  if (!answer.empty() && answer.compare(0, 9, "HTTP/1.1 ") != 0) std::abort();
  if (!mesh->partners.empty()) std::abort();
  peerrig::checkHolders(mesh);
  return 0;
}

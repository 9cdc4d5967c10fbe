// What a partner reads from its sync stream, through the file service's
// POST /index/sync route on a test engine (peerrig::Rig): node B opens the
// stream with a valid request, and its body carries the input as the
// transport delivers it (the stream stays open until B's end closes), in
// HTTP chunks of one size and transport segments of another, to the
// request reader, the partner's line reader, the frame check and the
// messages. Nothing may crash; while the stream is open the
// partner holds no id the resource lacks and the holder counts are those
// of the members holding each id; once B's end closes the partner is gone
// and only this node's own blocks count. The same bytes are read as the
// peer resource body too.
//
// Input: byte 0 picks the segment size (peerrig::segmentOf), byte 1 the
// HTTP chunk size (0: the whole body in one chunk), the rest is the body.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "peer_route_rig.h"
#include "rado/cache/PeerResourceManager.h"
#include "rado/nan/Partner.h"

namespace {

using p2p::rado::nan::Master;

void checkHolders(const Master* m) {
  for (uint16_t id : m->blkids)
    if (id >= 8) std::abort();
  peerrig::checkHolders(m);
}

std::string chunked(const std::string& body, size_t size) {
  std::string out;
  if (size == 0) size = body.size() ? body.size() : 1;
  for (size_t at = 0; at < body.size(); at += size) {
    const std::string piece = body.substr(at, size);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", piece.size());
    out += line + piece + "\r\n";
  }
  return out;  // the stream stays open: no last chunk
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static peerrig::Rig* rig = new peerrig::Rig();
  if (size < 2) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  Master* mesh = rig->served->master;
  const std::string request =
      "POST /rado.vhost/index/sync?xresid=R1&src=" + rig->peerNode() +
      "&role=D&neighbors=1&ipv=4 HTTP/1.1\r\nHost: peer.xntp\r\nVersion: 1.3.7\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      chunked(body, data[1]);
  rig->exchange(request, peerrig::segmentOf(data[0]), [&] { checkHolders(mesh); });
  if (!mesh->partners.empty()) std::abort();
  checkHolders(mesh);

  // The same bytes as a peer resource body.
  p2p::rado::cache::PeerResources r;
  if (p2p::rado::cache::decodePeerResources(body, r) && r.idLen > 0 && r.idLen <= 16) {
    std::set<std::string> ids;
    if (p2p::rado::cache::PeerResourceManager::_parseRessData(r.full, r.idLen, ids))
      for (const std::string& id : ids)
        if (static_cast<int64_t>(id.size()) != r.idLen) std::abort();
  }
  return 0;
}

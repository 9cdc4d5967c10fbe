// The small-file finds with state: one input is a sequence of events on a
// test engine's file service (peerrig::Rig): askers (a few peers) ask
// "/haystack/find" at the first level over the peer transport, the file
// service passes each question on to its connected peers (a pool the
// input sets), and the input answers those forwarded finds as the peers
// would: a status and a body ("{}", a peer name, any bytes), raw bytes, a
// connection that ends, in any order, while askers come and go. The
// forwarded finds are the file service's own requests, made through the
// peer transport's seam (nan::kPeerLink) on streams whose answers the
// input writes. After every event: every answer an asker got is an
// HTTP/1.1 answer, a 200 names a plain peer name, no find is passed to
// its asker or goes deeper than the next level, and the finds in flight
// are bounded by the askers waiting ("fs/haystack_trans_find" each); once
// every asker has gone, no forwarded find is left.
//
// Input: records until the bytes end, each [kind][arg][length][bytes]:
//   kind % 7  0 ask: arg the asker (identity()); bytes [resid][size]
//             1 answer: arg the forwarded find (in order of creation);
//               bytes [status][body form][peer] then the raw body for
//               form 2 (form 0 "{}", 1 the peer's name, 3 nothing)
//             2 raw answer bytes to the forwarded find arg
//             3 the forwarded find arg loses its connection
//             4 the asker arg closes its connection
//             5 the pool: arg the peers connected, bytes[0] those that
//               announce the resource
//             6 arg % 16 passes of the engine's loop

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Config.h"
#include "http/engine_loop.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/url.h"
#include "net/Connection.h"
#include "peer_route_rig.h"
#include "rado/delivery/Haystack.h"
#include "rado/nan/PeerLink.h"

namespace {

namespace http = p2p::http;
using p2p::rado::delivery::Haystack;

[[noreturn]] void fail(const char* what, const std::string& detail = std::string()) {
  std::fprintf(stderr, "find_answers: %s %s\n", what, detail.c_str());
  std::abort();
}

// Peer names of public addresses: the askers and the pool's peers.
const std::string& identity(uint8_t i) {
  static std::map<uint8_t, std::string> names;
  auto it = names.find(i);
  if (it != names.end()) return it->second;
  return names.emplace(i, peerrig::peerName("198.51.100." + std::to_string(1 + i % 8)))
      .first->second;
}

// A forwarded find's stream: what the file service wrote, and the answer
// the input delivers.
class PeerStream;
std::vector<PeerStream*> gFinds;
// The peer name of the asker whose find is being passed on.
std::string gAsking;

class PeerStream : public http::IStream {
 public:
  int init() override {
    kind = "peerfind";
    loop = http::currentLoop();
    return 0;
  }
  int getNetFamily() override { return AF_INET; }
  int prepare() override {
    asker = gAsking;
    gFinds.push_back(this);
    return IStream::prepare();
  }
  int _write(const p2p::Buffer&) override { return 0; }
  int _shut() override { return 0; }
  int _cancel() override {
    leave();
    return 0;
  }
  int destroy() override {
    leave();
    return IStream::destroy();
  }
  std::string url;
  std::string asker;

 private:
  void leave() { gFinds.erase(std::remove(gFinds.begin(), gFinds.end(), this), gFinds.end()); }
};

http::Request* peerFind(const std::string& url) {
  auto* s = new PeerStream();
  s->init();
  s->stamp("Stream");
  s->url = url;
  http::Request* r = http::Request::withStream(s);
  r->setUrl(url);
  return r;
}

uint8_t gPool = 0x07;
uint8_t gAnnounce = 0x01;

std::vector<Haystack::PoolPeer> pool(const std::string&) {
  std::vector<Haystack::PoolPeer> out;
  for (uint8_t i = 0; i < 8; ++i)
    if (gPool & (1u << i))
      out.push_back({identity(i), static_cast<uint32_t>(p2p::net::Connection::Connected),
                     (gAnnounce & (1u << i)) != 0});
  std::sort(out.begin(), out.end(), [](const Haystack::PoolPeer& a, const Haystack::PoolPeer& b) {
    return a.name < b.name;
  });
  return out;
}

struct Asker {
  http::memory::Endpoint* end;
  std::string peer;  // its peer name, never asked back
};

bool plainName(const std::string& v) {
  return !v.empty() && v.size() <= 128 && std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

void check(const std::vector<Asker>& askers) {
  for (const Asker& a : askers) {
    const std::string got = http::buf::toString(a.end->input);
    if (got.empty()) continue;
    if (got.compare(0, 9, "HTTP/1.1 ") != 0) fail("no HTTP answer", got.substr(0, 40));
    const size_t head = got.find("\r\n\r\n");
    if (got.compare(9, 3, "200") == 0 && head != std::string::npos) {
      const std::string body = got.substr(head + 4);
      if (!body.empty() && body != "{}" && !plainName(body)) fail("a 200 names no peer", body);
    }
  }
  const size_t bound =
      askers.size() * p2p::configOr<unsigned long long>("fs/haystack_trans_find", 2);
  if (gFinds.size() > bound) fail("more finds in flight than the askers allow");
  for (const PeerStream* s : gFinds) {
    if (s->url.find("/haystack/find?deep=1&") == std::string::npos)
      fail("not the next level", s->url);
    const size_t from = s->url.find("://") + 3;
    const std::string host = s->url.substr(from, s->url.find('/', from) - from);
    if (host == s->asker + http::kPeerHostSuffix) fail("a find passed back to its asker", s->url);
  }
}

PeerStream* findAt(uint8_t i) {
  return gFinds.empty() ? nullptr : gFinds[i % gFinds.size()];
}

void deliver(PeerStream* s, const std::string& bytes) {
  p2p::Buffer b;
  b.add(bytes);
  s->deliver(b);  // may delete the stream
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static peerrig::Rig* rig = [] {
    auto* r = new peerrig::Rig();
    p2p::rado::nan::kPeerLink->request = &peerFind;
    Haystack::sPool = &pool;
    return r;
  }();
  gPool = 0x07;
  gAnnounce = 0x01;
  std::vector<Asker> askers;
  static const int kStatuses[8] = {200, 200, 404, 412, 500, 503, 302, 206};
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at] % 7;
    const uint8_t arg = data[at + 1];
    const size_t n = std::min<size_t>(data[at + 2], size - at - 3);
    const uint8_t* b = data + at + 3;
    at += 3 + n;
    switch (kind) {
      case 0: {
        if (askers.size() >= 8) break;
        const std::string& who = identity(arg);
        peerrig::activeSender() = who;
        const std::string resid = n > 0 && (b[0] & 1) ? "h9" : "h1";
        std::string target =
            "/rado.vhost/haystack/find?deep=0&xresid=" + resid + "&hash=abc&peer=1-" + who;
        if (n > 1 && b[1]) target += "&size=" + std::to_string(b[1]);
        askers.push_back({rig->open("GET " + target + " HTTP/1.1\r\nHost: peer.xntp\r\nVersion: " +
                                        p2p::rado::kVersion + "\r\n\r\n",
                                    0),
                          who});
        gAsking = who;
        for (int i = 0; i < 4; ++i) rig->pass();
        gAsking.clear();
        break;
      }
      case 1: {
        PeerStream* s = findAt(arg);
        if (!s) break;
        const int status = kStatuses[(n > 0 ? b[0] : 0) & 7];
        const uint8_t form = n > 1 ? b[1] & 3 : 0;
        std::string body;
        if (form == 0)
          body = "{}";
        else if (form == 1)
          body = identity(n > 2 ? b[2] : 0);
        else if (form == 2 && n > 3)
          body.assign(reinterpret_cast<const char*>(b + 3), n - 3);
        deliver(s, "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        break;
      }
      case 2: {
        if (PeerStream* s = findAt(arg))
          deliver(s, std::string(reinterpret_cast<const char*>(b), n));
        break;
      }
      case 3: {
        if (PeerStream* s = findAt(arg)) s->eof(http::kErrEof, "close");
        break;
      }
      case 4: {
        if (askers.empty()) break;
        const size_t i = arg % askers.size();
        askers[i].end->close();
        askers.erase(askers.begin() + static_cast<long>(i));
        for (int k = 0; k < 4; ++k) rig->pass();
        break;
      }
      case 5:
        gPool = arg;
        gAnnounce = n > 0 ? b[0] : 0;
        break;
      default:
        for (int k = 0; k < arg % 16; ++k) rig->pass();
        break;
    }
    check(askers);
  }
  for (int k = 0; k < 4; ++k) rig->pass();
  check(askers);
  for (Asker& a : askers) a.end->close();
  askers.clear();
  for (int k = 0; k < 16; ++k) rig->pass();
  if (!gFinds.empty()) fail("a forwarded find outlives its askers", gFinds.front()->url);
  peerrig::activeSender() = peerrig::sender();
  return 0;
}

// Datagrams of any shape through the peer network's own receive path on a
// test engine: the main socket's demultiplexer (prefix trees by source and
// the wildcard) hands them, from a buffer of exactly the datagram's bytes,
// to the listening paths (an opening: the sender's packed identity, then a
// punch packet, which makes a passive connection), to the punch workers'
// paths and their state machine, and once a worker has won a path, to the
// connection's XNTP transmission (data, feedback and reset packets), with
// the state that the datagrams before left. Each input begins with the
// same valid opening from one remote peer; what the input holds follows on
// that connection. The binding answer parser, peer names in both forms and
// the route tracer's answer parser read every datagram too. Nothing may
// read outside a datagram; the remote peer never holds more characters
// than its bound.
//
// The socket is never opened: what the engine sends fails at once, and
// nothing leaves the process.
//
// Input: datagrams, each a kind byte, a length (2 bytes, big-endian) and
// its bytes. The kind's low 2 bits pick the source (0 the remote peer's
// outer address, 1 its agent, 2 this node's relay agent, 3 anyone), bit 2
// puts the direct path's header of the remote peer in front (06 FC, this
// node's address, the peer's agent, outer address and NAT type).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "Application.h"
#include "defer.h"
#include "net/Connection.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/base62.h"
#include "net/net.h"
#include "net/punch/Packet.h"
#include "net/stun/Sensor.h"
#include "net/tracert/TraceRoute.h"

namespace {

using namespace p2p::net;

constexpr uint32_t kToken = 0x01020304;

std::string addressBytes(const Address& a) {
  std::string out;
  const uint16_t port = a.port();
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  out.append(reinterpret_cast<const char*>(a.ipBytes()), a.ipLength());
  return out;
}

struct Rig {
  Rig() {
    app.reset(static_cast<p2p::SyncApplication*>(p2p::Application::with("sync")));
    init();
    own = Address::fromText("127.0.0.1", 4000);
    ownAgent = Address::fromText("127.0.0.2", 3478);
    kMaster->local = own;
    kMyself->addCharacter(ownAgent, 63, 0x80);
    kMyself->addCharacter(own, 62, 0x00);
    kMyself->info.agent = ownAgent;
    kMyself->info.outer = own;
    kMyself->info.netType = 0x00;
    // The listening paths of this node's characters.
    kMyself->trigger("ready");
    remoteAgent = Address::fromText("127.0.0.3", 3478);
    remoteOuter = Address::fromText("127.0.0.4", 5000);
    Peer remote(AF_INET);
    remote.addCharacter(remoteAgent, 63, 0x80);
    remote.addCharacter(remoteOuter, 62, 0x00);
    remote.info.netType = 0x00;
    name = remote.name();
    unsigned char id[13];
    if (!base62::decode(name, id, sizeof id)) std::abort();
    direct = std::string("\x06\xfc", 2) + addressBytes(own);
    direct.append(reinterpret_cast<const char*>(id), sizeof id);
    // The opening: the remote's own character, its token.
    Character source;
    source.address = remoteOuter;
    source.level = 62;
    source.netType = 0x00;
    punch::Handshake h;
    h.source = &source;
    opening = direct + punch::buildForward(punch::kMsgOpen, kToken, &h);
  }
  ~Rig() {
    forget();
    destroy();
    app.reset();
  }
  // A datagram as the socket's receive loop hands it on.
  void receive(const std::string& bytes, const Address& src) {
    std::unique_ptr<unsigned char[]> dgram(new unsigned char[bytes.size() ? bytes.size() : 1]);
    std::memcpy(dgram.get(), bytes.data(), bytes.size());
    kMaster->dispatch(dgram.get(), bytes.size(), src, own, 60);
    stun::parseAttributes(dgram.get(), bytes.size());
    delete Peer::of(bytes);
    Peer::isValid(bytes);
    if (bytes.size() >= 13) delete Peer::of(dgram.get(), false);
    if (bytes.size() >= 37) delete Peer::of(dgram.get(), true);
    ICMPTraceRoute tracer;
    tracer.onRecv(src, dgram.get(), bytes.size());
  }
  // Every connection goes, and with it what the input made.
  void forget() {
    if (kConnections) {
      for (auto& e : *kConnections) {
        Peer* p = e.second ? e.second->peer() : nullptr;
        if (p && p->info.characters.size() > punch::kMaxRemoteCharacters + 2) __builtin_trap();
        delete e.second;
      }
      kConnections->clear();
    }
    if (kTokens) kTokens->clear();
    p2p::defer::process();
  }

  std::unique_ptr<p2p::SyncApplication> app;
  Address own, ownAgent, remoteAgent, remoteOuter;
  std::string name, direct, opening;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (size > 16384) return 0;
  const Address sources[4] = {rig->remoteOuter, rig->remoteAgent, rig->ownAgent,
                              Address::fromText("127.0.0.9", 9)};
  rig->receive(rig->opening, rig->remoteOuter);
  size_t at = 0;
  for (int n = 0; n < 64 && at + 3 <= size; ++n) {
    const uint8_t kind = data[at];
    size_t length = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (length > size - at) length = size - at;
    if (length > 1500) length = 1500;
    std::string bytes = (kind & 4) ? rig->direct : std::string();
    bytes.append(reinterpret_cast<const char*>(data + at), length);
    at += length;
    rig->receive(bytes, sources[kind & 3]);
  }
  event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  rig->forget();
  return 0;
}

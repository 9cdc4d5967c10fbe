// Datagrams of any shape through the peer network's receive path: the
// obfuscation framing, the demultiplexer (prefix trees by source and the
// wildcard) and every packet path's receive, the binding answer parser,
// peer names in both forms, the route tracer's answer parser and the XNTP
// transmission behind the XNTP path (data, feedback and reset packets) and
// the punch packet parser with what it applies to a remote peer. Nothing
// may read outside the datagram; a path's handler answers as the real
// owners do.
//
// Input: byte 0 picks the source (0 the binding server, 1 the relay
// agent, 2 the peer, 3 anyone), the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "Application.h"
#include "net/Bus.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/net.h"
#include "net/punch/Packet.h"
#include "net/stun/Sensor.h"
#include "net/tracert/TraceRoute.h"
#include "net/xntp/Recver.h"
#include "net/xntp/Sender.h"
#include "net/xntp/Transmission.h"

namespace {

using namespace p2p::net;

struct Rig {
  Rig() {
    app.reset(static_cast<p2p::SyncApplication*>(p2p::Application::with("sync")));
    init();
    socket = Socket::create();
    socket->retain();
    socket->local = Address::fromText("127.0.0.1", 0);
    local.info.agent = Address::fromText("127.0.0.2", 3478);
    local.info.outer = Address::fromText("127.0.0.1", 4000);
    local.info.netType = 0x20;
    remote.info.agent = Address::fromText("127.0.0.3", 3478);
    remote.info.outer = Address::fromText("127.0.0.4", 5000);
    remote.info.netType = 0x26;
    l.peer = &local;
    l.address = local.info.outer;
    r.peer = &remote;
    r.address = remote.info.outer;
    local6.info.agent = Address::fromText("::2", 3478);
    local6.info.outer = Address::fromText("::1", 4000);
    l6.peer = &local6;
    l6.address = local6.info.outer;
    server = Address::fromText("127.0.0.2", 3478);
    stun = std::make_unique<STUNBus>(socket, server, server);
    stun->onBuffer = [](Bus*, p2p::Buffer& b) {
      const std::string a = b.toString();
      stun::parseAttributes(reinterpret_cast<const unsigned char*>(a.data()), a.size());
      return 1;
    };
    transmission.init();
    transmission.base = p2p::kEngine;
    transmission.sendHook = [](const std::vector<p2p::Buffer*>&) { return 0; };
    transmission.dataHook = [](xntp::Transmission* t) {
      t->recver->inOrder.drain(t->recver->inOrder.length());
    };
    transmission.prepare();
    transmission.sender->start();
    xntpBus = std::make_unique<XNTPBus>(socket, r.address);
    // What a connection does: every XNTP packet goes to its transmission.
    xntpBus->onBuffer = [this](Bus*, p2p::Buffer& b) {
      const std::string packet = b.toString();
      const int32_t n =
          transmission.recv(reinterpret_cast<const unsigned char*>(packet.data()), packet.size());
      if (n < 0) {
        // A reset ends it; a fresh one takes its place for the next input.
        transmission.destroy();
        transmission.init();
        transmission.prepare();
        transmission.sender->start();
      }
      return 1;
    };
    turn = std::make_unique<TURNBus>(socket, &l, &r);
    turn->onBuffer = [](Bus*, p2p::Buffer& b) { return static_cast<int>(b.length() & 1) + 1; };
    direct = std::make_unique<DirectBus>(socket, &l, &r);
    direct->onBuffer = [](Bus*, p2p::Buffer& b) { return static_cast<int>(b.length() % 3); };
    listen = std::make_unique<ListenBus>(socket, l.address, local.info.agent);
    listen->onBuffer = [](Bus*, p2p::Buffer& b) {
      // What the context reads first: the sender's packed identity.
      if (b.length() >= 13) {
        unsigned char id[13];
        b.remove(id, 13);
        delete Peer::of(id, false);
      }
      return 1;
    };
    listen6 = std::make_unique<ListenBus>(socket, l6.address, local6.info.agent);
    listen6->onBuffer = [](Bus*, p2p::Buffer& b) {
      if (b.length() >= 37) {
        unsigned char id[37];
        b.remove(id, 37);
        delete Peer::of(id, true);
      }
      return 1;
    };
  }
  ~Rig() {
    stun.reset();
    xntpBus.reset();
    transmission.destroy();
    turn.reset();
    direct.reset();
    listen.reset();
    listen6.reset();
    socket->release();
    destroy();
  }
  std::unique_ptr<p2p::SyncApplication> app;
  Socket* socket = nullptr;
  Peer local, remote, local6;
  Character l, r, l6;
  Address server;
  xntp::Transmission transmission;
  std::unique_ptr<STUNBus> stun;
  std::unique_ptr<XNTPBus> xntpBus;
  std::unique_ptr<TURNBus> turn;
  std::unique_ptr<DirectBus> direct;
  std::unique_ptr<ListenBus> listen, listen6;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (size < 1 || size > 1501) return 0;
  const Address sources[4] = {rig->server, rig->local.info.agent, rig->r.address,
                              Address::fromText("127.0.0.9", 9)};
  const Address& src = sources[data[0] & 3];
  // The receive buffer of the socket: exactly the datagram's bytes, so a
  // read past its end is caught.
  std::unique_ptr<unsigned char[]> dgram(new unsigned char[size - 1 ? size - 1 : 1]);
  std::memcpy(dgram.get(), data + 1, size - 1);
  rig->socket->dispatch(dgram.get(), size - 1, src, rig->l.address, 60);

  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  stun::parseAttributes(data + 1, size - 1);
  delete Peer::of(text);
  Peer::isValid(text);
  if (size - 1 >= 13) delete Peer::of(data + 1, false);
  if (size - 1 >= 37) delete Peer::of(data + 1, true);
  // Punch packets, read as an IPv4 and an IPv6 worker would, on an active
  // and a passive side; what they say lands on a scratch remote peer.
  for (int way = 0; way < 4; ++way) {
    std::map<std::string, uint32_t> tokens{{"remote", 5}};
    punch::TokenCheck check{&tokens, "remote", (way & 2) != 0};
    const punch::Parsed parsed = punch::parse(dgram.get(), size - 1, (way & 1) == 0, check);
    Peer scratch(AF_INET);
    Character target;
    punch::apply(parsed, &target, &scratch);
    if (scratch.info.characters.size() > punch::kMaxRemoteCharacters) __builtin_trap();
  }
  ICMPTraceRoute tracer;
  tracer.onRecv(src, data + 1, size - 1);
  return 0;
}

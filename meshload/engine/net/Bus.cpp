/*
 * Implements the packet paths that share one UDP socket. Each path registers its feature bytes
 * with the socket under a source address, so the socket can route matching datagrams to that
 * path's receive. It sends by handing its buffer, framed with its header, to the socket with its
 * aim as the destination. The base class retains the socket and registers with it on construction,
 * and undoes both on destruction. Each subclass fills header, feature, aim and recvAddr in its
 * constructor before calling registerFeature, and its destructor unregisters under the same
 * source. WaitBus deletes itself when its 60-second libevent timer fires.
 */
#include "net/Bus.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "Application.h"
#include "Config.h"
#include "framework/logger.h"
#include "net/Socket.h"
#include "net/net.h"
#include "net/net_log.h"

namespace p2p::net {

// Fixed cookie copied into bytes 4-7 of every binding header that STUNBus builds.
const unsigned char kCookie[4] = {0x12, 0x21, 0x34, 0x43};
// Payload that a WaitBus answers with. Its first two bytes are the ones WaitBus::receive treats as
// a reset and never answers, which stops a reset from being answered with another reset.
const unsigned char WaitBus::kReset[4] = {0x05, 0x04, 0x00, 0x04};

namespace {

// Views the feature string's bytes as unsigned for Socket::match and unmatch. The pointer is valid
// only while the string is unchanged.
const unsigned char* featureBytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

// ---- base

Bus::Bus(Socket* s) : socket(s) {
  if (netDebug()) logger::debug("[NET]%p, bus create", static_cast<void*>(this));
  // A null socket is accepted: nothing is retained or registered, and the destructor skips the
  // matching release.
  if (socket) {
    socket->retain();
    socket->regist(this);
  }
}

Bus::~Bus() {
  if (netDebug())
    logger::debug("[NET]%p, bus destroy, addr:%s", static_cast<void*>(this),
                  aim.toString().c_str());
  if (socket) {
    // Unregisters before releasing, because the release may drop the last reference to the socket.
    socket->unregist(this);
    socket->release();
  }
}

// The base path ignores the address and keeps its aim; DirectBus overrides this to retarget.
Bus* Bus::aimAt(const Address&) {
  return this;
}

// Sends the buffer as it is, with no header. XNTPBus uses this unchanged, while the framed paths
// override it.
int Bus::send(p2p::Buffer& buffer, unsigned ttl) {
  return socket->sendmsg(this, buffer, aim, ttl);
}

int Bus::send(const std::vector<p2p::Buffer*>& buffers, unsigned ttl) {
  return socket->sendmmsg(this, buffers, aim, ttl);
}

// Returns 0 when no buffer handler is set.
int Bus::receive(p2p::Buffer& buffer) {
  auto fn = onBuffer;
  return fn ? fn(this, buffer) : 0;
}

int Bus::receive(const unsigned char* bytes, size_t length) {
  // Copies of the handlers are called: a handler may delete its path.
  if (onBytes) {
    auto fn = onBytes;
    return fn(bytes, length);
  }
  // Reached only when onBytes is unset. The bytes are copied into a new buffer for onBuffer; with
  // neither handler set, the datagram is dropped and 0 is returned.
  if (onBuffer) {
    p2p::Buffer b;
    if (length > 0) b.add(bytes, length);
    return receive(b);
  }
  return 0;
}

void Bus::registerFeature() const {
  // The socket stores a mutable pointer to this path, hence the const_cast from this const method.
  socket->match(recvAddr, featureBytesOf(feature), feature.size(), const_cast<Bus*>(this));
}

// The source must be the same address that registerFeature used. Each destructor passes it:
// recvAddr, or kEmptyAddr for the wildcard registrations.
void Bus::unregisterFeature(const Address& source) {
  socket->unmatch(source, featureBytesOf(feature), feature.size(), this);
}

// Unlike Bus::receive, this skips onBytes and goes straight to onBuffer. So the onBytes hook set
// by Connection::addBus is not called for datagrams delivered this way.
int Bus::deliverCopy(const unsigned char* bytes, size_t length) {
  auto fn = onBuffer;
  if (!fn) return 0;
  p2p::Buffer b;
  if (length > 0) b.add(bytes, length);
  return fn(this, b);
}

// The header is prepended in place and drained after the send, so the caller gets back only its
// own content whatever sendmsg returned. Example: a 100-byte payload on an IPv4 DirectBus goes out
// as 121 bytes and comes back as 100.
int Bus::sendWithHeader(p2p::Buffer& buffer, unsigned ttl) {
  buffer.prepend(header.data(), header.size());
  const int r = socket->sendmsg(this, buffer, aim, ttl);
  buffer.drain(header.size());
  return r;
}

// Null entries are skipped on both passes but are still handed to sendmmsg.
int Bus::sendAllWithHeader(const std::vector<p2p::Buffer*>& buffers, unsigned ttl) {
  for (p2p::Buffer* b : buffers) {
    if (b) b->prepend(header.data(), header.size());
  }
  const int r = socket->sendmmsg(this, buffers, aim, ttl);
  for (p2p::Buffer* b : buffers) {
    if (b) b->drain(header.size());
  }
  return r;
}

// ---- STUNBus

STUNBus::STUNBus(Socket* s, const Address& server, const Address& receiveFrom) : Bus(s) {
  // Datagrams go to the server, while replies are matched under receiveFrom.
  aim = server;
  recvAddr = receiveFrom;
  // Random 12-byte id. receive drops any answer that does not echo it at byte 8.
  arc4random_buf(transactionId, sizeof transactionId);
  feature.assign(1, '\x01');
  // Header layout: bytes 0-1 hold type 00 01, bytes 2-3 get the length on each send, bytes 4-7
  // hold the cookie and bytes 8-19 the transaction id.
  header.assign(20, '\0');
  header[1] = 0x01;
  std::memcpy(header.data() + 4, kCookie, 4);
  std::memcpy(header.data() + 8, transactionId, 12);
  registerFeature();
}

STUNBus::~STUNBus() {
  unregisterFeature(recvAddr);
}

int STUNBus::send(p2p::Buffer& buffer, unsigned ttl) {
  const size_t len = buffer.length();
  // Works on a copy, so the stored header keeps zero length bytes. Example: a 300-byte payload
  // sets byte 2 to 0x01 and byte 3 to 0x2C.
  std::string h = header;
  h[2] = static_cast<char>((len >> 8) & 0xFF);
  h[3] = static_cast<char>(len & 0xFF);
  buffer.prepend(h.data(), h.size());
  if (netDebug())
    logger::debug("[NET][STUN]%p send to %s, trans id %s", static_cast<void*>(this),
                  aim.toString().c_str(), hexOf(transactionId, 12).c_str());
  const int r = socket->sendmsg(this, buffer, aim, ttl);
  buffer.drain(buffer.length());
  return r;
}

int STUNBus::receive(const unsigned char* bytes, size_t length) {
  if (length == 0) logger::warn("invalid stun packet");
  // A binding answer has at least its 20-byte header; a shorter datagram
  // is dropped before anything past its end is read.
  if (length < 20) {
    logger::warn("[NET]short stun packet dropped, len:%zu", length);
    return 0;
  }
  // Only a datagram that carries this path's id at bytes 8-19 is delivered.
  if (std::memcmp(bytes + 8, transactionId, 12) != 0) {
    logger::warn("[NET]invalid transaction id:%s, %s", hexOf(transactionId, 12).c_str(),
                 hexOf(bytes + 8, 12).c_str());
    return 0;
  }
  if (netDebug())
    logger::debug("[NET][STUN]%p receive from %s", static_cast<void*>(this),
                  lastSrc.toString().c_str());
  // Strips the 20-byte header and gives the rest, which may be empty, to onBuffer.
  return deliverCopy(bytes + 20, length - 20);
}

// ---- XNTPBus

XNTPBus::XNTPBus(Socket* s, const Address& peer) : Bus(s) {
  // The peer is both the destination and the source that feature 05 is registered under.
  aim = peer;
  recvAddr = peer;
  feature.assign(1, '\x05');
  if (netDebug())
    logger::debug("[NET]%p create XNTP bus %s", static_cast<void*>(this), peer.toString().c_str());
  if (!peer.valid()) logger::warn("XNTP Bus can not recv from empty recver");
  // Reads the current size first. A socket already at 2 MiB or more is left alone, and a failed
  // read skips the change.
  int size = 0;
  socklen_t len = sizeof size;
  if (socket && socket->fd >= 0 &&
      getsockopt(socket->fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size < 2097152) {
    // Linux caps the value at net.core.rmem_max; the attempt is enough.
    const int want = 2097152;
    setsockopt(socket->fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  }
  registerFeature();
}

XNTPBus::~XNTPBus() {
  socket->disinterest(aim);
  unregisterFeature(recvAddr);
}

int XNTPBus::receive(const unsigned char* bytes, size_t length) {
  // Every datagram counts toward xntpBytes. It is then passed on unstripped, with the feature byte
  // still in front.
  if (kStat) kStat->xntpBytes += length;
  return Bus::receive(bytes, length);
}

void XNTPBus::keepAlive() {
  Socket* s = socket;
  const Address to = aim;
  // The socket runs this lambda for the aim on the 30-second schedule. The socket and the
  // destination are captured by value when it is registered.
  s->keepalive(aim, timeval{30, 0}, [this, s, to]() {
    Peer* me = to.family() == AF_INET ? kMyself : kMyself6;
    const unsigned hops = me ? me->gatewayHops : 255;
    // TTL comes from the gateway hop count of the local peer for the aim's family. Example: 2 hops
    // gives ttl 3; no local peer, or 255 hops, gives 5.
    const unsigned ttl = hops == 255 ? 5 : hops + 1;
    p2p::Buffer b;
    const unsigned char ka[4] = {0x04, 0x05, 0x00, 0x00};
    b.add(ka, 4);
    s->sendmsg(this, b, to, ttl);
  });
}

// ---- TURNBus

TURNBus::TURNBus(Socket* s, Character* l, Character* r)
    : Bus(s), localCharacter(l), remoteCharacter(r) {
  // Both characters must carry a peer, because neither pointer is checked.
  Peer* lp = l->peer;
  Peer* rp = r->peer;
  header = "\x06\xFB";
  // The append order fixes the wire layout. On IPv4 the header is 2 + 3*6 = 20 bytes; on IPv6 it
  // is 2 + 3*18 = 56.
  rp->info.outer.appendWire(header);
  lp->info.agent.appendWire(header);
  lp->info.outer.appendWire(header);
  feature = "\x06\xFB";
  // The expected prefix is 2 + 2*6 = 14 bytes on IPv4.
  rp->info.agent.appendWire(feature);
  rp->info.outer.appendWire(feature);
  aim = rp->info.agent;
  recvAddr = lp->info.agent;
  if (netDebug()) {
    logger::debug("[NET]%p create TURNBus dest agent %s, src agent %s", static_cast<void*>(this),
                  aim.toString().c_str(), recvAddr.toString().c_str());
    logger::debug("[NET]%p Turn bus header len %zu featlen %zu, family %d",
                  static_cast<void*>(this), header.size(), feature.size(), r->isV6);
  }
  registerFeature();
}

TURNBus::~TURNBus() {
  if (netDebug())
    logger::debug("[NET]%p, destroy TURNBus, src:%s", static_cast<void*>(this),
                  recvAddr.toString().c_str());
  unregisterFeature(recvAddr);
}

int TURNBus::send(p2p::Buffer& buffer, unsigned ttl) {
  if (netDebug())
    logger::debug(
        "[NET]%p turn bus send:%s, ttl:%d", static_cast<void*>(this),
        hexOf((header + buffer.toString()).data(), header.size() + buffer.length()).c_str(),
        static_cast<int>(ttl));
  return sendWithHeader(buffer, ttl);
}

int TURNBus::send(const std::vector<p2p::Buffer*>& buffers, unsigned ttl) {
  return sendAllWithHeader(buffers, ttl);
}

int TURNBus::receive(const unsigned char* bytes, size_t length) {
  if (kStat) kStat->turnBytes += length;
  // A datagram shorter than the feature is not dropped; it reaches the handlers as an empty
  // delivery.
  if (length < feature.size()) {
    logger::warn("invalid turn bus packet");
    return Bus::receive(bytes, 0);
  }
  // Strips the feature and hands the rest to onBytes first, or else to onBuffer.
  return Bus::receive(bytes + feature.size(), length - feature.size());
}

// ---- DirectBus

DirectBus::DirectBus(Socket* s, Character* l, Character* r)
    : Bus(s), localCharacter(l), remoteCharacter(r) {
  Peer* lp = l->peer;
  Peer* rp = r->peer;
  if (netDebug())
    logger::debug("[NET]%p create DirectBus creat dest aim %s src aim %s ",
                  static_cast<void*>(this), r->address.toString().c_str(),
                  l->address.toString().c_str());
  header = "\x06\xFC";
  // On IPv4 the header is 2 + 3*6 bytes of addresses plus the NAT type byte, giving 21 bytes.
  const Address* parts[3] = {&r->address, &lp->info.agent, &lp->info.outer};
  for (int i = 0; i < 3; ++i) {
    parts[i]->appendWire(header);
    if (netDebug())
      logger::debug("[NET]%p Direct bus header %d len %zu featlen %zu, header:%s",
                    static_cast<void*>(this), i, header.size(), feature.size(),
                    hexOf(header.data(), header.size()).c_str());
  }
  header.push_back(static_cast<char>(lp->info.netType));
  feature = "\x06\xFC";
  // The expected prefix has the same layout as the header seen from the other side: local address,
  // remote agent, remote outer and remote NAT type.
  l->address.appendWire(feature);
  rp->info.agent.appendWire(feature);
  rp->info.outer.appendWire(feature);
  feature.push_back(static_cast<char>(rp->info.netType));
  aim = r->address;
  // The empty recvAddr makes the feature match from any source. For the same reason, the
  // destructor unregisters under kEmptyAddr.
  recvAddr = kEmptyAddr;
  if (netDebug())
    logger::debug("[NET]%p Direct bus header len %zu featlen %zu, family %d",
                  static_cast<void*>(this), header.size(), feature.size(), r->isV6 ? 1 : 0);
  if (!lp->info.agent.valid()) logger::warn("Direct Bus can not recv from empty recver");
  registerFeature();
}

DirectBus::~DirectBus() {
  unregisterFeature(kEmptyAddr);
}

Bus* DirectBus::aimAt(const Address& address) {
  // Later sends go to this address until receive replaces aim with the source of the next matched
  // datagram.
  aim = address;
  return this;
}

int DirectBus::send(p2p::Buffer& buffer, unsigned ttl) {
  if (netDebug())
    logger::debug(
        "[NET]%p direct bus send:%s, ttl:%d", static_cast<void*>(this),
        hexOf((header + buffer.toString()).data(), header.size() + buffer.length()).c_str(),
        static_cast<int>(ttl));
  return sendWithHeader(buffer, ttl);
}

int DirectBus::send(const std::vector<p2p::Buffer*>& buffers, unsigned ttl) {
  return sendAllWithHeader(buffers, ttl);
}

int DirectBus::receive(const unsigned char* bytes, size_t length) {
  if (netDebug())
    logger::debug("[NET]%p direct bus receive len:%zu", static_cast<void*>(this), length);
  // aim follows the remote's latest source, and this happens before the length check, so even a
  // short datagram retargets the path.
  aim = lastSrc;
  if (kStat) kStat->directBytes += length;
  if (length < feature.size()) {
    logger::warn("invalid direct bus packet");
    return deliverCopy(bytes, 0);
  }
  // The feature is stripped and only onBuffer receives the rest.
  return deliverCopy(bytes + feature.size(), length - feature.size());
}

// ---- ForwardBus

ForwardBus::ForwardBus(Socket* s, Character* l, Character* r)
    : Bus(s), localCharacter(l), remoteCharacter(r) {
  Peer* lp = l->peer;
  Peer* rp = r->peer;
  if (netDebug())
    logger::debug("[NET]%p create forward bus dest outer: %s dest aim %s src agent %s src outer %s",
                  static_cast<void*>(this), rp->info.outer.toString().c_str(),
                  r->address.toString().c_str(), lp->info.agent.toString().c_str(),
                  lp->info.outer.toString().c_str());
  header = "\x06\xFC";
  // The remote outer comes before the DirectBus fields. That gives 2 + 4*6 + 1 = 27 bytes on IPv4,
  // and 2 + 4*18 + 1 = 75 on IPv6.
  const Address* parts[4] = {&rp->info.outer, &r->address, &lp->info.agent, &lp->info.outer};
  for (int i = 0; i < 4; ++i) {
    parts[i]->appendWire(header);
    if (netDebug())
      logger::debug("[NET]forward bus header %d len %zu, header:%s", i, header.size(),
                    hexOf(header.data(), header.size()).c_str());
  }
  header.push_back(static_cast<char>(lp->info.netType));
  feature = "\x06\xFC";
  l->address.appendWire(feature);
  rp->info.agent.appendWire(feature);
  rp->info.outer.appendWire(feature);
  feature.push_back(static_cast<char>(rp->info.netType));
  // Goes through the remote agent like TURNBus, but with the 06 FC marker and DirectBus's feature
  // layout, matched under the local agent.
  aim = rp->info.agent;
  recvAddr = lp->info.agent;
  if (netDebug())
    logger::debug("[NET]%p forward bus header len %zu featlen %zu, family %d, %s",
                  static_cast<void*>(this), header.size(), feature.size(), r->isV6 ? 1 : 0,
                  hexOf(header.data(), header.size()).c_str());
  if (!lp->info.agent.valid()) logger::warn("Punch Bus can not recv from empty recver");
  registerFeature();
}

ForwardBus::~ForwardBus() {
  unregisterFeature(recvAddr);
}

int ForwardBus::send(p2p::Buffer& buffer, unsigned ttl) {
  if (netDebug())
    logger::debug(
        "[NET]%p forward bus send:%s", static_cast<void*>(this),
        hexOf((header + buffer.toString()).data(), header.size() + buffer.length()).c_str());
  return sendWithHeader(buffer, ttl);
}

int ForwardBus::send(const std::vector<p2p::Buffer*>& buffers, unsigned ttl) {
  return sendAllWithHeader(buffers, ttl);
}

int ForwardBus::receive(const unsigned char* bytes, size_t length) {
  if (netDebug())
    logger::debug("[NET]%p forward bus reveive:%s", static_cast<void*>(this),
                  hexOf(bytes, length).c_str());
  // Forward traffic is added to directBytes.
  if (kStat) kStat->directBytes += length;
  if (length < feature.size()) {
    logger::warn("invalid forward bus packet");
    return deliverCopy(bytes, 0);
  }
  return deliverCopy(bytes + feature.size(), length - feature.size());
}

// ---- ListenBus

ListenBus::ListenBus(Socket* s, const Address& ownAddr, const Address& agentAddr)
    : Bus(s), own(ownAddr), agent(agentAddr) {
  feature = "\x06\xFC";
  // The feature is 06 FC followed by our own address: 8 bytes on IPv4, 20 on IPv6.
  own.appendWire(feature);
  if (netDebug())
    logger::debug("[NET]%p create listen Bus aim %s agent %s socket %p", static_cast<void*>(this),
                  own.toString().c_str(), agent.toString().c_str(), static_cast<void*>(s));
  recvAddr = agent;
  registerFeature();
  // A second registration under the wildcard, so the feature matches from the agent and from any
  // source. The destructor removes both.
  socket->match(kEmptyAddr, featureBytesOf(feature), feature.size(), this);
}

ListenBus::~ListenBus() {
  unregisterFeature(agent);
  unregisterFeature(kEmptyAddr);
  if (netDebug()) logger::debug("[NET]destroy %p", static_cast<void*>(this));
}

int ListenBus::receive(const unsigned char* bytes, size_t length) {
  // The message type follows the sender's direct header (21 bytes for an
  // IPv4 own address, 57 for IPv6): a datagram that ends before it is
  // refused, never read past its end.
  const size_t typeAt = own.family() == AF_INET ? 21 : 57;
  if (length < 21 || length < typeAt + 2) {
    logger::warn("%p invalid handshake packet, len:%zu", static_cast<void*>(this), length);
    return 0;
  }
  // The type is read as two big-endian bytes at typeAt; only 0x04FF and 0x0431 pass.
  const unsigned type = (static_cast<unsigned>(bytes[typeAt]) << 8) | bytes[typeAt + 1];
  if (type != 0x04FF && type != 0x0431) {
    if (netDebug())
      logger::debug("[NET]%p listen bus invalid packet type 0x0%x", static_cast<void*>(this), type);
    return 0;
  }
  if (netDebug())
    logger::debug("[NET]%p listen bus receive msgType 0x0%x, buf len %zu, %s, featlen:%zu",
                  static_cast<void*>(this), type, length, hexOf(bytes, length).c_str(),
                  feature.size());
  if (length < feature.size()) return 0;
  // Only the 8- or 20-byte feature is skipped, so the rest of the sender's header comes before the
  // type. Example: a 100-byte IPv4 datagram delivers 92 bytes, with the type at index 13.
  return deliverCopy(bytes + feature.size(), length - feature.size());
}

// ---- WaitBus

namespace {

// Takes the path out of kWaitBuses before deleting it, so the table keeps no pointer to freed
// memory.
void waitBusExpired(evutil_socket_t, short, void* arg) {
  auto* bus = static_cast<WaitBus*>(arg);
  if (kWaitBuses) kWaitBuses->erase(bus);
  delete bus;
}

}  // namespace

// Copies the template's framing and aim; the template itself is not kept.
WaitBus::WaitBus(Socket* s, Bus* t, const std::string& name) : Bus(s), peerName(name) {
  header = t->header;
  feature = t->feature;
  aim = t->aim;
  // Matched under the template's aim, so datagrams still arriving from that address land on this
  // path.
  recvAddr = t->aim;
  if (netDebug())
    logger::debug("[NET]%p create wait bus %s", static_cast<void*>(this), aim.toString().c_str());
  registerFeature();
  // Reply budget from config, defaulting to 100. It replaces the field's initial value.
  retries = configOr<unsigned>("fs/wait_recv_retry", 100);
  if (kEngine) {
    // The timer callback is the only shown code that erases the path from kWaitBuses. Anything
    // that deletes a WaitBus earlier must erase it there too.
    timer = evtimer_new(kEngine, &waitBusExpired, this);
    const timeval life{60, 0};
    evtimer_add(timer, &life);
  } else {
    // Without a timer, the path lives until something else deletes it.
    logger::error("[NET]wait bus %p has no engine loop for its 60-s life",
                  static_cast<void*>(this));
  }
}

WaitBus::~WaitBus() {
  if (netDebug())
    logger::debug("[NET]delete wait bus %s %p", peerName.c_str(), static_cast<void*>(this));
  unregisterFeature(recvAddr);
  if (timer) event_free(timer);
}

int WaitBus::send(p2p::Buffer& buffer, unsigned ttl) {
  if (netDebug())
    logger::debug(
        "[NET]%p wait bus send:%s", static_cast<void*>(this),
        hexOf((header + buffer.toString()).data(), header.size() + buffer.length()).c_str());
  return sendWithHeader(buffer, ttl);
}

int WaitBus::receive(const unsigned char* bytes, size_t length) {
  if (netDebug())
    logger::debug("[NET]%p, wait bus receive buf:%p, length:%zu", static_cast<void*>(this),
                  static_cast<const void*>(bytes), length);
  // The payload starts after the feature by default, or after the header when fs/wait_bus_feat is
  // 0. Example: with an IPv4 DirectBus as template, the reset check reads bytes 21 and 22.
  const size_t skip =
      configOr<unsigned>("fs/wait_bus_feat", 1) != 0 ? feature.size() : header.size();
  if (length >= skip + 2 && bytes[skip] == 0x05 && bytes[skip + 1] == 0x04) {
    if (netDebug()) logger::debug("[NET]%p, recv reset packet", static_cast<void*>(this));
    return 0;
  }
  // Every other datagram uses one retry and is answered with a reset at TTL 64. Once retries
  // reaches 0, datagrams are absorbed silently. No handler is ever called.
  if (retries > 0) {
    --retries;
    p2p::Buffer b;
    b.add(kReset, 4);
    send(b, 64);
  } else if (netDebug()) {
    logger::debug("[NET]%p, recv retry count max", static_cast<void*>(this));
  }
  return 0;
}

}  // namespace p2p::net

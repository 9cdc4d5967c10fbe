/*
 * Carries HTTP over UDP. A Bus registered on a net Socket receives datagrams whose first byte is
 * one of kLetters, from the destination or from any address, and passes them to the Stream.
 * `prepare` opens the socket, takes the destination from the URL's literal address, and arms a
 * timer for an IPv6 multicast destination. `deliver` takes a bounded number of multicast answers;
 * the timer or the last accepted answer ends reading through `multicastDone`. `releaseTransport`
 * frees the bus, then the timer, then the socket.
 */
#include "http/udp/stream.h"

#include <event2/event.h>

#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "net/Socket.h"
#include "net/net_log.h"

namespace p2p::http::udp {

// The nine letters and the terminating NUL fill the 10-byte array; the loops use the first nine.
const char Bus::kLetters[10] = "GPDOHCTMN";

Bus::Bus(p2p::net::Socket* s, const p2p::net::Address& dest) : p2p::net::Bus(s), destination(dest) {
  aim = dest;
  if (p2p::net::netDebug())
    p2p::logger::debug("[NET]%p create Httpu Bus dest %s", static_cast<void*>(this),
                       dest.toString().c_str());
  // Registers 18 matches, one per letter for the destination and one per letter for the empty
  // address. The destructor must remove the same 18 pairs.
  for (const p2p::net::Address* from :
       {static_cast<const p2p::net::Address*>(&destination), &p2p::net::kEmptyAddr}) {
    for (int i = 0; i < 9; ++i) {
      const auto letter = static_cast<unsigned char>(kLetters[i]);
      socket->match(*from, &letter, 1, this);
    }
  }
}

Bus::~Bus() {
  for (const p2p::net::Address* from :
       {static_cast<const p2p::net::Address*>(&destination), &p2p::net::kEmptyAddr}) {
    for (int i = 0; i < 9; ++i) {
      const auto letter = static_cast<unsigned char>(kLetters[i]);
      socket->unmatch(*from, &letter, 1, this);
    }
  }
  if (p2p::net::netDebug()) p2p::logger::debug("[NET]destroy %p", static_cast<void*>(this));
}

int Bus::receive(p2p::Buffer& buffer) {
  if (p2p::net::netDebug())
    p2p::logger::debug("[NET]Httpu Bus recv from %s data %s", destination.toString().c_str(),
                       p2p::net::hexOf(buffer.toString()).c_str());
  // The callback is copied before the call so it stays alive even if it replaces onBuffer; without
  // a callback the result is 0.
  auto fn = onBuffer;
  return fn ? fn(this, buffer) : 0;
}

namespace {

void multicastTimerCallback(evutil_socket_t, short, void* arg) {
  static_cast<Stream*>(arg)->multicastDone();
}

}  // namespace

Stream::~Stream() {
  releaseTransport();
}

void Stream::releaseTransport() {
  // The bus goes first because its destructor unmatches on the socket, which must still be alive.
  delete bus;
  bus = nullptr;
  if (multicastTimer) {
    event_free(multicastTimer);
    multicastTimer = nullptr;
  }
  if (socket) {
    p2p::net::Socket* s = socket;
    // The member is cleared before release, so a re-entrant call cannot release the socket twice.
    socket = nullptr;
    s->release();
  }
}

int Stream::init() {
  loop = currentLoop();
  kind = "udp";
  return 0;
}

int Stream::destroy() {
  releaseTransport();
  return IStream::destroy();
}

int Stream::prepare() {
  if (!serverSide && !socket) {
    socket = p2p::net::Socket::create();
    socket->retain();
    // A failure here is only logged; the stream goes on preparing.
    if (socket->prepare() != 0) {
      HTTP_WARN("[HTTP]udp stream %p: its socket could not be opened", static_cast<void*>(this));
    }
    if (request && request->url && request->url->family() != 0) {
      destination = p2p::net::Address(request->url->address(), request->url->addressLength());
    } else {
      HTTP_WARN("[HTTP]udp stream %p: the URL names no literal address; nothing is sent",
                static_cast<void*>(this));
    }
    // A first address byte of 0xFF marks an IPv6 multicast address (ff00::/8).
    if (destination.family() == AF_INET6 &&
        reinterpret_cast<const unsigned char*>(&destination.in6.sin6_addr)[0] == 0xFF) {
      multicast = 1;
      if (loop) {
        multicastTimer = evtimer_new(loop, &multicastTimerCallback, this);
        evtimer_add(multicastTimer, &multicastWait);
      }
    }
    bus = new Bus(socket, destination);
    // Datagrams accumulate in recvBuffer, and each arrival redelivers the accumulated bytes.
    bus->onBuffer = [this](p2p::net::Bus*, p2p::Buffer& datagram) -> int {
      recvBuffer.addBuffer(datagram);
      return static_cast<int>(deliver(recvBuffer));
    };
  }
  return IStream::prepare();
}

void Stream::multicastDone() {
  if (multicastTimer) {
    event_free(multicastTimer);
    multicastTimer = nullptr;
  }
  readFinished();
}

int Stream::_write(const p2p::Buffer& buf) {
  if (!socket || !bus) {
    p2p::logger::error("[HTTP]udp stream %p cannot send: it has no socket",
                       static_cast<void*>(this));
    return -1;
  }
  p2p::Buffer copy;
  copy.add(buf.toString());
  return socket->sendmsg(bus, copy, destination, 64);
}

// Only the bus goes here; the socket and the timer remain until releaseTransport.
int Stream::_cancel() {
  delete bus;
  bus = nullptr;
  return 0;
}

// Returns -1 once reading is done. A unicast exchange returns the base deliver result minus one.
// For a multicast limit of 4: answers 1 to 3 are delivered, the 4th is delivered and arms a
// zero-delay timer, and any later answer is drained with 0 returned.
int64_t Stream::deliver(p2p::Buffer& buf) {
  if (state & kReadDone) return -1;
  if (!multicast) return IStream::deliver(buf) - 1;
  // Several devices answer one multicast request: the timer ends reading,
  // or the last answer the exchange takes.
  if (multicastAnswers >= kMaxMulticastAnswers) {
    buf.drain(buf.length());
    return 0;
  }
  if (++multicastAnswers == kMaxMulticastAnswers) {
    HTTP_WARN("[HTTP]udp stream %p: %d answers to one multicast request; the rest are dropped",
              static_cast<void*>(this), kMaxMulticastAnswers);
    if (!multicastTimer && loop) multicastTimer = evtimer_new(loop, &multicastTimerCallback, this);
    if (multicastTimer) {
      // A zero delay runs multicastDone on the loop's next pass, not inside this delivery.
      timeval now{0, 0};
      evtimer_add(multicastTimer, &now);
    }
  }
  auto fn = receiver;
  if (fn) {
    // kDelivering marks the receiver call, so a cancel requested inside it is honoured just below,
    // returning -2.
    state |= kDelivering;
    fn(buf);
    state &= static_cast<uint8_t>(~kDelivering);
  }
  if (state & kCancelRequested) {
    cancel();
    return -2;
  }
  return 0;
}

}  // namespace p2p::http::udp

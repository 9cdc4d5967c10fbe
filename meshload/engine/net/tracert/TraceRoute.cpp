/*
 * Runs the trace hop by hop. Each probe sets the socket's TTL (or IPv6 hop limit), sends one
 * 64-byte packet built by the subclass and arms a 100 ms timer whose callback probes again with
 * the next attempt. ICMPTraceRoute::onRecv keeps only type 11 or type 3 code 3 answers that quote
 * this tracer's identifier. A type 11 router goes to onNewRouter, which moves to the next TTL
 * until an address falls outside the listed inside ranges. Each end (error, public router or type
 * 3) sets done, stops both events and triggers "complete"; destroy frees the events and closes the
 * socket.
 */
#include "net/tracert/TraceRoute.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Application.h"
#include "Config.h"
#include "framework/logger.h"

namespace p2p::net {

namespace {

// Fires when 100 ms pass without an accepted answer, and resends at the same TTL with the attempt
// count raised by one.
void tracerProbeCallback(evutil_socket_t, short, void* arg) {
  auto* t = static_cast<TraceRoute*>(arg);
  t->probe(t->ttl, t->attempt + 1);
}

// Private, shared, loopback, link-local, documentation and multicast
// ranges: routers there are still inside.
bool tracerInsideAddress(const Address& a) {
  if (a.family() != AF_INET) return false;
  const uint32_t ip = ntohl(a.in.sin_addr.s_addr);
  struct Range {
    uint32_t net;
    int bits;
  };
  static const Range ranges[] = {
      {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
      {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
      {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24},
  };
  for (const auto& r : ranges) {
    // Builds a prefix of `bits` leading ones: 12 gives 0xFFF00000, so an address matches when its
    // top 12 bits equal the entry's net. The zero case avoids a shift by 32.
    const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t{0} << (32 - r.bits);
    if ((ip & mask) == r.net) return true;
  }
  // Any address from 0xE0000000 up also counts as inside.
  return ip >= 0xE0000000u;
}

}  // namespace

// Adds the bytes as big-endian 16-bit words, with an odd last byte taken as the high half of a
// word. It then folds the carries back into the low 16 bits and returns the complement: words
// 0x0800 and 0x0001 sum to 0x0801 and give 0xF7FE.
uint16_t internetChecksum(const unsigned char* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (static_cast<uint32_t>(p[i]) << 8) | p[i + 1];
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

TraceRoute::TraceRoute() {
  base = kEngine;
  target.parseFrom(kConfig ? kConfig->asString("net/tracert_target", "8.8.8.8:53")
                           : std::string("8.8.8.8:53"));
}

TraceRoute::~TraceRoute() {
  TraceRoute::destroy();
}

int TraceRoute::init() {
  base = kEngine;
  return 0;
}

int TraceRoute::destroy() {
  stopEvents();
  if (readEvent) event_free(readEvent);
  if (probeTimer) event_free(probeTimer);
  readEvent = probeTimer = nullptr;
  if (fd > 0) ::close(fd);
  fd = -1;
  base = nullptr;
  return 0;
}

void TraceRoute::stopEvents() {
  if (readEvent) event_del(readEvent);
  if (probeTimer) event_del(probeTimer);
}

// Listeners of "error" run before done is set and before the events stop.
void TraceRoute::error(int code, const std::string& message) {
  logger::debug("%s %u %p %d %s", className(), serialNo(), static_cast<void*>(this), code,
                message.c_str());
  Observable::error(code, message);  // records and triggers "error"
  done = true;
  stopEvents();
  trigger("complete");
}

void TraceRoute::probe(int t, int a) {
  ttl = t;
  attempt = a;
  // Each TTL gets four sends (attempts 0 to 3). The fifth expiry reports a silent hop through
  // "gateway" with an empty hop and moves to the next TTL, but once TTL 3 has run out the trace
  // ends with error 1. Example: probe(3, 4) raises ttl to 4 and then fails.
  if (attempt >= 4) {
    trigger("gateway");
    attempt = 0;
    const int before = ttl;
    ttl += 1;
    if (before >= 3) {
      error(1, "trace route timeout");
      return;
    }
  }
  // Cleared so that a "gateway" raised for a silent hop carries no router.
  hop = Address();
  const int v = ttl;
  int rc = -1;
  if (fd >= 0 && target.family() == AF_INET) {
    rc = setsockopt(fd, IPPROTO_IP, IP_TTL, &v, sizeof v);
  } else if (fd >= 0 && target.family() == AF_INET6) {
    rc = setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof v);
  }
  // rc stays -1 when there is no socket or the target is neither IPv4 nor IPv6, so those cases
  // also end with error 4.
  if (rc != 0) {
    error(4, "set ttl failure");
    return;
  }
  unsigned char packet[64] = {0};
  packData(packet, sizeof packet);
  if (::sendto(fd, packet, sizeof packet, MSG_NOSIGNAL, &target.sa, target.length()) < 0) {
    error(3, "send message failure");
    return;
  }
  // The timer is created on first use and only with an event base; without one no resend is ever
  // scheduled. Adding it again restarts its 100 ms wait.
  if (!probeTimer && base) probeTimer = evtimer_new(base, &tracerProbeCallback, this);
  if (probeTimer) {
    const timeval wait{0, 100000};
    evtimer_add(probeTimer, &wait);
  }
}

void TraceRoute::onNewRouter(const Address& router) {
  // Set before "gateway" so that listeners can read the router.
  hop = router;
  trigger("gateway");
  // An inside router means the public edge lies further out, so the next TTL starts with a fresh
  // attempt count.
  if (tracerInsideAddress(router)) {
    probe(ttl + 1, 0);
    return;
  }
  logger::debug("break when public addr: %s", router.toString().c_str());
  done = true;
  stopEvents();
  trigger("complete");
}

ICMPTraceRoute::ICMPTraceRoute() {
  // The identifier is 0 to 9999 and is drawn again in init; onRecv requires it in the quoted
  // request.
  identifier = static_cast<uint16_t>(std::rand() % 10000);
}

int ICMPTraceRoute::init() {
  identifier = static_cast<uint16_t>(std::rand() % 10000);
  return 0;
}

int ICMPTraceRoute::destroy() {
  TraceRoute::destroy();
  identifier = 0;
  return 0;
}

void ICMPTraceRoute::packData(unsigned char* p, size_t n) {
  if (n < 8) return;
  std::memset(p, 0, n);
  p[0] = 8;
  p[4] = static_cast<unsigned char>(identifier >> 8);
  p[5] = static_cast<unsigned char>(identifier & 0xFF);
  uint16_t sum = internetChecksum(p, n);
  // A computed checksum of 0 is sent as 0xFFFF. The field at bytes 2-3 is still zero while the sum
  // is taken.
  if (sum == 0) sum = 0xFFFF;
  p[2] = static_cast<unsigned char>(sum >> 8);
  p[3] = static_cast<unsigned char>(sum & 0xFF);
}

void ICMPTraceRoute::onRecv(const Address& source, const unsigned char* bytes, size_t length) {
  if (done || length == 0) return;
  // The header length comes from the low nibble of the first byte, in 32-bit words: 0x45 gives 20.
  const size_t ipLen = static_cast<size_t>(bytes[0] & 0x0F) * 4;
  // The 8-byte ICMP header must fit with at least one byte after it.
  if (ipLen + 8 >= length) return;
  const unsigned char* icmp = bytes + ipLen;
  const unsigned type = icmp[0], code = icmp[1];
  if (!(type == 11 || (type == 3 && code == 3))) return;
  // The quoted request: its IP header from 8 bytes after the ICMP header.
  const size_t quoted = ipLen + 8;
  if (quoted >= length) return;
  const size_t quotedIpLen = static_cast<size_t>(bytes[quoted] & 0x0F) * 4;
  // The identifier sits 4 bytes into the quoted ICMP header. With two 20-byte IP headers it is at
  // 20 + 8 + 20 + 4 = 52, so at least 54 bytes are needed.
  const size_t idAt = quoted + quotedIpLen + 4;
  if (idAt + 2 > length) return;
  const uint16_t id = static_cast<uint16_t>((bytes[idAt] << 8) | bytes[idAt + 1]);
  if (id != identifier) return;
  logger::debug("route node: %s, type: %d", source.toString().c_str(), static_cast<int>(type));
  // Type 3 ends the trace without recording a router.
  if (type == 3) {
    done = true;
    stopEvents();
    trigger("complete");
    return;
  }
  onNewRouter(source);
}

}  // namespace p2p::net

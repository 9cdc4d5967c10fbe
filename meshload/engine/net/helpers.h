// Free socket helpers of the peer network: the UDP socket every network
// socket is made with, the receive call that also reports the datagram's
// TTL and destination address, the address adaptation to a socket's family
// and the hotspot test of the periodic report.
//
// Linux forms: the destination address comes with IP_PKTINFO (IPv4 level)
// and IPV6_RECVPKTINFO; the broken-pipe signal is suppressed per send with
// MSG_NOSIGNAL (Linux has no SO_NOSIGPIPE).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "net/Address.h"

namespace p2p::net {

// Opens a non-blocking UDP socket bound to `local`: dual-stack IPv6 when
// IPv6 is not disabled ("net/ipv6_disable") and the family is IPv6 or
// unspecified, else IPv4. `local`'s family is set to the one opened. TTL
// and unicast hop limit kDefaultTTL; destination and TTL delivery on.
// Returns the descriptor, or -1 (logged).
int createUdpSocket(Address& local);

// One datagram with its source (an IPv4-mapped source as IPv4), its
// destination (with the socket's own port) and its TTL / hop limit; either
// out pointer may be null. Returns recvmsg's result; the TTL keeps the
// caller's value when none was delivered.
ssize_t recvfromex(int fd, void* buf, size_t capacity, int flags, Address* src, Address* dst,
                   int* ttl);

// The address to use with a socket of `family`: IPv4 as IPv4-mapped IPv6
// on an IPv6 socket; on an IPv4 socket ::1 as 127.0.0.1 and IPv4-mapped as
// IPv4, any other IPv6 address as the all-zero address (logged).
Address adapt(const Address& addr, int family);

// The IPv4 default route's gateway in the kernel's routing table
// (the thread's /proc/net/route: the default route with the lowest metric), or the empty
// address when there is none. `table` is that file's text.
Address defaultGatewayIn(const std::string& table);
Address defaultGateway4();

// Whether a non-empty entry of `prefixes` occurs in a non-empty `text`.
bool IsHotspotWifi(const std::string& text, const std::vector<std::string>& prefixes,
                   unsigned unused);

}  // namespace p2p::net

// p2p::net::Address: one socket address, large enough for IPv6 (28 bytes):
// an IPv4 socket address (AF_INET) or an IPv6 one (AF_INET6, with flow
// information and scope identifier). The family is the platform's.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

namespace p2p::net {

struct Address {
  union {
    sockaddr sa;
    sockaddr_in in;
    sockaddr_in6 in6;
  };

  Address();
  // Copies at most 28 bytes of a socket address; other families stay empty.
  Address(const sockaddr* addr, socklen_t len);
  // A numeric IPv4 or IPv6 address and a port; empty (family 0) when the
  // text is no address.
  static Address fromText(const std::string& ip, uint16_t port);

  int family() const { return sa.sa_family; }
  // The length to hand to connect/bind: 16 for IPv4, 28 for IPv6, else 0.
  socklen_t length() const;
  uint16_t port() const;
  // "a.b.c.d:port" or "[v6]:port"; "" for other families.
  std::string toString() const;
  // The address alone, without port or brackets; "" for other families.
  std::string ipText() const;
};

static_assert(sizeof(Address) == 28, "a socket address large enough for IPv6");

}  // namespace p2p::net

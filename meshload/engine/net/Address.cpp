#include "net/Address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace p2p::net {

Address::Address() {
  std::memset(&in6, 0, sizeof in6);
}

Address::Address(const sockaddr* addr, socklen_t len) : Address() {
  if (!addr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)))
    std::memcpy(&in, addr, sizeof(sockaddr_in));
  else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
    std::memcpy(&in6, addr, sizeof(sockaddr_in6));
}

Address Address::fromText(const std::string& ip, uint16_t port) {
  Address a;
  if (inet_pton(AF_INET, ip.c_str(), &a.in.sin_addr) == 1) {
    a.in.sin_family = AF_INET;
    a.in.sin_port = htons(port);
  } else if (inet_pton(AF_INET6, ip.c_str(), &a.in6.sin6_addr) == 1) {
    a.in6.sin6_family = AF_INET6;
    a.in6.sin6_port = htons(port);
  }
  return a;
}

socklen_t Address::length() const {
  if (family() == AF_INET) return sizeof(sockaddr_in);
  if (family() == AF_INET6) return sizeof(sockaddr_in6);
  return 0;
}

uint16_t Address::port() const {
  if (family() == AF_INET) return ntohs(in.sin_port);
  if (family() == AF_INET6) return ntohs(in6.sin6_port);
  return 0;
}

std::string Address::ipText() const {
  char text[INET6_ADDRSTRLEN] = {0};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  }
  return text;
}

std::string Address::toString() const {
  if (family() == AF_INET) return ipText() + ":" + std::to_string(port());
  if (family() == AF_INET6) return "[" + ipText() + "]:" + std::to_string(port());
  return "";
}

}  // namespace p2p::net

#include "net/net.h"

#include <sys/socket.h>

#include <cstring>

#include "Config.h"
#include "framework/logger.h"

namespace p2p::net {

bool Myself::valid(const Address& a) {
  if (a.port() == 0) return false;
  if (a.family() == AF_INET) return a.in.sin_addr.s_addr != 0;
  if (a.family() == AF_INET6) {
    static const in6_addr zero{};
    return std::memcmp(&a.in6.sin6_addr, &zero, sizeof zero) != 0;
  }
  return false;
}

thread_local Stat* kStat = nullptr;
thread_local Myself* kMyself = nullptr;
thread_local Myself* kMyself6 = nullptr;
thread_local Context* kContext = nullptr;
thread_local p2p::function<void(void*)> kListener;

int init() {
  if (p2p::kConfig) p2p::kConfig->produce("net");
  delete kStat;
  kStat = new Stat();
  delete kMyself;
  kMyself = new Myself(AF_INET);
  delete kMyself6;
  kMyself6 = new Myself(AF_INET6);
  // The peer-network context comes with the peer network; until then the
  // engine has none, as after a context that failed to start.
  return 0;
}

void destroy() {
  kContext = nullptr;
  delete kMyself;
  kMyself = nullptr;
  delete kMyself6;
  kMyself6 = nullptr;
  kListener = nullptr;
  delete kStat;
  kStat = nullptr;
}

}  // namespace p2p::net

// Port mapping by a running peer network behind a home router: an engine
// thread in the LAN namespace of testing/netns/upnp_router.sh (miniupnpd in
// the router, port-preserving masquerade, the binding fake beyond the WAN
// side) detects its NAT with "fs/useUPNP" set. The detection's end maps the
// peer socket's port on the router that the LAN's default route names: the
// daemon lists the mapping while the engine runs, the own peer carries the
// mapped address as its level-1 Character, and a datagram from outside to
// the mapped port reaches the engine's socket, where one to the outer
// address the NAT made is not let in. With the setting off, nothing is
// mapped. Root only; the namespaces go even when a check fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../net/peer_node.h"
#include "fake_process.h"
#include "net/Socket.h"
#include "net/upnp/mapper.h"
#include "run_command.h"
#include "temp_dir.h"
#include "testing_dirs.h"

namespace p2p::net {
namespace {

using testing::Node;
using testing::waitFor;

const std::string kScript = std::string(LIRRA_NETNS_DIR) + "/upnp_router.sh";
const char kClient[] = "10.231.8.2";
const char kExternal[] = "11.22.33.44";
const char kOutside[] = "11.22.33.1";

// The router namespaces for one test, removed when it ends.
class Router {
 public:
  Router() : tag_("e-" + std::to_string(getpid())) {
    up_ =
        lirra::testing::runCommand({"bash", kScript, "up", tag_, "8", dir_.path(), "outside"}) == 0;
  }
  ~Router() { lirra::testing::runCommand({"bash", kScript, "down", tag_, dir_.path()}); }
  bool up() const { return up_; }
  std::string ns(const char* role) const { return "lmu-" + std::string(role) + "-" + tag_; }
  std::string leases() const {
    std::ifstream in(dir_.file("leases"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const lirra::testing::TempDir& dir() const { return dir_; }

 private:
  lirra::testing::TempDir dir_;
  std::string tag_;
  bool up_ = false;
};

// The binding server and relay agent beyond the router (11.22.33.1 and .2).
std::unique_ptr<lirra::testing::FakeProcess> bindingOutside(const Router& r) {
  const std::string fake = lirra::testing::sourceDir() + "/testing/fakes/binding_fake.py";
  const std::string launcher = r.dir().path() + "/in_netns.py";
  std::ofstream(launcher) << "import os, sys\n"
                          << "os.execvp('ip', ['ip', 'netns', 'exec', '" << r.ns("out")
                          << "', 'python3', '-B', '-S', '" << fake << "'] + sys.argv[1:])\n";
  return std::make_unique<lirra::testing::FakeProcess>(
      launcher, std::vector<std::string>{"--bind", "11.22.33.1,11.22.33.2", "--udp-port", "3478",
                                         "--udp-port2", "3479"});
}

// A UDP socket of a peer outside, made in the outside namespace.
int outsideSocket(const Router& r, Address* bound) {
  const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int out = open(("/run/netns/" + r.ns("out")).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (home >= 0 && out >= 0 && setns(out, CLONE_NEWNET) == 0) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kOutside, &a.sin_addr);
    socklen_t len = sizeof a;
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)) {
      close(fd);
      fd = -1;
    }
    if (fd >= 0) *bound = Address(reinterpret_cast<sockaddr*>(&a), len);
    setns(home, CLONE_NEWNET);
  }
  if (home >= 0) close(home);
  if (out >= 0) close(out);
  return fd;
}

bool sendTo(int fd, const Address& to, const std::string& bytes) {
  return sendto(fd, bytes.data(), bytes.size(), 0, &to.sa, sizeof to.in) ==
         static_cast<ssize_t>(bytes.size());
}

struct Mapped {
  bool found = false;
  Address address;
};

// The own IPv4 peer's level-1 Character (on the node's thread).
Mapped levelOne() {
  Mapped m;
  if (!kMyself) return m;
  for (const Character* c : kMyself->info.characters) {
    if (c->level != 1) continue;
    m.found = true;
    m.address = c->address;
  }
  return m;
}

class EngineBehindRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (lirra::testing::runCommand({"sh", "-c", "command -v miniupnpd nft ip >/dev/null"}) != 0)
      GTEST_SKIP() << "miniupnpd, nft and ip are needed (tools/install-deps.sh)";
  }
};

TEST_F(EngineBehindRouter, DetectionMapsThePeerPortAndOutsidersReachIt) {
  Router router;
  ASSERT_TRUE(router.up()) << "the router namespaces did not start";
  auto binding = bindingOutside(router);
  const Address stun = Address::fromText(kOutside, 3478);
  Node node(stun, router.ns("lan"), {{"fs/useUPNP", 1}});
  ASSERT_TRUE(waitFor([&] { return node.ready || node.failed; }, 20));
  ASSERT_TRUE(node.ready) << "the node detects through the router";

  Mapped m;
  uint16_t peerPort = 0;
  Address outer;
  ASSERT_TRUE(waitFor(
      [&] {
        node.call([&] {
          m = levelOne();
          outer = kMyself->info.outer;
          peerPort = kContext->socket->local.port();
          if (peerPort == 0 && kContext->socket->fd >= 0) {
            sockaddr_storage a{};
            socklen_t len = sizeof a;
            getsockname(kContext->socket->fd, reinterpret_cast<sockaddr*>(&a), &len);
            peerPort = Address(reinterpret_cast<sockaddr*>(&a), len).port();
          }
        });
        return m.found;
      },
      15))
      << "the mapping ends with a level-1 Character; the daemon's leases: " << router.leases();
  EXPECT_EQ(m.address.ipText(), kExternal);
  EXPECT_GE(m.address.port(), 49152);
  EXPECT_LE(m.address.port(), 65534);
  ASSERT_NE(peerPort, 0);
  const std::string lease = "UDP:" + std::to_string(m.address.port()) + ":" + kClient + ":" +
                            std::to_string(peerPort) + ":";
  EXPECT_NE(router.leases().find(lease), std::string::npos)
      << "the daemon maps to the engine's peer socket: " << router.leases();
  EXPECT_EQ(outer.ipText(), kExternal) << "detected behind the masquerade";

  // A peer outside: what it sends to the mapped port reaches the engine's
  // socket; the outer address the NAT made lets in only answers.
  Address from;
  const int fd = outsideSocket(router, &from);
  ASSERT_GE(fd, 0);
  std::atomic<int> viaOuter{0}, viaMapping{0};
  Bus* probe = nullptr;
  const std::string feature = "\x07\x77";
  ASSERT_TRUE(node.call([&] {
    probe = new Bus(kContext->socket);
    probe->feature = feature;
    probe->onBytes = [&](const unsigned char* bytes, size_t length) {
      const std::string got(reinterpret_cast<const char*>(bytes), length);
      if (got == feature + "outer") ++viaOuter;
      if (got == feature + "mapped") ++viaMapping;
      return 1;
    };
    kContext->socket->match(from, reinterpret_cast<const unsigned char*>(feature.data()),
                            feature.size(), probe);
  }));
  EXPECT_TRUE(sendTo(fd, outer, feature + "outer"));
  EXPECT_TRUE(sendTo(fd, m.address, feature + "mapped"));
  EXPECT_TRUE(waitFor([&] { return viaMapping > 0; }, 5))
      << "a datagram to " << m.address.toString() << " reaches the engine";
  EXPECT_EQ(viaOuter, 0) << "nothing unasked comes in through " << outer.toString();
  ASSERT_TRUE(node.call([&] {
    kContext->socket->unmatch(from, reinterpret_cast<const unsigned char*>(feature.data()),
                              feature.size(), probe);
    delete probe;
  }));
  close(fd);
}

TEST_F(EngineBehindRouter, NothingIsMappedWhileTheSettingIsOff) {
  Router router;
  ASSERT_TRUE(router.up()) << "the router namespaces did not start";
  auto binding = bindingOutside(router);
  Node node(Address::fromText(kOutside, 3478), router.ns("lan"));
  ASSERT_TRUE(waitFor([&] { return node.ready || node.failed; }, 20));
  ASSERT_TRUE(node.ready);
  bool running = true, found = true;
  ASSERT_TRUE(node.call([&] {
    running = kContext->portMapper->running();
    found = levelOne().found;
  }));
  EXPECT_FALSE(running) << "no search after the detection";
  EXPECT_FALSE(found);
  EXPECT_EQ(router.leases(), "");
}

}  // namespace
}  // namespace p2p::net

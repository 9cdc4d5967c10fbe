// Port mapping against the real gateway daemon (miniupnpd) in a network
// namespace that plays the home router. The test's thread joins the LAN
// namespace, so every socket the engine opens is on the router's LAN: the
// search goes unicast to the router, never to a real multicast group.
//
// Shown: discovery, description, external address and a mapping that the
// daemon then lists; the retry with a new port on a conflicting mapping and
// the end after the last retry; the refresh that maps again while the first
// lease still runs; a gateway that refuses or does not answer ends the chain
// with its error; nothing is sent while "fs/useUPNP" is 0.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "net/upnp/action.h"
#include "net/upnp/mapper.h"
#include "run_command.h"
#include "temp_dir.h"

namespace p2p::net::upnp {
namespace {

const std::string kScript = std::string(LIRRA_NETNS_DIR) + "/upnp_router.sh";
const char kGateway[] = "10.231.9.1";
const char kClient[] = "10.231.9.2";
const char kExternal[] = "11.22.33.44";
// Another host of the LAN, as a mapping's internal client.
const char kNeighbour[] = "10.231.9.3";

class Gateway : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    dir_ = new lirra::testing::TempDir();
    tag_ = "t-" + std::to_string(getpid());
    up_ = lirra::testing::runCommand({"bash", kScript, "up", tag_, "9", dir_->path()}) == 0;
    if (!up_) return;
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int lan = open(("/run/netns/lmu-lan-" + tag_).c_str(), O_RDONLY | O_CLOEXEC);
    joined_ = home_ >= 0 && lan >= 0 && setns(lan, CLONE_NEWNET) == 0;
    if (lan >= 0) close(lan);
  }
  static void TearDownTestSuite() {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
      home_ = -1;
    }
    if (dir_) {
      lirra::testing::runCommand({"bash", kScript, "down", tag_, dir_->path()});
      delete dir_;
      dir_ = nullptr;
    }
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    ASSERT_TRUE(up_) << "the router namespace did not start";
    ASSERT_TRUE(joined_) << "could not join the LAN namespace";
    app_.reset(p2p::Application::with("sync"));
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    ASSERT_EQ(p2p::kConfig->set<int>("fs/useUPNP", 1), 0);
  }
  void TearDown() override {
    mapper_.reset();
    runFor(std::chrono::milliseconds(50));
    for (int fd : sockets_) close(fd);
    sockets_.clear();
    if (tick_) event_free(tick_);
    tick_ = nullptr;
    app_.reset();
  }

  // The node's peer socket on the LAN: a UDP socket with a port of its own.
  int peerSocket(uint16_t port = 0) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kClient, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockets_.push_back(fd);
    return fd;
  }
  static uint16_t localPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // A mapper over a peer socket and the given gateways; Characters kept in
  // characters_.
  PortMapper& mapper(int fd, std::vector<std::string> gateways = {kGateway}, uint32_t depth = 64,
                     std::string inner = kClient) {
    PortMapper::Host h;
    h.gateways = [gateways] {
      std::vector<Address> out;
      for (const auto& g : gateways) out.push_back(Address::fromText(g, 0));
      return out;
    };
    h.socketFd = [fd] { return fd; };
    h.innerAddress = [inner] { return Address::fromText(inner, 0); };
    h.tracingDepth = [depth] { return depth; };
    h.characterAt = [this](int8_t level, Address* out) {
      auto it = characters_.find(level);
      if (it == characters_.end()) return false;
      *out = it->second;
      return true;
    };
    h.addCharacter = [this](const Address& a, int8_t level, uint8_t nat) {
      characters_[level] = a;
      natTypes_[level] = nat;
    };
    mapper_ = std::make_unique<PortMapper>(std::move(h));
    mapper_->onChainBuilt = [this](Action* last) {
      ++chains_;
      auto* map = static_cast<AddPortMap*>(last);
      lastMap_ = map;
      if (!ports_.empty()) {
        map->choosePort = [this] {
          ++draws_;
          const uint16_t p = ports_.front();
          if (ports_.size() > 1) ports_.erase(ports_.begin());
          return p;
        };
      }
    };
    return *mapper_;
  }

  template <class F>
  bool runUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    }
    return true;
  }
  void runFor(std::chrono::milliseconds d) {
    runUntil([] { return false; }, d);
  }

  // The daemon's own list of its mappings: "UDP:<ext>:<client>:<port>:...".
  static std::string leases() {
    std::ifstream in(dir_->file("leases"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string lease(uint16_t ext, uint16_t internalPort, const char* client = kClient) {
    return "UDP:" + std::to_string(ext) + ":" + client + ":" + std::to_string(internalPort) + ":";
  }
  uint16_t mappedPort(int level = 1) { return characters_[static_cast<int8_t>(level)].port(); }

  static lirra::testing::TempDir* dir_;
  static std::string tag_;
  static bool up_, joined_;
  static int home_;

  std::unique_ptr<p2p::Application> app_;
  event* tick_ = nullptr;
  std::unique_ptr<PortMapper> mapper_;
  std::vector<int> sockets_;
  std::map<int8_t, Address> characters_;
  std::map<int8_t, uint8_t> natTypes_;
  std::vector<uint16_t> ports_;
  int chains_ = 0;
  int draws_ = 0;
  AddPortMap* lastMap_ = nullptr;
};

lirra::testing::TempDir* Gateway::dir_ = nullptr;
std::string Gateway::tag_;
bool Gateway::up_ = false;
bool Gateway::joined_ = false;
int Gateway::home_ = -1;

TEST_F(Gateway, MapsThePeerPortAndTheDaemonListsIt) {
  const int fd = peerSocket();
  PortMapper& m = mapper(fd);
  m.tryUPnP(kUPnPNew, 0);
  ASSERT_TRUE(m.running());
  m.tryUPnP(kUPnPNew, 0);  // one chain at a time
  EXPECT_EQ(chains_, 1);
  ASSERT_TRUE(runUntil([&] { return !m.running(); }));
  ASSERT_EQ(m.lastError(), 0);

  ASSERT_EQ(characters_.count(1), 1u);
  const Address& c = characters_[1];
  EXPECT_EQ(c.ipText(), kExternal);
  EXPECT_GE(c.port(), 49152);
  EXPECT_LE(c.port(), 65534);
  EXPECT_EQ(natTypes_[1], kMappedNatType);
  EXPECT_NE(leases().find(lease(c.port(), localPort(fd))), std::string::npos) << leases();
  // No router further out: the refresh keeps the lease.
  EXPECT_TRUE(m.refreshArmed());
  EXPECT_EQ(m.mappingSource().toString(), c.toString());
}

TEST_F(Gateway, ConflictingMappingIsRetriedWithANewPort) {
  // Another host of the LAN holds 50001 already.
  const int other = peerSocket();
  ports_ = {50001};
  mapper(other, {kGateway}, 64, kNeighbour).tryUPnP(kUPnPNew, 0);
  ASSERT_TRUE(runUntil([&] { return !mapper_->running(); }));
  ASSERT_EQ(mapper_->lastError(), 0);

  const int fd = peerSocket();
  characters_.clear();
  ports_ = {50001, 50002};
  PortMapper& m = mapper(fd);
  draws_ = 0;
  m.tryUPnP(kUPnPNew, 0);
  ASSERT_TRUE(runUntil([&] { return !m.running(); }));
  ASSERT_EQ(m.lastError(), 0) << m.lastErrorMessage();
  EXPECT_EQ(draws_, 2);  // two requests, each with a port of its own
  EXPECT_EQ(mappedPort(), 50002);
  const std::string l = leases();
  EXPECT_NE(l.find(lease(50001, localPort(other), kNeighbour)), std::string::npos) << l;
  EXPECT_NE(l.find(lease(50002, localPort(fd))), std::string::npos) << l;
}

TEST_F(Gateway, FourConflictsEndTheChainWithTheGatewaysCode) {
  ports_ = {50011};
  mapper(peerSocket(), {kGateway}, 64, kNeighbour).tryUPnP(kUPnPNew, 0);
  ASSERT_TRUE(runUntil([&] { return !mapper_->running(); }));
  ASSERT_EQ(mapper_->lastError(), 0);

  characters_.clear();
  ports_ = {50011};  // every attempt draws the taken port
  draws_ = 0;
  PortMapper& m = mapper(peerSocket());
  m.tryUPnP(kUPnPNew, 0);
  ASSERT_TRUE(runUntil([&] { return !m.running(); }));
  EXPECT_EQ(m.lastError(), kErrPortMap);
  EXPECT_EQ(m.lastErrorMessage(), " add port map failure, errorCode:718");
  EXPECT_EQ(draws_, 4);
  EXPECT_TRUE(characters_.empty());
  EXPECT_TRUE(m.refreshArmed());
}

TEST_F(Gateway, RefreshMapsAgainWhileTheLeaseRuns) {
  const int fd = peerSocket();
  ports_ = {50021, 50022};
  PortMapper& m = mapper(fd);
  m.refreshPeriod = timeval{0, 300000};
  m.tryUPnP(kUPnPNew, 0);
  ASSERT_TRUE(runUntil([&] { return !m.running() && characters_.count(1); }));
  ASSERT_EQ(mappedPort(), 50021);
  ASSERT_TRUE(m.refreshArmed());
  ASSERT_TRUE(runUntil([&] { return mappedPort() == 50022 && !m.running(); }));
  EXPECT_EQ(chains_, 2);
  EXPECT_EQ(characters_[1].ipText(), kExternal);
  const std::string l = leases();
  // The first lease still runs when the refresh has mapped anew.
  EXPECT_NE(l.find(lease(50021, localPort(fd))), std::string::npos) << l;
  EXPECT_NE(l.find(lease(50022, localPort(fd))), std::string::npos) << l;
}

TEST_F(Gateway, RefusedMappingEndsTheChainWithItsError) {
  // The router allows only internal ports from 1024 up.
  PortMapper& m = mapper(peerSocket(999));
  m.tryUPnP(kUPnPNew, 0);
  ASSERT_TRUE(runUntil([&] { return !m.running(); }));
  EXPECT_EQ(m.lastError(), kErrPortMap);
  const std::string& message = m.lastErrorMessage();
  EXPECT_EQ(message.rfind(" add port map failure, errorCode:", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string(" add port map failure, errorCode:").size()) << message;
  EXPECT_TRUE(characters_.empty());
}

TEST_F(Gateway, SilentGatewayEndsTheChainWithAnError) {
  // 10.231.9.77 is on the LAN, but nothing answers there.
  PortMapper& m = mapper(peerSocket(), {"10.231.9.77"});
  m.tryUPnP(kUPnPNew, 0);
  ASSERT_TRUE(m.running());
  ASSERT_TRUE(runUntil([&] { return !m.running(); }, std::chrono::seconds(5)));
  EXPECT_EQ(m.lastError(), kErrHttp);
  EXPECT_TRUE(characters_.empty());
  EXPECT_TRUE(m.refreshArmed());
}

TEST_F(Gateway, NextRouterOutIsSearchedUnicastWithTheFirstMappingAsSource) {
  // The second "router" is the same daemon: the chain for level 2 must go
  // to its address and forward to the level-1 mapped address.
  const int fd = peerSocket();
  ports_ = {50031};
  PortMapper& m = mapper(fd, {kGateway, kGateway}, 2);
  std::vector<std::string> internals;
  m.onChainBuilt = [&](Action* last) {
    ++chains_;
    internals.push_back(static_cast<AddPortMap*>(last)->internal.toString());
    static_cast<AddPortMap*>(last)->choosePort = [&] {
      return static_cast<uint16_t>(50030 + chains_);
    };
  };
  m.tryUPnP(kUPnPNew, 0);
  ASSERT_TRUE(runUntil([&] { return internals.size() == 2 && !m.running(); }));
  ASSERT_EQ(internals.size(), 2u);
  EXPECT_EQ(internals[0], std::string(kClient) + ":" + std::to_string(localPort(fd)));
  EXPECT_EQ(internals[1], std::string(kExternal) + ":50031");
  EXPECT_EQ(characters_[1].toString(), std::string(kExternal) + ":50031");
  // The daemon's rules allow only LAN clients, so the level-2 mapping fails
  // there: the chain ends with the error, and the
  // refresh is armed for the mapping that was made.
  EXPECT_EQ(m.lastError(), kErrPortMap) << m.lastErrorMessage();
  EXPECT_EQ(characters_.count(2), 0u);
  EXPECT_TRUE(m.refreshArmed());
}

TEST_F(Gateway, NothingIsSentWhileTheSettingIsOff) {
  ASSERT_EQ(p2p::kConfig->set<int>("fs/useUPNP", 0), 0);
  const std::string before = leases();
  PortMapper& m = mapper(peerSocket());
  m.tryUPnP(kUPnPNew, 0);
  m.tryUPnP(kUPnPRefresh, 0);
  EXPECT_FALSE(m.running());
  EXPECT_EQ(chains_, 0);
  runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(leases(), before);
}

}  // namespace
}  // namespace p2p::net::upnp

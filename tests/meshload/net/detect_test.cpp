// NAT detection of one engine against the binding-server fake on loopback
// (127.0.0.1 and 127.0.0.2, two ports each, and [::1]): scripted answers
// give the NAT types of the table, the identities get their addresses and
// names, failing servers rotate, and exhausted servers end in "error" or
// the retry timer and a reboot.
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "fake_process.h"
#include "net/Bus.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/net.h"
#include "net/stun/Detector.h"

namespace p2p::net {
namespace {

using lirra::testing::FakeProcess;
using nlohmann::json;

// Function-local static, so the fake is started once with `--ipv6` and shared by every test in
// this file. `SetUp` resets it so that scripts and logs do not carry from one test to the next.
FakeProcess& binding() {
  static FakeProcess fake("binding_fake", {"--ipv6"});
  return fake;
}

// `p1` and `p2` are the first two entries of the fake's `ports` list, and `q1` is the first entry
// of `ports6`.
struct Ports {
  uint16_t p1, p2, q1;
};

Ports ports() {
  // Asks the fake's control endpoint for its listening ports rather than fixing them, so each run
  // uses whatever the fake bound.
  const json info = json::parse(binding().control("GET", "/__control/binding").body);
  return {info["ports"][0].get<uint16_t>(), info["ports"][1].get<uint16_t>(),
          info["ports6"][0].get<uint16_t>()};
}

// A port on 127.0.0.1 where nobody answers.
uint16_t deadPort() {
  // Binding to port 0 makes the kernel pick a free loopback port, and `getsockname` reads back
  // which one. After the close, nothing listens there, so requests sent to it go unanswered.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class Detection : public ::testing::Test {
 protected:
  // Each test gets a fresh engine, a reset fake, cleared fallback servers and zeroed counters. The
  // handlers are registered under `owner_` so that `TearDown` can remove all of them at once.
  void SetUp() override {
    binding().reset();
    // The cast relies on `Application::with("sync")` returning a `SyncApplication`. The pointer is
    // owned by `app_` until `TearDown`.
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    ASSERT_NE(kEngine, nullptr);
    // `kServer` and `kServer6` are statics of `Detector` and outlive the engine, so a fallback
    // recorded by an earlier test would otherwise leak into this one.
    Detector::kServer = Detector::kServer6 = Address();
    ready4_ = ready6_ = errors_ = 0;
    net::init();
    kMyself->on(
        "ready", [this](Peer*) { ++ready4_; }, &owner_);
    kMyself->on(
        "error", [this](Peer*) { ++errors_; }, &owner_);
    kMyself6->on(
        "ready", [this](Peer*) { ++ready6_; }, &owner_);
  }
  // The null checks let `TearDown` run even when `SetUp` stopped before `net::init`. The handlers
  // are removed before `net::destroy` because they capture `this`.
  void TearDown() override {
    if (kMyself) kMyself->offAll(&owner_);
    if (kMyself6) kMyself6->offAll(&owner_);
    net::destroy();
    app_.reset();
  }
  // Replaces the fake's answer behaviour for the following requests. A status other than 200 stops
  // this helper with a failure.
  void script(const json& s) {
    ASSERT_EQ(binding().control("POST", "/__control/binding/script", s.dump()).status, 200);
  }
  // Runs the engine loop until `done`, at most `seconds`.
  template <class F>
  bool pump(F done, int seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      const timeval slice{0, 50000};
      event_base_loopexit(kEngine, &slice);
      event_base_loop(kEngine, EVLOOP_ONCE);
    }
    return true;
  }
  std::vector<Address> v4(std::initializer_list<uint16_t> list) {
    std::vector<Address> out;
    for (uint16_t p : list) out.push_back(Address::fromText("127.0.0.1", p));
    return out;
  }

  std::unique_ptr<SyncApplication> app_;
  p2p::Object owner_;
  // Counted by the `ready` and `error` handlers and reset to 0 by every `SetUp`.
  int ready4_ = 0, ready6_ = 0, errors_ = 0;
};

TEST_F(Detection, ScriptedAnswersGiveTheNatTypes) {
  const Ports p = ports();
  struct Row {
    const char* name;
    json script;
    uint8_t netType;
    const char* type;
    const char* outer;  // "" = the main socket's own loopback address
  } rows[] = {
      {"public, unfiltered", json::object(), 0x00, "FullCone", ""},
      {"public, unknown attribute", {{"unknown_attribute", true}}, 0x00, "FullCone", ""},
      {"public, filtered by address", {{"drop_change_ip", true}}, 0x04, "RestrictedCone", ""},
      {"public, filtered by port",
       {{"drop_change_ip", true}, {"drop_change_port", true}},
       0x06,
       "PortRestrictedCone",
       ""},
      {"NAT, unfiltered",
       {{"mapped", "203.0.113.5:4000"}, {"mapped_alternate", "203.0.113.5:4000"}},
       0x20,
       "FullCone",
       "203.0.113.5:4000"},
      {"NAT, filtered by port",
       {{"mapped", "203.0.113.5:4000"},
        {"mapped_alternate", "203.0.113.5:4000"},
        {"drop_change_ip", true},
        {"drop_change_port", true}},
       0x26,
       "PortRestrictedCone",
       "203.0.113.5:4000"},
      {"NAT, filtered, mapping differs on the other port",
       {{"mapped", "203.0.113.5:4000"},
        {"mapped_alternate", "203.0.113.5:4000"},
        {"mapped_alternate_port", "203.0.113.5:4444"},
        {"drop_change_ip", true},
        {"drop_change_port", true}},
       0x27,
       "Dynamic",
       "203.0.113.5:4000"},
      {"NAT, port follows the destination IP, regular",
       {{"mapped", "203.0.113.5:4000"}, {"mapped_alternate", "203.0.113.5:4010"}},
       0x32,
       "Symmetric",
       "203.0.113.5:4000"},
      {"NAT, IP follows the destination",
       {{"mapped", "203.0.113.5:4000"}, {"mapped_alternate", "203.0.113.6:4000"}},
       0x38,
       "Symmetric",
       "203.0.113.5:4000"},
  };
  // Calling `TearDown` then `SetUp` gives each row a fresh engine and a reset fake. `SCOPED_TRACE`
  // tags every failure with the row's name.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    script(r.script);
    // Only the first IPv4 port is offered as a server. `detecting` must already be true when
    // `detectWith` returns.
    kContext->detectWith(v4({p.p1}));
    EXPECT_TRUE(kContext->detecting);
    // The loop stops on either outcome, so a failed detection shows up in the next check instead
    // of as a 10 s timeout.
    ASSERT_TRUE(pump([&] { return ready4_ > 0 || errors_ > 0; }));
    EXPECT_EQ(errors_, 0);
    EXPECT_FALSE(kContext->detecting);
    EXPECT_EQ(kContext->detector->netType, r.netType);
    // The detector's result and the node's stored type must match.
    EXPECT_EQ(kMyself->info.netType, r.netType) << "the type of the full detection";
    EXPECT_STREQ(natTypeName(kMyself->info.netType), r.type);
    EXPECT_EQ(kMyself->info.agent.toString(), "127.0.0.1:" + std::to_string(p.p1));
    // With no mapping scripted, the outer address is the main socket's own address. Its port is
    // chosen by the kernel, so only the IP can be compared.
    if (*r.outer) {
      EXPECT_EQ(kMyself->info.outer.toString(), r.outer);
    } else {
      EXPECT_EQ(kMyself->info.outer.ipText(), "127.0.0.1");
    }
    EXPECT_FALSE(kMyself->name().empty());
    // The name is parsed back with `Peer::of` and must carry the same outer address. The
    // `unique_ptr` owns the parsed peer.
    std::unique_ptr<Peer> again(Peer::of(kMyself->name()));
    ASSERT_NE(again, nullptr) << "the node's name is a valid peer name";
    EXPECT_EQ(again->info.outer, kMyself->info.outer);
    EXPECT_EQ(kStat->detectOuter, 1u);
    // After ready there is one listen bus for each character of the node.
    EXPECT_EQ(kContext->listenBuses->size(), kMyself->info.characters.size())
        << "a listening path per character once ready";
  }
}

TEST_F(Detection, IPv6RunsBesideIPv4) {
  const Ports p = ports();
  // IPv4 and IPv6 servers are mixed in one list. Both identities must become ready, each from the
  // server of its own family.
  std::vector<Address> servers = v4({p.p1});
  servers.push_back(Address::fromText("::1", p.q1));
  kContext->detectWith(servers);
  ASSERT_TRUE(pump([&] { return ready4_ > 0 && ready6_ > 0; }));
  // The IPv6 fake scripts no mapping, so the outer address is the loopback `::1` itself.
  EXPECT_EQ(kMyself6->info.outer.ipText(), "::1");
  EXPECT_EQ(kMyself6->info.agent.toString(), "[::1]:" + std::to_string(p.q1));
  EXPECT_EQ(kMyself6->info.family, 1);
  EXPECT_EQ(kMyself6->gatewayHops, 0);
  EXPECT_GE(kMyself6->name().size(), 48u);
  ASSERT_NE(kContext->detector6, nullptr);
  EXPECT_EQ(kContext->detector6->retryOverride, 3u);
}

TEST_F(Detection, OnlyIPv6ServersLeaveTheIPv4DetectionAlone) {
  const Ports p = ports();
  // With only an IPv6 server, `detecting` stays false and the IPv4 detector never opens a socket.
  // Only `kMyself6` becomes ready.
  kContext->detectWith({Address::fromText("::1", p.q1)});
  EXPECT_FALSE(kContext->detecting);
  ASSERT_TRUE(pump([&] { return ready6_ > 0; }));
  EXPECT_EQ(ready4_, 0);
  EXPECT_EQ(kContext->detector->socket, nullptr);
  // An empty list starts nothing either.
  kContext->detectWith({});  // nothing at all
  EXPECT_FALSE(kContext->detecting);
}

TEST_F(Detection, ASilentServerIsDroppedAndTheNextOneAsked) {
  const Ports p = ports();
  kContext->detector->retryOverride = 1;  // one request per probe: 0.5 s
  // The dead port comes first, so the detector must time out on it before it asks `p.p1`.
  kContext->detectWith(v4({deadPort(), p.p1}));
  ASSERT_TRUE(pump([&] { return ready4_ > 0 || errors_ > 0; }));
  EXPECT_EQ(errors_, 0);
  // The silent server has been removed from the list, leaving only the one that answered.
  EXPECT_EQ(kContext->detector->servers.size(), 1u);
  EXPECT_EQ(kMyself->info.agent.port(), p.p1);
  EXPECT_EQ(Detector::kServer.port(), p.p1) << "the answered server is the fallback";
}

TEST_F(Detection, AnswersTheSensorMustNotTakeEndInError) {
  const Ports p = ports();
  // Each script makes the only server useless: a wrong transaction id, a truncated answer, or no
  // answer. Each must end in one `error` event, with no `ready` and no name.
  for (const json& s :
       {json{{"wrong_txid", true}}, json{{"truncate", true}}, json{{"silent", true}}}) {
    SCOPED_TRACE(s.dump());
    TearDown();
    SetUp();
    script(s);
    kContext->detector->retryOverride = 1;
    kContext->detectWith(v4({p.p1}));
    ASSERT_TRUE(pump([&] { return ready4_ > 0 || errors_ > 0; }));
    EXPECT_EQ(errors_, 1);
    EXPECT_EQ(ready4_, 0);
    EXPECT_FALSE(kContext->detecting);
    EXPECT_TRUE(kContext->detector->netType & 0x40) << "blocked";
    EXPECT_EQ(kContext->detector->lastErrorMessage(),
              "Access stun timeout 127.0.0.1:" + std::to_string(p.p1));
    EXPECT_EQ(kStat->detectErrors, 1u);
    EXPECT_TRUE(kMyself->name().empty());
  }
  // `SetUp` resets the log, so it holds only the last row's requests. The fake logs requests even
  // when it is scripted as silent.
  const json log = json::parse(binding().control("GET", "/__control/binding/log").body);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["length"], 20) << "an Access request is the bare 20-byte header";
}

TEST_F(Detection, ExhaustedWithTheRetryTimerThenARebootDetectsAgain) {
  const Ports p = ports();
  kConfig->produce("fs");
  // A retry timer value in the `fs` section makes an exhausted detection arm the timer instead of
  // emitting `error`.
  kConfig->set<int>("fs/detect_retry_timer", 1);
  script({{"silent", true}});
  kContext->detector->retryOverride = 1;
  kContext->detectWith(v4({p.p1}));
  ASSERT_TRUE(pump([&] { return kContext->retryTimer != nullptr; }));
  EXPECT_EQ(errors_, 0) << "the timer instead of the error";
  EXPECT_FALSE(kContext->detecting);
  // The fake is reset before the timer fires, so the rebooted detection is answered.
  binding().reset();                          // the server answers again
  const uint32_t old = kContext->serialNo();  // a freed context's address may be reused
  int changed = 0;
  kMyself->on(
      "changed", [&](Peer*) { ++changed; }, &owner_);
  // The 300-s timer's expiry, without waiting for it.
  kContext->onRetryTimer();
  EXPECT_NE(kContext->serialNo(), old) << "a new context";
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(kContext->detecting) << "detecting again with the same servers";
  ASSERT_TRUE(pump([&] { return ready4_ > 0; }));
  EXPECT_EQ(kMyself->info.agent.port(), p.p1);
}

TEST_F(Detection, RebootIsRefusedWhileDetectingAndKeepsTheIdentities) {
  const Ports p = ports();
  kContext->detectWith(v4({p.p1}));
  const uint32_t first = kContext->serialNo();
  // `reboot` while a detection is running must leave the same context in place.
  net::reboot();
  EXPECT_EQ(kContext->serialNo(), first) << "refused while the detection runs";
  ASSERT_TRUE(pump([&] { return ready4_ > 0; }));
  Peer* me = kMyself;
  // With this setting, the context's `changed` event must not cause a reboot.
  kConfig->set<int>("net/ignore_outer_change", 1);
  kContext->trigger("changed");
  EXPECT_EQ(kContext->serialNo(), first) << "ignored";
  kConfig->set<int>("net/ignore_outer_change", 0);
  // The reboot keeps the same `Peer` objects but clears their characters and type. Because the
  // `ready` handler stays registered on them, the second ready shows up as `ready4_` reaching 2.
  net::reboot();
  EXPECT_NE(kContext->serialNo(), first);
  EXPECT_EQ(kMyself, me) << "the identity objects stay";
  EXPECT_TRUE(kMyself->info.characters.empty()) << "their contents are cleared";
  EXPECT_EQ(kMyself->info.netType, kNetTypeUnknown);
  EXPECT_TRUE(kContext->detecting) << "the previous servers are asked again";
  ASSERT_TRUE(pump([&] { return ready4_ > 1; }));
}

// Two nodes whose agent is the fake: a forwarded datagram (06 FC) reaches
// the other node's direct path and a relayed one (06 FB) its relayed path,
// each with the payload intact.
TEST_F(Detection, TheRelayAgentForwardsToTheNamedDestination) {
  const Ports p = ports();
  const Address agent = Address::fromText("127.0.0.1", p.p1);
  // Two sockets on kernel-chosen loopback ports, retained for the test's duration and released at
  // its end.
  Socket* a = Socket::create();
  Socket* b = Socket::create();
  for (Socket* s : {a, b}) {
    s->retain();
    s->local = Address::fromText("127.0.0.1", 0);
    ASSERT_EQ(s->prepare(), 0);
  }
  // Reads the port the kernel actually bound, since `local` was given port 0.
  auto bound = [](Socket* s) {
    Address own;
    socklen_t len = sizeof own;
    getsockname(s->fd, &own.sa, &len);
    return own;
  };
  Peer peerA(AF_INET), peerB(AF_INET);
  // Both peers name the fake as their agent. Their outer addresses are their real sockets, so
  // datagrams the fake passes on reach them.
  peerA.info.agent = peerB.info.agent = agent;
  peerA.info.outer = bound(a);
  peerB.info.outer = bound(b);
  peerA.info.netType = 0x20;
  peerB.info.netType = 0x26;
  Character ca{&peerA, peerA.info.outer}, cb{&peerB, peerB.info.outer};
  // Socket `a` sends both through the forward path and through the relay. Socket `b` listens on
  // the direct path and on the relay path, each under its own callback.
  ForwardBus forward(a, &ca, &cb);
  TURNBus turnA(a, &ca, &cb);
  DirectBus direct(b, &cb, &ca);
  TURNBus turnB(b, &cb, &ca);
  std::vector<std::string> got;
  direct.onBuffer = [&](Bus*, p2p::Buffer& x) {
    got.push_back("direct " + x.toString());
    return 1;
  };
  turnB.onBuffer = [&](Bus*, p2p::Buffer& x) {
    got.push_back("relayed " + x.toString());
    return 1;
  };
  p2p::Buffer one, two;
  one.add(std::string("hello"));
  two.add(std::string("world"));
  EXPECT_GT(forward.send(one, 64), 0);
  EXPECT_GT(turnA.send(two, 64), 0);
  ASSERT_TRUE(pump([&] { return got.size() == 2; }));
  // The two datagrams can arrive in either order, so the results are sorted before comparing.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"direct hello", "relayed world"}));
  // The direct bus re-aims at the sender of the datagram it received, here the fake.
  EXPECT_EQ(direct.aim, agent) << "the direct path now aims where the datagram came from";
  a->release();
  b->release();
}

TEST_F(Detection, TwoEnginesKeepTheirNetworksApart) {
  const Ports p = ports();
  Peer* mine = kMyself;
  Peer* theirs = nullptr;
  std::string theirName;
  // The second engine is built, detected and destroyed entirely inside its own thread. The globals
  // read there refer to that thread's engine, as `theirs != mine` checks.
  std::thread other([&] {
    std::unique_ptr<SyncApplication> app(static_cast<SyncApplication*>(Application::with("sync")));
    net::init();
    theirs = kMyself;
    int ready = 0;
    kMyself->on(
        "ready", [&](Peer*) { ++ready; }, kMyself);
    kContext->detectWith({Address::fromText("127.0.0.1", p.p1)});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Same 50 ms slicing as `pump`, with a 10 s limit.
    while (!ready && std::chrono::steady_clock::now() < end) {
      const timeval slice{0, 50000};
      event_base_loopexit(kEngine, &slice);
      event_base_loop(kEngine, EVLOOP_ONCE);
    }
    theirName = kMyself->name();
    // The handler was registered with the identity itself as owner, so it is removed by that owner
    // before `net::destroy`.
    kMyself->offAll(kMyself);
    net::destroy();
  });
  other.join();
  EXPECT_NE(theirs, mine);
  EXPECT_FALSE(theirName.empty());
  // The detection in the other thread must leave this engine's identity without a name.
  EXPECT_TRUE(kMyself->name().empty()) << "this engine detected nothing";
}

}  // namespace
}  // namespace p2p::net

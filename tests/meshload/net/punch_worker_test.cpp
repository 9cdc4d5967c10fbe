// Punch workers and their state objects on a real engine thread: what goes
// out on the wire (to a plain UDP socket that stands for the remote peer
// and its agent), the resend timer driven by hand, the passive walk to a
// won path, the simultaneous-open rule and the wait group's answers.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "framework/Buffer.h"
#include "net/Bus.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/Socket.h"
#include "net/net.h"
#include "net/punch/Packet.h"
#include "net/punch/Puncher.h"
#include "net/punch/States.h"
#include "net/punch/WaitGroup.h"
#include "net/punch/Worker.h"

namespace p2p::net::punch {
namespace {

std::string nameOf(uint16_t agentPort, uint16_t outerPort, uint8_t nat) {
  Peer p(AF_INET);
  p.addCharacter(Address::fromText("127.0.0.1", agentPort), 63, 0x80);
  p.addCharacter(Address::fromText("127.0.0.1", outerPort), 62, nat);
  p.info.netType = nat;
  return p.name();
}

struct Wire {
  uint16_t type;
  bool forwarded;  // through the agent (27-byte header) or direct (21)
  int ttl = -1;    // as it arrived (loopback does not count hops)
};

class PunchWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    net::init();
    kMaster->local = Address::fromText("127.0.0.1", 0);
    ASSERT_EQ(kMaster->prepare(), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(kMaster->fd, reinterpret_cast<sockaddr*>(&a), &len);
    ownPort_ = ntohs(a.sin_port);
    kMyself->addCharacter(Address::fromText("127.0.0.1", 3478), 63, 0x80);
    kMyself->addCharacter(Address::fromText("127.0.0.1", ownPort_), 62, 0x00);
    kMyself->info.netType = 0x00;
    peerFd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in p{};
    p.sin_family = AF_INET;
    p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peerFd_, reinterpret_cast<sockaddr*>(&p), sizeof p), 0);
    const int on = 1;
    setsockopt(peerFd_, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    len = sizeof p;
    getsockname(peerFd_, reinterpret_cast<sockaddr*>(&p), &len);
    peerPort_ = ntohs(p.sin_port);
    agentFd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    p.sin_port = 0;
    ASSERT_EQ(bind(agentFd_, reinterpret_cast<sockaddr*>(&p), sizeof p), 0);
    len = sizeof p;
    getsockname(agentFd_, reinterpret_cast<sockaddr*>(&p), &len);
    agentPort_ = ntohs(p.sin_port);
  }
  void TearDown() override {
    for (auto& e : *kConnections) delete e.second;
    kConnections->clear();
    net::destroy();
    app_.reset();
    ::close(peerFd_);
    ::close(agentFd_);
  }
  // A prepared connection to a peer whose outer address and agent are the
  // test's two sockets (or `agentPort` for the agent).
  Connection* connection(uint8_t nat, uint16_t agentPort = 0) {
    Connection* c = Connection::of(nameOf(agentPort ? agentPort : agentPort_, peerPort_, nat));
    if (c) c->prepare();
    return c;
  }
  // What reached the remote peer (direct) and its agent (forwarded) since
  // the last call, direct packets first.
  std::vector<Wire> wire() {
    std::vector<Wire> out;
    unsigned char buf[2048];
    for (int fd : {peerFd_, agentFd_}) {
      const bool forwarded = fd == agentFd_;
      // 06 FC, then the aim (direct, 21 bytes in all) or the peer's outer
      // address and the aim (forwarded, 27).
      const size_t at = forwarded ? 27 : 21;
      for (int i = 0; i < 100; ++i) {
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) unsigned char control[64];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
        if (n <= 0) break;
        if (static_cast<size_t>(n) < at + 2 || buf[0] != 0x06 || buf[1] != 0xFC) continue;
        int ttl = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
          if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
            std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        out.push_back({static_cast<uint16_t>((buf[at] << 8) | buf[at + 1]), forwarded, ttl});
      }
    }
    return out;
  }
  static std::vector<uint16_t> types(const std::vector<Wire>& w) {
    std::vector<uint16_t> out;
    for (const Wire& x : w) out.push_back(x.type);
    return out;
  }
  // A packet as the remote peer sends it: its token and, for an opening,
  // its character.
  static int deliver(Worker* w, const std::string& packet) {
    p2p::Buffer b;
    b.add(packet);
    return w->state ? w->state->receive(b) : -1;
  }
  std::string opening(uint16_t type, uint32_t token) {
    Character me;
    me.address = Address::fromText("127.0.0.1", peerPort_);
    me.level = 62;
    me.netType = 0x00;
    Handshake h;
    h.source = &me;
    return buildForward(type, token, &h);
  }

  std::unique_ptr<SyncApplication> app_;
  uint16_t ownPort_ = 0, peerPort_ = 0, agentPort_ = 0;
  int peerFd_ = -1, agentFd_ = -1;
};

TEST_F(PunchWorker, AnUnansweredAttemptResendsThreeTimesThenTimesOut) {
  Connection* c = connection(0x00);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->puncher()->dig(), 0);
  ASSERT_EQ(c->puncher()->running.size(), 1u) << "FullCone pair: the outer level only";
  Worker* w = c->puncher()->running.begin()->second;
  EXPECT_EQ(w->stateKind, State::RSyn);
  EXPECT_EQ(w->mode, 0u);
  const auto first = wire();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].type, kMsgKnock) << "the knock on the own NAT goes direct";
  EXPECT_FALSE(first[0].forwarded);
  EXPECT_EQ(first[0].ttl, 5) << "gateway hops unknown (255): a TTL of 5";
  EXPECT_EQ(first[1].type, kMsgOpen) << "the opening goes through the agent";
  EXPECT_TRUE(first[1].forwarded);
  EXPECT_EQ(kStat->punchV4.attempts, 1u);

  IState* s = w->state;
  ASSERT_NE(s->timer, nullptr);
  const int64_t intervals[3] = {1000000, 1000000, 1000000};
  for (int i = 0; i < 3; ++i) {
    s->onTimer();
    EXPECT_EQ(types(wire()), (std::vector<uint16_t>{kMsgOpen})) << "resend " << i + 1;
    EXPECT_EQ(s->resend.timeoutUs, intervals[i]) << "0.5 s doubled, at most 1 s";
    EXPECT_NE(s->timer, nullptr);
  }
  std::vector<int> errors;
  c->on(
      "error", [&](Connection* x) { errors.push_back(x->lastErrorCode()); }, c);
  s->onTimer();
  EXPECT_TRUE(wire().empty()) << "no fourth resend";
  EXPECT_TRUE(w->stopped());
  EXPECT_EQ(w->lastErrorCode(), 1);
  EXPECT_EQ(w->lastErrorMessage(), "punch timeout");
  EXPECT_EQ(c->puncher()->finished.size(), 1u);
  EXPECT_TRUE(c->puncher()->running.empty());
  EXPECT_EQ(errors, (std::vector<int>{12, 13})) << "the connection failed with its last worker";
  EXPECT_EQ(c->state(), Connection::Failed);
  c->offAll(c);

  // A second dig counts nothing more and draws a new token.
  const uint32_t before = (*kTokens)[c->peer()->name()];
  c->puncher()->dig();
  EXPECT_NE((*kTokens)[c->peer()->name()], before);
  EXPECT_EQ(kStat->punchV4.attempts, 1u);
}

TEST_F(PunchWorker, ThePassiveWalkWinsADirectPath) {
  Connection* c = connection(0x00);
  ASSERT_NE(c, nullptr);
  const Address aim = Address::fromText("127.0.0.1", ownPort_);
  ASSERT_EQ(c->puncher()->reply(aim), 0);
  Worker* w = c->puncher()->find(aim);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->stateKind, State::Awake);
  EXPECT_EQ(w->mode, 1u);
  EXPECT_EQ(kStat->punchV4.passive, 1u);
  std::vector<std::string> seen;
  for (const char* e : {"contacted", "connected"})
    c->on(
        e, [&seen, e](Connection*) { seen.push_back(e); }, c);

  // The peer's opening: its token is adopted, its character fills the
  // target, and the FullCone pair answers from Echo over the direct path.
  const uint32_t token = 0x01020304;
  EXPECT_GT(deliver(w, opening(kMsgOpen, token)), 0);
  EXPECT_EQ(w->stateKind, State::Echo);
  EXPECT_EQ((*kTokens)[c->peer()->name()], token);
  EXPECT_EQ(w->target->address.port(), peerPort_);
  EXPECT_TRUE(seen.empty()) << "answered, not yet confirmed";
  ASSERT_NE(w->winningBus, nullptr);
  EXPECT_EQ(c->buses().count(w->winningBus), 1u) << "the won path feeds the stream";
  EXPECT_EQ(w->winningBus->aim.port(), peerPort_);
  const auto echo = wire();
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_EQ(echo[0].type, kMsgEcho);
  EXPECT_FALSE(echo[0].forwarded);

  // A packet with another token is refused and changes nothing.
  deliver(w, buildSend(kMsgConfirm, token + 1));
  EXPECT_EQ(w->stateKind, State::Echo);
  deliver(w, buildSend(kMsgConfirm, token));
  EXPECT_EQ(w->stateKind, State::Acked);
  EXPECT_EQ(seen, (std::vector<std::string>{"contacted", "connected"}));
  EXPECT_EQ(c->state(), Connection::Connected) << "the connection took the path";
  EXPECT_EQ(c->currentBus(), w->winningBus);
  EXPECT_EQ(w->status, Worker::Established);
  c->offAll(c);
}

TEST_F(PunchWorker, CrossingOpeningsMakeTheLowerSideGiveWay) {
  // Two remote agents, one on each side of the node's own agent in the
  // address order: only against the first does this node give way.
  for (uint16_t agentPort : {uint16_t(1), uint16_t(65535)}) {
    SCOPED_TRACE(agentPort);
    Connection* c = connection(0x00, agentPort);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->puncher()->dig(), 0);
    Worker* w = c->puncher()->running.begin()->second;
    ASSERT_EQ(w->entered, 2u);
    wire();
    const bool gives = givesWay(kMyself->info.agent, c->peer()->info.agent, w->source->address,
                                w->target->address);
    const uint32_t theirs = 0x0A0B0C0D;
    deliver(w, opening(kMsgOpen, theirs));
    if (gives) {
      EXPECT_EQ(w->mode, 1u) << "passive now";
      EXPECT_EQ(w->stateKind, State::Echo) << "and answering as the passive side";
      EXPECT_EQ((*kTokens)[c->peer()->name()], theirs) << "the peer's token is adopted";
      EXPECT_EQ(types(wire()), (std::vector<uint16_t>{kMsgEcho}));
    } else {
      EXPECT_EQ(w->mode, 0u);
      EXPECT_EQ(w->stateKind, State::RSyn) << "the other side gives way";
      EXPECT_NE((*kTokens)[c->peer()->name()], theirs);
    }
    kConnections->erase(c->peer()->name());
    delete c;
  }
}

TEST_F(PunchWorker, AWaitingWorkerTellsAProberWhetherItIsNext) {
  Connection* c = connection(0x00);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->puncher()->dig(), 0);
  Worker* first = c->puncher()->running.begin()->second;
  const uint32_t token = (*kTokens)[c->peer()->name()];
  // A guessing attempt runs: the wait queue only fills.
  kWaitGroup->lockState = 1;
  first->entered = 2;
  first->enter(State::Wait);
  wire();
  ASSERT_EQ(kWaitGroup->attackQueue.size(), 1u);
  deliver(first, buildForward(kMsgProbe, token, nullptr));
  EXPECT_EQ(types(wire()), (std::vector<uint16_t>{kMsgNext})) << "first in the queue";
  for (int i = 0; i < 4; ++i) kWaitGroup->attackQueue.push_back(nullptr);
  auto* other = Worker::create();
  other->puncher = c->puncher();
  other->source = first->source;
  other->target = first->target;
  other->engine = first->engine;
  other->socket = kMaster;
  kMaster->retain();
  EXPECT_EQ(other->enter(State::Wait), -1) << "a sixth waiter";
  EXPECT_EQ(other->lastErrorCode(), WaitGroup::kQueueFull);
  EXPECT_EQ(other->lastErrorMessage(), "waiting queue is full");
  while (kWaitGroup->attackQueue.size() > 1) kWaitGroup->attackQueue.pop_back();
  kWaitGroup->attackQueue.push_front(nullptr);
  deliver(first, buildForward(kMsgProbe, token, nullptr));
  EXPECT_EQ(types(wire()), (std::vector<uint16_t>{kMsgWait})) << "not first: still waiting";
  kWaitGroup->attackQueue.pop_front();
  delete other;
  kWaitGroup->lockState = 0;
}

TEST_F(PunchWorker, NoKnockTowardsADynamicNatWhenSwitchedOff) {
  ASSERT_EQ(kConfig->set<int>("net/knock_dynamic", 0), 0);
  Connection* c = connection(0x27);  // Dynamic
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->puncher()->dig(), 0) << "FullCone towards Dynamic: Infrom";
  Worker* w = c->puncher()->running.begin()->second;
  EXPECT_EQ(w->stateKind, State::Infrom);
  wire();
  w->entered = 2;
  EXPECT_EQ(w->enter(State::Reflect), -1);
  EXPECT_EQ(w->stateKind, State::Reflect);
  EXPECT_EQ(w->state->timer, nullptr) << "no timer: it never times out";
  EXPECT_TRUE(wire().empty()) << "nothing sent";
  kConfig->set<int>("net/knock_dynamic", 1);
}

}  // namespace
}  // namespace p2p::net::punch

namespace p2p::net::punch {
namespace {

TEST_F(PunchWorker, AttackProbesFromFreshMappingsAndCoolsTheGroupDown) {
  Connection* c = connection(0x00);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->puncher()->dig(), 0);
  Worker* w = c->puncher()->running.begin()->second;
  wire();
  struct Row {
    int count;
    size_t probes;
  } rows[] = {{0, 1}, {3, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.count);
    kConfig->produce("punch");
    ASSERT_EQ(kConfig->set<int>("punch/attack_count", r.count), 0);
    kWaitGroup->lockState = 1;  // taken by the Wait state that lets it go
    w->entered = 1;
    EXPECT_GT(w->enter(State::Attack), 0);
    const auto sent = wire();
    EXPECT_EQ(sent.size(), r.probes + 1) << "the probes, then the announcement";
    for (size_t i = 0; i < r.probes && i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].type, kMsgPortProbe);
      EXPECT_FALSE(sent[i].forwarded);
    }
    EXPECT_EQ(sent.back().type, kMsgAttack);
    EXPECT_TRUE(sent.back().forwarded);
    // Leaving the state releases the group into its cool-down.
    w->enter(State::Syn);
    EXPECT_EQ(kWaitGroup->lockState, 2u);
    EXPECT_TRUE(kWaitGroup->coolingDown());
    wire();
  }
  kConfig->set<int>("punch/attack_count", 10);
}

TEST_F(PunchWorker, ABetWithoutThePeersPredictionOpensNothing) {
  Connection* c = connection(0x00);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->puncher()->dig(), 0);
  Worker* w = c->puncher()->running.begin()->second;
  wire();
  kWaitGroup->lockState = 1;
  w->entered = 1;
  EXPECT_EQ(w->enter(State::Bet), 0);
  EXPECT_TRUE(wire().empty()) << "step and start 0: no guessed port";
  w->peerPrediction.step = 1;
  w->peerPrediction.start = peerPort_ - 10;
  EXPECT_GT(w->state->doAction(), 0);
  const auto sent = wire();
  EXPECT_EQ(sent.size(), 20u) << "a pass of 20 probes at the predicted port";
  for (const Wire& x : sent) EXPECT_EQ(x.type, kMsgPortProbe);
  w->stop();
  EXPECT_EQ(kWaitGroup->lockState, 2u);
}

}  // namespace
}  // namespace p2p::net::punch

namespace p2p::net::punch {
namespace {

// A datagram from the remote peer's socket to the node's main socket, with
// the direct path's header as the peer's direct path puts it in front.
void sendDirect(int fd, uint16_t toPort, uint16_t agentPort, uint16_t fromPort,
                const std::string& packet) {
  std::string d("\x06\xFC", 2);
  for (uint16_t port : {toPort, agentPort, fromPort}) {
    d.push_back(static_cast<char>(port >> 8));
    d.push_back(static_cast<char>(port & 0xFF));
    d.append("\x7F\x00\x00\x01", 4);
  }
  d.push_back('\x00');  // the peer's NAT type byte
  d += packet;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(toPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

TEST_F(PunchWorker, TheActiveWalkConfirmsEveryAnswerAgain) {
  Connection* c = connection(0x00);
  ASSERT_NE(c, nullptr);
  std::vector<std::string> seen;
  for (const char* e : {"contacted", "connected"})
    c->on(
        e, [&seen, e](Connection*) { seen.push_back(e); }, c);
  ASSERT_EQ(c->puncher()->dig(), 0);
  Worker* w = c->puncher()->running.begin()->second;
  ASSERT_EQ(w->stateKind, State::RSyn);
  wire();
  const uint32_t token = (*kTokens)[c->peer()->name()];
  // The peer's answer comes over the direct path, from its outer address.
  sendDirect(peerFd_, ownPort_, agentPort_, peerPort_, buildSend(kMsgEcho, token));
  for (int i = 0; i < 20 && w->stateKind != State::Confirm; ++i)
    event_base_loop(kEngine, EVLOOP_NONBLOCK);
  ASSERT_EQ(w->stateKind, State::Confirm);
  ASSERT_NE(w->winningBus, nullptr);
  EXPECT_EQ(w->winningBus->aim.port(), peerPort_) << "the stream goes where the answer came from";
  EXPECT_EQ(seen, (std::vector<std::string>{"contacted", "connected"}));
  EXPECT_EQ(c->currentBus(), w->winningBus);
  EXPECT_EQ(types(wire()), (std::vector<uint16_t>{kMsgConfirm}));
  // Every later packet, even a refused one, gets the confirmation again.
  for (const std::string& p : {buildSend(kMsgEcho, token), buildSend(kMsgEcho, token + 1)}) {
    deliver(w, p);
    EXPECT_EQ(types(wire()), (std::vector<uint16_t>{kMsgConfirm}));
  }
  EXPECT_EQ(w->state->timer, nullptr) << "no resend timer in Confirm";
  c->offAll(c);
}

TEST_F(PunchWorker, ANewNonAgentCharacterOfThePeerStartsAWorker) {
  kMyself->addCharacter(Address::fromText("127.0.0.2", ownPort_), 0, 0x00);
  Connection* c = connection(0x00);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->puncher()->dig(), 0);
  ASSERT_EQ(c->puncher()->running.size(), 1u);
  // An agent of the other family: level 63, nothing starts.
  c->peer()->addCharacter(Address::fromText("::1", 3478), 63, 0x80);
  EXPECT_EQ(c->puncher()->running.size(), 1u);
  // An inner address: the node's own level-0 character punches towards it.
  c->peer()->addCharacter(Address::fromText("127.0.0.3", peerPort_), 0, 0x00);
  ASSERT_EQ(c->puncher()->running.size(), 2u);
  EXPECT_NE(c->puncher()->find(Address::fromText("127.0.0.2", ownPort_)), nullptr);
  EXPECT_EQ(kStat->punchV4.attempts, 1u) << "one attempt per puncher";
}

// The collision spray towards a symmetric peer, in a network namespace of
// the test's own: the random loopback ports it probes reach only the test's
// receivers (ephemeral ports, inside the sprayed range).
class PunchCollision : public PunchWorker {
 protected:
  static constexpr int kReceivers = 64;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    ASSERT_EQ(ioctl(fd, SIOCGIFFLAGS, &lo), 0);
    lo.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(fd, SIOCSIFFLAGS, &lo), 0);
    ::close(fd);
    PunchWorker::SetUp();
    for (int i = 0; i < kReceivers; ++i) {
      const int r = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      receivers_.push_back(r);
    }
    got_.assign(kReceivers, 0);
  }
  void TearDown() override {
    if (home_ < 0) return;
    for (int r : receivers_) ::close(r);
    PunchWorker::TearDown();
    EXPECT_EQ(setns(home_, CLONE_NEWNET), 0);
    ::close(home_);
  }
  // A worker towards a symmetric peer, spraying `draws` random ports.
  Worker* spraying(int draws, uint16_t agentPort = 0) {
    Connection* c = connection(0x32, agentPort);
    if (!c || c->puncher()->dig() != 0 || c->puncher()->running.empty()) return nullptr;
    Worker* w = c->puncher()->running.begin()->second;
    kConfig->produce("punch");
    if (kConfig->set<int>("punch/collision_count", draws) != 0) return nullptr;
    w->entered = 1;
    w->enter(State::Collision);
    // Its resend timer would end the attempt after 3.5 s, spray or not
    // (a slow machine may need longer for 64511 probes): only the spray runs.
    if (w->state && w->state->timer) {
      event_free(w->state->timer);
      w->state->timer = nullptr;
    }
    return w;
  }
  // How many receivers have had a probe so far.
  int probed() {
    char buf[256];
    for (size_t i = 0; i < receivers_.size(); ++i)
      while (recv(receivers_[i], buf, sizeof buf, MSG_DONTWAIT) > 0) ++got_[i];
    int n = 0;
    for (int g : got_) n += g > 0;
    return n;
  }
  int probedTwice() const {
    int n = 0;
    for (int g : got_) n += g > 1;
    return n;
  }

  int home_ = -1;
  std::vector<int> receivers_;
  std::vector<int> got_;
};

TEST_F(PunchCollision, ALargeSprayLetsTheLoopTurnAndStillProbesEveryPortOnce) {
  // A million draws over 64511 ports miss a given one with odds of 2e-7.
  ASSERT_NE(spraying(1000000), nullptr);
  // Another event of the loop, due at once: it must not wait for the spray.
  int atTurn = -1;
  std::function<void()> turn = [&] { atTurn = probed(); };
  event* other = evtimer_new(
      kEngine, [](evutil_socket_t, short, void* f) { (*static_cast<std::function<void()>*>(f))(); },
      &turn);
  const timeval now{0, 0};
  evtimer_add(other, &now);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (probed() < kReceivers && std::chrono::steady_clock::now() < end)
    event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  event_free(other);
  ASSERT_GE(atTurn, 0) << "the other event ran";
  EXPECT_LT(atTurn, kReceivers) << "the loop turned before the spray had ended";
  EXPECT_EQ(probed(), kReceivers) << "every port of the range was probed";
  EXPECT_EQ(probedTwice(), 0) << "no port twice, across the slices";
}

// Walks of new identities, one after the other, spray once per cool-down of
// the wait group: the second sends its first probe only.
TEST_F(PunchCollision, ASecondWalkWithinTheCoolDownDoesNotSpray) {
  Worker* first = spraying(2000);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(kWaitGroup->lockState, 1u);
  first->enter(State::Syn);
  EXPECT_EQ(kWaitGroup->lockState, 2u) << "cooling down";
  probed();
  std::fill(got_.begin(), got_.end(), 0);
  Worker* second = spraying(1000000, static_cast<uint16_t>(agentPort_ + 1));
  ASSERT_NE(second, nullptr);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end)
    event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  EXPECT_EQ(probed(), 0) << "no spray while the group cools down";
}

TEST_F(PunchCollision, LeavingTheStateEndsTheSpray) {
  Worker* w = spraying(1000000);
  ASSERT_NE(w, nullptr);
  w->enter(State::Syn);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end)
    event_base_loop(kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  // The first slice went out with the entry: about one receiver in 63.
  EXPECT_LT(probed(), kReceivers / 4);
}

}  // namespace
}  // namespace p2p::net::punch

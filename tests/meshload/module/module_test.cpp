// The HTTP module on real engines: start and stop with the name-service
// engine and its port handshake, fetches from the CDN fake in between (by
// address and by name through the engine's name service), a
// second start on the same engine, and the engine's TCP listener on ports
// that cannot be had.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "fake_process.h"
#include "fixtures.h"
#include "http/buffer_ops.h"
#include "http/http.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/listener.h"
#include "http/tcp/pool.h"
#include "http/xntp/conn_pool.h"
#include "meshload_test_access.h"
#include "net/net.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace p2p::http {
namespace {

using lirra::testing::FakeProcess;
using lirra::testing::HttpConnection;
using lirra::testing::TempDir;
using lirra::testing::TestCa;
using namespace std::chrono_literals;

TestCa& testCa() {
  static TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  return ca;
}

// Waits for a condition that other threads make true (a thread ending).
template <class F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool accepts(uint16_t port, const char* address = "127.0.0.1") {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, address, &sin.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  close(fd);
  return ok;
}

// What the engine's module state looks like, read on its thread.
struct State {
  bool hub = false, pools = false, peerPool = false, netRecords = false, ownsDns = false;
  uint16_t dnsPort = 0, listening = 0;
};

State readState() {
  State s;
  s.hub = kHub != nullptr;
  s.pools = tcp::kConnPools != nullptr;
  s.peerPool = xntp::kConnPool != nullptr;
  s.netRecords = p2p::net::kStat && p2p::net::kMyself && p2p::net::kMyself6;
  s.ownsDns = kDns != nullptr;
  s.dnsPort = kDnsPort;
  s.listening = tcp::listening;
  return s;
}

// An engine like the main one: its start routine loads hp.conf from its
// files folder, starts the HTTP module and opens its listener; its stop
// routine stops the module.
class Engine {
 public:
  explicit Engine(const std::string& filesDir = "") {
    app_ = p2p::Application::with("async");
    app_->filesDir = filesDir;
    auto start = [this, filesDir] {
      if (!filesDir.empty()) {
        p2p::kConfig->setFile(filesDir + "/hp.conf");
        p2p::kConfig->load();
      }
      init();
      port = tcp::listen(0, false);
    };
    EXPECT_EQ(app_->run(
                  start, [] { destroy(); }, true),
              0);
  }
  ~Engine() {
    app_->stop();
    app_->join();
    delete app_;
  }
  // Runs fn on the engine thread and waits for it.
  void on(std::function<void()> fn) {
    p2p::RCPtr<p2p::Command> cmd(new p2p::CommonCommand([fn] { fn(); }));
    ASSERT_TRUE(app_->sendCommand(cmd));
  }
  State state() {
    State s;
    on([&] { s = readState(); });
    return s;
  }

  int port = 0;

 private:
  p2p::Application* app_ = nullptr;
};

struct Fetched {
  int status = 0;
  int errorCode = -1;
  std::string errorText;
  std::string body;
};

// A GET executed on the engine, waited for on the test's thread.
Fetched fetch(Engine& e, const std::string& url) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Fetched f;
  };
  auto shared = std::make_shared<Shared>();
  Request* r = nullptr;
  e.on([&] {
    r = Request::with("tcp");
    r->setUrl(url);
    r->response->on("complete", [shared](Response* x) {
      std::lock_guard lock(shared->m);
      shared->f = {x->status, x->errorCode(), x->errorText(), buf::toString(x->body)};
      shared->done = true;
      shared->cv.notify_all();
    });
    r->execute();
  });
  std::unique_lock lock(shared->m);
  EXPECT_TRUE(shared->cv.wait_for(lock, 120s, [&] { return shared->done; }))
      << "no answer for " << url;
  lock.unlock();
  e.on([&] { delete r; });
  return shared->f;
}

TEST(HttpModule, InitFetchDestroyAndInitAgain) {
  constexpr uint64_t kSize = 1000 * 1000;
  FakeProcess plain("cdn_fake", {"--generate", "/a.bin=" + std::to_string(kSize)});
  FakeProcess tls("cdn_fake", {"--generate", "/a.bin=" + std::to_string(kSize)},
                  {.tls = testCa().server()});
  const std::string content = lirra::testing::generatedContent("/a.bin", kSize);
  {
    Engine e;
    State s = e.state();
    EXPECT_TRUE(s.hub && s.pools && s.peerPool && s.netRecords && s.ownsDns);
    ASSERT_GT(e.port, 1);
    EXPECT_EQ(s.listening, e.port);
    ASSERT_NE(s.dnsPort, 0) << "the name-service port is known when init returns";
    EXPECT_NE(s.dnsPort, e.port);
    EXPECT_EQ(liveNameServiceEngines(), 1);
    // Both ports are served by a hub: a request for no virtual host gets the
    // 404 page.
    for (uint16_t p : {s.dnsPort, static_cast<uint16_t>(e.port)}) {
      HttpConnection c("127.0.0.1", p);
      auto answer = c.request("GET", "/nobody.here/x");
      EXPECT_EQ(answer.status, 404) << p;
      EXPECT_EQ(answer.body, "404 Not found!") << p;
    }

    // By address and, through the engine's own name service, by name.
    const std::string port = std::to_string(tls.port());
    for (const std::string& url :
         {plain.url("/a.bin"), tls.url("/a.bin"), "https://localhost:" + port + "/a.bin"}) {
      Fetched f = fetch(e, url);
      EXPECT_EQ(f.status, 200) << url << ": " << f.errorText;
      EXPECT_TRUE(f.body == content) << url << ": bytes differ";
    }

    const uint16_t oldDns = s.dnsPort;
    e.on([] { destroy(); });
    s = e.state();
    EXPECT_FALSE(s.hub || s.pools || s.peerPool || s.netRecords || s.ownsDns);
    EXPECT_EQ(s.dnsPort, 0);
    EXPECT_EQ(s.listening, 0);
    EXPECT_FALSE(accepts(static_cast<uint16_t>(e.port))) << "the listener is closed";
    // The name-service engine frees itself (the default): it ends after
    // destroy has returned.
    EXPECT_TRUE(eventually([] { return liveNameServiceEngines() == 0; }));
    EXPECT_FALSE(accepts(oldDns));

    e.on([&] {
      init();
      e.port = tcp::listen(0, false);
    });
    s = e.state();
    EXPECT_TRUE(s.hub && s.pools && s.ownsDns);
    EXPECT_NE(s.dnsPort, 0);
    EXPECT_EQ(liveNameServiceEngines(), 1);
    Fetched again = fetch(e, tls.url("/a.bin"));
    EXPECT_EQ(again.status, 200) << again.errorText;
    EXPECT_TRUE(again.body == content) << "bytes differ after the second start";
  }
  // The engine's stop routine stopped the module.
  EXPECT_TRUE(eventually([] { return liveNameServiceEngines() == 0; }));
}

TEST(HttpModule, EveryEngineOwnsOneNameServiceEngineOfItsOwn) {
  std::set<uint16_t> ports;
  {
    Engine a, b, c;
    for (Engine* e : {&a, &b, &c}) ports.insert(e->state().dnsPort);
    EXPECT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports.count(0), 0u);
    // Three, not six: a name-service engine starts none of its own.
    EXPECT_EQ(liveNameServiceEngines(), 3);
  }
  EXPECT_TRUE(eventually([] { return liveNameServiceEngines() == 0; }));
}

TEST(HttpModule, NameServiceEngineThatIsNotSelfFreeingIsJoined) {
  TempDir dir;
  std::ofstream(dir.file("hp.conf")) << R"({"fs":{"dns_own_by_user":0}})";
  Engine e(dir.path());
  const uint16_t dnsPort = e.state().dnsPort;
  ASSERT_NE(dnsPort, 0);
  EXPECT_EQ(liveNameServiceEngines(), 1);
  e.on([] { destroy(); });
  // No waiting: destroy returned after the thread had ended.
  EXPECT_EQ(liveNameServiceEngines(), 0);
  EXPECT_FALSE(accepts(dnsPort));
}

TEST(HttpModule, DestroyEndsExchangesStillRunning) {
  FakeProcess cdn("cdn_fake", {"--generate", "/slow.bin=100000"});
  // The answer stops after 1000 bytes for longer than the test runs.
  cdn.setFault(R"({"path": "/slow.bin", "stall_ms": 600000, "stall_after": 1000})");
  Engine e;
  struct Shared {
    std::mutex m;
    bool done = false;
    int error = 0;
  };
  auto shared = std::make_shared<Shared>();
  Request* r = nullptr;
  e.on([&] {
    r = Request::with("tcp");
    r->setUrl(cdn.url("/slow.bin"));
    r->response->on("complete", [shared](Response* x) {
      std::lock_guard lock(shared->m);
      shared->done = true;
      shared->error = x->errorCode();
    });
    r->execute();
  });
  ASSERT_TRUE(eventually([&] { return cdn.requests("/slow.bin").size() == 1; }));
  e.on([] { destroy(); });
  {
    std::lock_guard lock(shared->m);
    EXPECT_TRUE(shared->done) << "the caller hears of the end";
    EXPECT_EQ(shared->error, kErrEof);
  }
  e.on([&] { delete r; });
  EXPECT_TRUE(eventually([] { return liveNameServiceEngines() == 0; }));
}

// A virtual host that answers every GET with `size` bytes at once.
class BigAnswers : public Server {
 public:
  explicit BigAnswers(size_t size) : size_(size) {}
  int init() override {
    Server::init();
    name = "big.h";
    return 0;
  }
  int prepare() override {
    Server::prepare();
    get(PrefixMatch("/"), [this](Request*, Response* res) {
      res->status = 200;
      res->setBody(std::string(size_, 'b'));
    });
    return 0;
  }

 private:
  size_t size_;
};

// Clients that go away in the middle of large answers: the engine's writes
// to the closed connections fail with EPIPE and never raise SIGPIPE, whose
// default action would end the whole process. The host's disposition of
// SIGPIPE and the test thread's signal mask stay as they were.
TEST(HttpModule, ClientsClosingMidAnswerRaiseNoSigpipe) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  ASSERT_EQ(before.sa_handler, SIG_DFL) << "the test needs SIGPIPE's default action";
  Engine e;
  e.on([] {
    auto* big = new BigAnswers(8 << 20);
    big->init();
    kHub->add(big);
  });
  const std::string get = "GET /big.h/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    HttpConnection c("127.0.0.1", e.port);
    // Sometimes a second request waits behind the first.
    c.send(round % 3 == 2 ? get + get : get);
    if (round % 3 != 0) c.readSome(10s);  // part of the answer first
    linger hard{1, 0};                    // a reset, at once
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  // Still alive, and still answering.
  HttpConnection last("127.0.0.1", e.port, 60s);
  EXPECT_EQ(last.request("GET", "/big.h/y").body.size(), size_t(8) << 20);
  struct sigaction after {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_DFL) << "the disposition is the host's";
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the caller's mask is unchanged";
}

TEST(HttpModule, StopWhileANameIsLookedUp) {
  int complete = 0;
  Request* r = nullptr;
  {
    Engine e;
    e.on([&] {
      r = Request::with("tcp");
      r->setUrl("http://localhost:8080/a.bin");
      r->response->on("complete", [&complete](Response*) { ++complete; });
      r->execute();
    });
    // The engine stops (and its module with it) with the lookup under way.
  }
  EXPECT_EQ(complete, 1) << "the caller hears of the end";
  delete r;
  EXPECT_TRUE(eventually([] { return liveNameServiceEngines() == 0; }));
}

// ---- the module on the test's own engine ------------------------------------

class OwnEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(p2p::Application::with("sync"));
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
  }
  void TearDown() override {
    destroy();
    event_free(tick_);
    app_.reset();
    EXPECT_TRUE(eventually([] { return liveNameServiceEngines() == 0; }));
  }
  // Runs work on another thread while this engine's loop serves it.
  template <class T>
  T serveWhile(std::function<T()> work) {
    T out{};
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = work();
      done = true;
    });
    auto end = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < end)
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    t.join();
    return out;
  }
  int getStatus(uint16_t port) {
    return serveWhile<int>([port] {
      try {
        HttpConnection c("127.0.0.1", port);
        return c.request("GET", "/nobody.here/").status;
      } catch (const std::exception&) {
        return -1;
      }
    });
  }

  std::unique_ptr<p2p::Application> app_;
  event* tick_ = nullptr;
};

TEST_F(OwnEngine, DestroyWithoutInitAndASecondDestroyDoNothing) {
  EXPECT_EQ(destroy(), 0);
  EXPECT_EQ(kHub, nullptr);
  EXPECT_EQ(init(), 0);
  EXPECT_NE(kHub, nullptr);
  EXPECT_EQ(destroy(), 0);
  EXPECT_EQ(destroy(), 0);
  State s = readState();
  EXPECT_FALSE(s.hub || s.pools || s.peerPool || s.netRecords || s.ownsDns);
}

TEST_F(OwnEngine, ListenerOnATakenPortListensOnAnotherOne) {
  init();
  // A port that something else holds.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof sin;
  getsockname(holder, reinterpret_cast<sockaddr*>(&sin), &len);
  const uint16_t taken = ntohs(sin.sin_port);

  const int port = tcp::listen(taken, false);
  ASSERT_GT(port, 1) << "success is reported only with a listener";
  EXPECT_NE(port, taken);
  ASSERT_NE(tcp::kListener, nullptr);
  EXPECT_EQ(tcp::kListener->port, port);
  EXPECT_EQ(tcp::listening, port);
  EXPECT_EQ(p2p::test::Access::listeners(*kHub).count(tcp::kListener), 1u);
  EXPECT_EQ(getStatus(static_cast<uint16_t>(port)), 404) << "the hub answers on the reported port";
  close(holder);
}

// Binds and listens on 127.0.0.1:port, as something else holding the port.
int holdPort(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Puts the calling thread (and the threads it starts) into a network
// namespace of its own whose whole ephemeral port range is one port, held
// here together with port 8080: no listener can be had there, neither on
// an asked port nor on one of the system's choice. False where namespaces
// cannot be made (no CAP_SYS_ADMIN).
bool isolateWithoutFreePorts(std::vector<int>& held) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << "40000 40000\n";
    if (!range.flush()) return false;
  }
  held = {holdPort(40000), holdPort(8080)};
  return held[0] >= 0 && held[1] >= 0;
}

TEST(HttpModule, ListenerThatCannotBindAtAllReportsFailure) {
  struct Outcome {
    bool isolated = false;
    int asked = 0, any = 0;
    bool listener = true, hubEmpty = false;
    uint16_t listening = 1;
  } out;
  // Namespaces belong to the thread that unshares; the test's other threads
  // and the machine keep theirs.
  std::thread t([&out] {
    std::vector<int> held;
    out.isolated = isolateWithoutFreePorts(held);
    if (out.isolated) {
      std::unique_ptr<p2p::Application> app(p2p::Application::with("sync"));
      kUseDns = true;
      init();
      out.asked = tcp::listen(8080, false);
      out.any = tcp::listen(0, false);
      out.listener = tcp::kListener != nullptr;
      out.listening = tcp::listening;
      out.hubEmpty = p2p::test::Access::listeners(*kHub).empty();
      destroy();
      kUseDns = false;
    }
    for (int fd : held) close(fd);
  });
  t.join();
  if (!out.isolated) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN)";
  EXPECT_EQ(out.asked, 1);
  EXPECT_EQ(out.any, 1);
  EXPECT_FALSE(out.listener);
  EXPECT_EQ(out.listening, 0);
  EXPECT_TRUE(out.hubEmpty);
}

TEST(HttpModule, NameServiceEngineWithoutAListenerLeavesPortZero) {
  bool isolated = false;
  State s;
  int port = 0;
  Fetched byName;
  std::thread t([&] {
    std::vector<int> held;
    isolated = isolateWithoutFreePorts(held);
    if (isolated) {
      Engine e;  // its name-service engine starts in this namespace too
      s = e.state();
      port = e.port;
      byName = fetch(e, "http://localhost:8080/a.bin");
    }
    for (int fd : held) close(fd);
  });
  t.join();
  if (!isolated) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN)";
  EXPECT_TRUE(s.ownsDns);
  EXPECT_EQ(s.dnsPort, 0);
  EXPECT_EQ(port, 1);
  // No name service to ask: the exchange cannot start.
  EXPECT_EQ(byName.status, 0);
  EXPECT_EQ(byName.errorCode, kErrConnectionClosed) << byName.errorText;
  EXPECT_TRUE(eventually([] { return liveNameServiceEngines() == 0; }));
}

TEST_F(OwnEngine, ListenerBindsLoopbackOnlyUnlessAskedForEveryAddress) {
  init();
  const int local = tcp::listen(0, false);
  ASSERT_GT(local, 1);
  EXPECT_TRUE(accepts(static_cast<uint16_t>(local), "127.0.0.1"));
  EXPECT_FALSE(accepts(static_cast<uint16_t>(local), "127.0.0.2"));
  // A second listen leaves the first one in the hub.
  const int any = tcp::listen(0, true);
  ASSERT_GT(any, 1);
  EXPECT_TRUE(accepts(static_cast<uint16_t>(any), "127.0.0.2"));
  EXPECT_EQ(p2p::test::Access::listeners(*kHub).size(), 2u);
  EXPECT_EQ(tcp::listening, any);
}

}  // namespace
}  // namespace p2p::http

// The local name service over real loopback HTTP: its routes served by the
// hub and the TCP listener on the test's engine, asked by a plain HTTP
// client on another thread and by the engine's own TCP connections. The
// system resolver answers literals and "localhost"; scripted resolvers
// stand in for lookups that take time, fail, or return given addresses.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "dns/Server.h"
#include "fake_process.h"
#include "fixtures.h"
#include "framework/logger.h"
#include "http/buffer_ops.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tcp/connection.h"
#include "http/tcp/listener.h"
#include "http/tcp/pool.h"
#include "http_client.h"
#include "meshload_test_access.h"

namespace p2p::dns {
namespace {

using lirra::testing::FakeProcess;
using lirra::testing::HttpConnection;
using lirra::testing::HttpResponse;

const std::string kAck = R"({"ret":0,"msg":"ok"})";

// What a scripted resolver does with its lookup.
struct Script {
  std::vector<std::string> answer;  // addresses, in order
  bool fail = false;                // ends without result
  bool hang = false;                // stays pending until the test ends it
};

struct Lookup {
  std::string domain;
  int family;
};

class ScriptedResolver : public Resolver {
 public:
  ScriptedResolver(Script s, std::vector<Lookup>* log, std::vector<ScriptedResolver*>* pending)
      : script_(std::move(s)), log_(log), pending_(pending) {}
  ~ScriptedResolver() override { std::erase(*pending_, this); }
  void parse(const std::string& domain, int fam) override {
    family = fam;
    log_->push_back({domain, fam});
    if (script_.hang) {
      pending_->push_back(this);
      return;
    }
    if (script_.fail) {
      error(3);
      return;
    }
    record->acquire(this, addresses(script_.answer));
  }
  static std::vector<net::Address> addresses(const std::vector<std::string>& texts) {
    std::vector<net::Address> out;
    for (const auto& t : texts) out.push_back(net::Address::fromText(t, 80));
    return out;
  }

 private:
  Script script_;
  std::vector<Lookup>* log_;
  std::vector<ScriptedResolver*>* pending_;
};

bool hasNonLoopbackAddress(int family) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
    net::Address a(i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    const std::string t = a.ipText();
    found = t != "::1" && t.rfind("127.", 0) != 0;
  }
  freeifaddrs(list);
  return found;
}

class NameService : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(p2p::Application::with("sync"));
    // Keeps a blocking loop pass from waiting forever when nothing is due.
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
    listener_ = new http::tcp::Listener();
    port_ = listener_->listen(0, false);
    ASSERT_GT(port_, 1);
    hub_.add(listener_);
    server_ = startService(&hub_);
    ASSERT_NE(server_, nullptr);
    p2p::test::Access::setClock(*server_, [this] { return clock_; });
  }
  void TearDown() override {
    http::kDnsPort = 0;
    hub_.destroy();
    event_free(tick_);
    app_.reset();
  }

  // Lets the name service answer lookups from scripts, in the order given;
  // the last script serves every further lookup.
  void script(std::vector<Script> s) {
    scripts_ = std::move(s);
    p2p::test::Access::setResolvers(*server_, [this] {
      Script next = scripts_.front();
      if (scripts_.size() > 1) scripts_.erase(scripts_.begin());
      return std::vector<Resolver*>{new ScriptedResolver(next, &lookups_, &pending_)};
    });
    // Keeps the order that the scripts give.
    p2p::test::Access::setSorter(*server_, [](const std::vector<net::Address>& a) { return a; });
  }

  template <class F>
  bool runUntil(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    }
    return true;
  }
  void runIdle(int passes = 20) {
    for (int i = 0; i < passes; ++i) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }

  // One GET to the name service over loopback, from another thread while
  // the engine loop serves it. status -1: the connection ended without an
  // answer.
  HttpResponse ask(const std::string& target) {
    HttpResponse out;
    std::atomic<bool> done = false;
    std::thread t([&] {
      try {
        HttpConnection c("127.0.0.1", port_);
        out = c.request("GET", "/" + std::string(http::tcp::kResolverHost) + target);
      } catch (const std::exception&) {
        out.status = -1;
      }
      done = true;
    });
    const bool ok = runUntil([&] { return done.load(); });
    t.join();
    EXPECT_TRUE(ok) << target;
    return out;
  }

  // A GET that waits for a running lookup: the client thread is started and
  // the loop runs until the service holds the request; `then` ends it.
  struct Waiter {
    std::thread thread;
    HttpResponse response;
    std::atomic<bool> done = false;
  };
  void startWaiting(Waiter& w, const std::string& target, const std::string& domain,
                    size_t waitingCount) {
    w.thread = std::thread([this, &w, target] {
      try {
        HttpConnection c("127.0.0.1", port_);
        w.response = c.request("GET", "/" + std::string(http::tcp::kResolverHost) + target);
      } catch (const std::exception&) {
        w.response.status = -1;
      }
      w.done = true;
    });
    ASSERT_TRUE(runUntil([&] {
      auto it = server_->records.find(domain);
      return it != server_->records.end() && it->second->waiting.size() >= waitingCount;
    }));
    EXPECT_FALSE(w.done.load()) << "answered before the lookup ended";
  }
  void finish(Waiter& w) {
    EXPECT_TRUE(runUntil([&] { return w.done.load(); }));
    w.thread.join();
  }

  std::unique_ptr<p2p::Application> app_;
  event* tick_ = nullptr;
  http::Hub hub_;
  http::tcp::Listener* listener_ = nullptr;
  int port_ = 0;
  Server* server_ = nullptr;
  uint64_t clock_ = 1'700'000'000'000;
  std::vector<Script> scripts_;
  std::vector<Lookup> lookups_;
  std::vector<ScriptedResolver*> pending_;
};

TEST_F(NameService, SystemResolverAnswersLiteralsAndLocalhost) {
  HttpResponse r = ask("/d?dn=127.0.0.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "127.0.0.1;");
  EXPECT_FALSE(r.header("Content-Type").has_value());

  r = ask("/d?dn=localhost&family=" + std::to_string(AF_INET));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("127.0.0.1;"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(':'), std::string::npos) << "IPv4 only: " << r.body;
  EXPECT_EQ(r.body.back(), ';');

  // An IPv6 answer needs a configured IPv6 address (AI_ADDRCONFIG does not
  // count loopback); without one the lookup fails and says so.
  r = ask("/d?dn=::1&family=0");
  if (hasNonLoopbackAddress(AF_INET6)) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "::1;");
  } else {
    EXPECT_EQ(r.status, 404);
  }
  EXPECT_EQ(p2p::test::Access::lookups(*server_), 3u);

  // Asked again within the time to live: served from the record.
  r = ask("/d?dn=127.0.0.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "127.0.0.1;");
  EXPECT_EQ(p2p::test::Access::lookups(*server_), 3u);
}

TEST_F(NameService, FailedSystemLookupIsNotFoundThenRetried) {
  // An IPv4 literal has no IPv6 address; the system says so without asking
  // any DNS server.
  HttpResponse r = ask("/d?dn=127.0.0.1&family=" + std::to_string(AF_INET6));
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.body.empty());
  ASSERT_EQ(server_->records.count("127.0.0.1"), 1u);
  EXPECT_TRUE(server_->records["127.0.0.1"]->resolvers.empty());

  // The empty record is dropped and looked up again.
  r = ask("/d?dn=127.0.0.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "127.0.0.1;");
  EXPECT_EQ(p2p::test::Access::lookups(*server_), 2u);

  // A family the system does not know (out of range reads as -1).
  for (const char* family : {"1", "99999999999", "x"}) {
    r = ask(std::string("/d?dn=127.0.0.1&family=") + family);
    EXPECT_EQ(r.status, family[0] == 'x' ? 200 : 404) << family << " (\"x\" reads as 0)";
  }
}

TEST_F(NameService, BadQueriesAreRefused) {
  script({{.answer = {"192.0.2.1"}}});
  for (const std::string& target : std::vector<std::string>{
           "/d",
           "/d?dn=",
           "/d?family=2",
           "/d?dn=" + std::string(300, 'a'),
           "/d?dn=a%20b",
           "/d?dn=a%0Ab",
           "/d?dn=%5B%3A%3A1%5D",   // brackets
           "/d?dn=a%26family%3D2",  // an encoded "&" stays part of the name, and is refused
           "/tail?dn=h.test",
           "/tail?ip=192.0.2.1",
           "/del?dn=h.test&ip=",
           "/del?dn=h.test&ip=not-an-address",
           "/del?dn=h.test&ip=" + std::string(100, '1'),
           "/tail?dn=a%20b&ip=192.0.2.1",
       }) {
    HttpResponse r = ask(target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_TRUE(r.body.empty()) << target;
  }
  EXPECT_TRUE(lookups_.empty());
  EXPECT_TRUE(server_->records.empty());
  // Other methods and paths: the route table's 404.
  EXPECT_EQ(ask("/lookup?dn=h.test").status, 404);
}

TEST_F(NameService, MergedListInterleavesIPv6First) {
  script({{.answer = {"192.0.2.1", "2001:db8::a", "192.0.2.2", "2001:db8::b", "192.0.2.3",
                      "192.0.2.1"}}});
  HttpResponse r = ask("/d?dn=cdn.test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "2001:db8::a;192.0.2.1;2001:db8::b;192.0.2.2;192.0.2.3;");
  EXPECT_EQ(ask("/d?dn=cdn.test&family=" + std::to_string(AF_INET)).body,
            "192.0.2.1;192.0.2.2;192.0.2.3;");
  EXPECT_EQ(ask("/d?dn=cdn.test&family=" + std::to_string(AF_INET6)).body,
            "2001:db8::a;2001:db8::b;");
  EXPECT_EQ(lookups_.size(), 1u);
  EXPECT_EQ(lookups_[0].family, 0);
}

TEST_F(NameService, RecordLivesForItsTimeToLive) {
  script({{.answer = {"192.0.2.1"}}});
  ASSERT_EQ(ask("/d?dn=a.test").status, 200);
  clock_ += 600000;  // exactly the time to live: still fresh
  EXPECT_EQ(ask("/d?dn=a.test").body, "192.0.2.1;");
  EXPECT_EQ(lookups_.size(), 1u);
  clock_ += 1;
  EXPECT_EQ(ask("/d?dn=a.test").body, "192.0.2.1;");
  EXPECT_EQ(lookups_.size(), 2u) << "expired: looked up again";
  clock_ -= 5000;  // the wall clock went back before the update time
  EXPECT_EQ(ask("/d?dn=a.test").status, 200);
  EXPECT_EQ(lookups_.size(), 3u);
  // Letter case makes another domain.
  EXPECT_EQ(ask("/d?dn=A.test").status, 200);
  EXPECT_EQ(lookups_.size(), 4u);
  EXPECT_EQ(server_->records.size(), 2u);
}

TEST_F(NameService, ConfigurationModule) {
  // The built-in "dns" module is installed while the configuration service
  // has not set it.
  ASSERT_NE(p2p::kConfig, nullptr);
  const std::string servers = p2p::kConfig->asString("dns/dns_servers", "");
  EXPECT_EQ(std::count(servers.begin(), servers.end(), ','), 3) << servers;

  // The time to live comes from "dns/dns_cache_ttl".
  ASSERT_EQ(p2p::kConfig->set("dns/dns_cache_ttl", 1000), 0);
  script({{.answer = {"192.0.2.1"}}});
  ask("/d?dn=a.test");
  clock_ += 1000;
  ask("/d?dn=a.test");
  EXPECT_EQ(lookups_.size(), 1u);
  clock_ += 1;
  ask("/d?dn=a.test");
  EXPECT_EQ(lookups_.size(), 2u);

  // A module the service has set is left alone.
  Server other;
  other.init();
  ASSERT_EQ(p2p::kConfig->update("dns", R"({"dns_servers":"192.0.2.53","update_time":5})"), 0);
  other.prepare();
  EXPECT_EQ(p2p::kConfig->asString("dns/dns_servers", ""), "192.0.2.53");
  other.destroy();
}

TEST_F(NameService, FamilyMissingFromRecordIsLookedUpAlone) {
  script({{.answer = {"192.0.2.1"}}, {.answer = {"2001:db8::1"}}});
  ASSERT_EQ(ask("/d?dn=b.test&family=" + std::to_string(AF_INET)).body, "192.0.2.1;");
  HttpResponse r = ask("/d?dn=b.test&family=" + std::to_string(AF_INET6));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "2001:db8::1;");
  ASSERT_EQ(lookups_.size(), 2u);
  EXPECT_EQ(lookups_[1].family, AF_INET6);
  EXPECT_EQ(ask("/d?dn=b.test").body, "2001:db8::1;")
      << "the new record holds only the new lookup's addresses";
}

TEST_F(NameService, TailMovesAndDelRemovesAnAddress) {
  script({{.answer = {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8::1"}},
          {.answer = {"2001:db8::9"}}});
  ASSERT_EQ(ask("/d?dn=c.test").body, "2001:db8::1;192.0.2.1;192.0.2.2;192.0.2.3;");

  HttpResponse r = ask("/tail?dn=c.test&ip=192.0.2.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kAck);
  EXPECT_EQ(ask("/d?dn=c.test&family=" + std::to_string(AF_INET)).body,
            "192.0.2.2;192.0.2.3;192.0.2.1;");
  EXPECT_EQ(ask("/d?dn=c.test").body, "2001:db8::1;192.0.2.2;192.0.2.3;192.0.2.1;");

  EXPECT_EQ(ask("/del?dn=c.test&ip=192.0.2.2").body, kAck);
  EXPECT_EQ(ask("/d?dn=c.test").body, "2001:db8::1;192.0.2.3;192.0.2.1;");
  EXPECT_EQ(ask("/del?dn=c.test&ip=2001%3Adb8%3A%3A1").body, kAck);
  // No IPv6 address left: an IPv6 question looks the domain up again.
  EXPECT_EQ(lookups_.size(), 1u);
  EXPECT_EQ(ask("/d?dn=c.test&family=" + std::to_string(AF_INET6)).body, "2001:db8::9;");
  EXPECT_EQ(lookups_.size(), 2u);

  // A domain without a record: acknowledged, nothing changes.
  EXPECT_EQ(ask("/tail?dn=none.test&ip=192.0.2.1").body, kAck);
  EXPECT_EQ(ask("/del?dn=none.test&ip=192.0.2.1").body, kAck);
  EXPECT_EQ(server_->records.count("none.test"), 0u);
}

TEST_F(NameService, RefreshEmptiesTheCache) {
  script({{.answer = {"192.0.2.1"}}});
  ask("/d?dn=a.test");
  ask("/d?dn=b.test");
  HttpResponse r = ask("/refresh");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kAck);
  EXPECT_TRUE(server_->records.empty());
  ask("/d?dn=a.test");
  EXPECT_EQ(lookups_.size(), 3u);
}

TEST_F(NameService, RequestsWaitForARunningLookup) {
  script({{.answer = {}, .hang = true}});
  Waiter a, b;
  startWaiting(a, "/d?dn=slow.test", "slow.test", 1);
  startWaiting(b, "/d?dn=slow.test&family=" + std::to_string(AF_INET), "slow.test", 2);
  EXPECT_EQ(lookups_.size(), 1u) << "the second request joins the running lookup";
  ASSERT_EQ(pending_.size(), 1u);
  Record* rec = server_->records["slow.test"];
  rec->acquire(pending_[0], ScriptedResolver::addresses({"192.0.2.7", "2001:db8::7"}));
  finish(a);
  finish(b);
  // Both get the list of the family that the lookup was asked for.
  for (Waiter* w : {&a, &b}) {
    EXPECT_EQ(w->response.status, 200);
    EXPECT_EQ(w->response.body, "2001:db8::7;192.0.2.7;");
    EXPECT_EQ(w->response.header("Connection").value_or(""), "close");
  }
  EXPECT_TRUE(rec->waiting.empty());
}

TEST_F(NameService, WaitingRequestsGetNotFoundWhenTheLookupFails) {
  static std::vector<std::string> warnings;
  warnings.clear();
  p2p::logger::set(
      nullptr, nullptr, nullptr, [](const char* m) { warnings.emplace_back(m); }, nullptr);
  script({{.answer = {}, .hang = true}});
  Waiter a;
  startWaiting(a, "/d?dn=slow.test", "slow.test", 1);
  ASSERT_EQ(pending_.size(), 1u);
  pending_[0]->error(1);
  finish(a);
  EXPECT_EQ(a.response.status, 404);
  runIdle();
  p2p::defer::process();
  EXPECT_TRUE(pending_.empty()) << "the failed resolver was freed";
  p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
  for (const auto& w : warnings) EXPECT_EQ(w.find("invalid object"), std::string::npos) << w;
}

TEST_F(NameService, RefreshEndsWaitingRequestsWithoutAddresses) {
  script({{.answer = {}, .hang = true}});
  Waiter a;
  startWaiting(a, "/d?dn=slow.test", "slow.test", 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask("/refresh").body, kAck);
  finish(a);
  EXPECT_EQ(a.response.status, 503);
  EXPECT_TRUE(a.response.body.empty());
  EXPECT_EQ(a.response.header("Connection").value_or(""), "close");
  // Well below the client's 10 s timeout: the answer came, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  p2p::defer::process();
  EXPECT_TRUE(pending_.empty()) << "the record's pending lookup was cancelled";
}

TEST_F(NameService, ClientThatGoesAwayLeavesTheWaitingSet) {
  script({{.answer = {}, .hang = true}});
  std::atomic<bool> sent = false, release = false;
  std::thread t([&] {
    HttpConnection c("127.0.0.1", port_);
    c.send("GET /" + std::string(http::tcp::kResolverHost) +
           "/d?dn=slow.test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    sent = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });  // the connection closes when the thread ends
  const bool held = runUntil([&] {
    auto it = server_->records.find("slow.test");
    return it != server_->records.end() && it->second->waiting.size() == 1;
  });
  release = true;
  t.join();
  ASSERT_TRUE(held);
  Record* rec = server_->records["slow.test"];
  EXPECT_TRUE(runUntil([&] { return rec->waiting.empty(); }));
  // The lookup ending later answers nobody.
  rec->acquire(pending_[0], ScriptedResolver::addresses({"192.0.2.7"}));
  runIdle();
}

// ---- the engine's own connections -------------------------------------------

struct Seen {
  int complete = 0, success = 0, status = 0, errorCode = 0;
  std::string errorText, body;
};

class Lookups : public NameService {
 protected:
  void SetUp() override {
    NameService::SetUp();
    http::kDnsPort = static_cast<uint16_t>(port_);
    http::tcp::kConnPools = new http::tcp::ConnPools();
  }
  void TearDown() override {
    delete http::tcp::kConnPools;
    http::tcp::kConnPools = nullptr;
    NameService::TearDown();
  }
  Seen fetch(const std::string& url) {
    Seen s;
    http::Request* r = http::Request::with("tcp");
    r->setUrl(url);
    r->response->on("success", [&s](http::Response*) { ++s.success; });
    r->response->on("complete", [&s](http::Response* x) {
      ++s.complete;
      s.status = x->status;
      s.errorCode = x->errorCode();
      s.errorText = x->errorText();
      s.body = http::buf::toString(x->body);
    });
    EXPECT_EQ(r->execute(), 0);
    EXPECT_TRUE(runUntil([&] { return s.complete > 0; }));
    delete r;
    runIdle();
    return s;
  }
};

TEST_F(Lookups, HostNamesGoThroughTheServiceAndLiteralsDoNot) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=2000"});
  Seen s = fetch("http://localhost:" + std::to_string(cdn.port()) + "/a.bin");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, lirra::testing::generatedContent("/a.bin", 2000));
  EXPECT_EQ(server_->records.count("localhost"), 1u);

  s = fetch(cdn.url("/a.bin"));  // 127.0.0.1
  EXPECT_EQ(s.status, 200);
  FakeProcess cdn6("cdn_fake", {"--generate", "/a.bin=2000"}, {.host = "::1"});
  s = fetch("http://[::1]:" + std::to_string(cdn6.port()) + "/a.bin");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, lirra::testing::generatedContent("/a.bin", 2000));
  EXPECT_EQ(p2p::test::Access::lookups(*server_), 1u)
      << "address literals are connected to without a lookup";
  EXPECT_EQ(server_->records.size(), 1u);
}

TEST_F(Lookups, NotFoundFromTheOriginReportsItsAddress) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=100"});
  const std::string base = "http://localhost:" + std::to_string(cdn.port());
  ASSERT_EQ(fetch(base + "/a.bin").status, 200);
  Record* rec = server_->records["localhost"];
  ASSERT_NE(rec, nullptr);
  ASSERT_NE(rec->getIPList(AF_INET).find("127.0.0.1;"), std::string::npos);

  Seen s = fetch(base + "/missing");
  EXPECT_EQ(s.status, 404);
  EXPECT_EQ(s.success, 0);
  // The dropped connection told the service, which no longer offers it.
  EXPECT_TRUE(
      runUntil([&] { return rec->getIPList(AF_INET).find("127.0.0.1;") == std::string::npos; }));
  // So the next lookup of the name asks the system again.
  EXPECT_EQ(fetch(base + "/a.bin").status, 200);
  EXPECT_EQ(p2p::test::Access::lookups(*server_), 2u);
}

TEST_F(Lookups, FailedLookupEndsTheExchangeWithAnError) {
  script({{.answer = {}, .fail = true}});
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=100"});
  Seen s = fetch("http://nowhere.test:" + std::to_string(cdn.port()) + "/a.bin");
  EXPECT_EQ(s.success, 0);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.errorCode, http::kErrDns);
  EXPECT_EQ(s.errorText, "Dns record not found!");
  EXPECT_EQ(cdn.stats()["requests"], 0);
  ASSERT_EQ(lookups_.size(), 1u);
  EXPECT_EQ(lookups_[0].domain, "nowhere.test");
}

TEST_F(Lookups, HostWithQueryCharactersStaysOneDomain) {
  // A host that would add query keys if inserted as it is.
  script({{.answer = {}, .fail = true}});
  Seen s = fetch("http://a%26family%3D2:80/x");
  EXPECT_EQ(s.errorCode, http::kErrDns);
  ASSERT_EQ(lookups_.size(), 1u);
  EXPECT_EQ(lookups_[0].domain, "a%26family%3D2");
  EXPECT_EQ(lookups_[0].family, 0);
}

// A TCP socket on addr:port; listening with backlog 0 it takes one
// connection into its queue and then leaves further connects hanging (the
// kernel drops their SYNs), accepting nothing.
int listenOn(const std::string& ip, uint16_t port, int backlog) {
  net::Address a = net::Address::fromText(ip, port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, &a.sa, a.length()) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return ntohs(sin.sin_port);
}

// The answer's addresses are tried in order: a refused one hands over to the
// next at once and is reported; then one more attempt starts each time the
// stagger timer fires (fired here by the test, so nothing waits 250 ms);
// the first to connect wins and the others end.
TEST_F(Lookups, ConnectAttemptsAreStaggeredInAnswerOrder) {
  int ok = listenOn("127.0.0.1", 0, 16);
  ASSERT_GE(ok, 0);
  const uint16_t port = portOf(ok);
  int hang2 = listenOn("127.0.0.2", port, 0), hang3 = listenOn("127.0.0.3", port, 0);
  if (hang2 < 0 || hang3 < 0) GTEST_SKIP() << "127.0.0.2/127.0.0.3 cannot be bound here";
  std::vector<int> fillers;
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    net::Address a = net::Address::fromText(ip, port);
    ASSERT_EQ(::connect(f, &a.sa, a.length()), 0) << ip;  // fills the queue
    fillers.push_back(f);
  }
  // 127.0.0.4 has no listener: refused.
  script({{.answer = {"127.0.0.4", "127.0.0.2", "127.0.0.3", "127.0.0.1"}}});

  auto* c = new http::tcp::Connection();
  c->url = "http://race.test:" + std::to_string(port) + "/";
  ASSERT_EQ(c->parseUrl(), 0);
  c->establish();
  ASSERT_EQ(c->connect(), 0);
  using Set = std::set<std::string>;
  // The refusal starts the second address without the timer.
  ASSERT_TRUE(
      runUntil([&] { return p2p::test::Access::attemptAddresses(*c) == Set{"127.0.0.2"}; }));
  EXPECT_EQ(std::vector<std::string>(c->candidates.begin(), c->candidates.end()),
            (std::vector<std::string>{"127.0.0.3", "127.0.0.1"}));
  Record* rec = server_->records["race.test"];
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(runUntil([&] { return rec->getIPList(0).find("127.0.0.4;") == std::string::npos; }))
      << "the refused address is reported";

  // The stagger: the timer is armed for at most 250 ms from now.
  auto remaining = [&] {
    timeval when{}, now{};
    EXPECT_TRUE(event_pending(p2p::test::Access::attemptTimer(*c), EV_TIMEOUT, &when));
    evutil_gettimeofday(&now, nullptr);
    return (when.tv_sec - now.tv_sec) * 1000000L + (when.tv_usec - now.tv_usec);
  };
  ASSERT_NE(p2p::test::Access::attemptTimer(*c), nullptr);
  EXPECT_LE(remaining(), 250000L + 1000L);
  event_active(p2p::test::Access::attemptTimer(*c), EV_TIMEOUT, 1);
  runIdle(1);
  EXPECT_EQ(p2p::test::Access::attemptAddresses(*c), (Set{"127.0.0.2", "127.0.0.3"}));
  ASSERT_NE(p2p::test::Access::attemptTimer(*c), nullptr) << "re-armed for the next address";
  EXPECT_LE(remaining(), 250000L + 1000L);

  event_active(p2p::test::Access::attemptTimer(*c), EV_TIMEOUT, 1);
  ASSERT_TRUE(runUntil([&] { return c->fd >= 0; }));
  EXPECT_EQ(c->address, "127.0.0.1");
  EXPECT_TRUE(p2p::test::Access::attemptAddresses(*c).empty())
      << "the hanging attempts were closed";
  EXPECT_EQ(p2p::test::Access::attemptTimer(*c), nullptr);
  EXPECT_TRUE(c->candidates.empty());
  EXPECT_EQ(lookups_.size(), 1u);

  delete c;
  for (int f : fillers) close(f);
  close(hang2);
  close(hang3);
  close(ok);
}

// An origin request (kPublicOrigin) to a name that resolves to loopback,
// private or link-local addresses is refused before any connect: the rule
// applies to the addresses the name service answers, not to the name.
// "fs/allow_private_xhost" 1 opens them (how the tests reach their fakes).
TEST_F(Lookups, AnOriginNameThatResolvesToAPrivateAddressIsRefused) {
  ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
  int origin = listenOn("127.0.0.1", 0, 16);
  ASSERT_GE(origin, 0);
  const uint16_t port = portOf(origin);
  script({{.answer = {"192.168.1.1", "10.1.2.3", "169.254.0.7", "127.0.0.1"}}});
  const std::string url = "http://private.test:" + std::to_string(port) + "/song.mp3";
  auto connected = [&] {
    pollfd p{origin, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  };
  auto originFetch = [&](Seen& s) {
    http::Request* r = http::Request::with("tcp");
    r->setUrl(url);
    r->options |= http::kPublicOrigin;
    r->response->on("complete", [&s](http::Response* x) {
      ++s.complete;
      s.errorText = x->errorText();
    });
    EXPECT_EQ(r->execute(), 0);
    return r;
  };

  p2p::kConfig->set<int>("fs/allow_private_xhost", 0);
  Seen refused;
  http::Request* r = originFetch(refused);
  ASSERT_TRUE(runUntil([&] { return refused.complete > 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(refused.errorText, "origin address refused");
  runIdle();
  EXPECT_FALSE(connected()) << "no address of the name was connected";
  delete r;
  ASSERT_NE(server_->records["private.test"], nullptr) << "the name went through the service";

  p2p::kConfig->set<int>("fs/allow_private_xhost", 1);
  Seen allowed;
  r = originFetch(allowed);
  EXPECT_TRUE(runUntil(connected, std::chrono::seconds(10))) << "the setting opens them";
  delete r;
  runIdle();
  close(origin);
}

}  // namespace
}  // namespace p2p::dns

// The node's identity: the node id from the fake of the maker's node-id
// service over HTTPS, the retry timer, the reaction to the peer identity's
// address change, and the IPv6 echo (a second fake, on ::1 only).

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "fake_process.h"
#include "framework/utilities.h"
#include "http/plx/relay.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/pool.h"
#include "net/base62.h"
#include "net/net.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "test_ca.h"

namespace {

using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::TestCa;
using p2p::rado::cache::Context;
using p2p::rado::cache::Resource;

TestCa& testCa() {
  static TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (p2p::CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  return ca;
}

// Function-local static, so the maker fake process starts once and is reused by every test; SetUp
// resets its recorded requests and scripted answers instead of restarting it.
FakeProcess& maker() {
  static FakeProcess fake("maker_fake", {}, {.tls = testCa().server()});
  return fake;
}

// The echo service answers over IPv6 only.
FakeProcess& echo() {
  // The same fake program as maker(), but bound to ::1, so only an IPv6 connection reaches it.
  static FakeProcess fake("maker_fake", {}, {.host = "::1", .tls = testCa().server()});
  return fake;
}

// The expected 20-byte node id, bytes 1 through 20. The failure cases build a 10-byte id and a
// 21-byte id (this plus "x") around it.
std::string nodeId() {
  std::string id;
  for (int i = 1; i <= 20; ++i) id.push_back(static_cast<char>(i));
  return id;
}

// Takes the string by value to get a mutable buffer, because encode wants an unsigned char
// pointer.
std::string base62(std::string bytes) {
  return p2p::net::base62::encode(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
}

class Identity : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both fakes are reset first, so requests and answers from an earlier test are not counted
    // here.
    maker().reset();
    echo().reset();
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    app_->appId = "app1";
    app_->appKey = "key1";
    app_->hostUid = "uin-7";
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    ASSERT_EQ(p2p::net::init(), 0);
    // setString needs the "fs" config object, which exists only after produce("fs") succeeds.
    setString("fs/p2p_server", "127.0.0.1:" + std::to_string(maker().port()));
    setString("fs/ipv6_server", "[::1]:" + std::to_string(echo().port()));
    ASSERT_EQ(server_.init(), 0);
    // A persistent 20 ms timer with no descriptor and an empty callback. It makes each EVLOOP_ONCE
    // pass in runUntil return within about 20 ms even when nothing else is pending, so the
    // deadline is checked.
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
  }
  void TearDown() override {
    // Teardown runs roughly in the reverse of SetUp: context, connection pools, tick timer,
    // server, network, application.
    ctx_.reset();
    delete p2p::http::tcp::kConnPools;
    // The global is nulled after delete, so no dangling pointer is left for the next test.
    p2p::http::tcp::kConnPools = nullptr;
    event_free(tick_);
    server_.destroy();
    p2p::net::destroy();
    app_.reset();
  }
  // Drops the three-character "fs/" prefix and writes the rest as a key in the fs object, e.g.
  // "fs/p2p_server" becomes "p2p_server"; only paths under "fs/" fit.
  void setString(const std::string& path, const std::string& value) {
    (*p2p::kConfig->objectOf({"fs"}))[path.substr(3)] = value;
  }
  void start() {
    // prepare() is where identity work starts: when detect() has already run, idRequest is set
    // right after start().
    ctx_.reset(p2p::Object::create<Context>("Context"));
    ASSERT_EQ(ctx_->prepare(), 0);
  }
  template <class F>
  bool runUntil(F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    }
    return true;
  }
  // The IPv4 identity as NAT detection leaves it.
  void detect(const std::string& outer = "203.0.113.7") {
    // Fills the fields the node-id request and the node name use: outer travels as field "0" of
    // the request, and name becomes the "-PeerA" suffix of the node name.
    p2p::net::Myself* me = p2p::net::kMyself;
    me->info.outer = p2p::net::Address::fromText(outer, 4000);
    me->info.agent = p2p::net::Address::fromText("198.51.100.1", 3478);
    me->info.name = "PeerA";
  }
  // Counts the gen_id requests the maker fake recorded, failed ones included.
  size_t idRequests() { return maker().requests("/dht/api/v3/gen_id").size(); }
  void answer(const json& spec) {
    // Scripts how the maker fake answers gen_id from now on.
    ASSERT_EQ(maker().control("POST", "/__control/gen_id", spec.dump()).status, 200);
  }
  void waitIdle() {
    // idRequest is cleared when the exchange ends, whatever the answer was.
    ASSERT_TRUE(runUntil([&] { return ctx_->idRequest == nullptr; }));
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  p2p::rado::Server server_;
  std::unique_ptr<Context> ctx_;
  // Created in SetUp, freed in TearDown.
  event* tick_ = nullptr;
};

// check_ipv6 is 0 so the echo adds no request. Until detect() gives a valid outer address, neither
// the request nor the retry timer exists. The "ready" event starts both.
TEST_F(Identity, TheNodeIdArrivesOnceThePeerIdentityIsReady) {
  ASSERT_EQ(p2p::kConfig->set("fs/check_ipv6", 0), 0);
  start();
  Resource* res = ctx_->resourceWith("297042b195d000edba8043a09abb1731", "");
  ASSERT_NE(res, nullptr);
  // No valid outer address yet: nothing is asked.
  EXPECT_EQ(ctx_->idRequest, nullptr);
  EXPECT_EQ(ctx_->idRetryTimerEvent(), nullptr);
  detect();
  p2p::net::kMyself->trigger("ready");
  ASSERT_NE(ctx_->idRequest, nullptr);
  ASSERT_NE(ctx_->idRetryTimerEvent(), nullptr);
  ASSERT_TRUE(runUntil([&] { return ctx_->ready; }));

  const json decoded = json::parse(maker().control("GET", "/__control/decoded").body);
  ASSERT_EQ(decoded.size(), 1u);
  // What the fake decoded from the request: field "0" is the outer address, "2" the host uid, "3"
  // the platform, "4" the constant 1.
  EXPECT_EQ(decoded[0]["fields"], json({{"0", "203.0.113.7"},
                                        {"2", "uin-7"},
                                        {"3", p2p::Application::platform_.load()},
                                        {"4", 1}}));
  ASSERT_NE(p2p::rado::kad::kMyself, nullptr);
  EXPECT_EQ(p2p::rado::kad::kMyself->nodeId, nodeId());
  // The node name is the base62 of the raw id, a dash, and the peer name; nodeIdText is its base64
  // form.
  EXPECT_EQ(p2p::rado::kad::kMyself->name, base62(nodeId()) + "-PeerA");
  EXPECT_EQ(p2p::rado::kad::kMyself->nodeIdText(), p2p::base64::encode(nodeId()));
  EXPECT_EQ(p2p::rado::kStat.nodeName, p2p::rado::kad::kMyself->name);
  // The retry timer goes once an id is accepted.
  EXPECT_EQ(ctx_->idRetryTimerEvent(), nullptr);
  // Every resource was booted: it seeds (fs/upload 1).
  EXPECT_EQ(res->master->role, p2p::rado::nan::kDepositor);

  // The "ready" handler went with the first request.
  p2p::net::kMyself->trigger("ready");
  // A second "ready" after the first request sends nothing: ten passes later the count is still
  // one.
  for (int i = 0; i < 10; ++i) enginetest::pass(app_.get());
  EXPECT_EQ(idRequests(), 1u);
}

// Answers that give no usable id leave the node without one, and the retry
// timer asks again until an answer does.
TEST_F(Identity, UnusableAnswersCreateNoNodeAndTheRetryGoesOn) {
  // The identity is valid before start(), so the first answer is asked at once. Each later answer
  // comes from firing the retry timer by hand instead of waiting for its period.
  ASSERT_EQ(p2p::kConfig->set("fs/check_ipv6", 0), 0);
  detect();
  const std::vector<std::pair<const char*, json>> answers = {
      {"short id", {{"ret", 0}, {"id", p2p::base64::encode("0123456789")}}},
      {"long id", {{"ret", 0}, {"id", p2p::base64::encode(nodeId() + "x")}}},
      {"not base64", {{"ret", 0}, {"id", "!!!!"}}},
      {"no id", {{"ret", 0}}},
      {"refused", {{"ret", 1}, {"msg", "busy"}, {"id", p2p::base64::encode(nodeId())}}},
      {"not vek", {{"raw_hex", "fe"}}},
  };
  enginetest::LogCapture log;
  bool first = true;
  for (const auto& [name, spec] : answers) {
    SCOPED_TRACE(name);
    answer(spec);
    if (first) {
      start();  // the identity is valid already: asked at once
      first = false;
    } else {
      // The retry timer's tick.
      ASSERT_NE(ctx_->idRetryTimerEvent(), nullptr);
      // event_active queues the retry callback as if its timeout expired; the following pass runs
      // it.
      event_active(ctx_->idRetryTimerEvent(), EV_TIMEOUT, 1);
      enginetest::pass(app_.get());
    }
    ASSERT_NE(ctx_->idRequest, nullptr);
    waitIdle();
    EXPECT_FALSE(ctx_->ready);
    EXPECT_EQ(p2p::rado::kad::kMyself, nullptr);
    // After every unusable answer the timer is still there, so retrying never stops on its own.
    EXPECT_NE(ctx_->idRetryTimerEvent(), nullptr);
  }
  // Only the "refused" answer carries a msg, and it is the one logged.
  EXPECT_TRUE(log.saw("error nodeid response, msg:busy"));
  // Exactly one request per scripted answer: a failure adds no extra request beyond the timer's.
  EXPECT_EQ(idRequests(), answers.size());

  answer({{"ret", 0}, {"id", p2p::base64::encode(nodeId())}});
  // A good answer plus one more timer tick finally gives the node its id.
  event_active(ctx_->idRetryTimerEvent(), EV_TIMEOUT, 1);
  ASSERT_TRUE(runUntil([&] { return ctx_->ready; }));
  EXPECT_EQ(p2p::rado::kad::kMyself->nodeId, nodeId());
}

// An outer address change: requests cancelled, not ready, new meshes, the
// own node gone, the echo asked again, and a new id once the identity is
// ready again.
TEST_F(Identity, AnAddressChangeStartsOver) {
  // check_ipv6 is left at its setting here, so the echo runs as well; the wait covers both the id
  // and the echo.
  detect();
  start();
  Resource* res = ctx_->resourceWith("297042b195d000edba8043a09abb1731", "");
  ASSERT_TRUE(runUntil([&] { return ctx_->ready && ctx_->ipv6Request == nullptr; }));
  EXPECT_EQ(ctx_->ipv6Address, "2001:db8::5");
  p2p::rado::nan::Master* before = res->master;
  // Adds to the old master so the test can check that holdings carry over to its replacement.
  before->add(1);

  detect("203.0.113.99");
  p2p::net::kMyself->trigger("changed");
  EXPECT_FALSE(ctx_->ready);
  EXPECT_EQ(p2p::rado::kad::kMyself, nullptr);
  // The change builds a new master, but it still holds what the old one held.
  EXPECT_NE(res->master, before);
  EXPECT_TRUE(res->master->holds(1));
  EXPECT_EQ(ctx_->idRequest, nullptr);
  // The echo is asked again at once; the id request waits for the next "ready".
  EXPECT_NE(ctx_->ipv6Request, nullptr);

  p2p::net::kMyself->trigger("ready");
  ASSERT_TRUE(runUntil([&] { return ctx_->ready; }));
  const json decoded = json::parse(maker().control("GET", "/__control/decoded").body);
  ASSERT_EQ(decoded.size(), 2u);
  // The second request carries the new outer address.
  EXPECT_EQ(decoded[1]["fields"]["0"], "203.0.113.99");
  // The echo runs beside the id request: its answer may come later.
  ASSERT_TRUE(runUntil([&] { return ctx_->ipv6Request == nullptr; }));
  // Two echo requests, one at start and one after the change.
  EXPECT_EQ(echo().requests("/address/api/v1/ip").size(), 2u);
}

TEST_F(Identity, TheIPv6EchoSetsTheAddressOnlyFromAGoodAnswer) {
  ASSERT_EQ(p2p::kConfig->set("fs/check_ipv6", 1), 0);
  start();
  ASSERT_TRUE(runUntil([&] { return ctx_->ipv6Request == nullptr; }));
  // The fake's first answer sets the address; each case then rescripts the body and asks again.
  EXPECT_EQ(ctx_->ipv6Address, "2001:db8::5");
  struct Case {
    const char* name;
    std::string body;
    std::string address;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"code 1", R"({"code":1,"data":{"ip":"2001:db8::9"}})", "2001:db8::5",
       "error ipv6 response, body 1:"},
      {"no data", R"({"code":0})", "2001:db8::5", "error ipv6 response, body 2:"},
      {"not json", "<html>", "2001:db8::5", "error ipv6 response, body 1:"},
      {"IPv4 text", R"({"code":0,"data":{"ip":"10.0.0.1"}})", "2001:db8::5", nullptr},
      {"bom",
       "\xEF\xBB\xBF"
       R"({"code":0,"data":{"ip":"2001:db8::7"}})",
       "2001:db8::7", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(echo().control("POST", "/__control/ipv6", json({{"raw", c.body}}).dump()).status,
              200);
    enginetest::LogCapture log;
    ctx_->requestIPv6Addr();
    ASSERT_TRUE(runUntil([&] { return ctx_->ipv6Request == nullptr; }));
    // A rejected body leaves the earlier address in place, so every rejecting case expects
    // 2001:db8::5. An IPv4 text is rejected without a log line; a leading byte-order mark is
    // accepted.
    EXPECT_EQ(ctx_->ipv6Address, c.address);
    bool seen = false;
    // rfind(prefix, 0) == 0 tests whether a line starts with the prefix. With no prefix expected,
    // seen stays false.
    for (const auto& line : log.lines()) seen |= c.log && line.rfind(c.log, 0) == 0;
    EXPECT_EQ(seen, c.log != nullptr);
  }
  // A failed exchange clears it.
  echo().setFault({{"path", "/address/api/v1/ip"}, {"status", 500}, {"times", 1}});
  enginetest::LogCapture log;
  ctx_->requestIPv6Addr();
  ASSERT_TRUE(runUntil([&] { return ctx_->ipv6Request == nullptr; }));
  EXPECT_EQ(ctx_->ipv6Address, "");
  EXPECT_TRUE(log.saw("check ipv6 error:500"));
}

// The host relay answers 500: a direct request with the same body follows.
TEST_F(Identity, AFailedRelayedRequestIsFollowedByADirectOne) {
  ASSERT_EQ(p2p::kConfig->set("fs/check_ipv6", 0), 0);
  ASSERT_EQ(p2p::kConfig->set("fs/enable_plx_request", 1), 0);
  int relayed = 0;
  // Replaces the relay with one that counts calls and answers every relayed request with an HTTP
  // 500, passing back the original args. The answer is posted as a command, so it arrives later
  // from the application's queue, not inside this call.
  p2p::http::setPlxRequestMethod([&](const char*, int, const char* args) {
    ++relayed;
    const std::string a = args;
    p2p::RCPtr<p2p::Command> c(new p2p::CommonCommand([a] {
      const std::string rsp = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
      p2p::http::onPLXRequestCallback(rsp.data(), static_cast<int>(rsp.size()), a.c_str());
    }));
    p2p::kApp->postCommand(c);
    return 0;
  });
  detect();
  start();
  ASSERT_TRUE(runUntil([&] { return ctx_->ready; }));
  // The lambda holds relayed by reference, so it is removed before the test's locals go away.
  p2p::http::setPlxRequestMethod(nullptr);
  EXPECT_EQ(relayed, 1);
  // One relayed attempt and one direct request reached the maker: the fallback is made once.
  EXPECT_EQ(idRequests(), 1u);
}

}  // namespace

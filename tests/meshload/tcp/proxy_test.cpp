// Requests through an HTTP proxy (the proxy fake in front of the CDN fake):
// plain http in absolute form, https through a CONNECT tunnel with TLS to
// the origin, a refused tunnel, and the proxy's credentials, which reach the
// proxy only and never a log line.
#include <event2/event.h>
#include <gtest/gtest.h>

#include <strings.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Application.h"
#include "fake_process.h"
#include "fixtures.h"
#include "framework/logger.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/pool.h"
#include "test_ca.h"

namespace p2p::http::tcp {
namespace {

using lirra::testing::FakeProcess;
using lirra::testing::TestCa;

TestCa& testCa() {
  static TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  return ca;
}

// Every log line of every level while alive.
class AllLogs {
 public:
  AllLogs() {
    current() = this;
    p2p::logger::enable("http", 0);
    p2p::logger::set(&AllLogs::add, &AllLogs::add, &AllLogs::add, &AllLogs::add, &AllLogs::add);
  }
  ~AllLogs() {
    p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
    current() = nullptr;
  }
  // Whether any line contains the text.
  bool contains(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  static AllLogs*& current() {
    static AllLogs* c = nullptr;
    return c;
  }
  static void add(const char* text) {
    if (AllLogs* c = current()) {
      std::lock_guard lock(c->mutex_);
      c->lines_.push_back(text);
    }
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Seen {
  int complete = 0;
  int status = 0;
  int errorCode = 0;
  std::string errorText;
  std::string body;
};

// Requests run on an engine driven by the test's own thread.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    testCa();
    app_.reset(p2p::Application::with("sync"));
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
    kConnPools = new ConnPools();
    proxy_ = std::make_unique<FakeProcess>("proxy_fake");
  }
  void TearDown() override {
    delete kConnPools;
    kConnPools = nullptr;
    event_free(tick_);
    app_.reset();
  }

  template <class F>
  bool runUntil(F done, std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    }
    return true;
  }

  // One GET through the proxy fake, with extra request headers.
  Seen fetch(const std::string& url, const Headers& extra = {}) {
    Seen s;
    Request* r = Request::with("tcp");
    r->setUrl(url);
    for (const auto& [k, v] : extra) r->setHeader(k, v);
    r->stream->setHttpProxy("127.0.0.1", proxy_->port());
    r->response->on("complete", [&s](Response* x) {
      ++s.complete;
      s.status = x->status;
      s.errorCode = x->errorCode();
      s.errorText = x->errorText();
      s.body = buf::toString(x->body);
    });
    EXPECT_EQ(r->execute(), 0);
    EXPECT_TRUE(runUntil([&] { return s.complete > 0; }));
    delete r;
    for (int i = 0; i < 20; ++i) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    return s;
  }

  static bool hasHeader(const nlohmann::json& record, const std::string& name) {
    for (const auto& h : record["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return true;
    return false;
  }
  static std::string headerOf(const nlohmann::json& record, const std::string& name) {
    for (const auto& h : record["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    return {};
  }

  std::unique_ptr<p2p::Application> app_;
  event* tick_ = nullptr;
  std::unique_ptr<FakeProcess> proxy_;
};

TEST_F(Proxy, PlainHttpGoesInAbsoluteForm) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=300000"});
  for (int i = 0; i < 2; ++i) {
    Seen s = fetch(cdn.url("/a.bin"));
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.errorCode, 0) << s.errorText;
    EXPECT_TRUE(s.body == lirra::testing::generatedContent("/a.bin", 300000)) << "bytes differ";
  }
  auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["target"], cdn.url("/a.bin")) << "absolute form";
  EXPECT_EQ(seen[1]["connection"], seen[0]["connection"]) << "the proxy connection is kept";
  EXPECT_EQ(cdn.requests("/a.bin").size(), 2u);
}

// A redirect's follow-up goes the way of the request it follows: through
// the proxy, not straight to the origin.
TEST_F(Proxy, RedirectFollowUpGoesThroughTheProxyToo) {
  FakeProcess cdn("cdn_fake", {"--generate", "/b.bin=1000"});
  cdn.setFault(R"({"path": "/a.bin", "redirect": "/b.bin", "times": 1})");
  Seen s = fetch(cdn.url("/a.bin"));
  EXPECT_EQ(s.status, 206) << "a follow-up asks for the range \"bytes=0-\"";
  EXPECT_EQ(s.errorCode, 0) << s.errorText;
  EXPECT_EQ(s.body, lirra::testing::generatedContent("/b.bin", 1000));
  auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 2u) << seen.dump(1);
  EXPECT_EQ(seen[0]["target"], cdn.url("/a.bin"));
  EXPECT_EQ(seen[1]["target"], cdn.url("/b.bin")) << "the follow-up in absolute form, to the proxy";
  EXPECT_EQ(cdn.requests("/b.bin").size(), 1u);
}

// So does a timed-out transfer's resume. (The proxy fake forwards whole
// answers, so the origin stalls before its status line.)
TEST_F(Proxy, ResumeAfterATimeOutGoesThroughTheProxyToo) {
  constexpr int kSize = 300000;
  FakeProcess cdn("cdn_fake", {"--generate", "/s.bin=" + std::to_string(kSize)});
  cdn.setFault(R"({"path": "/s.bin", "stall_ms": 600000, "times": 1})");
  Seen s;
  Request* r = Request::with("tcp");
  r->setUrl(cdn.url("/s.bin"));
  r->stream->setHttpProxy("127.0.0.1", proxy_->port());
  r->range(Range{0, kSize - 1});
  r->options |= kResumeContinue;
  r->maxResumeTime = 3;
  r->response->timeout = {600, 0};
  r->response->on("complete", [&s](Response* x) {
    ++s.complete;
    s.status = x->status;
    s.errorCode = x->errorCode();
    s.errorText = x->errorText();
    s.body = buf::toString(x->body);
  });
  ASSERT_EQ(r->execute(), 0);
  ASSERT_TRUE(runUntil([&] { return cdn.requests("/s.bin").size() >= 1; }));
  Response* first = r->response;
  ASSERT_NE(first->timeoutTimer, nullptr);
  event_active(first->timeoutTimer, EV_TIMEOUT, 0);  // the read timer fires
  ASSERT_TRUE(runUntil([&] { return s.complete > 0; }));
  EXPECT_EQ(s.errorCode, 0) << s.errorText;
  EXPECT_EQ(s.status, 206);
  EXPECT_TRUE(s.body == lirra::testing::generatedContent("/s.bin", kSize)) << "bytes differ";
  auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 2u) << seen.dump(1);
  EXPECT_EQ(seen[1]["target"], cdn.url("/s.bin")) << "the resume in absolute form, to the proxy";
  EXPECT_EQ(seen[1]["range"], "bytes=0-299999");
  EXPECT_EQ(cdn.requests("/s.bin").size(), 2u);
  delete r;
  for (int i = 0; i < 20; ++i) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
}

TEST_F(Proxy, HttpsGoesThroughATunnelWithTlsToTheOrigin) {
  constexpr uint64_t kSize = 2 * 1000 * 1000;
  FakeProcess cdn("cdn_fake", {"--generate", "/big.bin=" + std::to_string(kSize)},
                  {.tls = testCa().server()});
  for (int i = 0; i < 2; ++i) {
    Seen s = fetch(cdn.url("/big.bin"));
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.errorCode, 0) << s.errorText;
    ASSERT_EQ(s.body.size(), kSize);
    EXPECT_TRUE(s.body == lirra::testing::generatedContent("/big.bin", kSize)) << "bytes differ";
  }
  auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 1u) << "one tunnel for both requests, nothing else in plain form:\n"
                             << seen.dump(1);
  EXPECT_EQ(seen[0]["method"], "CONNECT");
  EXPECT_EQ(seen[0]["target"], "127.0.0.1:" + std::to_string(cdn.port()));
  auto origin = cdn.requests("/big.bin");
  ASSERT_EQ(origin.size(), 2u);
  EXPECT_EQ(origin[0]["target"], "/big.bin") << "origin form inside the tunnel";
  EXPECT_TRUE(origin[0]["tls"].get<bool>());
  EXPECT_EQ(origin[1]["connection"], origin[0]["connection"]);
  EXPECT_EQ(cdn.stats()["tls_failures"], 0);
}

TEST_F(Proxy, TunnelStillChecksTheOriginCertificate) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=100"},
                  {.tls = testCa().issue("other", {"elsewhere.test"})});
  Seen s = fetch(cdn.url("/a.bin"));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.errorCode, kErrEof);
  EXPECT_EQ(s.errorText, "close");
  EXPECT_EQ(cdn.stats()["requests"], 0) << "nothing was sent over the unverified channel";
  EXPECT_EQ(proxy_->requests().size(), 1u);
}

// A host name longer than the TLS library takes (it never meets the name
// service's length check through a tunnel) fails the TLS set-up: the
// connection ends at once instead of shaking hands without the name check.
TEST_F(Proxy, FailedTlsSetUpEndsTheConnection) {
  std::string host;
  for (int i = 0; i < 5; ++i) host += std::string(60, static_cast<char>('a' + i)) + ".";
  host += "test";  // 309 characters
  AllLogs logs;
  Request* r = Request::with("tcp");
  r->setUrl("https://" + host + ":443/a.bin");
  ASSERT_NE(r->url, nullptr);
  r->stream->setHttpProxy("127.0.0.1", proxy_->port());
  Seen s;
  r->response->on("complete", [&s](Response* x) {
    ++s.complete;
    s.errorCode = x->errorCode();
  });
  EXPECT_EQ(r->execute(), 1) << "the exchange cannot start";
  EXPECT_TRUE(runUntil([&] { return s.complete > 0; }));
  delete r;
  EXPECT_EQ(s.complete, 1);
  EXPECT_EQ(s.errorCode, kErrConnectionClosed);
  EXPECT_TRUE(logs.contains("tls setup for " + host + " failed"));
  EXPECT_EQ(proxy_->requests().size(), 0u) << "no tunnel was asked for";
}

TEST_F(Proxy, RefusedTunnelIsAnErrorNotTheOriginsAnswer) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=100"}, {.tls = testCa().server()});
  for (int status : {403, 407, 502}) {
    SCOPED_TRACE(status);
    proxy_->reset();
    proxy_->setFault(
        {{"path", "127.0.0.1:" + std::to_string(cdn.port())}, {"status", status}, {"times", 1}});
    Seen s = fetch(cdn.url("/a.bin"));
    EXPECT_EQ(s.status, 0) << "the proxy's status is not the origin's";
    EXPECT_EQ(s.errorCode, kErrEof);
    EXPECT_EQ(s.errorText, "proxy CONNECT refused: " + std::to_string(status));
    EXPECT_TRUE(s.body.empty());
  }
  EXPECT_EQ(cdn.stats()["connections"], 0);
  // The refused connections are gone: the next request gets a new tunnel.
  Seen ok = fetch(cdn.url("/a.bin"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, lirra::testing::generatedContent("/a.bin", 100));
}

TEST_F(Proxy, CredentialsReachOnlyTheProxyAndNoLog) {
  const std::string secret = "Basic dXNlcjpzM2NyM3Q=";
  FakeProcess plain("cdn_fake", {"--generate", "/p.bin=100"});
  FakeProcess tls("cdn_fake", {"--generate", "/t.bin=100"}, {.tls = testCa().server()});
  AllLogs logs;
  Seen a = fetch(plain.url("/p.bin"), {{"Proxy-Authorization", secret}});
  Seen b = fetch(tls.url("/t.bin"), {{"Proxy-Authorization", secret}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200) << b.errorText;
  auto seen = proxy_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(headerOf(seen[0], "Proxy-Authorization"), secret)
      << "absolute form carries it to the proxy";
  EXPECT_EQ(seen[1]["method"], "CONNECT");
  EXPECT_EQ(headerOf(seen[1], "Proxy-Authorization"), secret) << "the tunnel request carries it";
  auto origin = tls.requests("/t.bin");
  ASSERT_EQ(origin.size(), 1u);
  EXPECT_FALSE(hasHeader(origin[0], "Proxy-Authorization"))
      << "never sent through the tunnel to the origin";
  EXPECT_GT(logs.count(), 0u) << "debug logging was on";
  EXPECT_FALSE(logs.contains("dXNlcjpzM2NyM3Q")) << "a log line shows the proxy credentials";
}

}  // namespace
}  // namespace p2p::http::tcp

// TCP transport end to end: fetches from the CDN fake over HTTP and HTTPS
// (test CA) on 127.0.0.1 and [::1], resumption after a stall, connection
// reuse through the pools, TLS to a certificate of another name, and the
// loopback listener serving a virtual host to curl and to a pipelining
// client.
#include <arpa/inet.h>
#include <event2/event.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Application.h"
#include "Config.h"
#include "fake_process.h"
#include "fixtures.h"
#include "framework/logger.h"
#include "http/buffer_ops.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/connection.h"
#include "http/tcp/listener.h"
#include "http/tcp/pool.h"
#include "http/tcp/stream.h"
#include "http/url_access.h"
#include "http_client.h"
#include "meshload_test_access.h"
#include "test_ca.h"

namespace p2p::http::tcp {
namespace {

using lirra::testing::FakeProcess;
using lirra::testing::HttpConnection;
using lirra::testing::TestCa;

// The process's test CA; trusted through the extra CA file setting before
// the first TLS connection loads the store. mbedtls matches only DNS names,
// so the addresses are listed as DNS names too.
TestCa& testCa() {
  static TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  return ca;
}

constexpr uint64_t kSize = 5 * 1000 * 1000;

struct Seen {
  int complete = 0, success = 0;
  int status = 0;
  int errorCode = 0;
  std::string errorText;
  std::string body;
};

class Tcp : public ::testing::Test {
 protected:
  void SetUp() override {
    testCa();
    app_.reset(p2p::Application::with("sync"));
    // Keeps a blocking loop pass from waiting forever when nothing is due.
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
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
  void runIdle(int passes = 20) {
    for (int i = 0; i < passes; ++i) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }

  Request* client(const std::string& url, Seen& s) {
    Request* r = Request::with("tcp");
    r->setUrl(url);
    r->response->on("success", [&s](Response*) { ++s.success; });
    r->response->on("complete", [&s](Response* x) {
      ++s.complete;
      s.status = x->status;
      s.errorCode = x->errorCode();
      s.errorText = x->errorText();
      s.body = buf::toString(x->body);
    });
    return r;
  }
  Seen fetch(const std::string& url) {
    Seen s;
    Request* r = client(url, s);
    EXPECT_EQ(r->execute(), 0);
    EXPECT_TRUE(runUntil([&] { return s.complete > 0; }));
    delete r;
    runIdle();
    return s;
  }

  std::unique_ptr<p2p::Application> app_;
  event* tick_ = nullptr;
};

struct Origin {
  const char* host;
  bool tls;
};

class Fetch : public Tcp, public ::testing::WithParamInterface<Origin> {};

TEST_P(Fetch, FiveMegabytesByteIdentical) {
  const Origin o = GetParam();
  lirra::testing::FakeOptions opts{.host = o.host};
  if (o.tls) opts.tls = testCa().server();
  FakeProcess cdn("cdn_fake", {"--generate", "/big.bin=" + std::to_string(kSize)}, opts);
  Seen s = fetch(cdn.url("/big.bin"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.errorCode, 0) << s.errorText;
  ASSERT_EQ(s.body.size(), kSize);
  EXPECT_TRUE(s.body == lirra::testing::generatedContent("/big.bin", kSize)) << "bytes differ";
  EXPECT_EQ(cdn.stats()["tls_failures"], 0);
}

TEST_P(Fetch, StallMidBodyResumesByRange) {
  const Origin o = GetParam();
  lirra::testing::FakeOptions opts{.host = o.host};
  if (o.tls) opts.tls = testCa().server();
  FakeProcess cdn("cdn_fake", {"--generate", "/s.bin=" + std::to_string(kSize)}, opts);
  // The first answer stops after 1 MB for far longer than the test runs.
  cdn.setFault(R"({"path": "/s.bin", "stall_ms": 600000, "stall_after": 1000000, "times": 1})");
  Seen s;
  Request* r = client(cdn.url("/s.bin"), s);
  r->range(Range{0, kSize - 1});
  r->options |= kResumeContinue;
  r->maxResumeTime = 3;
  r->response->timeout = {600, 0};
  ASSERT_EQ(r->execute(), 0);
  Response* first = r->response;
  ASSERT_TRUE(runUntil([&] { return buf::length(first->body) >= 1000000 || first->finished; }));
  ASSERT_FALSE(first->finished);
  const std::string head = buf::toString(first->body);
  ASSERT_NE(first->timeoutTimer, nullptr);
  event_active(first->timeoutTimer, EV_TIMEOUT, 0);  // the read timer fires
  ASSERT_TRUE(runUntil([&] { return s.complete > 0; }));
  EXPECT_EQ(s.errorCode, 0) << s.errorText;
  EXPECT_EQ(head.size(), 1000000u);
  EXPECT_TRUE(head + s.body == lirra::testing::generatedContent("/s.bin", kSize)) << "bytes differ";
  auto reqs = cdn.requests("/s.bin");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["range"], "bytes=1000000-4999999");
  delete r;
  runIdle();
}

INSTANTIATE_TEST_SUITE_P(Origins, Fetch,
                         ::testing::Values(Origin{"127.0.0.1", false}, Origin{"127.0.0.1", true},
                                           Origin{"::1", false}, Origin{"::1", true}),
                         [](const auto& info) {
                           return std::string(info.param.host[0] == ':' ? "v6" : "v4") +
                                  (info.param.tls ? "_https" : "_http");
                         });

TEST_F(Tcp, PoolReusesOneConnectionAndOpensOnePerConcurrentRequest) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    lirra::testing::FakeOptions opts;
    if (tls) opts.tls = testCa().server();
    FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=1000", "--generate", "/b.bin=2000"}, opts);
    kConnPools = new ConnPools();
    for (int i = 0; i < 3; ++i) {
      Seen s = fetch(cdn.url("/a.bin"));
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, lirra::testing::generatedContent("/a.bin", 1000));
    }
    EXPECT_EQ(cdn.stats()["connections"], 1) << "three sequential GETs, one connection";

    Seen x, y;
    Request* a = client(cdn.url("/a.bin"), x);
    Request* b = client(cdn.url("/b.bin"), y);
    ASSERT_EQ(a->execute(), 0);
    ASSERT_EQ(b->execute(), 0);
    ASSERT_TRUE(runUntil([&] { return x.complete && y.complete; }));
    EXPECT_EQ(x.body, lirra::testing::generatedContent("/a.bin", 1000));
    EXPECT_EQ(y.body, lirra::testing::generatedContent("/b.bin", 2000));
    delete a;
    delete b;
    runIdle();
    EXPECT_EQ(cdn.stats()["connections"], 2) << "the idle one and one more";
    ConnPool* pool = kConnPools->get(originOf(cdn.url("/a.bin")));
    EXPECT_EQ(pool->idle.size(), 2u);
    EXPECT_TRUE(pool->busy.empty());
    delete kConnPools;
    kConnPools = nullptr;
  }
}

// A stream released from its answer's "success" handler (as the media
// proxy's range session does before asking for its next piece) hands the
// connection, which has read the whole answer, back to its pool: the next
// request goes over it and reads its own answer intact. It was dropped,
// and every piece connected anew.
TEST_F(Tcp, ReleasedFromItsSuccessHandlerTheConnectionIsReused) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    lirra::testing::FakeOptions opts;
    if (tls) opts.tls = testCa().server();
    FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=300000", "--generate", "/b.bin=70000"},
                    opts);
    kConnPools = new ConnPools();
    for (const char* path : {"/a.bin", "/b.bin", "/a.bin"}) {
      SCOPED_TRACE(path);
      Seen s;
      Request* r = client(cdn.url(path), s);
      r->response->on("success", [](Response* x) {
        if (x->stream) x->stream->detach();
      });
      ASSERT_EQ(r->execute(), 0);
      ASSERT_TRUE(runUntil([&] { return s.complete > 0; }));
      EXPECT_EQ(s.status, 200);
      const size_t size = std::string(path) == "/a.bin" ? 300000 : 70000;
      EXPECT_TRUE(s.body == lirra::testing::generatedContent(path, size));
      delete r;
      runIdle();
    }
    EXPECT_EQ(cdn.stats()["connections"], 1) << "three answers, one connection";
    delete kConnPools;
    kConnPools = nullptr;
  }
}

TEST_F(Tcp, ConnectionCloseDropsPooledConnection) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=100"});
  kConnPools = new ConnPools();
  Seen s;
  Request* r = client(cdn.url("/a.bin"), s);
  r->setHeader("Connection", "close");
  ASSERT_EQ(r->execute(), 0);
  ASSERT_TRUE(runUntil([&] { return s.complete > 0; }));
  delete r;
  runIdle();
  ConnPool* pool = kConnPools->get(originOf(cdn.url("/a.bin")));
  EXPECT_TRUE(pool->idle.empty() && pool->busy.empty());
  fetch(cdn.url("/a.bin"));
  EXPECT_EQ(cdn.stats()["connections"], 2);
}

TEST_F(Tcp, TlsToCertificateOfAnotherNameFails) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=100"},
                  {.tls = testCa().issue("wrong", {"elsewhere.test"})});
  Seen s = fetch(cdn.url("/a.bin"));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.success, 0);
  EXPECT_EQ(s.errorCode, kErrEof);
  EXPECT_EQ(s.errorText, "close");
  EXPECT_TRUE(s.body.empty());
  EXPECT_EQ(cdn.stats()["requests"], 0) << "nothing was sent over the unverified channel";
}

TEST_F(Tcp, RefusedAddressFailsWithConnectFail) {
  // A port nobody listens on: bind one, note it, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);
  Seen s = fetch("http://127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) + "/x");
  EXPECT_EQ(s.errorCode, kErrEof);
  EXPECT_EQ(s.errorText, "connect fail!");
}

// A follow-up's stream (redirect, resume) gets every option of the stream
// it follows; a stream of another kind takes none.
TEST(StreamOptions, FollowUpsCarryEveryOption) {
  Stream a;
  a.setHttpProxy("127.0.0.1", 3128);
  a.setHostNetFamily(AF_INET6);
  a.setRcvBufSize(65536);
  a.setDelayACK(true);
  Stream b;
  a.copyOptionsTo(&b);
  EXPECT_EQ(b.proxyHost, "127.0.0.1");
  EXPECT_EQ(b.proxyPort, 3128);
  EXPECT_EQ(b.hostNetFamily, AF_INET6);
  EXPECT_EQ(b.rcvBufSize, 65536u);
  EXPECT_EQ(b.delayAck, 1);
}

TEST(ConnectionHelpers, AddressLiteralsAndOrigins) {
  struct {
    const char* text;
    bool v4, v6;
    const char* bare;
  } cases[] = {
      {"127.0.0.1", true, false, "127.0.0.1"}, {"::1", false, true, "::1"},
      {"[::1]", false, true, "::1"},           {"[]", false, false, ""},
      {"localhost", false, false, ""},         {"1.2.3", false, false, ""},
  };
  for (const auto& c : cases) {
    bool v4, v6;
    std::string bare;
    EXPECT_EQ(Connection::checkIPAddr(c.text, v4, v6, bare), c.v4 || c.v6) << c.text;
    EXPECT_EQ(v4, c.v4) << c.text;
    EXPECT_EQ(v6, c.v6) << c.text;
    EXPECT_EQ(bare, c.bare) << c.text;
  }
  EXPECT_EQ(originOf("http://a"), "http://a");
  EXPECT_EQ(originOf("http://ab/x?y=/"), "http://ab");
  EXPECT_EQ(originOf("https://Host:8443/p/q"), "https://Host:8443");
}

// ---- listener ---------------------------------------------------------------

class Host : public Server {
 public:
  explicit Host(const std::string& n) { name = n; }
};

class Serve : public Tcp {
 protected:
  void SetUp() override {
    Tcp::SetUp();
    listener = new Listener();
    port = listener->listen(0, false);
    ASSERT_GT(port, 1);
    hub.add(listener);
    auto* h = new Host("music.local");
    h->get(PrefixMatch("/"), [this](Request* req, Response* res) {
      paths.push_back(urlpart::path(req->url));
      res->status = 200;
      res->setHeader("Content-Type", "text/plain");
      res->setBody("answer " + urlpart::path(req->url));
      res->close();
    });
    hub.add(h);
  }
  void TearDown() override {
    hub.destroy();
    Tcp::TearDown();
  }
  // Runs `work` on another thread while the engine loop serves it.
  std::string serveWhile(std::function<std::string()> work) {
    std::string out;
    bool done = false;
    std::thread t([&] {
      out = work();
      done = true;
    });
    bool ok = runUntil([&] { return done; });
    t.join();
    EXPECT_TRUE(ok);
    return out;
  }

  // A plain TCP connect to the listener's port at `address`, the connect's
  // result in *rc; `rcvBuf`, when not 0, is the socket's receive buffer,
  // set before the connect.
  int dial(const char* address, int* rc, int rcvBuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvBuf != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    inet_pton(AF_INET, address, &sin.sin_addr);
    *rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    return fd;
  }
  // A plain connection to the listener (the kernel completes it before any
  // accept).
  int connectToListener() {
    int rc = -1;
    const int fd = dial("127.0.0.1", &rc);
    EXPECT_EQ(rc, 0);
    return fd;
  }

  Hub hub;
  Listener* listener = nullptr;
  int port = 0;
  std::vector<std::string> paths;
};

TEST_F(Serve, BindsLoopbackOnlyAndAvoidsTheReservedPort) {
  ASSERT_EQ(listener->connections().size(), 0u);
  // The bound address is 127.0.0.1: a connect to another local address of
  // the machine's loopback range is refused.
  int rc = 0;
  close(dial("127.0.0.2", &rc));
  EXPECT_NE(rc, 0);

  Listener other;
  int p = other.listen(kAvoidedPort, false);
  EXPECT_GT(p, 1);
  EXPECT_NE(p, kAvoidedPort);
  // A taken port: the listener still ends up listening, on another port.
  Listener third;
  int q = third.listen(static_cast<uint16_t>(port), false);
  EXPECT_GT(q, 1);
  EXPECT_NE(q, port);
}

TEST_F(Serve, CurlGetsTheVirtualHostOverOneKeptConnection) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/music.local";
  std::string out = serveWhile([&] {
    std::string cmd = "curl -sS -v --http1.1 " + base + "/one " + base + "/two 2>&1";
    std::string text;
    FILE* f = popen(cmd.c_str(), "r");
    char chunk[4096];
    size_t n;
    while (f && (n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    if (f) pclose(f);
    return text;
  });
  EXPECT_NE(out.find("answer /one"), std::string::npos) << out;
  EXPECT_NE(out.find("answer /two"), std::string::npos) << out;
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_EQ(paths, (std::vector<std::string>{"/one", "/two"}));
}

// A request that is in the socket when its connection is accepted is read
// and answered in the loop pass of the accept, not a pass later; one sent
// after the accept comes with the read event as before.
TEST_F(Serve, ARequestWaitingAtTheAcceptIsAnsweredInThatLoopPass) {
  auto ask = [](int fd, const std::string& path) {
    const std::string req = "GET /music.local" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    return send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size());
  };
  auto answer = [](int fd) {
    std::string text;
    char chunk[4096];
    while (text.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) break;
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  };

  const int early = connectToListener();  // the kernel completes it before any accept
  ASSERT_TRUE(ask(early, "/early"));
  for (int i = 0; i < 100 && listener->connections().empty(); ++i)
    event_base_loop(p2p::kEngine, EVLOOP_ONCE);
  ASSERT_EQ(listener->connections().size(), 1u);
  EXPECT_EQ(paths, std::vector<std::string>{"/early"}) << "read in the accept's pass";
  EXPECT_NE(answer(early).find("200 OK"), std::string::npos);

  const int late = connectToListener();
  for (int i = 0; i < 100 && listener->connections().size() < 2; ++i)
    event_base_loop(p2p::kEngine, EVLOOP_ONCE);
  ASSERT_EQ(listener->connections().size(), 2u);
  EXPECT_EQ(paths.size(), 1u) << "nothing to read yet";
  ASSERT_TRUE(ask(late, "/late"));
  ASSERT_TRUE(runUntil([&] { return paths.size() == 2; }));
  EXPECT_NE(answer(late).find("200 OK"), std::string::npos);
  close(early);
  close(late);
  EXPECT_TRUE(runUntil([&] { return listener->connections().empty(); }));
}

TEST_F(Serve, PipelinedRequestsAreAnsweredInOrder) {
  std::string out = serveWhile([&] {
    int rc = -1;
    const int fd = dial("127.0.0.1", &rc);
    if (rc != 0) return std::string("connect failed");
    std::string reqs;
    for (const char* p : {"/a", "/b", "/c"})
      reqs += std::string("GET /music.local") + p + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, reqs.data(), reqs.size(), 0);
    std::string text;
    char chunk[4096];
    while (text.find("answer /c") == std::string::npos) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return text;
  });
  size_t a = out.find("answer /a"), b = out.find("answer /b"), c = out.find("answer /c");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/c"}));
}

// A request that cannot be read, or has no usable Host, gets a 400 and the
// connection ends: nothing after it (a request hidden in its body above all)
// is read as a request of its own.
TEST_F(Serve, BadRequestsGet400AndTheConnectionCloses) {
  const std::string hidden = "GET /music.local/hidden HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no Host", "GET /music.local/a HTTP/1.1\r\n\r\n"},
      {"empty Host", "GET /music.local/a HTTP/1.1\r\nHost: \r\n\r\n"},
      {"Host with a space", "GET /music.local/a HTTP/1.1\r\nHost: a b\r\n\r\n"},
      {"negative length",
       "POST /music.local/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n" + hidden},
      {"length with chunked",
       "POST /music.local/a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n"
       "0\r\n\r\n" +
           hidden},
      {"broken header",
       "GET /music.local/a HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon\r\n\r\n" + hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = serveWhile([&] {
      HttpConnection conn("127.0.0.1", port);
      conn.send(c.bytes);
      std::string text;
      try {
        for (;;) {
          std::string more = conn.readSome(std::chrono::seconds(30));
          if (more.empty()) return text + "<closed>";
          text += more;
        }
      } catch (const std::exception&) {
        return text + "<still open>";
      }
    });
    EXPECT_EQ(out.substr(0, 25), "HTTP/1.1 400 Bad Request\r") << out;
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << "one answer only:\n" << out;
    EXPECT_EQ(out.substr(out.size() - 8), "<closed>") << out;
  }
  EXPECT_TRUE(paths.empty()) << "no handler saw any of them";
}

// A client that sends a thousand pipelined requests for 1 MiB each and never
// reads gets one answer queued at a time: the next request is read only
// once the output has drained below the watermark, and reading resumes the
// serving.
TEST_F(Serve, PipelinedRequestsWaitForEarlierAnswersToDrain) {
  using p2p::test::Access;
  auto* big = new Host("big.local");
  int served = 0;
  const std::string mib(1 << 20, 'x');
  big->get(PrefixMatch("/"), [&](Request*, Response* res) {
    ++served;
    res->status = 200;
    res->setBody(mib);
    res->close();
  });
  hub.add(big);
  int rc = -1;
  const int fd = dial("127.0.0.1", &rc, 65536);
  ASSERT_EQ(rc, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string reqs;
  for (int i = 0; i < 1000; ++i) reqs += "GET /big.local/r HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  size_t sent = 0;
  auto pump = [&] {
    if (sent < reqs.size()) {
      ssize_t n = send(fd, reqs.data() + sent, reqs.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
  };
  auto conn = [&]() -> Connection* {
    return listener->connections().size() == 1 ? *listener->connections().begin() : nullptr;
  };
  ASSERT_TRUE(runUntil([&] {
    pump();
    return conn() && Access::holding(*conn()) && sent == reqs.size();
  }));
  runIdle(50);
  const int atHold = served;
  EXPECT_LT(served, 50) << "answers are not made ahead of the client";
  ASSERT_NE(conn(), nullptr);
  EXPECT_TRUE(Access::holding(*conn()));
  EXPECT_LE(Access::outputLength(*conn()), kDefaultOutputWatermark + mib.size() + 4096);

  // The client reads: the held requests are served again.
  size_t got = 0;
  char chunk[65536];
  ASSERT_TRUE(runUntil([&] {
    ssize_t n;
    while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) got += static_cast<size_t>(n);
    return served >= atHold + 3;
  }));
  EXPECT_GT(got, 2 * mib.size());
  // The test turns the loop itself, without the engine's SIGPIPE guard:
  // the server's writes after this close must not end the test program.
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  close(fd);
  ASSERT_TRUE(runUntil([&] { return listener->connections().empty(); }));
  timespec none{0, 0};
  while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The read callback reads past libevent's 4 KiB: a client connection takes
// up to kMaxReadPerEvent of what the socket holds in one callback (only the
// first kFirstAnswerRead right after it wrote a request, then the full
// amount again), a server connection reads ahead only up to one request
// header's worth of unparsed input, and one that holds its next request
// back reads nothing.
TEST_F(Tcp, ReadCallbackTakesWhatTheSocketHoldsUpToItsLimit) {
  using p2p::test::Access;
  struct Case {
    const char* name;
    bool server;
    bool hold;
    bool asked;   // a client that has just written its request
    size_t held;  // unparsed input already waiting
    size_t expect;
    size_t next;  // what the next read callback adds
  } cases[] = {
      {"client", false, false, false, 0, kMaxReadPerEvent, kMaxReadPerEvent},
      {"client that has just asked", false, false, true, 0, kFirstAnswerRead, kMaxReadPerEvent},
      {"server, nothing waiting", true, false, false, 0, kServerReadAhead, 0},
      {"server, part of a header waiting", true, false, false, 5000, kServerReadAhead - 5000, 0},
      {"server, a header's worth waiting", true, false, false, kServerReadAhead, 0, 0},
      {"server holding its next request", true, true, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int big = 4 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
    const std::string bytes(3 * kMaxReadPerEvent, 'x');
    size_t sent = 0;
    for (ssize_t n; sent < bytes.size() &&
                    (n = send(sv[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL)) > 0;)
      sent += static_cast<size_t>(n);
    ASSERT_GT(sent, 2 * kMaxReadPerEvent);

    auto* conn = new Connection();
    conn->init();
    conn->adopt(sv[0]);
    conn->parseUrl();
    ASSERT_EQ(conn->establish(), 0);
    if (c.server) conn->serveLimits(c.hold ? 1 : 0, 0, 0);
    if (c.held) buf::append(conn->input, std::string(c.held, 'h'));
    if (c.hold) {
      buf::append(conn->pending, std::string(64, 'o'));
      conn->nextExchange();
      ASSERT_TRUE(Access::holding(*conn));
    }
    if (c.asked) {
      p2p::Buffer request;
      buf::append(request, std::string("GET / HTTP/1.1\r\n\r\n"));
      ASSERT_EQ(conn->write(request), 0);
    }
    EXPECT_EQ(Access::readMore(*conn), 0);
    EXPECT_EQ(evbuffer_get_length(bufferevent_get_input(conn->bev)), c.expect);
    EXPECT_EQ(Access::readMore(*conn), 0);
    EXPECT_EQ(evbuffer_get_length(bufferevent_get_input(conn->bev)), c.expect + c.next);
    conn->onDisconnect = nullptr;
    delete conn;
    close(sv[1]);
  }
}

// A plain connection's writes reach the socket within the call, without a
// loop turn; what the socket does not take waits in the channel, and bytes
// written meanwhile go behind it, never past it. The peer reads everything
// in the order written.
TEST_F(Tcp, PlainWritesGoOutAtOnceAndInOrderBehindWhatWaits) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int small = 64 * 1024;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
  auto* conn = new Connection();
  conn->init();
  conn->adopt(sv[0]);
  ASSERT_EQ(conn->establish(), 0);

  char got[16] = {0};
  p2p::Buffer hello;
  buf::append(hello, std::string("hello"));
  conn->write(hello);
  memset(got, 0, sizeof got);
  EXPECT_EQ(recv(sv[1], got, sizeof got, MSG_DONTWAIT), 5) << "written in the call";
  EXPECT_STREQ(got, "hello");

  // More than both socket buffers hold: the rest waits in the channel.
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7919 % 26);
  p2p::Buffer first;
  buf::append(first, big);
  conn->write(first);
  ASSERT_GT(p2p::test::Access::outputLength(*conn), 0u) << "the socket took everything";
  // The peer takes what the socket held: the socket has room again while
  // the channel still holds the rest.
  std::string seen;
  char chunk[65536];
  for (ssize_t n; (n = recv(sv[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
    seen.append(chunk, static_cast<size_t>(n));
  ASSERT_FALSE(seen.empty());
  for (const char* piece : {"-after", "-and-after"}) {
    p2p::Buffer b;
    buf::append(b, std::string(piece));
    conn->write(b);
  }
  const std::string expect = big + "-after-and-after";
  ASSERT_TRUE(runUntil(
      [&] {
        for (ssize_t n; (n = recv(sv[1], chunk, sizeof chunk, MSG_DONTWAIT)) > 0;)
          seen.append(chunk, static_cast<size_t>(n));
        return seen.size() >= expect.size();
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(seen.size(), expect.size());
  EXPECT_TRUE(seen == expect) << "the bytes arrived out of order";
  conn->onDisconnect = nullptr;
  delete conn;
  close(sv[1]);
}

// A client connection reads the socket through its own read event: the
// answer's bytes that come with the peer's close are delivered before the
// end is reported, once; a paused connection delivers nothing, and
// resuming delivers what waits from the loop, not inside the call.
TEST_F(Tcp, ClientReadsDeliverBytesBeforeTheEndAndWaitWhilePaused) {
  for (bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "paused first" : "reading");
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    socklen_t len = sizeof sa;
    getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);

    auto* conn = new Connection();
    conn->init();
    conn->url = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/";
    ASSERT_EQ(conn->parseUrl(), 0);
    ASSERT_EQ(conn->establish(), 0);
    std::string delivered;
    int ends = 0;
    std::string endText;
    conn->onReadable = [&](Connection* c) {
      delivered += buf::toString(c->input);
      buf::clear(c->input);
    };
    conn->onDisconnect = [&](Connection* c) {
      ++ends;
      endText = c->closeText;
    };
    ASSERT_EQ(conn->connect(), 0);
    ASSERT_TRUE(runUntil([&] { return conn->fd >= 0; }, std::chrono::seconds(30)));
    if (pause) conn->pauseReading(true);
    int peer = accept(ls, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const std::string answer(300 * 1024, 'z');
    std::thread writer([&] {
      size_t sent = 0;
      for (ssize_t n; sent < answer.size() && (n = send(peer, answer.data() + sent,
                                                        answer.size() - sent, MSG_NOSIGNAL)) > 0;)
        sent += static_cast<size_t>(n);
      shutdown(peer, SHUT_WR);
    });
    if (pause) {
      // The peer's bytes and its close wait in the socket meanwhile.
      for (int i = 0; i < 20; ++i) {
        event_base_loop(p2p::kEngine, EVLOOP_ONCE);
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(ends, 0);
      }
      writer.join();
      conn->pauseReading(false);
      EXPECT_TRUE(delivered.empty()) << "delivered inside pauseReading";
    }
    ASSERT_TRUE(runUntil([&] { return ends > 0; }, std::chrono::seconds(60)));
    if (!pause) writer.join();
    EXPECT_EQ(delivered.size(), answer.size());
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(endText, "close");
    runIdle();  // the connection deleted itself
    close(peer);
    close(ls);
  }
}

// Idle connections and requests whose header does not come whole are
// closed after the limits that the settings give; the limits are timers of
// the engine's loop, fired here rather than waited for.
TEST_F(Serve, IdleAndSlowHeaderConnectionsCloseAfterTheirLimits) {
  using p2p::test::Access;
  ASSERT_NE(p2p::kConfig, nullptr);
  ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
  ASSERT_EQ(p2p::kConfig->set("fs/http_idle_timeout", 4321), 0);
  ASSERT_EQ(p2p::kConfig->set("fs/http_header_timeout", 1234), 0);
  auto conn = [&]() -> Connection* {
    return listener->connections().size() == 1 ? *listener->connections().begin() : nullptr;
  };
  auto timer = [&](const char* what) {
    return conn() && Access::serverTimer(*conn()) && Access::serverTimerWhat(*conn()) == what;
  };
  auto closedByServer = [&](int fd) {
    char c;
    EXPECT_TRUE(runUntil([&] { return listener->connections().empty(); }));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string rest;
    ssize_t n;
    while ((n = recv(fd, &c, 1, 0)) > 0) rest += c;
    return n == 0;
  };

  {
    SCOPED_TRACE("nothing sent");
    int fd = connectToListener();
    ASSERT_TRUE(runUntil([&] { return timer("idle"); }));
    EXPECT_EQ(Access::serverTimerMs(*conn()), 4321u);
    event_active(Access::serverTimer(*conn()), EV_TIMEOUT, 0);
    EXPECT_TRUE(closedByServer(fd));
    close(fd);
  }
  {
    SCOPED_TRACE("half a header");
    int fd = connectToListener();
    const std::string part = "GET /music.local/slow HTTP/1.1\r\nHo";
    send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(runUntil([&] { return timer("header"); }));
    EXPECT_EQ(Access::serverTimerMs(*conn()), 1234u);
    event_active(Access::serverTimer(*conn()), EV_TIMEOUT, 0);
    EXPECT_TRUE(closedByServer(fd));
    close(fd);
  }
  {
    SCOPED_TRACE("kept alive after an answer");
    int fd = connectToListener();
    const std::string req = "GET /music.local/kept HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(runUntil([&] { return paths.size() == 1 && timer("idle"); }));
    EXPECT_EQ(Access::serverTimerMs(*conn()), 4321u);
    event_active(Access::serverTimer(*conn()), EV_TIMEOUT, 0);
    EXPECT_TRUE(closedByServer(fd));
    close(fd);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/kept"}))
      << "the half request never reached a handler";
}

TEST_F(Serve, TcpClientReachesOwnListener) {
  Seen s = fetch("http://127.0.0.1:" + std::to_string(port) + "/music.local/self");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "answer /self");
}

// An origin that answers every request on a connection with the same raw
// bytes and then keeps the connection open until the client closes it.
class RawOrigin {
 public:
  explicit RawOrigin(std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++connections;
        current_ = c;
        std::string in;
        char chunk[4096];
        for (;;) {
          ssize_t n = recv(c, chunk, sizeof chunk, 0);
          if (n <= 0) break;
          in.append(chunk, static_cast<size_t>(n));
          size_t end;
          while ((end = in.find("\r\n\r\n")) != std::string::npos) {
            in.erase(0, end + 4);
            send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
          }
        }
        current_ = -1;
        ::close(c);
      }
    });
  }
  ~RawOrigin() {
    // Ends the connection being served, then the accept loop.
    if (int c = current_; c >= 0) shutdown(c, SHUT_RDWR);
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::atomic<int> connections{0};

 private:
  std::string answer_;
  int fd_ = -1;
  std::atomic<int> current_{-1};
  int port_ = 0;
  std::thread thread_;
};

// An origin request (kPublicOrigin) connects only to public addresses,
// whatever named the address: a literal, a pooled connection made for
// another caller, or a redirect. "fs/allow_private_xhost" 1 opens the
// local addresses (how the tests reach their fakes).
TEST_F(Tcp, OriginRequestsConnectOnlyToPublicAddresses) {
  ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
  RawOrigin origin("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  const std::string target = origin.url("/x");
  auto originFetch = [&](const std::string& url, Seen& s,
                         const std::function<void(Request*)>& onRedirect = nullptr) {
    Request* r = client(url, s);
    r->options |= kPublicOrigin;
    if (onRedirect) r->on("redirect", onRedirect);
    r->execute();
    EXPECT_TRUE(runUntil([&] { return s.complete > 0; }, std::chrono::seconds(10)));
    runIdle();
    return r;
  };
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "own connection");
    if (pooled) kConnPools = new ConnPools();
    if (pooled) {
      // A plain request leaves an idle connection to the address behind.
      Seen plain = fetch(target);
      EXPECT_EQ(plain.body, "ok");
    }
    const int before = origin.connections;
    p2p::kConfig->set<int>("fs/allow_private_xhost", 0);
    Seen refused;
    delete originFetch(target, refused);
    EXPECT_EQ(refused.success, 0);
    EXPECT_EQ(refused.errorText, "origin address refused");
    EXPECT_EQ(origin.connections, before) << "no connection was made";
    if (pooled) {
      // (The origin serves one connection at a time: the idle one goes.)
      delete kConnPools;
      kConnPools = new ConnPools();
    }

    p2p::kConfig->set<int>("fs/allow_private_xhost", 1);
    Seen allowed;
    delete originFetch(target, allowed);
    EXPECT_EQ(allowed.body, "ok");
    delete kConnPools;
    kConnPools = nullptr;
  }
  // A redirect's target passes the same rule: an allowed origin that sends
  // the request on to an address that is not (the setting changes when
  // the redirect is taken, as if the second address were private).
  RawOrigin redirector("HTTP/1.1 302 Found\r\nLocation: " + target +
                       "\r\nContent-Length: 0\r\n\r\n");
  const int before = origin.connections;
  Seen redirected;
  std::vector<Request*> followUps;
  Request* first = originFetch(redirector.url("/r"), redirected, [&](Request* n) {
    followUps.push_back(n);
    EXPECT_NE(n->options & kPublicOrigin, 0) << "the follow-up keeps the rule";
    p2p::kConfig->set<int>("fs/allow_private_xhost", 0);
  });
  EXPECT_EQ(followUps.size(), 1u);
  EXPECT_EQ(redirected.success, 0);
  EXPECT_EQ(redirected.errorText, "origin address refused");
  EXPECT_EQ(origin.connections, before);
  delete first;  // and the follow-up of its chain
  runIdle();
}

// A connection whose exchange did not end with a whole, well-formed answer
// is in an unknown state (unread body bytes, broken framing): it never goes
// back to the pool, and the next request opens a connection of its own.
TEST_F(Tcp, FailedOrAbandonedExchangeDropsItsConnection) {
  struct Case {
    const char* name;
    std::string answer;
    bool abandon;  // the caller deletes the request once the header is read
  } cases[] = {
      {"broken chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       false},
      {"abandoned mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawOrigin origin(c.answer);
    kConnPools = new ConnPools();
    for (int round = 0; round < 2; ++round) {
      Seen s;
      bool headerRead = false;
      Request* r = client(origin.url("/x"), s);
      r->response->on("parsed", [&](Response*) { headerRead = true; });
      ASSERT_EQ(r->execute(), 0);
      ASSERT_TRUE(runUntil([&] { return c.abandon ? headerRead : s.complete > 0; }));
      if (!c.abandon) {
        EXPECT_NE(s.errorCode, 0);
      }
      EXPECT_EQ(s.success, 0);
      delete r;
      runIdle();
      ConnPool* pool = kConnPools->get(originOf(origin.url("/x")));
      EXPECT_TRUE(pool->idle.empty()) << "round " << round;
      EXPECT_TRUE(pool->busy.empty()) << "round " << round;
    }
    EXPECT_EQ(origin.connections.load(), 2) << "each request had a connection of its own";
    delete kConnPools;
    kConnPools = nullptr;
  }
}

// Warnings and errors of the HTTP stack reach the sinks whatever the module
// table says; only debug and info lines follow the "http" module's level.
TEST(HttpLog, FailuresAreLoggedWithTheHttpModuleOff) {
  static std::vector<std::string> warns, errors, debugs;
  warns.clear();
  errors.clear();
  debugs.clear();
  p2p::logger::resetModules();
  p2p::logger::set([](const char* t) { debugs.push_back(t); }, nullptr, nullptr,
                   [](const char* t) { warns.push_back(t); },
                   [](const char* t) { errors.push_back(t); });
  std::unique_ptr<p2p::Application> app(p2p::Application::with("sync"));
  int port = 0;
  {
    Connection c;
    c.url = "http://[::1/x";  // does not parse
    EXPECT_EQ(c.parseUrl(), 1);
    Listener first, second;
    port = first.listen(0, false);
    ASSERT_GT(port, 1);
    EXPECT_GT(second.listen(static_cast<uint16_t>(port), false), 1);  // on another port
  }
  p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
  app.reset();
  ASSERT_GE(warns.size(), 1u);
  EXPECT_EQ(warns[0], "url parse to uri fail:http://[::1/x");
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Couldn't create tcp listener on port " + std::to_string(port), 0), 0u)
      << errors[0];
  for (const auto& d : debugs)
    EXPECT_EQ(d.find("Connection init"), std::string::npos) << "debug lines stay gated: " << d;
}

TEST(NameQueries, HostAndAddressArePercentEncoded) {
  EXPECT_EQ(lookupUrl(5000, "cdn.example", 0),
            "http://127.0.0.1:5000/resolver.meshload/d?dn=cdn.example&family=0");
  EXPECT_EQ(lookupUrl(5000, "a&family=2#x", 30),
            "http://127.0.0.1:5000/resolver.meshload/d?dn=a%26family%3D2%23x&family=30");
  EXPECT_EQ(delUrl(7, "h", "::1&dn=x"),
            "http://127.0.0.1:7/resolver.meshload/del?dn=h&ip=%3A%3A1%26dn%3Dx");
}

// A stand-in name service on the test's own listener answers the lookups.
TEST_F(Serve, HostNamesAreLookedUpThroughTheNameService) {
  auto* resolver = new Host(kResolverHost);
  std::vector<std::string> asked;
  std::string answer = "127.0.0.1;not-an-address;127.0.0.1";
  int status = 200;
  resolver->get(PrefixMatch("/d"), [&](Request* req, Response* res) {
    asked.push_back(req->urlText());
    res->status = status;
    res->setBody(answer);
    res->close();
  });
  hub.add(resolver);
  kDnsPort = static_cast<uint16_t>(port);
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=3000"});
  Seen s = fetch("http://localhost:" + std::to_string(cdn.port()) + "/a.bin");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, lirra::testing::generatedContent("/a.bin", 3000));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("/d?dn=localhost&family=0"), std::string::npos) << asked[0];

  status = 404;
  answer = "";
  Seen f = fetch("http://nowhere.test:" + std::to_string(cdn.port()) + "/a.bin");
  EXPECT_EQ(f.errorCode, kErrDns);
  EXPECT_EQ(f.errorText, "Dns record not found!");
  kDnsPort = 0;
}

}  // namespace
}  // namespace p2p::http::tcp

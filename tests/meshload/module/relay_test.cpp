// The host relay end to end: a test send function plays the host, carries
// the serialised request to the CDN fake over its own socket and hands the
// raw answer back; plus the table's rules for ids, arguments and answers
// that come late, wrong or not at all.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Application.h"
#include "fake_process.h"
#include "fixtures.h"
#include "framework/logger.h"
#include "http/buffer_ops.h"
#include "http/plx/relay.h"
#include "http/plx/stream.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"

namespace p2p::http {
namespace {

using lirra::testing::FakeProcess;
using namespace std::chrono_literals;

// What the "host" was given.
struct Sent {
  std::string data;
  std::string args;
};

// The log is a function-local static shared by every test, so SetUp clears it before each one.
std::vector<Sent>& sentLog() {
  static std::vector<Sent> v;
  return v;
}

// Stands in for the host's send function: it records a copy of the request bytes, taken by length
// so embedded NULs survive, together with the argument string. Returning 0 accepts the request;
// HostRefusalAndNoHostAtAll shows that a negative return is passed back as a refusal.
int sendToLog(const char* data, int length, const char* args) {
  sentLog().push_back({std::string(data, static_cast<size_t>(length)), args});
  return 0;
}

// Sends one request's bytes to 127.0.0.1:port and reads one whole answer
// (Content-Length framed, as the CDN fake answers).
std::string roundTrip(uint16_t port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
  // A failed connect yields an empty answer, which the caller asserts against.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return {};
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string in;
  char chunk[65536];
  // want stays npos until the header block has been seen, so the loop reads on until the full
  // length arrives or the peer closes or errors.
  size_t want = std::string::npos;
  while (in.size() < want) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
    size_t head = in.find("\r\n\r\n");
    if (want == std::string::npos && head != std::string::npos) {
      size_t cl = in.find("Content-Length: ");
      // The total is the header end plus 4 plus Content-Length. For example, a header ending at
      // offset 100 with Content-Length 200000 gives want = 200104. The check cl < head fails when
      // the field is missing (npos) or appears only in the body, and then just the headers are
      // awaited.
      want = head + 4 + (cl < head ? std::stoul(in.substr(cl + 16)) : 0);
    }
  }
  close(fd);
  return in;
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    sentLog().clear();
    app_.reset(p2p::Application::with("sync"));
    // This persistent no-op timer fires every 20 ms, so each blocking EVLOOP_ONCE in runUntil
    // returns often enough to re-test its condition and the deadline.
    tick_ = event_new(
        p2p::kEngine, -1, EV_PERSIST, [](int, short, void*) {}, nullptr);
    timeval tv{0, 20000};
    event_add(tick_, &tv);
    // Registering the send function is what makes Request::with("plx") yield a relay stream;
    // without one it returns null.
    setPlxRequestMethod(&sendToLog);
  }
  void TearDown() override {
    // The send function is unregistered before the loop event and the application are torn down.
    setPlxRequestMethod(nullptr);
    event_free(tick_);
    app_.reset();
  }
  // Non-blocking passes let deferred work, such as the cleanup after a delete, run without waiting
  // on the timer.
  void runIdle(int passes = 20) {
    for (int i = 0; i < passes; ++i) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }
  template <class F>
  bool runUntil(F done) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE);
    }
    return true;
  }

  std::unique_ptr<p2p::Application> app_;
  event* tick_ = nullptr;
};

TEST_F(Relay, RequestTravelsThroughTheHostAndItsAnswerIsParsed) {
  constexpr size_t kSize = 200000;
  FakeProcess cdn("cdn_fake", {"--generate", "/a/b.bin=" + std::to_string(kSize)});
  int complete = 0, status = 0, error = -1;
  std::string body;
  Request* r = Request::with("plx");
  ASSERT_NE(r, nullptr) << "a relay stream while a send function is registered";
  EXPECT_STREQ(r->stream->kind, "plx");
  r->setUrl(cdn.url("/a/b.bin"));
  r->response->on("complete", [&](Response* x) {
    ++complete;
    status = x->status;
    error = x->errorCode();
    body = buf::toString(x->body);
  });
  ASSERT_EQ(r->execute(), 0);
  ASSERT_TRUE(runUntil([] { return !sentLog().empty(); }));
  ASSERT_EQ(sentLog().size(), 1u);
  // This is a copy, because later sends append to the log and may reallocate it.
  const Sent sent = sentLog()[0];
  // rfind with a start of 0 only matches at position 0, so this checks for a prefix.
  EXPECT_EQ(sent.data.rfind("GET /a/b.bin HTTP/1.1\r\n", 0), 0u) << sent.data;
  // Compact JSON, "traceId" first: the first relay request of the process.
  EXPECT_EQ(sent.args, R"({"traceId":1000,"command":"127.0.0.1/a/b.bin"})");
  EXPECT_EQ(pendingPLXRequests(), 1u);

  // The test plays the host here, carrying the serialised request to the CDN fake and taking the
  // raw reply.
  const std::string answer = roundTrip(static_cast<uint16_t>(cdn.port()), sent.data);
  ASSERT_FALSE(answer.empty());
  // The answer is matched to its request through the traceId in the same arguments the host was
  // given.
  onPLXRequestCallback(answer.data(), static_cast<int>(answer.size()), sent.args.c_str());
  ASSERT_TRUE(runUntil([&] { return complete > 0; }));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(body == lirra::testing::generatedContent("/a/b.bin", kSize)) << "bytes differ";
  EXPECT_EQ(pendingPLXRequests(), 0u);
  delete r;
  // This lets the work deferred by the delete finish before the next request is built.
  runIdle();

  // The next request takes the next id.
  Request* next = Request::with("plx");
  next->setUrl("http://svc.example");
  ASSERT_EQ(next->execute(), 0);
  ASSERT_TRUE(runUntil([] { return sentLog().size() == 2; }));
  EXPECT_EQ(sentLog()[1].args, R"({"traceId":1001,"command":"svc.example/"})");
  delete next;
  runIdle();
  EXPECT_EQ(pendingPLXRequests(), 0u) << "a request that goes forgets its pending id";
}

TEST_F(Relay, AnswersThatAreLateWrongOrEmptyChangeNothing) {
  Request* r = Request::with("plx");
  r->setUrl("http://svc.example/x");
  int complete = 0, error = 0;
  r->response->on("complete", [&](Response* x) {
    ++complete;
    error = x->errorCode();
  });
  // A 600 s time-out keeps the request's own timer quiet during the wrong-argument checks; it is
  // fired by hand further down.
  r->response->timeout = {600, 0};
  ASSERT_EQ(r->execute(), 0);
  ASSERT_TRUE(runUntil([] { return !sentLog().empty(); }));
  const std::string args = sentLog()[0].args;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Out of range: 2^32 + 1000, 1000 - 2^32, and far beyond any integer.
  const char* wrong[] = {nullptr,
                         "not json",
                         "{}",
                         R"({"traceId":"1000"})",
                         R"({"traceId":999})",
                         "[1000]",
                         R"({"traceId":4294968296})",
                         R"({"traceId":-4294966296})",
                         R"({"traceId":-1000})",
                         R"({"traceId":1e300})"};
  // Every malformed, mistyped or out-of-range traceId, and a null argument, must leave the single
  // pending request in place.
  for (const char* a : wrong) {
    onPLXRequestCallback(ok.data(), static_cast<int>(ok.size()), a);
    EXPECT_EQ(pendingPLXRequests(), 1u) << (a ? a : "(null)");
  }
  runIdle();
  EXPECT_EQ(complete, 0);
  // A byte-order mark in front of the arguments is skipped; an answer
  // without bytes only forgets the request.
  const std::string bom = "\xEF\xBB\xBF" + args;
  onPLXRequestCallback(nullptr, 0, bom.c_str());
  EXPECT_EQ(pendingPLXRequests(), 0u);
  runIdle();
  EXPECT_EQ(complete, 0) << "nothing was delivered";
  // The relay has no time limit of its own: the request's timer ends it.
  ASSERT_NE(r->response->timeoutTimer, nullptr);
  // Activating the timer directly triggers the time-out now instead of after 600 s.
  event_active(r->response->timeoutTimer, EV_TIMEOUT, 0);
  ASSERT_TRUE(runUntil([&] { return complete > 0; }));
  EXPECT_NE(error, 0);
  // An answer after the time-out finds nothing.
  onPLXRequestCallback(ok.data(), static_cast<int>(ok.size()), args.c_str());
  delete r;
  runIdle();
}

TEST_F(Relay, CancelledRequestsAnswerIsDropped) {
  Request* r = Request::with("plx");
  r->setUrl("http://svc.example/x");
  ASSERT_EQ(r->execute(), 0);
  ASSERT_TRUE(runUntil([] { return !sentLog().empty(); }));
  EXPECT_EQ(pendingPLXRequests(), 1u);
  // Cancelling and deleting must drop the pending id, so the answer below finds nothing to deliver
  // to.
  r->cancel();
  delete r;
  runIdle();
  EXPECT_EQ(pendingPLXRequests(), 0u);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  onPLXRequestCallback(ok.data(), static_cast<int>(ok.size()), sentLog()[0].args.c_str());
  runIdle();
}

TEST_F(Relay, HostRefusalAndNoHostAtAll) {
  // A captureless lambda converts to the plain function pointer that setPlxRequestMethod takes.
  setPlxRequestMethod([](const char*, int, const char*) { return -1000; });
  // The host's refusal code comes back through sendPLXRequest's return value, read as an int.
  EXPECT_EQ(static_cast<int>(sendPLXRequest("x", 1, {}, nullptr, nullptr)), -1000);
  EXPECT_EQ(pendingPLXRequests(), 0u) << "a refused request is not kept";
  setPlxRequestMethod(nullptr);
  EXPECT_FALSE(hasPlxRequestMethod());
  // With no send function registered, nothing is sent and 0 is returned.
  EXPECT_EQ(sendPLXRequest("x", 1, {}, nullptr, nullptr), 0u);
  EXPECT_EQ(Request::with("plx"), nullptr)
      << "no relay stream without a send function; callers use tcp";
}

TEST_F(Relay, PacketLogsHideCredentials) {
  std::vector<std::string> lines;
  // The log callbacks must be captureless lambdas, so they reach the local vector through this
  // static pointer.
  static std::vector<std::string>* sink = nullptr;
  sink = &lines;
  p2p::logger::enable("http", 0);
  auto add = [](const char* t) { sink->push_back(t); };
  p2p::logger::set(add, add, add, add, add);
  Request* r = Request::with("plx");
  r->setUrl("http://svc.example/x");
  r->setHeader("Authorization", "Digest secret-token");
  ASSERT_EQ(r->execute(), 0);
  ASSERT_TRUE(runUntil([] { return !sentLog().empty(); }));
  const std::string answer =
      "HTTP/1.1 200 OK\r\nSet-Cookie: sid=cookie-secret\r\nContent-Length: 2\r\n\r\nok";
  onPLXRequestCallback(answer.data(), static_cast<int>(answer.size()), sentLog()[0].args.c_str());
  runIdle();
  // The logger is detached, and the sink cleared, before lines goes out of scope.
  p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
  sink = nullptr;
  EXPECT_NE(sentLog()[0].data.find("Authorization: Digest secret-token"), std::string::npos)
      << "the host gets the real header";
  // Each byte becomes two lowercase hex digits, for example 'A' (0x41) becomes "41", matching the
  // packet dump format searched for below.
  auto hex = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      static const char* d = "0123456789abcdef";
      out += d[c >> 4];
      out += d[c & 15];
    }
    return out;
  };
  bool dumped = false;
  for (const auto& l : lines) {
    // The dump line must still appear, proving the packet was logged, while every line checks both
    // the plain secret and the hex-encoded secrets.
    if (l.find("plx stream write msg") != std::string::npos) dumped = true;
    EXPECT_EQ(l.find("secret-token"), std::string::npos) << l;
    EXPECT_EQ(l.find(hex("secret-token")), std::string::npos) << l;
    EXPECT_EQ(l.find(hex("cookie-secret")), std::string::npos) << l;
  }
  EXPECT_TRUE(dumped) << "the packet is still dumped, without the secrets";
  // Only the Authorization header's value inside the header block is hidden; the same text after
  // the blank line, in the body, is dumped unchanged.
  EXPECT_EQ(
      plx::redactedHex("GET / HTTP/1.1\r\nAuthorization: x\r\nA: b\r\n\r\nAuthorization: body"),
      hex("GET / HTTP/1.1\r\nAuthorization: (hidden)\r\nA: b\r\n\r\nAuthorization: body"));
  delete r;
  runIdle();
}

}  // namespace
}  // namespace p2p::http

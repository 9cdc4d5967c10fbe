// The stream kind "udp": an HTTP request in one datagram to a device on
// loopback and its answer in one datagram; with several answers on a
// multicast exchange every complete answer gets a response of its own,
// chained behind the first, until the read side ends.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Application.h"
#include "http/buffer_ops.h"
#include "http/request.h"
#include "http/response.h"
#include "http/udp/stream.h"
#include "net/net.h"

namespace p2p::http {
namespace {

// A device: a plain UDP socket on 127.0.0.1.
class Device {
 public:
  Device() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval wait{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Device() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // One request datagram; "" after two seconds without one.
  std::string receive() {
    char buf[1500];
    socklen_t len = sizeof from_;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  void answer(const std::string& bytes) {
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from_), sizeof from_);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in from_{};
};

class UdpStream : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(static_cast<SyncApplication*>(Application::with("sync")));
    net::init();
  }
  void TearDown() override {
    net::destroy();
    app_.reset();
  }
  template <class F>
  bool pump(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      const timeval slice{0, 20000};
      event_base_loopexit(kEngine, &slice);
      event_base_loop(kEngine, EVLOOP_ONCE);
    }
    return true;
  }
  std::unique_ptr<SyncApplication> app_;
};

TEST_F(UdpStream, OneRequestOneAnswer) {
  Device device;
  Request* req = Request::with("udp");
  ASSERT_NE(req, nullptr);
  req->setUrl("http://127.0.0.1:" + std::to_string(device.port()) + "/rootDesc.xml");
  int complete = 0, status = 0;
  std::string body;
  req->response->on("complete", [&](Response* r) {
    ++complete;
    status = r->status;
    body = buf::toString(r->body);
  });
  ASSERT_EQ(req->execute(), 0);
  const std::string sent = device.receive();
  EXPECT_EQ(sent.rfind("GET /rootDesc.xml HTTP/1.1\r\n", 0), 0u) << sent;
  device.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(pump([&] { return complete > 0; }));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "ok");
  delete req;
}

TEST_F(UdpStream, AMulticastExchangeChainsAResponsePerAnswer) {
  Device device;
  Request* req = Request::with("udp");
  req->setUrl("http://127.0.0.1:" + std::to_string(device.port()) + "/");
  std::vector<std::string> answers;
  int complete = 0, success = 0;
  req->response->on("success", [&](Response*) { ++success; });
  req->response->on("complete", [&](Response* r) {
    ++complete;
    answers.push_back(r->header("Location") ? *r->header("Location") : std::string());
  });
  ASSERT_EQ(req->execute(), 0);
  // Only IPv6 groups (ff..) make a stream collect answers; the exchange
  // here is on loopback, so the test sets the mode itself.
  auto* stream = static_cast<udp::Stream*>(req->response->stream);
  ASSERT_NE(stream, nullptr);
  stream->multicast = 1;
  ASSERT_FALSE(device.receive().empty());
  Response* first = req->response;
  device.answer("HTTP/1.1 200 OK\r\nLocation: http://10.0.0.1/a.xml\r\n\r\n");
  device.answer("HTTP/1.1 200 OK\r\nLocation: http://10.0.0.2/b.xml\r\n\r\n");
  ASSERT_TRUE(pump([&] { return complete >= 2; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"http://10.0.0.1/a.xml", "http://10.0.0.2/b.xml"}));
  ASSERT_NE(first->next, nullptr) << "the second answer has a response of its own";
  EXPECT_EQ(first->next->pre, first);
  EXPECT_EQ(success, 2) << "each device's answer is concluded";
  ASSERT_NE(first->next->next, nullptr) << "and a third waits for the next device";
  EXPECT_EQ(req->response, first->next->next);
  // The multicast wait ends the read side: the response still waiting
  // completes without an answer, which tells the caller that collecting
  // is over.
  stream->multicastDone();
  EXPECT_EQ(complete, 3);
  EXPECT_EQ(success, 2);
  EXPECT_EQ(req->response->status, 0);
  delete req;
}

TEST_F(UdpStream, AMulticastExchangeTakesABoundedNumberOfAnswers) {
  Device device;
  Request* req = Request::with("udp");
  req->setUrl("http://127.0.0.1:" + std::to_string(device.port()) + "/");
  int complete = 0, success = 0;
  req->response->on("success", [&](Response*) { ++success; });
  req->response->on("complete", [&](Response*) { ++complete; });
  ASSERT_EQ(req->execute(), 0);
  auto* stream = static_cast<udp::Stream*>(req->response->stream);
  ASSERT_NE(stream, nullptr);
  stream->multicast = 1;
  ASSERT_FALSE(device.receive().empty());
  // One sender answering without end (or many forged answers) chains no
  // more responses than the cap: the rest are dropped and the read side
  // ends, with no timer of the test's own.
  const int cap = udp::Stream::kMaxMulticastAnswers;
  for (int i = 0; i < cap + 40; ++i) device.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(pump([&] { return complete >= cap + 1; })) << complete << " complete";
  pump([] { return false; });  // the rest of the answers, if they came
  EXPECT_EQ(success, cap);
  EXPECT_EQ(complete, cap + 1) << "the last waiting response ends the exchange";
  EXPECT_EQ(req->response->status, 0);
  delete req;
}

}  // namespace
}  // namespace p2p::http

#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lirra::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.x response as read off the wire.
struct HttpResponse {
  int status = 0;
  std::string reason;
  Headers headers;  // in wire order, names as sent
  // The payload with chunked framing removed (content codings such as gzip
  // are left as they came).
  std::string body;
  // False when the peer closed before the announced length or the last
  // chunk arrived; body then holds what did arrive.
  bool complete = true;
  bool chunked = false;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// Thrown when nothing arrives within the connection's timeout.
struct HttpTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A plain TCP connection speaking HTTP/1.1 by hand, for tests and for the
// fakes' control ports. Blocking, one request at a time; a connection can
// carry several requests (keep-alive). Errors throw std::runtime_error.
//
//   HttpConnection c("127.0.0.1", port);
//   HttpResponse r = c.request("GET", "/a.bin", {{"Range", "bytes=0-99"}});
class HttpConnection {
 public:
  // host is a numeric address (127.0.0.1, ::1) or a name such as localhost;
  // every address of a name is tried in turn.
  HttpConnection(const std::string& host, int port,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpConnection();
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends `method target HTTP/1.1` with Host, the given headers, and
  // Content-Length when body is not empty, then reads the response (without
  // a body for HEAD).
  HttpResponse request(std::string_view method, std::string_view target,
                       const Headers& headers = {}, std::string_view body = {});

  // Writes raw bytes, e.g. a hand-made request.
  void send(std::string_view bytes);
  // Reads one response; headOnly for the answer to HEAD.
  HttpResponse readResponse(bool headOnly = false);
  // Waits up to `timeout` for at least one byte (buffered or new) and returns
  // what is there; "" means the peer closed. Throws HttpTimeout.
  std::string readSome(std::chrono::milliseconds timeout);
  // True when the peer has closed and nothing unread is left.
  bool peerClosed(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::milliseconds timeout);  // false on EOF
  std::string readLine();
  std::string readExactly(size_t n, bool& complete);

  int fd_ = -1;
  std::string host_;
  int port_ = 0;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// "[::1]" for an IPv6 address, the host itself otherwise: for URLs and Host.
std::string hostForUrl(const std::string& host);

}  // namespace lirra::testing

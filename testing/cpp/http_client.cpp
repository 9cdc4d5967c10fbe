#include "http_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>

namespace lirra::testing {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::string hostForUrl(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

HttpConnection::HttpConnection(const std::string& host, int port, std::chrono::milliseconds timeout)
    : host_(host), port_(port), timeout_(timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) throw std::runtime_error("HttpConnection: cannot resolve " + host);
  std::string lastError = "no address";
  for (addrinfo* a = list; a; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    lastError = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(list);
  if (fd_ < 0) {
    throw std::runtime_error("HttpConnection: cannot connect to " + host + ":" + service + ": " +
                             lastError);
  }
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(other.fd_),
      host_(std::move(other.host_)),
      port_(other.port_),
      timeout_(other.timeout_),
      buffer_(std::move(other.buffer_)) {
  other.fd_ = -1;
}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    host_ = std::move(other.host_);
    port_ = other.port_;
    timeout_ = other.timeout_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

void HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("HttpConnection: send failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

bool HttpConnection::fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) throw HttpTimeout("HttpConnection: nothing received in time");
  if (rc < 0) throw std::runtime_error("HttpConnection: poll failed");
  char chunk[65536];
  ssize_t n;
  do {
    n = recv(fd_, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == ECONNRESET) return false;
    throw std::runtime_error(std::string("HttpConnection: recv failed: ") + std::strerror(errno));
  }
  if (n == 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

std::string HttpConnection::readSome(std::chrono::milliseconds timeout) {
  if (buffer_.empty() && !fill(timeout)) return "";
  return std::exchange(buffer_, std::string());
}

bool HttpConnection::peerClosed(std::chrono::milliseconds wait) {
  if (!buffer_.empty()) return false;
  try {
    return !fill(wait);
  } catch (const HttpTimeout&) {
    return false;
  }
}

std::string HttpConnection::readLine() {
  for (;;) {
    size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (buffer_.size() > 65536) throw std::runtime_error("HttpConnection: line too long");
    if (!fill(timeout_)) throw std::runtime_error("HttpConnection: closed inside a header line");
  }
}

std::string HttpConnection::readExactly(size_t n, bool& complete) {
  while (buffer_.size() < n) {
    if (!fill(timeout_)) {
      complete = false;
      return std::exchange(buffer_, std::string());
    }
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

HttpResponse HttpConnection::readResponse(bool headOnly) {
  HttpResponse r;
  std::string status = readLine();
  // "HTTP/1.1 206 Partial Content"
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12) {
    throw std::runtime_error("HttpConnection: bad status line: " + status);
  }
  r.status = std::stoi(status.substr(9, 3));
  r.reason = status.size() > 13 ? status.substr(13) : "";
  for (;;) {
    std::string line = readLine();
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) throw std::runtime_error("HttpConnection: bad header: " + line);
    std::string value = line.substr(colon + 1);
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  if (headOnly || r.status == 204 || r.status == 304 || r.status < 200) return r;

  auto te = r.header("Transfer-Encoding");
  if (te && strcasecmp(te->c_str(), "chunked") == 0) {
    r.chunked = true;
    for (;;) {
      std::string sizeLine;
      try {
        sizeLine = readLine();
      } catch (const HttpTimeout&) {
        throw;
      } catch (const std::runtime_error&) {
        r.complete = false;
        return r;
      }
      size_t size = std::stoul(sizeLine, nullptr, 16);
      if (size == 0) {
        while (!readLine().empty()) {
        }
        return r;
      }
      r.body += readExactly(size, r.complete);
      if (!r.complete) return r;
      std::string crlf = readExactly(2, r.complete);
      if (!r.complete) return r;
      if (crlf != "\r\n") throw std::runtime_error("HttpConnection: bad chunk framing");
    }
  }
  if (auto length = r.header("Content-Length")) {
    r.body = readExactly(std::stoul(*length), r.complete);
    return r;
  }
  // Neither: the body runs until the peer closes.
  while (fill(timeout_)) {
  }
  r.body = std::exchange(buffer_, std::string());
  return r;
}

HttpResponse HttpConnection::request(std::string_view method, std::string_view target,
                                     const Headers& headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "Host") == 0) hasHost = true;
  }
  if (!hasHost) out += "Host: " + hostForUrl(host_) + ":" + std::to_string(port_) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  send(out);
  return readResponse(method == "HEAD");
}

}  // namespace lirra::testing

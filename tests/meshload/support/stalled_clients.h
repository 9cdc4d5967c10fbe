#pragma once
// Helpers of the tests whose clients send a request and stop reading.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace meshloadtest {

// Waits (at most 20 s) until held() gives the same figure twice 300 ms
// apart, and returns that figure.
inline int64_t settledHeld(const std::function<int64_t()>& held) {
  int64_t last = -1;
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (held() != last && std::chrono::steady_clock::now() < settle) {
    last = held();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return held();
}

// Reads an HTTP answer from fd until its body holds bodySize bytes, the peer
// closes or 30 s pass. *head is the offset of the header's end
// (std::string::npos when none came).
inline std::string readAnswer(int fd, size_t bodySize, size_t* head) {
  std::string raw;
  char buf[65536];
  const auto readEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  *head = std::string::npos;
  while (std::chrono::steady_clock::now() < readEnd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
    if (*head == std::string::npos) *head = raw.find("\r\n\r\n");
    if (*head != std::string::npos && raw.size() - *head - 4 >= bodySize) break;
  }
  return raw;
}

}  // namespace meshloadtest

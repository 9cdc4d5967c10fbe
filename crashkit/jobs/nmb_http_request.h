#pragma once

// NMBHttpRequest: the one POST of an upload job. Sent by the kit's network
// thread ("nimbra.network", a Qt event loop of its own, never the App's),
// 120 s time-out, no cache. HTTPS verifies the chain and the host name
// against the system roots plus the build setting tls/extraCaFile (tests
// trust their CA that way); verification is never switched off. Header
// values are form-encoded (letters and digits of any script, "*-._" and the
// space stay, other bytes become %XX, then spaces become "+"); an https
// address also gets "tls: 1". Bodies above 16 MiB are refused.
//
// The result reaches the callback on the network thread, once, unless
// cancel() came first (the transfer itself runs on to its end).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace crashkit {

struct NMBHttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<int64_t> contentLength;
  // The value of a header, matched without regard to case.
  std::optional<std::string> header(const std::string& name) const;
};

struct NMBHttpError {
  int code = 0;
  std::string description;
};

class NMBHttpRequest : public std::enable_shared_from_this<NMBHttpRequest> {
 public:
  static constexpr int kTimeoutMs = 120000;
  static constexpr int64_t kMaxBodyBytes = 16 * 1024 * 1024;
  using Completion = std::function<void(const std::string& body, const NMBHttpResponse& response,
                                        const std::optional<NMBHttpError>& error)>;

  NMBHttpRequest(std::string url, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers, Completion completion);

  void start();
  void cancel();
  bool isLoading() const { return loading_; }
  const std::string& url() const { return url_; }
  // The headers as sent (encoded values, "tls" added for https).
  const std::vector<std::pair<std::string, std::string>>& preparedHeaders() const {
    return headers_;
  }

  static std::string formEncode(const std::string& value);
  // The time-out (tests shorten it).
  static void setTimeoutForTests(int ms);

 private:
  std::string url_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::mutex mutex_;
  Completion completion_;
  std::atomic<bool> loading_{false};
};

}  // namespace crashkit

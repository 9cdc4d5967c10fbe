#include "http/auth/oauth_mac_token.h"

#include <netinet/in.h>
#include <sys/time.h>

#include <cctype>
#include <random>

#include "Application.h"
#include "http/auth/clock_offset.h"
#include "http/url.h"
#include "net/base62.h"

namespace p2p::http::auth {

namespace {

int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return -1;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

OAuthMacToken::OAuthMacToken(std::string appId, std::string appKey)
    : appId_(std::move(appId)), appKey_(std::move(appKey)) {}

OAuthMacToken OAuthMacToken::forApplication(const p2p::Application& app) {
  return OAuthMacToken(app.appId, app.appKey);
}

OAuthMacToken::~OAuthMacToken() = default;

void OAuthMacToken::refresh() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  timestamp =
      static_cast<int64_t>(static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6 + p2p::time::delta);
  uint64_t n = 0;
  if (!p2p::util::randomBytes(&n, sizeof n)) {
    std::random_device rd;
    n = (static_cast<uint64_t>(rd()) << 32) + rd();
  }
  nonce = n;
}

std::array<unsigned char, 32> OAuthMacToken::keyBytes(const std::string& appKey) {
  std::array<unsigned char, 32> key{};
  for (char c : appKey) {
    int d = digitValue(c);
    if (d < 0) break;
    std::array<unsigned char, 32> next;
    unsigned carry = static_cast<unsigned>(d);
    for (int i = 31; i >= 0; --i) {
      unsigned v = key[i] * 62u + carry;
      next[i] = static_cast<unsigned char>(v & 0xFF);
      carry = v >> 8;
    }
    if (carry) break;  // would no longer fit 32 bytes
    key = next;
  }
  return key;
}

std::string OAuthMacToken::canonicalText(const SignedParts& parts) const {
  std::string text = parts.method ? parts.method : "";
  text += "\n";
  text += parts.body;
  text += "\n";
  bool first = true;
  if (parts.headers) {
    for (const auto& [name, value] : *parts.headers) {
      std::string n = lower(name);
      if (n.find("x-hp-") == std::string::npos) continue;
      if (!first) text += "\n";
      text += n + ":" + lower(value);
      first = false;
    }
  }
  text += "\n";
  text += "algorithm:HMAC-SHA256\n";
  text += "appid:" + appId_ + "\n";
  text += "nc:" + std::to_string(nonce) + "\n";
  text += "ts:" + std::to_string(timestamp) + "\n";

  std::string path = parts.url ? parts.url->path() : std::string();
  if (path.empty()) path = "/";
  if (parts.url && parts.url->family() == AF_INET) {
    std::string rest = path.substr(1);
    if (!rest.empty()) {
      size_t slash = rest.find('/');
      path = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    }
  }
  text += path;
  std::string query = parts.url ? parts.url->query() : std::string();
  if (!query.empty()) text += "?" + query;
  return text;
}

std::string OAuthMacToken::authorization(const SignedParts& parts) const {
  std::array<unsigned char, 32> key = keyBytes(appKey_);
  std::string text = canonicalText(parts);
  std::string sign = p2p::hmac::SHA256Bytes(
      key.data(), key.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  key.fill(0);
  std::string ts = std::to_string(timestamp);
  return "Digest ts=" + ts + ",algorithm=HMAC-SHA256,appid=" + appId_ +
         ",nc=" + std::to_string(nonce) + ",sign=" +
         p2p::net::base62::encode(reinterpret_cast<unsigned char*>(sign.data()), sign.size());
}

}  // namespace p2p::http::auth

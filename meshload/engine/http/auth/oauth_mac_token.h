#pragma once

// p2p::http::auth::OAuthMacToken: the "Authorization" header of requests to
// the maker's services, an HMAC-SHA256 over a canonical text of the request
// keyed with the application key, with a time stamp and a random nonce:
//
//   Digest ts=<ts>,algorithm=HMAC-SHA256,appid=<id>,nc=<nonce>,sign=<base62>
//
// Canonical text (each line ended by "\n" except the last):
//   <METHOD>
//   <body>
//   <signed headers: lower-case "name:value" of every header whose name
//    contains "x-hp-", in the header map's order, joined by "\n">
//   algorithm:HMAC-SHA256
//   appid:<id>
//   nc:<nonce, unsigned decimal>
//   ts:<ts, signed decimal>
//   <path>[?<query as in the URL>]
// The path is "/" when empty; for a literal IPv4 host (a loopback URL that
// names its virtual host in the path) the first path segment is dropped.
//
// The key is the application key read as a base-62 number into 32 bytes.
// Id and key come from the engine application (host configuration); no key
// lives in the library's sources. Neither the key nor a signature is logged.
//
// A request runs its signer before every attempt (first send, resumption,
// redirect), so each carries a fresh time stamp and nonce. The token is
// copyable; it is used on one engine thread, by one request at a time.

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "framework/utilities.h"

namespace p2p {
class Application;
}
namespace p2p::http {
class Request;
class Url;
}  // namespace p2p::http

namespace p2p::http::auth {

// What a signature covers.
struct SignedParts {
  const char* method = "GET";
  std::string body;
  const std::map<std::string, std::string, p2p::NoCaseCompare>* headers = nullptr;
  const Url* url = nullptr;
};

class OAuthMacToken {
 public:
  OAuthMacToken(std::string appId, std::string appKey);
  // A token with the engine application's id and key.
  static OAuthMacToken forApplication(const p2p::Application& app);
  virtual ~OAuthMacToken();
  OAuthMacToken(const OAuthMacToken&) = default;
  OAuthMacToken& operator=(const OAuthMacToken&) = default;

  // A new time stamp (Unix time plus p2p::time::delta, whole seconds) and a
  // new nonce from the kernel's random source.
  void refresh();

  // The request's signer: refreshes time stamp and nonce, then sets the
  // request's "Authorization" header (replacing an earlier one).
  void operator()(p2p::http::Request* request);

  // The "Authorization" value for the parts with the current time stamp and
  // nonce.
  std::string authorization(const SignedParts& parts) const;

  // The text that is signed (exposed for tests and diagnostics).
  std::string canonicalText(const SignedParts& parts) const;

  // The application key as a 32-byte big-endian number: digits up to the
  // first non-base-62 character, or up to the one that would overflow.
  static std::array<unsigned char, 32> keyBytes(const std::string& appKey);

  const std::string& appId() const { return appId_; }
  int64_t timestamp = 0;
  uint64_t nonce = 0;

 private:
  std::string appId_;
  std::string appKey_;
};

}  // namespace p2p::http::auth

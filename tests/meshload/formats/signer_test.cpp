// Request signer: the "Authorization" value against an independent Python
// implementation (testing/sign_reference.py), the canonical text's shape,
// key reading, base 62, and fresh time stamps and nonces.

#include <gtest/gtest.h>
#include <sys/time.h>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Application.h"
#include "framework/utilities.h"
#include "http/auth/clock_offset.h"
#include "http/auth/oauth_mac_token.h"
#include "http/request.h"
#include "http/url.h"
#include "net/base62.h"
#include "testing_dirs.h"

namespace {

using p2p::http::Url;
using p2p::http::auth::OAuthMacToken;
using p2p::http::auth::SignedParts;
using Headers = std::map<std::string, std::string, p2p::NoCaseCompare>;

// The test's own key and id: 43 base-62 digits encode 32 bytes.
const char kTestAppId[] = "test-app-17";
const char kTestAppKey[] = "Qm9vZ3VzVGVzdEtleUZvclNpZ25lclRlc3RzMDAwMDA";

struct Case {
  const char* name;
  const char* method;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // insertion order
  const char* url;
  std::string appKey = kTestAppKey;
};

// Runs the reference script once on all cases; one value per case.
std::vector<std::string> referenceValues(const std::vector<Case>& cases, int64_t ts,
                                         uint64_t nonce) {
  nlohmann::json all = nlohmann::json::array();
  for (const Case& c : cases) {
    nlohmann::json j;
    j["appId"] = kTestAppId;
    j["appKey"] = c.appKey;
    j["ts"] = ts;
    j["nonce"] = nonce;
    j["method"] = c.method;
    j["body"] = c.body;
    j["url"] = c.url;
    j["headers"] = nlohmann::json::array();
    for (const auto& [n, v] : c.headers) j["headers"].push_back({n, v});
    all.push_back(j);
  }
  auto path =
      std::filesystem::temp_directory_path() / ("sign_cases_" + std::to_string(getpid()) + ".json");
  {
    std::ofstream f(path);
    f << all.dump();
  }
  std::string cmd = "python3 '" + lirra::testing::sourceDir() + "/testing/sign_reference.py' '" +
                    path.string() + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  std::filesystem::remove(path);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  return lines;
}

std::string sign(const OAuthMacToken& token, const Case& c) {
  auto url = Url::parse(c.url);
  EXPECT_TRUE(url) << c.url;
  Headers headers;
  for (const auto& [n, v] : c.headers) headers[n] = v;
  SignedParts parts;
  parts.method = c.method;
  parts.body = c.body;
  parts.headers = &headers;
  parts.url = url.get();
  return token.authorization(parts);
}

TEST(Signer, MatchesTheReferenceImplementation) {
  const std::vector<Case> cases = {
      {"post without signed headers",
       "POST",
       R"({"flow":[1,2,3]})",
       {{"Content-Type", "application/json"}},
       "https://report.example.com/api/v1/flow"},
      {"get with two signed headers",
       "GET",
       "",
       {{"X-Hp-Uid", "UserA"}, {"Accept", "*/*"}, {"X-HP-Ver", "V1.0"}},
       "https://svc.example.com/push/list"},
      {"marker in the middle of a name",
       "POST",
       "x=1",
       {{"Foo-X-Hp-Bar", "Mixed"}, {"x-hp-a", "b"}},
       "https://svc.example.com/a"},
      {"a repeated name keeps its first spelling",
       "GET",
       "",
       {{"X-Hp-Token", "one"}, {"x-hp-token", "Two"}},
       "https://svc.example.com/a"},
      {"query unchanged, not decoded or sorted",
       "GET",
       "",
       {},
       "https://svc.example.com/q?b=2&a=%41+1"},
      {"loopback: the virtual host is not signed",
       "GET",
       "",
       {},
       "http://127.0.0.1:1234/vod.local/hls/x.m3u8?k=v"},
      {"loopback with only the virtual host", "GET", "", {}, "http://127.0.0.1:1234/vod.local"},
      {"IPv6 literal keeps its whole path", "PUT", "data", {}, "http://[::1]:99/first/second"},
      {"no path signs /", "DELETE", "", {}, "https://svc.example.com"},
      {"unicode body", "POST", "\xE4\xB8\xAD\xE6\x96\x87", {}, "https://svc.example.com/u"},
      {"empty key", "GET", "", {}, "https://svc.example.com/k", ""},
      {"key with an invalid digit", "GET", "", {}, "https://svc.example.com/k", "abcDEF09-ignored"},
      {"key longer than 32 bytes",
       "GET",
       "",
       {},
       "https://svc.example.com/k",
       std::string(kTestAppKey) + "9999999999"},
  };
  const int64_t ts = 1765000000;
  const uint64_t nonce = 18446744073709551557ull;  // above 2^63: printed unsigned
  std::vector<std::string> want = referenceValues(cases, ts, nonce);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    OAuthMacToken token(kTestAppId, c.appKey);
    token.timestamp = ts;
    token.nonce = nonce;
    std::string got = sign(token, c);
    EXPECT_EQ(got, want[i]);
    EXPECT_EQ(
        got.rfind(
            "Digest "
            "ts=1765000000,algorithm=HMAC-SHA256,appid=test-app-17,nc=18446744073709551557,sign=",
            0),
        0u);
  }
}

TEST(Signer, TakesIdAndKeyFromTheEngineApplication) {
  std::unique_ptr<p2p::Application> app(p2p::Application::with("sync"));
  ASSERT_TRUE(app);
  app->appId = kTestAppId;
  app->appKey = kTestAppKey;
  OAuthMacToken fromApp = OAuthMacToken::forApplication(*app);
  OAuthMacToken direct(kTestAppId, kTestAppKey);
  fromApp.timestamp = direct.timestamp = 7;
  fromApp.nonce = direct.nonce = 9;
  auto url = Url::parse("https://svc.example.com/x");
  SignedParts parts{"GET", "", nullptr, url.get()};
  EXPECT_EQ(fromApp.appId(), kTestAppId);
  EXPECT_EQ(fromApp.authorization(parts), direct.authorization(parts));
  app->appKey = "other";
  EXPECT_NE(OAuthMacToken::forApplication(*app).authorization(parts), direct.authorization(parts));
}

TEST(Signer, SignsARequestAgainOnEveryCall) {
  p2p::http::Request req;
  req.setUrl("http://127.0.0.1:1234/vod.local/hls/x?k=v");
  req.method = p2p::http::kPost;
  req.body.add("payload");
  req.setHeader("X-Hp-Uid", "U1");
  p2p::function<void(p2p::http::Request*)> signer = OAuthMacToken(kTestAppId, kTestAppKey);
  signer(&req);
  std::string first = req.headers["Authorization"];
  ASSERT_EQ(first.rfind("Digest ts=", 0), 0u);
  signer(&req);  // a resumption or redirect: fresh nonce, one header
  std::string second = req.headers["authorization"];
  EXPECT_NE(second, first);
  EXPECT_EQ(req.headers.count("Authorization"), 1u);

  // The value is the token's for the request's parts (the header itself is
  // not signed: it carries no "x-hp-" marker).
  size_t nc = second.find(",nc="), sign = second.find(",sign=");
  OAuthMacToken check(kTestAppId, kTestAppKey);
  check.timestamp = std::stoll(second.substr(10, second.find(',') - 10));
  check.nonce = std::stoull(second.substr(nc + 4, sign - nc - 4));
  SignedParts parts{"POST", "payload", &req.headers, req.url};
  EXPECT_EQ(check.authorization(parts), second);
  EXPECT_NE(check.canonicalText(parts).find("\n/hls/x?k=v"), std::string::npos);
}

TEST(Signer, CanonicalText) {
  OAuthMacToken token("ID", kTestAppKey);
  token.timestamp = -5;
  token.nonce = 42;
  auto url = Url::parse("https://h/p/q?a=1&b=2");
  ASSERT_TRUE(url);
  Headers none;
  SignedParts post{"POST", "BODY", &none, url.get()};
  EXPECT_EQ(token.canonicalText(post),
            "POST\nBODY\n\nalgorithm:HMAC-SHA256\nappid:ID\nnc:42\nts:-5\n/p/q?a=1&b=2");

  Headers two = {{"X-Hp-B", "Vb"}, {"x-HP-a", "VA"}, {"Other", "x"}};
  SignedParts get{"GET", "", &two, url.get()};
  EXPECT_EQ(
      token.canonicalText(get),
      "GET\n\nx-hp-a:va\nx-hp-b:vb\nalgorithm:HMAC-SHA256\nappid:ID\nnc:42\nts:-5\n/p/q?a=1&b=2");
}

TEST(Signer, KeyBytes) {
  auto key = OAuthMacToken::keyBytes("BA");  // 1*62 + 0
  EXPECT_EQ(key[31], 62);
  EXPECT_EQ(key[30], 0);
  EXPECT_EQ(OAuthMacToken::keyBytes(""), (std::array<unsigned char, 32>{}));
  EXPECT_EQ(OAuthMacToken::keyBytes("B!B"), OAuthMacToken::keyBytes("B"));
  // 43 digits of "9" (61) exceed 2^256: the digits before the overflow count.
  std::string nines(43, '9');
  EXPECT_EQ(OAuthMacToken::keyBytes(nines), OAuthMacToken::keyBytes(nines.substr(0, 42)));
  EXPECT_NE(OAuthMacToken::keyBytes(nines.substr(0, 42)),
            OAuthMacToken::keyBytes(nines.substr(0, 41)));
}

TEST(Signer, Base62) {
  struct Row {
    std::vector<unsigned char> in;
    const char* want;
  };
  const Row rows[] = {
      {{}, ""},     {{0}, "A"},        {{0, 0, 0}, "A"},      {{61}, "9"},
      {{62}, "BA"}, {{0, 1, 0}, "EI"}, {{0xFF, 0xFF}, "RDB"},
  };
  for (const Row& r : rows) {
    auto bytes = r.in;
    EXPECT_EQ(p2p::net::base62::encode(bytes.data(), bytes.size()), r.want);
  }
}

TEST(Signer, EachRefreshHasANewNonceAndTheServiceTime) {
  OAuthMacToken token(kTestAppId, kTestAppKey);
  p2p::time::delta = 3600;
  timeval before{}, after{};
  gettimeofday(&before, nullptr);
  token.refresh();
  gettimeofday(&after, nullptr);
  p2p::time::delta = 0;
  EXPECT_GE(token.timestamp, before.tv_sec + 3600);
  EXPECT_LE(token.timestamp, after.tv_sec + 3600);

  auto url = Url::parse("https://svc.example.com/x");
  SignedParts parts{"GET", "", nullptr, url.get()};
  std::string first = token.authorization(parts);
  uint64_t firstNonce = token.nonce;
  token.refresh();
  EXPECT_NE(token.nonce, firstNonce);
  EXPECT_NE(token.authorization(parts), first);

  // Copies sign alike and keep their own state.
  OAuthMacToken copy = token;
  EXPECT_EQ(copy.authorization(parts), token.authorization(parts));
  copy.refresh();
  EXPECT_NE(copy.nonce, token.nonce);
}

}  // namespace

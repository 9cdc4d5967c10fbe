// proxy_fake.py in front of cdn_fake.py: absolute-form requests and CONNECT.

#include <gtest/gtest.h>

#include <strings.h>

#include <fstream>
#include <sstream>

#include "fake_process.h"
#include "fixtures.h"
#include "http_client.h"
#include "run_command.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace {

using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;
using lirra::testing::HttpConnection;
using lirra::testing::runCommand;
using lirra::testing::TempDir;
using lirra::testing::TestCa;

constexpr uint64_t kProxySize = 1'000'000;

bool hasHeader(const nlohmann::json& record, const std::string& prefix) {
  for (const auto& h : record["headers"]) {
    std::string name = h[0];
    if (strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) == 0) return true;
  }
  return false;
}

TEST(ProxyFake, ForwardsAbsoluteFormOverOneKeptAliveConnection) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=1000000"});
  FakeProcess proxy("proxy_fake");
  HttpConnection c(proxy.host(), proxy.port());
  const std::string url = cdn.url("/a.bin");
  auto whole = c.request(
      "GET", url,
      {{"Host", "127.0.0.1:" + std::to_string(cdn.port())}, {"Proxy-Connection", "keep-alive"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == generatedContent("/a.bin", kProxySize));
  auto part = c.request("GET", url, {{"Range", "bytes=10-19"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"), "bytes 10-19/1000000");
  EXPECT_EQ(part.body, generatedContent("/a.bin", 10, 10));
  auto head = c.request("HEAD", url);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000000");

  EXPECT_EQ(proxy.stats()["connections"], 1);
  auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["target"], url);
  EXPECT_EQ(asked[0]["path"], "/a.bin");
  EXPECT_EQ(asked[2]["method"], "HEAD");

  auto arrived = cdn.requests("/a.bin");
  ASSERT_EQ(arrived.size(), 3u);
  EXPECT_EQ(arrived[0]["target"], "/a.bin") << "the proxy sends origin form upstream";
  EXPECT_FALSE(hasHeader(arrived[0], "Proxy-"));
  EXPECT_EQ(arrived[1]["range"], "bytes=10-19");
}

TEST(ProxyFake, PassesUpstreamFaultsThrough) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=1000000"});
  FakeProcess proxy("proxy_fake");
  HttpConnection c(proxy.host(), proxy.port());
  cdn.setFault(R"({"path": "/a.bin", "status": 503, "times": 1})");
  EXPECT_EQ(c.request("GET", cdn.url("/a.bin")).status, 503);
  cdn.setFault(R"({"path": "/a.bin", "gzip": true, "chunked": true, "times": 1})");
  auto gz = c.request("GET", cdn.url("/a.bin"));
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
  EXPECT_FALSE(gz.chunked) << "the proxy re-frames the body with Content-Length";
  cdn.setFault(R"({"path": "/a.bin", "close_after": 1000, "times": 1})");
  EXPECT_EQ(c.request("GET", cdn.url("/a.bin")).status, 502);
  EXPECT_EQ(c.request("GET", cdn.url("/missing")).status, 404);
}

TEST(ProxyFake, TunnelsConnectByteForByte) {
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=1000000"});
  FakeProcess proxy("proxy_fake");
  HttpConnection c(proxy.host(), proxy.port());
  const std::string authority = "127.0.0.1:" + std::to_string(cdn.port());
  c.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  auto established = c.readResponse(/*headOnly=*/true);
  ASSERT_EQ(established.status, 200);
  // Inside the tunnel: plain HTTP to the CDN, two requests on one connection.
  for (int i = 0; i < 2; ++i) {
    auto r = c.request("GET", "/a.bin", {{"Host", authority}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == generatedContent("/a.bin", kProxySize));
  }
  EXPECT_EQ(cdn.stats()["connections"], 1);
  EXPECT_EQ(cdn.stats()["requests"], 2);
  auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u) << "the tunnelled requests are not the proxy's";
  EXPECT_EQ(asked[0]["method"], "CONNECT");
  EXPECT_EQ(asked[0]["path"], authority);
}

TEST(ProxyFake, CurlReachesHttpsThroughTheTunnel) {
  TestCa ca;
  TempDir out;
  FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=1000000"}, {.tls = ca.server()});
  FakeProcess proxy("proxy_fake");
  const std::string file = out.file("a.bin");
  int rc = runCommand({"curl", "-sS", "--fail", "--max-time", "30", "--cacert", ca.caCert(),
                       "--proxy", proxy.url(""), "-o", file,
                       "https://localhost:" + std::to_string(cdn.port()) + "/a.bin"});
  ASSERT_EQ(rc, 0);
  std::ifstream in(file, std::ios::binary);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_TRUE(body.str() == generatedContent("/a.bin", kProxySize));
  EXPECT_EQ(proxy.requests()[0]["method"], "CONNECT");
  EXPECT_EQ(cdn.requests("/a.bin")[0]["tls"], true);
}

TEST(ProxyFake, RefusesWhatItMustNotDo) {
  FakeProcess proxy("proxy_fake");
  HttpConnection c(proxy.host(), proxy.port());
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // No case may leave the machine: the proxy refuses before connecting.
  const Case cases[] = {
      {"origin form", "GET /a.bin HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"remote host", "GET http://example.invalid/a HTTP/1.1\r\nHost: example.invalid\r\n\r\n",
       403},
      {"remote address", "GET http://10.1.2.3/a HTTP/1.1\r\nHost: 10.1.2.3\r\n\r\n", 403},
      {"not http", "GET ftp://127.0.0.1/a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.send(k.request);
    EXPECT_EQ(c.readResponse().status, k.status);
  }
  HttpConnection tunnel(proxy.host(), proxy.port());
  tunnel.send("CONNECT example.invalid:443 HTTP/1.1\r\nHost: example.invalid:443\r\n\r\n");
  EXPECT_EQ(tunnel.readResponse(true).status, 403);

  proxy.setFault(R"({"path": "*", "status": 407})");
  HttpConnection denied(proxy.host(), proxy.port());
  denied.send("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n");
  EXPECT_EQ(denied.readResponse(true).status, 407);
}

}  // namespace

// The test CA and HTTPS fakes: verified by curl (OpenSSL) and by mbedtls
// 2.28, the TLS stack Meshload uses.

#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fake_process.h"
#include "fixtures.h"
#include "run_command.h"
#include "temp_dir.h"
#include "test_ca.h"

namespace {

using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;
using lirra::testing::runCommand;
using lirra::testing::TempDir;
using lirra::testing::TestCa;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// curl's exit status for fetching url into `out`, trusting only `caFile`.
int curlFetch(const std::string& url, const std::string& caFile, const std::string& out,
              const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS",      "--fail", "--noproxy", "*", "--max-time",
                                   "30",   "--cacert", caFile,   "-o",        out};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return runCommand(argv);
}

constexpr int kCurlPeerFailedVerification = 60;

// The fake counts a failed handshake on its own thread, maybe just after the
// client gave up; waits for the count to arrive, within a generous deadline.
bool statReaches(const FakeProcess& fake, const char* name, int value) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fake.stats()[name] != value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(TestCa, HttpsFakeIsVerifiedOnEveryLoopbackName) {
  TestCa ca;
  TempDir out;
  const std::string expected = generatedContent("/a.bin", 300000);
  struct Case {
    const char* listen;
    std::string host;  // as the client names it
  };
  for (const Case& k :
       {Case{"127.0.0.1", "127.0.0.1"}, Case{"127.0.0.1", "localhost"}, Case{"::1", "[::1]"}}) {
    SCOPED_TRACE(k.host);
    FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=300000"},
                    {.host = k.listen, .tls = ca.server()});
    EXPECT_TRUE(cdn.url("/").rfind("https://", 0) == 0);
    std::string file = out.file("a.bin");
    ASSERT_EQ(curlFetch("https://" + k.host + ":" + std::to_string(cdn.port()) + "/a.bin",
                        ca.caCert(), file),
              0);
    EXPECT_TRUE(readFile(file) == expected);
    EXPECT_EQ(cdn.requests("/a.bin")[0]["tls"], true);
    EXPECT_EQ(cdn.stats()["tls_failures"], 0);
  }
}

TEST(TestCa, WrongNameAndForeignCaAreRejected) {
  TestCa ca;
  TestCa other;
  TempDir out;
  FakeProcess wrong("cdn_fake", {"--generate", "/a=1"},
                    {.tls = ca.issue("wrong", {"elsewhere.test"})});
  EXPECT_EQ(curlFetch(wrong.url("/a"), ca.caCert(), out.file("a")), kCurlPeerFailedVerification);
  EXPECT_EQ(curlFetch("https://localhost:" + std::to_string(wrong.port()) + "/a", ca.caCert(),
                      out.file("a")),
            kCurlPeerFailedVerification);
  // The certificate is fine for the name it carries.
  EXPECT_EQ(
      curlFetch("https://elsewhere.test:" + std::to_string(wrong.port()) + "/a", ca.caCert(),
                out.file("a"),
                {"--resolve", "elsewhere.test:" + std::to_string(wrong.port()) + ":127.0.0.1"}),
      0);

  FakeProcess foreign("cdn_fake", {"--generate", "/a=1"}, {.tls = other.server()});
  EXPECT_EQ(curlFetch(foreign.url("/a"), ca.caCert(), out.file("a")), kCurlPeerFailedVerification);

  // curl checks the name after the handshake and then just closes, so only
  // the missing requests show it there; an unknown CA fails the handshake.
  EXPECT_EQ(wrong.stats()["requests"], 1);
  EXPECT_EQ(foreign.stats()["requests"], 0);
  EXPECT_TRUE(statReaches(foreign, "tls_failures", 1)) << "the failed handshake is not counted";
}

// What mbedtls_x509_crt_verify says about ca's certificate `name` for host.
uint32_t mbedtlsVerify(const std::string& caFile, const std::string& certFile, const char* host) {
  mbedtls_x509_crt caCrt, crt;
  mbedtls_x509_crt_init(&caCrt);
  mbedtls_x509_crt_init(&crt);
  uint32_t flags = 0xffffffff;
  if (mbedtls_x509_crt_parse_file(&caCrt, caFile.c_str()) == 0 &&
      mbedtls_x509_crt_parse_file(&crt, certFile.c_str()) == 0) {
    mbedtls_x509_crt_verify(&crt, &caCrt, nullptr, host, &flags, nullptr, nullptr);
  }
  mbedtls_x509_crt_free(&crt);
  mbedtls_x509_crt_free(&caCrt);
  return flags;
}

TEST(TestCa, CertificatesVerifyUnderMbedtls) {
  TestCa ca;
  const std::string cert = ca.server().certFile;
  EXPECT_EQ(mbedtlsVerify(ca.caCert(), cert, "localhost"), 0u);
  EXPECT_EQ(mbedtlsVerify(ca.caCert(), cert, nullptr), 0u) << "chain alone";
  EXPECT_EQ(mbedtlsVerify(ca.caCert(), cert, "elsewhere.test"),
            uint32_t{MBEDTLS_X509_BADCERT_CN_MISMATCH});
  // mbedtls 2.28 compares the host only with dNSName entries and the CN, so an
  // iPAddress entry does not match; --ip-as-dns adds DNS entries for that.
  EXPECT_EQ(mbedtlsVerify(ca.caCert(), cert, "127.0.0.1"),
            uint32_t{MBEDTLS_X509_BADCERT_CN_MISMATCH});
  auto ipAsDns = ca.issue("ipdns", {"localhost", "127.0.0.1", "::1"}, true);
  EXPECT_EQ(mbedtlsVerify(ca.caCert(), ipAsDns.certFile, "127.0.0.1"), 0u);
  EXPECT_EQ(mbedtlsVerify(ca.caCert(), ipAsDns.certFile, "::1"), 0u);

  TestCa other;
  EXPECT_NE(mbedtlsVerify(other.caCert(), cert, "localhost") & MBEDTLS_X509_BADCERT_NOT_TRUSTED,
            0u);
}

// A full TLS handshake and one request with mbedtls 2.28 against the HTTPS
// fake: the key type, curve and cipher suites Python offers must meet.
TEST(TestCa, MbedtlsClientTalksToTheHttpsFake) {
  TestCa ca;
  FakeProcess cdn("cdn_fake", {"--generate", "/a=5000"}, {.tls = ca.server()});

  mbedtls_net_context net;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_x509_crt caCrt;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_net_init(&net);
  mbedtls_ssl_init(&ssl);
  mbedtls_ssl_config_init(&conf);
  mbedtls_x509_crt_init(&caCrt);
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);

  std::string response;
  ASSERT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
  ASSERT_EQ(mbedtls_x509_crt_parse_file(&caCrt, ca.caCert().c_str()), 0);
  ASSERT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT),
            0);
  mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
  mbedtls_ssl_conf_ca_chain(&conf, &caCrt, nullptr);
  mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
  ASSERT_EQ(mbedtls_ssl_setup(&ssl, &conf), 0);
  ASSERT_EQ(mbedtls_ssl_set_hostname(&ssl, "localhost"), 0);
  std::string port = std::to_string(cdn.port());
  ASSERT_EQ(mbedtls_net_connect(&net, "127.0.0.1", port.c_str(), MBEDTLS_NET_PROTO_TCP), 0);
  mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
  int rc = mbedtls_ssl_handshake(&ssl);
  EXPECT_EQ(rc, 0) << "handshake: -0x" << std::hex << -rc;
  EXPECT_EQ(mbedtls_ssl_get_verify_result(&ssl), 0u);
  if (rc == 0) {
    const std::string request = "GET /a HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(mbedtls_ssl_write(&ssl, reinterpret_cast<const unsigned char*>(request.data()),
                                request.size()),
              static_cast<int>(request.size()));
    unsigned char buf[4096];
    for (;;) {
      int n = mbedtls_ssl_read(&ssl, buf, sizeof buf);
      if (n <= 0) break;
      response.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    }
  }
  mbedtls_ssl_close_notify(&ssl);
  mbedtls_net_free(&net);
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
  mbedtls_x509_crt_free(&caCrt);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);

  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response.substr(0, 200);
  size_t body = response.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(response.substr(body + 4) == generatedContent("/a", 5000));
}

}  // namespace

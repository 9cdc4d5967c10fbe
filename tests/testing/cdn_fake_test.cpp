// cdn_fake.py over loopback, spoken to by hand over plain sockets.

#include <gtest/gtest.h>

#include "fake_process.h"
#include "fixtures.h"
#include "http_client.h"

namespace {

using lirra::testing::FakeProcess;
using lirra::testing::generatedContent;
using lirra::testing::HttpConnection;

constexpr uint64_t kSize = 5'000'000;

TEST(CdnFake, ServesGeneratedContentWhole) {
  FakeProcess cdn("cdn_fake", {"--generate", "/big.bin=5000000"});
  HttpConnection c(cdn.host(), cdn.port());
  auto r = c.request("GET", "/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "5000000");
  ASSERT_EQ(r.body.size(), kSize);
  EXPECT_TRUE(r.body == generatedContent("/big.bin", kSize));
}

}  // namespace

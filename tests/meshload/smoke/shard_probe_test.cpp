#include <gtest/gtest.h>

#include <cstdlib>

// The sharded fixture of meshload_ctest_skips: one shard of a passing and a
// skipping test shows as skipped; with LIRRA_PROBE_FAIL set it also has a
// failure, which must show as a failure, never as a skip.
TEST(ShardProbe, Passes) {
  SUCCEED();
}

TEST(ShardProbe, Skips) {
  GTEST_SKIP() << "the shard probe skips one test";
}

TEST(ShardProbe, FailsWhenAsked) {
  if (std::getenv("LIRRA_PROBE_FAIL")) FAIL() << "asked to fail";
}

#include <gtest/gtest.h>

// The fixture of meshload_ctest_skips: a test that always skips, which CTest
// must list as skipped rather than passed.
TEST(SkipProbe, AlwaysSkips) {
  GTEST_SKIP() << "the skip probe never runs";
}

#include <gtest/gtest.h>

#include "fake_process.h"

namespace {

using lirra::testing::FakeProcess;

TEST(FakeProcess, StartsAndStops) {
  FakeProcess cdn("cdn_fake");
  EXPECT_GT(cdn.port(), 0);
  EXPECT_EQ(cdn.stats()["connections"], 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstring>

#include "meshload_version.h"

// The shared library exports its C entry points.
TEST(MeshloadLibrary, ExportsVersion) {
  ASSERT_NE(meshload_version(), nullptr);
  EXPECT_GT(std::strlen(meshload_version()), 0u);
}

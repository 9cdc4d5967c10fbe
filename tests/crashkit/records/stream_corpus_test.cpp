// The kit's stream fuzzer entry (tests/fuzz/kit_streams) in the g++ build:
// every seed of its corpus, every prefix of each seed and every single-byte
// change of it (a deterministic sweep; the clang build fuzzes for real).
// The entry aborts on a broken rule, which fails this test.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing_dirs.h"

extern "C" int LLVMFuzzerInitialize(int*, char***);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int run(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

TEST(KitStreamCorpus, SeedsPrefixesAndByteChangesDecodeSafely) {
  LLVMFuzzerInitialize(nullptr, nullptr);
  const std::filesystem::path dir =
      std::filesystem::path(lirra::testing::sourceDir()) / "tests/fuzz/kit_streams/corpus";
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GE(seeds.size(), 10u);
  size_t runs = 0;
  for (const std::string& seed : seeds) {
    for (size_t n = 0; n <= seed.size(); ++n, ++runs) run(seed.substr(0, n));
    for (size_t at = 1; at < seed.size(); ++at) {
      for (int value : {0x00, 0x0C, 0x7F, 0x80, 0xF0, 0xFF}) {
        std::string changed = seed;
        changed[at] = char(value);
        run(changed);
        ++runs;
      }
    }
  }
  EXPECT_GT(runs, 1000u);
}

/*
 * Rebuilds the bytes the cdn fake serves, so a test can compare a download with the expected
 * content, and runs a script that makes audio files. generatedContent copies from one fixed
 * pattern, starting at a rotation set by the path's hash and wrapping around at its end.
 */
#include "fixtures.h"

#include <stdexcept>

#include "run_command.h"
#include "testing_dirs.h"

namespace lirra::testing {

namespace {

constexpr uint32_t kPatternLength = 65521;  // prime

uint32_t lowbias32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

uint32_t fnv1a32(std::string_view text) {
  uint32_t h = 0x811c9dc5U;
  for (unsigned char c : text) h = (h ^ c) * 0x01000193U;
  return h;
}

}  // namespace

std::string generatedContent(std::string_view path, uint64_t size) {
  return generatedContent(path, 0, size);
}

std::string generatedContent(std::string_view path, uint64_t offset, uint64_t length) {
  // Built once, on the first call, from the top byte of lowbias32(j).
  static const std::string pattern = [] {
    std::string p(kPatternLength, '\0');
    for (uint32_t j = 0; j < kPatternLength; ++j) p[j] = static_cast<char>(lowbias32(j) >> 24);
    return p;
  }();
  std::string out;
  out.reserve(length);
  // Example: if the path hash plus offset leaves 65520 modulo 65521, one byte is copied and the
  // loop then wraps to position 0.
  uint64_t at = (offset + fnv1a32(path)) % kPatternLength;
  while (out.size() < length) {
    uint64_t n = std::min<uint64_t>(kPatternLength - at, length - out.size());
    out.append(pattern, at, n);
    at = 0;
  }
  return out;
}

std::string makeAudio(const std::string& file, double seconds, int frequencyHz) {
  int rc = runCommand({"bash", testingDir() + "/make-audio.sh", file, std::to_string(seconds),
                       std::to_string(frequencyHz)});
  // A nonzero exit code throws, so the caller never gets a file name whose file was not made.
  if (rc != 0) throw std::runtime_error("make-audio.sh failed with " + std::to_string(rc));
  return file;
}

}  // namespace lirra::testing

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lirra::testing {

// The bytes cdn_fake.py serves for `--generate <path>=<size>`: byte i is
// PATTERN[(i + fnv1a32(path)) % 65521], PATTERN[j] = lowbias32(j) >> 24.
// `offset` and `length` cut a part out, as a Range request would.
std::string generatedContent(std::string_view path, uint64_t size);
std::string generatedContent(std::string_view path, uint64_t offset, uint64_t length);

// Makes a short sine tone with testing/make-audio.sh (sox); the format
// follows the file's extension (.mp3, .flac, .wav, ...). Throws
// std::runtime_error when sox fails. Returns `file`.
std::string makeAudio(const std::string& file, double seconds = 1.0, int frequencyHz = 440);

}  // namespace lirra::testing

// Feeds arbitrary bytes to the lyric parser as the lyric service or the cache
// could deliver them, and checks what every caller relies on.

#include "data/lyric_data.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the loader's flag and whether a second text is
  // loaded into the same LyricData (header fields carry over between loads).
  const uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  LyricData lyric;
  lyric.loadFromUtf8(text, flags & 1);
  if (flags & 2) lyric.loadFromUtf8(text.substr(text.size() / 2), flags & 4);

  for (size_t i = 1; i < lyric.lines.size(); ++i)
    check(*lyric.lines[i - 1].startTime <= *lyric.lines[i].startTime);

  for (bool filter : {false, true}) {
    for (const LyricLine& line : lyric.lyricData(filter)) {
      check(line.startTime.has_value() && line.mainText.has_value() && line.spanList.has_value());
      for (const LyricSpan& span : *line.spanList) {
        check(span.start <= span.end);
        check(span.length > 0 && span.index >= 0);
      }
    }
  }

  // The small helpers on pieces of the same input.
  const std::u16string u = lyric_data::fromUtf8(text);
  const int64_t t = lyric_data::parseTime(u);
  (void)lyric_data::formatTime(t, 1 + flags % 4);
  (void)lyric_data::safeParseInt(u, 2 + flags % 35);
  (void)lyric_filter_strings::isLyricNotes(u);
  // fromUtf8 never yields a lone surrogate, so the round trip is exact.
  check(lyric_data::fromUtf8(lyric_data::toUtf8(u)) == u);
  return 0;
}

#pragma once

// The lyric of one song: parsing of line-timed (LRC) and word-timed lyric
// texts into display lines for the karaoke views.
//
// This file and lyric_data.cpp are plain C++ (no Qt), so that the parser can
// be fuzzed in the sanitizer build; the App wraps the results for QML and
// JSON (lyric_line_json.cpp, lyric_qt.h).
//
// Texts are UTF-16 (std::u16string), because the word spans count UTF-16
// code units, as the karaoke view and QString do. loadFromUtf8() takes the
// bytes as the lyric service and the cache deliver them; invalid UTF-8 turns
// into U+FFFD.
//
// Accepted text, one line per line feed, each line trimmed:
//   [ti:Title][ar:Artist]        header tags: ver ti ar al by ml morvu, several
//                                on one line; "offset" counts only after
//                                another header tag on the same line
//   [00:12.34]text               a timed line; [m:s], [m:s.f], [m:s:f], "-" in
//                                front for negative times
//   [00:10.00][01:20.00]text     at most two leading time tags per line
//   [00:01.000]<a,b>word<a,b>w   word-timed: each word's start and length are
//                                coded in a and b with the factors of [morvu:]
// Anything else is skipped without an error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// One word of a word-timed line (the karaoke view's span).
struct LyricSpan {
  int index = 0;         // first character of the word in the line text without tags
  int length = 0;        // the word's length in UTF-16 code units
  int64_t start = 0;     // ms from the song start
  int64_t end = 0;       // ms from the song start; never before start in display lines
  std::u16string raw;    // the word's text
  double drawWidth = 0;  // filled in by the view when drawn
  double drawHeight = 0;

  bool operator==(const LyricSpan&) const = default;
};

// One line of the lyric. Raw lines (LyricData::lines) carry endTime for the
// first of two time tags; display lines (LyricData::lyricData()) carry extText
// and spanList instead. Absent values are written to JSON as null.
struct LyricLine {
  std::optional<std::u16string> mainText;
  std::optional<std::u16string> extText;
  std::optional<int64_t> startTime;
  std::optional<int64_t> endTime;
  std::optional<std::vector<LyricSpan>> spanList;

  bool operator==(const LyricLine&) const = default;

  // The JSON form carried to the desktop-lyric window: "mainText",
  // "extText", "startTime", "endTime", "spanList" (span keys "index",
  // "length", "duration", "start", "end", "raw", "drawWidth", "drawHeight").
  // Defined in lyric_line_json.cpp (App build only).
  nlohmann::ordered_json toJson() const;
  // Reads that form strictly; "duration" is not read. Throws
  // JsonReader::Error on a mistyped value or a span missing a key.
  static LyricLine fromJson(const nlohmann::ordered_json& json);
};

class LyricData {
 public:
  bool isLrcx = false;           // word-timed (loader argument or the morvu tag)
  bool hasTranslation = false;   // header "ml" >= 1
  int64_t startFactor = 0;       // word-start key from the morvu tag
  int64_t lengthFactor = 0;      // word-length key from the morvu tag
  int64_t offset = 0;            // ms subtracted from every later time tag
  std::vector<LyricLine> lines;  // raw timed lines, stably sorted by startTime

  // Replaces lines by the raw lines of text. Header-derived fields are not
  // reset: a second load inherits them unless its headers set them again.
  // Always true.
  bool loadFromString(std::u16string_view text, bool isLrcx);
  bool loadFromUtf8(std::string_view text, bool isLrcx);

  // Applies one header tag; a value that holds further "[tag:value" parts
  // (several tags on one line) applies those first.
  void parserHead(std::u16string_view tag, std::u16string_view value);

  // The display lines. A line whose time equals the next raw line's time is
  // not shown itself: its text becomes the translation (extText) of the
  // line shown before it. With isFilter, credit and note lines
  // (lyric_filter_strings::isLyricNotes) are left out.
  std::vector<LyricLine> lyricData(bool isFilter = false) const;

  // The word spans of one line text that starts at lineStart; empty unless
  // both factors are set.
  std::vector<LyricSpan> getSpanList(std::u16string_view text, int64_t lineStart) const;
};

namespace lyric_data {

// What parseTime gives for a text that is not a time.
inline constexpr int64_t kInvalidTime = -1000000;

// "[m:s]", "m:s.f" and the like (without the brackets) in ms; kInvalidTime
// for anything else, including numbers too large for 64 bits.
int64_t parseTime(std::u16string_view text);

// The integer of text in radix (2 to 36), surrounding white space allowed; 0
// after an error-level log line when text is no such number or too large.
int64_t safeParseInt(std::u16string_view text, int radix = 10);

// Minutes zero-padded to width, ":", seconds zero-padded to 2 ("01:01").
std::string formatTime(int64_t ms, int width = 2);
std::string formatTimeDur(std::chrono::milliseconds duration, int width = 2);

template <typename Rep, typename Period>
std::string formatTimeDur(std::chrono::duration<Rep, Period> duration, int width = 2) {
  return formatTimeDur(std::chrono::duration_cast<std::chrono::milliseconds>(duration), width);
}

// Where the parser's log lines go. The App points it at its file log; the
// default drops them. Not thread-safe to change while parsing.
enum class LogLevel { Debug, Error };
using LogSink = void (*)(LogLevel level, std::string_view message);
void setLogSink(LogSink sink);

// UTF-8 <-> UTF-16 as the parser uses them (invalid input becomes U+FFFD).
std::u16string fromUtf8(std::string_view text);
std::string toUtf8(std::u16string_view text);

}  // namespace lyric_data

namespace lyric_filter_strings {

// True for credit and note lines: the text starts with an opening mark and
// ends with its closing mark, for one of 『』 「」 【】 （） // --.
bool isLyricNotes(std::u16string_view text);

}  // namespace lyric_filter_strings

/*
 * Parses lyric text made of bracketed time tags, with optional per-word "<a,b>" tags, into timed
 * lines and word spans. It also holds the helpers that parsing needs: UTF-8/UTF-16 conversion,
 * time and integer parsing, time formatting and a log hook. loadFromUtf8 decodes and hands over to
 * loadFromString, which splits at "\n" and sends header lines to parserHead. parserHead sets
 * offset, hasTranslation, isLrcx and the two morvu factors; each timed line is stored and the list
 * is sorted by start. lyricData, called after a load, filters and strips the stored lines, folds
 * lines that share a start, and asks getSpanList for word timings from the factors.
 */
#include "data/lyric_data.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>

// Every scanner below is a hand-written form of the patterns the lyric format
// is defined by (quoted above each one). They run in linear time and without
// recursion, because the input comes from the network and the cache.

namespace {

using u16view = std::u16string_view;
constexpr size_t npos = u16view::npos;

// Process-wide sink set by setLogSink; while it is null, logLine drops every message.
lyric_data::LogSink g_logSink = nullptr;

void logLine(lyric_data::LogLevel level, const std::string& message) {
  if (g_logSink) g_logSink(level, message);
}

// White space as String.trim() removes it.
bool isTrimSpace(char16_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

// White space as "\s" of the patterns matches it.
bool isPatternSpace(char16_t c) {
  return c != 0x85 && isTrimSpace(c);
}

bool isDigit(char16_t c) {
  return c >= u'0' && c <= u'9';
}

// "." of the patterns: any code unit but a line terminator.
bool isAnyChar(char16_t c) {
  return c != u'\n' && c != u'\r' && c != 0x2028 && c != 0x2029;
}

// Returns a view into s without copying; e.g. "\t ab \r" gives "ab", which is how the "\r" of a
// CRLF line is removed.
u16view trim(u16view s) {
  size_t b = 0, e = s.size();
  while (b < e && isTrimSpace(s[b])) ++b;
  while (e > b && isTrimSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool startsWith(u16view s, u16view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool endsWith(u16view s, u16view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Unsigned decimal digits into a 64-bit value; nullopt on overflow.
std::optional<int64_t> digitsValue(u16view digits) {
  // Callers pass digit units only; an empty view gives 0.
  int64_t v = 0;
  for (char16_t c : digits) {
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, int64_t(c - u'0'), &v))
      return std::nullopt;
  }
  return v;
}

struct HeaderMatch {
  u16view tag;
  u16view value;
};

// "\[(ver|ti|ar|al|by|ml|morvu):\s*(\S+(?:\s+\S+)*)\s*]" anywhere in the line.
// The value group is greedy and may itself hold "]" and "[": it runs to the
// last "]" of the line (without the white space before that "]"), which is
// how "[ti:A][offset:5]" reaches parserHead as one value "A][offset:5".
std::optional<HeaderMatch> findHeader(u16view line) {
  static constexpr u16view kTags[] = {u"ver", u"ti", u"ar", u"al", u"by", u"ml", u"morvu"};
  const size_t lastClose = line.rfind(u']');
  if (lastClose == npos) return std::nullopt;
  // Only a "[" before the last "]" can start a header. When a tag's value would be empty, the tag
  // loop breaks and the next "[" is tried. E.g. "[ti: Song ]" gives tag "ti" and value "Song".
  for (size_t i = line.find(u'['); i != npos && i < lastClose; i = line.find(u'[', i + 1)) {
    for (u16view tag : kTags) {
      const size_t colon = i + 1 + tag.size();
      if (colon >= line.size() || line.substr(i + 1, tag.size()) != tag || line[colon] != u':')
        continue;
      size_t s = colon + 1;
      while (s < line.size() && isPatternSpace(line[s])) ++s;
      if (s >= lastClose) break;
      size_t q = lastClose;
      while (q > s && isPatternSpace(line[q - 1])) --q;
      return HeaderMatch{line.substr(i + 1, tag.size()), line.substr(s, q - s)};
    }
  }
  return std::nullopt;
}

// "<-?\d+,-?\d+>" at position i, when it matches there.
struct QrcTag {
  size_t begin = 0;
  size_t end = 0;  // one past ">"
  u16view a, b;    // the two numbers with their signs
};

// E.g. "<-12,34>x" at 0 gives a "-12", b "34" and end 8. A missing digit, comma or ">" gives
// nullopt.
std::optional<QrcTag> qrcTagAt(u16view s, size_t i) {
  if (i >= s.size() || s[i] != u'<') return std::nullopt;
  auto number = [&](size_t& p) -> std::optional<u16view> {
    const size_t from = p;
    if (p < s.size() && s[p] == u'-') ++p;
    const size_t digits = p;
    while (p < s.size() && isDigit(s[p])) ++p;
    if (p == digits) return std::nullopt;
    return s.substr(from, p - from);
  };
  size_t p = i + 1;
  auto a = number(p);
  if (!a || p >= s.size() || s[p] != u',') return std::nullopt;
  ++p;
  auto b = number(p);
  if (!b || p >= s.size() || s[p] != u'>') return std::nullopt;
  return QrcTag{i, p + 1, *a, *b};
}

std::vector<QrcTag> findQrcTags(u16view s) {
  std::vector<QrcTag> tags;
  for (size_t i = s.find(u'<'); i != npos;) {
    if (auto tag = qrcTagAt(s, i)) {
      tags.push_back(*tag);
      // After a match the scan resumes past its ">", so tags never overlap. After a failed "<" it
      // resumes one unit later, so "<<1,2>" still finds the tag at position 1.
      i = s.find(u'<', tag->end);
    } else {
      i = s.find(u'<', i + 1);
    }
  }
  return tags;
}

// Keeps the text between tags; e.g. "<0,5>Hel<5,5>lo" gives "Hello".
std::u16string removeQrcTags(u16view s) {
  std::u16string out;
  size_t from = 0;
  for (const QrcTag& tag : findQrcTags(s)) {
    out.append(s.substr(from, tag.begin - from));
    from = tag.end;
  }
  out.append(s.substr(from));
  return out;
}

// "<[^>]*>": every "<" up to the next ">".
std::u16string removeAngleTags(u16view s) {
  std::u16string out;
  size_t from = 0;
  for (size_t open = s.find(u'<'); open != npos; open = s.find(u'<', from)) {
    const size_t close = s.find(u'>', open + 1);
    // A "<" with no later ">" is kept, together with all text after it.
    if (close == npos) break;
    out.append(s.substr(from, open - from));
    from = close + 1;
  }
  out.append(s.substr(from));
  return out;
}

// "\[(\d{2}\:\d{2}.\d{2,3})\]": the first match removed.
std::u16string removeFirstAdvancedTag(u16view s) {
  auto digits = [&](size_t at, size_t n) {
    if (at + n > s.size()) return false;
    for (size_t k = 0; k < n; ++k)
      if (!isDigit(s[at + k])) return false;
    return true;
  };
  for (size_t i = s.find(u'['); i != npos; i = s.find(u'[', i + 1)) {
    // Position 6 takes any character but a line terminator, as the pattern's unescaped "." does,
    // so "[01:02:345]" matches too.
    if (!digits(i + 1, 2) || i + 3 >= s.size() || s[i + 3] != u':' || !digits(i + 4, 2) ||
        i + 6 >= s.size() || !isAnyChar(s[i + 6]))
      continue;
    size_t len = 0;
    // Three fraction digits are tried first. "[01:02.345]" removes 11 units and "[01:02.34]"
    // removes 10, while "[01:02.3456]" matches neither and the search moves on.
    if (digits(i + 7, 3) && i + 10 < s.size() && s[i + 10] == u']')
      len = 11;
    else if (digits(i + 7, 2) && i + 9 < s.size() && s[i + 9] == u']')
      len = 10;
    if (len == 0) continue;
    std::u16string out(s.substr(0, i));
    out.append(s.substr(i + len));
    return out;
  }
  return std::u16string(s);
}

// Every "[...]" pair (a "[" and the first "]" after it) replaced by a space.
std::u16string blankBracketPairs(u16view s) {
  std::u16string out;
  size_t from = 0;
  for (size_t open = s.find(u'['); open != npos; open = s.find(u'[', from)) {
    const size_t close = s.find(u']', open + 1);
    // E.g. "a[x]b" gives "a b". A "[" with no "]" after it keeps the rest unchanged.
    if (close == npos) break;
    out.append(s.substr(from, open - from));
    out.push_back(u' ');
    from = close + 1;
  }
  out.append(s.substr(from));
  return out;
}

std::string asciiForLog(u16view s) {
  // Takes the first 200 UTF-16 units only; a surrogate pair cut at that edge comes out as U+FFFD.
  return lyric_data::toUtf8(s.substr(0, 200));
}

}  // namespace

namespace lyric_data {

void setLogSink(LogSink sink) {
  g_logSink = sink;
}

// Accepts an optional "-", then two or three all-digit fields split by ":" or "." in any mix, read
// as minutes, seconds and fraction; seconds are not limited to 59. E.g. "01:02.5" gives 62500 and
// "-00:01" gives -1000, while "1:2:3:4" or "01:" gives kInvalidTime.
int64_t parseTime(std::u16string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == u'-') {
    negative = true;
    text.remove_prefix(1);
  }
  u16view parts[3];
  size_t count = 0;
  size_t from = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == u':' || text[i] == u'.') {
      if (count == 3) return kInvalidTime;
      parts[count++] = text.substr(from, i - from);
      from = i + 1;
    } else if (!isDigit(text[i])) {
      return kInvalidTime;
    }
  }
  if (count < 2) return kInvalidTime;
  for (size_t k = 0; k < count; ++k) {
    if (parts[k].empty()) {
      logLine(LogLevel::Debug, "parseTime(" + asciiForLog(text) + "): empty field");
      return kInvalidTime;
    }
  }
  // The fraction is milliseconds: cut to three digits, padded on the right.
  std::u16string fraction = count == 3 ? std::u16string(parts[2].substr(0, 3)) : u"0";
  // E.g. "5" becomes "500" and "3456" becomes "345".
  fraction.resize(3, u'0');
  auto minutes = digitsValue(parts[0]);
  auto seconds = digitsValue(parts[1]);
  auto millis = digitsValue(fraction);
  int64_t result = 0;
  // Every step is overflow-checked, so a long digit run yields kInvalidTime instead of a wrapped
  // value.
  if (!minutes || !seconds || !millis ||
      __builtin_mul_overflow(*minutes, int64_t(60000), &result)) {
    logLine(LogLevel::Debug, "parseTime(" + asciiForLog(text) + "): out of range");
    return kInvalidTime;
  }
  int64_t secondsMs = 0;
  if (__builtin_mul_overflow(*seconds, int64_t(1000), &secondsMs) ||
      __builtin_add_overflow(result, secondsMs, &result) ||
      __builtin_add_overflow(result, *millis, &result)) {
    logLine(LogLevel::Debug, "parseTime(" + asciiForLog(text) + "): out of range");
    return kInvalidTime;
  }
  return negative ? -result : result;
}

// Trims, takes one optional sign, then reads digits in the radix, with letters of either case for
// 10 to 35. Empty text, a bad radix, a bad digit or an overflow logs an error and returns 0, which
// callers cannot tell from a real 0. E.g. radix 8 "17" accumulates -15 and returns 15.
int64_t safeParseInt(std::u16string_view text, int radix) {
  const u16view t = trim(text);
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) {
    negative = t[i] == u'-';
    ++i;
  }
  // Accumulated negatively, so that the smallest 64-bit value parses too.
  int64_t v = 0;
  bool ok = radix >= 2 && radix <= 36 && i < t.size();
  for (; ok && i < t.size(); ++i) {
    const char16_t c = t[i];
    int d = 99;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'a' && c <= u'z')
      d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'Z')
      d = c - u'A' + 10;
    if (d >= radix || __builtin_mul_overflow(v, int64_t(radix), &v) ||
        __builtin_sub_overflow(v, int64_t(d), &v))
      ok = false;
  }
  // The smallest 64-bit value has no positive counterpart, so unsigned text of that size fails.
  if (ok && !negative && v == std::numeric_limits<int64_t>::min()) ok = false;
  if (!ok) {
    logLine(LogLevel::Error, "int.parse(FormatException: invalid radix-" + std::to_string(radix) +
                                 " number \"" + asciiForLog(text) + "\") exception!!!!");
    return 0;
  }
  return negative ? v : -v;
}

// E.g. 125000 ms with width 2 gives "02:05". Minutes are not capped, so 3725000 gives "62:05".
std::string formatTime(int64_t ms, int width) {
  // "%0<width>d:%02d" of the whole minutes and the whole seconds of the rest.
  const long long minutes = ms / 60000;
  const long long seconds = (ms % 60000) / 1000;
  // Measured first with a null buffer, then written into a buffer one larger for the terminator,
  // which the resize removes.
  const int n = std::snprintf(nullptr, 0, "%0*lld:%02lld", width, minutes, seconds);
  std::string out(size_t(std::max(n, 0)) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%0*lld:%02lld", width, minutes, seconds);
  out.resize(size_t(std::max(n, 0)));
  return out;
}

std::string formatTimeDur(std::chrono::milliseconds duration, int width) {
  return formatTime(int64_t(duration.count()), width);
}

// A byte that cannot start a sequence becomes one U+FFFD. A sequence that is cut short, overlong,
// above U+10FFFF or a surrogate becomes one U+FFFD and skips the continuation bytes read so far;
// e.g. E2 82 41 gives U+FFFD then "A". Code points above U+FFFF become a pair: U+1F600 gives D83D
// DE00.
std::u16string fromUtf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    char32_t cp = 0;
    size_t len = 0;
    char32_t min = 0;
    if (c < 0x80) {
      out.push_back(char16_t(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4, min = 0x10000;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n && (s[i + k] & 0xC0) == 0x80; ++k)
      cp = (cp << 6) | (s[i + k] & 0x3F);
    if (k < len || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // One replacement for the lead byte and its valid continuation bytes.
      out.push_back(u'\uFFFD');
      i += k;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
    i += len;
  }
  return out;
}

// A high surrogate followed by a low one is joined into one code point, and any other surrogate is
// written as U+FFFD. The output is therefore always valid UTF-8.
std::string toUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace lyric_data

namespace lyric_filter_strings {

// Compares code units, so a one-unit text such as "-" or "/" counts as both marks. E.g. "（Chorus）"
// counts and "Chorus" does not.
bool isLyricNotes(std::u16string_view text) {
  static constexpr std::pair<u16view, u16view> kMarks[] = {
      {u"『", u"』"}, {u"「", u"」"}, {u"【", u"】"}, {u"（", u"）"}, {u"/", u"/"}, {u"-", u"-"},
  };
  for (const auto& [open, close] : kMarks) {
    if (startsWith(text, open) && endsWith(text, close)) return true;
  }
  return false;
}

}  // namespace lyric_filter_strings

bool LyricData::loadFromUtf8(std::string_view text, bool lrcx) {
  return loadFromString(lyric_data::fromUtf8(text), lrcx);
}

bool LyricData::loadFromString(std::u16string_view text, bool lrcx) {
  using lyric_data::kInvalidTime;
  using lyric_data::parseTime;

  // Only lines and isLrcx are reset here; offset, hasTranslation and the factors keep their values
  // until a header sets them.
  lines.clear();
  isLrcx = lrcx;

  size_t from = 0;
  // The "<=" lets a last line without a trailing "\n" be read. Empty text becomes one empty line,
  // which is skipped.
  while (from <= text.size()) {
    size_t nl = text.find(u'\n', from);
    if (nl == npos) nl = text.size();
    const u16view line = trim(text.substr(from, nl - from));
    from = nl + 1;

    // Headers are checked before time tags, so a timed line holding a header tag anywhere, e.g.
    // "[00:01.00][ar:X]", is read as a header and gives no lyric line.
    if (auto header = findHeader(line)) {
      parserHead(header->tag, header->value);
      continue;
    }
    if (line.empty() || line.front() != u'[') continue;
    const size_t close = line.find(u']', 1);
    if (close == npos) continue;
    // E.g. "[01:02.50]Hi" gives 62500, while "[xx]" gives kInvalidTime and the line is dropped.
    int64_t times[2] = {parseTime(line.substr(1, close - 1)), 0};
    if (times[0] == kInvalidTime) continue;
    size_t timeCount = 1;

    // A second time tag counts only right after the first one; any other
    // bracket pair in the text becomes a space, except after that second
    // tag, where the text is kept as it is (a third tag stays in it).
    u16view rest = line.substr(close + 1);
    std::u16string body;
    bool second = false;
    if (!rest.empty() && rest.front() == u'[') {
      const size_t close2 = rest.find(u']', 1);
      if (close2 != npos) {
        const int64_t t = parseTime(rest.substr(1, close2 - 1));
        if (t != kInvalidTime) {
          times[timeCount++] = t;
          body.assign(rest.substr(close2 + 1));
          second = true;
        }
      }
    }
    // E.g. "[00:01.00]a[x]b" gives "a b", while "[00:01.00][00:03.00]a[x]b" keeps "a[x]b".
    if (!second) body = blankBracketPairs(rest);
    const std::u16string lineText(trim(body));

    int64_t starts[2] = {0, 0};
    bool inRange = true;
    for (size_t k = 0; k < timeCount; ++k)
      inRange = inRange && !__builtin_sub_overflow(times[k], offset, &starts[k]);
    if (!inRange) continue;
    for (size_t k = 0; k < timeCount; ++k) {
      LyricLine raw;
      raw.startTime = starts[k];
      raw.mainText = lineText;
      // With two tags, the first entry ends where the second starts and the second has no end;
      // both carry the same text.
      if (k == 0 && timeCount == 2) raw.endTime = starts[1];
      lines.push_back(std::move(raw));
    }
  }
  // The sort is stable, so lines with equal starts keep file order, which lyricData's folding
  // depends on.
  std::stable_sort(lines.begin(), lines.end(), [](const LyricLine& a, const LyricLine& b) {
    return a.startTime < b.startTime;
  });
  return true;
}

void LyricData::parserHead(std::u16string_view tag, std::u16string_view value) {
  // "[ti:A][ar:B][offset:5]" arrives as ti = "A][ar:B][offset:5": the tags
  // further right are applied first. Collected first, so that a long chain
  // needs no deep recursion.
  std::vector<std::pair<u16view, u16view>> chain;
  for (;;) {
    const size_t close = value.find(u']');
    if (close == npos) {
      chain.emplace_back(tag, value);
      break;
    }
    chain.emplace_back(tag, value.substr(0, close));
    // Text between a "]" and the next "[" is dropped, and a "[" with no ":" after it ends the
    // chain.
    const size_t open = value.find(u'[');
    if (open == npos) break;
    const u16view further = value.substr(open + 1);
    const size_t colon = further.find(u':');
    if (colon == npos) break;
    tag = further.substr(0, colon);
    value = further.substr(colon + 1);
  }

  // Applied right to left, so the leftmost value of a repeated tag is the one kept; e.g.
  // "[ti:x][offset:1][offset:2]" leaves offset 1.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const auto& [t, v] = *it;
    if (t == u"offset") {
      // A value that fails to parse sets offset to 0.
      offset = lyric_data::safeParseInt(v);
    } else if (t == u"ml") {
      // A real number >= 1; anything that is not a number clears it.
      const std::string number = lyric_data::toUtf8(trim(v));
      std::string_view n = number;
      // std::from_chars rejects a leading "+", so it is removed first. E.g. "1" or "+2.5" sets
      // hasTranslation and "0.5" clears it.
      if (!n.empty() && n.front() == '+') n.remove_prefix(1);
      double d = 0;
      const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), d);
      hasTranslation = !n.empty() && ec == std::errc() && end == n.data() + n.size() && d >= 1;
    } else if (t == u"morvu") {
      isLrcx = true;
      // Read as octal. The last decimal digit of the result, kept in 0..9 even for negatives,
      // becomes lengthFactor, and the rest becomes startFactor. E.g. "173" is 123, giving 12 and
      // 3, and "-173" gives -12 and 7.
      const int64_t d = lyric_data::safeParseInt(v, 8);
      startFactor = d / 10;
      lengthFactor = ((d % 10) + 10) % 10;
    }
    // "ver", "ti", "ar", "al", "by" and unknown tags carry nothing we use.
  }
}

// No spans are made unless both factors are nonzero. Each word is the text from one "<a,b>" tag to
// the next, and adjacent tags give no span. E.g. factors 3 and 5, tag "<1000,400>" and lineStart
// 20000 give start 20000 + 1400/6 = 20233 and end 20233 + 600/10 = 20293.
std::vector<LyricSpan> LyricData::getSpanList(std::u16string_view text, int64_t lineStart) const {
  std::vector<LyricSpan> spans;
  if (startFactor == 0 || lengthFactor == 0) return spans;
  const std::vector<QrcTag> tags = findQrcTags(text);
  int index = 0;
  // Sums are done in 128 bits so that no 64-bit input overflows before clamping to the 64-bit
  // range.
  auto clamp = [](__int128 v) {
    constexpr __int128 lo = std::numeric_limits<int64_t>::min();
    constexpr __int128 hi = std::numeric_limits<int64_t>::max();
    return int64_t(v < lo ? lo : v > hi ? hi : v);
  };
  for (size_t k = 0; k < tags.size(); ++k) {
    const size_t wordEnd = k + 1 < tags.size() ? tags[k + 1].begin : text.size();
    const u16view word = text.substr(tags[k].end, wordEnd - tags[k].end);
    if (word.empty()) continue;
    const __int128 a = lyric_data::safeParseInt(tags[k].a);
    const __int128 b = lyric_data::safeParseInt(tags[k].b);
    LyricSpan span;
    span.raw.assign(word);
    span.index = index;
    // index and length count UTF-16 units, with index being the running total of earlier words'
    // lengths.
    span.length = int(word.size());
    // Whole-number divisions, rounding toward zero.
    span.start = clamp(__int128(lineStart) + (a + b) / (2 * __int128(startFactor)));
    span.end = clamp(__int128(span.start) + (a - b) / (2 * __int128(lengthFactor)));
    index += span.length;
    spans.push_back(std::move(span));
  }
  return spans;
}

std::vector<LyricLine> LyricData::lyricData(bool isFilter) const {
  std::vector<LyricLine> result;
  if (lines.empty()) {
    logLine(lyric_data::LogLevel::Debug, "未解析到歌词");
    return result;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const LyricLine& raw = lines[i];
    // Lines without a start are skipped; every line stored by loadFromString has one.
    if (!raw.startTime) continue;
    const std::u16string mainText = raw.mainText.value_or(std::u16string());
    if (isFilter) {
      // With lrcx, word tags are removed first so that note marks at the text's ends can be seen.
      const std::u16string plain = isLrcx ? removeAngleTags(mainText) : mainText;
      if (lyric_filter_strings::isLyricNotes(plain)) continue;
    }
    // Only the first "[mm:ss.xx]" tag in the text is removed, and spans are computed from what
    // remains.
    std::u16string text = removeFirstAdvancedTag(mainText);

    std::vector<LyricSpan> spans = getSpanList(text, *raw.startTime);
    // A word never lasts beyond the start of the next one, and never ends
    // before it starts.
    for (LyricSpan& span : spans) span.end = std::max(span.end, span.start);
    // Overlaps are cut from the earlier word's end; e.g. [100,300] followed by [250,400] makes the
    // first word [100,250].
    for (size_t k = 1; k < spans.size(); ++k) {
      LyricSpan& prev = spans[k - 1];
      if (spans[k].start < prev.end) {
        prev.end = spans[k].start;
        prev.start = std::min(prev.start, prev.end);
      }
      spans[k].index = prev.index + prev.length;
    }

    text = removeQrcTags(text);
    // A line that is blank once tags are removed gives no entry, and its spans are discarded.
    if (trim(text).empty()) continue;

    // When this line's start equals that of the next stored line, its text becomes extText of the
    // last entry already in result and gets no entry of its own.
    const bool sharesNextStart = i + 1 < lines.size() && lines[i + 1].startTime == raw.startTime;
    if (sharesNextStart && !result.empty()) {
      result.back().extText = std::move(text);
      continue;
    }
    // Also a line whose start equals the next one's but that has no line
    // before it to translate: shown as a line of its own, not lost.
    LyricLine line;
    line.mainText = std::move(text);
    line.startTime = raw.startTime;
    line.spanList = std::move(spans);
    result.push_back(std::move(line));
  }
  return result;
}

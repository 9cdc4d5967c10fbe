#include "vod/M3U8Parser.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "framework/utilities.h"

namespace p2p::vod::hls {

const char* const Basic_Tags = "EXTM3U,EXT-X-VERSION";
const char* const Media_Segment_Tags =
    "EXTINF,EXT-X-BYTERANGE,EXT-X-DISCONTINUITY,EXT-X-PROGRAM-DATE-TIME,EXT-X-DATERANGE,EXT-SC,"
    "EXT-BC,EXT-VKOHLS-MACHINEID";
const char* const Media_Playlist_Tags =
    "EXT-X-TARGETDURATION,EXT-X-MEDIA-SEQUENCE,EXT-X-DISCONTINUITY-SEQUENCE,EXT-X-ENDLIST,"
    "EXT-X-PLAYLIST-TYPE,EXT-X-I-FRAMES-ONLY,EXT-X-INDEPENDENT-SEGMENTS,EXT-X-KEY,EXT-X-MAP,"
    "EXT-X-START";
const char* const Master_Playlist_Tags =
    "EXT-X-MEDIA,EXT-X-STREAM-INF,EXT-X-I-FRAME-STREAM-INF,EXT-X-SESSION-DATA,EXT-X-SESSION-KEY,"
    "EXT-X-INDEPENDENT-SEGMENTS,EXT-X-START";

namespace {

bool inTable(const char* table, const std::string& name) {
  return std::string(table).find(name) != std::string::npos;
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return std::string();
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Leading-number conversions; what does not parse (or does not fit) is 0.
double toReal(const std::string& s) {
  const double d = std::strtod(s.c_str(), nullptr);
  return std::isfinite(d) && d > 0 ? d : 0;
}

uint32_t toU32(const std::string& s) {
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  return v < 0 || v > std::numeric_limits<uint32_t>::max() ? 0 : static_cast<uint32_t>(v);
}

int32_t toI32(const std::string& s) {
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) return 0;
  return static_cast<int32_t>(v);
}

int64_t toI64(const std::string& s) {
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  return v < 0 ? 0 : static_cast<int64_t>(v);
}

// The number between the first "=" and the first "&" of a value; false
// when the value lacks one of them.
bool keyedNumber(const std::string& value, uint32_t& out) {
  const size_t eq = value.find('=');
  const size_t amp = value.find('&');
  if (eq == std::string::npos || amp == std::string::npos) return false;
  out = amp > eq ? toU32(value.substr(eq + 1, amp - eq - 1)) : 0;
  return true;
}

}  // namespace

void M3U8Parser::reset() {
  baseUrl.clear();
  head.clear();
  tail.clear();
  streams.clear();
  segments.clear();
  version = 0;
  targetDuration = 0;
  section = 0;
  kind = 2;
  error.clear();
}

int32_t M3U8Parser::parse(const std::string& content, const std::string& url) {
  section = 0;
  head.clear();
  error.clear();
  const size_t lastSlash = url.rfind('/');
  baseUrl = lastSlash == std::string::npos ? std::string() : url.substr(0, lastSlash + 1);
  if (content.size() > kMaxBytes) {
    error = "playlist of " + std::to_string(content.size()) + " bytes is above the limit of " +
            std::to_string(kMaxBytes);
    return 1;
  }

  std::string masterText;
  std::string segmentText;
  Segment_t values;
  size_t bcFill = 0;
  uint32_t counter = 0;
  int64_t lastRangeEnd = -1;

  for (const std::string& raw : p2p::util::split(content, "\n")) {
    if (raw.size() > kMaxLineBytes) {
      error = "playlist line of " + std::to_string(raw.size()) + " bytes is above the limit of " +
              std::to_string(kMaxLineBytes);
      return 1;
    }
    const std::string line = trim(raw);
    if (line.empty()) continue;
    if (line[0] == '#') {
      const size_t colon = line.find(':');
      const std::string name =
          colon == std::string::npos ? line.substr(1) : line.substr(1, colon - 1);
      const std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
      if (inTable(Master_Playlist_Tags, name)) {
        if (section == 0) section = 1;
        kind = 1;
        masterText += line + "\n";
      } else if (inTable(Media_Segment_Tags, name)) {
        if (section == 0) section = 1;
        kind = 0;
        if (name == "EXTINF") {
          values.duration = toReal(value);
        } else if (name == "EXT-SC") {
          keyedNumber(value, values.sc);
        } else if (name == "EXT-BC") {
          uint32_t n = 0;
          if (bcFill < values.bc.size() && keyedNumber(value, n)) values.bc[bcFill++] = n;
        } else if (name == "EXT-VKOHLS-MACHINEID") {
          values.machineId = toU32(value);
          machineId = values.machineId;
        } else if (name == "EXT-X-BYTERANGE") {
          const size_t at = value.find('@');
          const int64_t length = toI64(value.substr(0, at));
          // Without an offset the sub-range follows the previous one.
          const int64_t start = at != std::string::npos
                                    ? toI64(value.substr(at + 1))
                                    : (lastRangeEnd >= 0 ? lastRangeEnd + 1 : 0);
          if (length > 0 && start <= std::numeric_limits<int64_t>::max() - length) {
            values.rangeStart = start;
            values.rangeEnd = start + length - 1;
          } else {
            values.rangeStart = values.rangeEnd = 0;
          }
        }
        segmentText += line + "\n";
      } else {
        if (section == 1) section = 2;
        if (inTable(Basic_Tags, name) && name == "EXT-X-VERSION") {
          version = toI32(value);
        } else if (inTable(Media_Playlist_Tags, name) && name == "EXT-X-TARGETDURATION") {
          targetDuration = toReal(value);
        }
      }
      if (section == 2) tail += "\n" + line;
      if (section == 0) head += line + "\n";
      continue;
    }

    // A URI line, made absolute against the playlist URL.
    const std::string uri = resolve(url, line);
    const std::string noQuery = uri.substr(0, uri.rfind('?'));
    const size_t sep = noQuery.find("://");
    const size_t pathAt = sep == std::string::npos || sep + 3 >= noQuery.size()
                              ? std::string::npos
                              : noQuery.find('/', sep + 4);
    if (uri.empty() || pathAt == std::string::npos) {
      error = "URI line is no absolute http(s) URL with a host and a path";
      return 1;
    }
    const std::string path = noQuery.substr(pathAt);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (kind == 2) continue;
    if (streams.size() + segments.size() >= kMaxEntries) {
      error = "playlist has more than " + std::to_string(kMaxEntries) + " entries";
      return 1;
    }
    if (kind == 1) {
      masterText += uri;
      streams.push_back(Stream_t{masterText, name, uri});
      masterText.clear();
    } else {
      values.text = segmentText + uri;
      values.index = counter;
      values.path = path;
      values.uri = uri;
      if (values.rangeEnd != 0 || values.rangeStart != 0) lastRangeEnd = values.rangeEnd;
      segments.emplace(counter, values);
      ++counter;
      segmentText.clear();
      values = Segment_t();
      bcFill = 0;
    }
  }
  return 0;
}

namespace {

// RFC 3986 5.2.4 on a path that starts with "/".
std::string withoutDotSegments(const std::string& path) {
  std::vector<std::string> out;
  size_t at = 1;
  bool trailing = false;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string seg = path.substr(at, end - at);
    trailing = end == path.size() && (seg == "." || seg == "..");
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
    at = end + 1;
  }
  std::string joined;
  for (const std::string& seg : out) joined += "/" + seg;
  if (trailing || joined.empty()) joined += "/";
  return joined;
}

// A segment that a player may decode to "." or "..".
bool encodedDotSegment(const std::string& path) {
  for (const std::string& seg : p2p::util::split(path, "/")) {
    std::string lower;
    for (char c : seg) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t dots = 0, at = 0;
    bool encoded = false;
    while (at < lower.size()) {
      if (lower[at] == '.') {
        ++dots;
        ++at;
      } else if (lower.compare(at, 3, "%2e") == 0) {
        ++dots;
        encoded = true;
        at += 3;
      } else {
        break;
      }
    }
    if (encoded && at == lower.size() && dots <= 2) return true;
  }
  return false;
}

}  // namespace

std::string M3U8Parser::resolve(const std::string& url, const std::string& ref) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return std::string();
  const std::string scheme = url.substr(0, sep);
  const size_t pathAt = url.find('/', sep + 3);
  const std::string authority = url.substr(0, pathAt);  // "http://host"
  std::string basePath = pathAt == std::string::npos ? "/" : url.substr(pathAt);
  basePath = basePath.substr(0, basePath.find_first_of("?#"));

  std::string absolute;
  const size_t colon = ref.find(':');
  const size_t firstSlash = ref.find_first_of("/?#");
  if (colon != std::string::npos && (firstSlash == std::string::npos || colon < firstSlash)) {
    const std::string s = ref.substr(0, colon);
    if (s != "http" && s != "https") return std::string();
    // The scheme's "//" follows its colon: a "://" further on makes no URL.
    if (ref.compare(colon, 3, "://") != 0) return std::string();
    absolute = ref;
  } else if (ref.compare(0, 2, "//") == 0) {
    absolute = scheme + ":" + ref;
  } else if (!ref.empty() && ref[0] == '/') {
    absolute = authority + ref;
  } else {
    absolute = authority + basePath.substr(0, basePath.rfind('/') + 1) + ref;
  }
  // scheme://host/path?query: only the path is normalised.
  const size_t hostAt = absolute.find("://") + 3;
  const size_t slash = absolute.find_first_of("/?#", hostAt);
  if (slash == std::string::npos || slash == hostAt || absolute[slash] != '/') return std::string();
  const size_t queryAt = absolute.find_first_of("?#", slash);
  const std::string path = absolute.substr(slash, queryAt - slash);
  if (encodedDotSegment(path)) return std::string();
  return absolute.substr(0, slash) + withoutDotSegments(path) +
         (queryAt == std::string::npos ? std::string() : absolute.substr(queryAt));
}

}  // namespace p2p::vod::hls

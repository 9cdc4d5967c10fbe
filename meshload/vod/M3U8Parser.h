#pragma once

// p2p::vod::hls::M3U8Parser: splits the text of an HLS playlist (master or
// media) into what the HLS server needs to write it back with its URIs
// replaced: the lines before the first entry (head), one record per
// variant stream or media segment holding the entry's own tag lines and
// its absolute URI, and the lines after the entries (tail).
//
//   #EXTM3U                       head  (ends each line with "\n")
//   #EXT-X-TARGETDURATION:10      head
//   #EXTINF:9.5,                  segment 0 text ...
//   a/0.ts                        ... + its absolute URI
//   #EXTINF:9.5,                  segment 1
//   a/1.ts
//   #EXT-X-ENDLIST                tail  (starts each line with "\n")
//
// A tag is looked up in the master, segment, basic and media-playlist
// tables, in that order, by a substring test on the comma-joined table
// (so "EXT-X-MEDIA" is a master tag and "EXT-X-MEDIA-SEQUENCE" a media
// playlist tag). The last segment or master tag decides the kind.
//
// A playlist is outside input: a URI line that is not http(s) with a host
// and a path ends the parse with 1, and so do a text above kMaxBytes, a
// line above kMaxLineBytes and more than kMaxEntries entries (segment
// indexes are the resource's 16-bit block ids). `error` says why.
//
// A plain object: no I/O, no logging, any thread. One parse per parser
// (construct a new one or reset before each parse).

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace p2p::vod::hls {

extern const char* const Basic_Tags;
extern const char* const Media_Segment_Tags;
extern const char* const Media_Playlist_Tags;
extern const char* const Master_Playlist_Tags;

struct Stream_t {
  std::string text;
  std::string name;
  std::string uri;
};

struct Segment_t {
  std::string text;
  double duration = 0;
  uint32_t index = 0;
  std::string path;
  std::string uri;
  uint32_t machineId = 0;
  uint32_t sc = 0;
  std::array<uint32_t, 8> bc{};
  int64_t rangeStart = 0;
  int64_t rangeEnd = 0;
};

class M3U8Parser {
 public:
  static constexpr size_t kMaxBytes = 8u << 20;
  static constexpr size_t kMaxLineBytes = 64u << 10;
  static constexpr size_t kMaxEntries = 65536;

  M3U8Parser() = default;
  virtual ~M3U8Parser() = default;

  void reset();
  // 0 when the whole text was read, 1 when it stopped (see `error`).
  int32_t parse(const std::string& content, const std::string& url);

  // A playlist's reference made absolute against the playlist's URL:
  // http(s) URLs as they are, "//host/...", "/path" and relative paths
  // against `url`; dot segments removed (RFC 3986 5.2.4), so that no
  // reference climbs above its origin's root. Empty for another scheme,
  // for no host or path, and for a percent-encoded dot segment (which a
  // player could take as one).
  static std::string resolve(const std::string& url, const std::string& ref);

  std::string baseUrl;
  int32_t version = 0;
  double targetDuration = 0;
  std::string head;
  std::string tail;
  int32_t section = 0;
  std::vector<Stream_t> streams;
  std::map<uint32_t, Segment_t> segments;
  // 2 undecided, 1 master playlist, 0 media playlist.
  int32_t kind = 2;
  uint32_t machineId = 0;
  // Why the last parse returned 1; empty after a full read.
  std::string error;
};

}  // namespace p2p::vod::hls

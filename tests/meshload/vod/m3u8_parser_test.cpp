// The HLS playlist parser as a pure unit: media and master playlists, the
// head and tail sections, tag values, relative and absolute URIs, and the
// input it refuses.

#include "vod/M3U8Parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using p2p::vod::hls::M3U8Parser;

// The base URL carries a port and a query; the parser drops the query and the last path segment to
// form baseUrl, so relative lines resolve under /live/show/.
const std::string kUrl = "http://cdn.example:8080/live/show/index.m3u8?sig=1";

// Resets first so that nothing from an earlier parse on the same parser leaks into this one. In
// these tests the return value is 0 for an accepted playlist and 1 for a refused one, with the
// reason left in p.error.
int parse(M3U8Parser& p, const std::string& text, const std::string& url = kUrl) {
  p.reset();
  return p.parse(text, url);
}

// The head is every line before the first entry tag. Each segment keeps its own tag lines, with
// its URI line replaced by the absolute URI. The tail collects what follows the last segment, and
// kind 0 marks a media playlist.
TEST(M3U8Parser, MediaPlaylistSplitsIntoHeadSegmentsAndTail) {
  M3U8Parser p;
  const std::string text =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n"
      "#EXTINF:9.5,\na/0.ts\n#EXTINF:9.5,first\na/1.ts?k=v\n#EXT-X-ENDLIST\n";
  ASSERT_EQ(parse(p, text), 0) << p.error;
  EXPECT_EQ(p.baseUrl, "http://cdn.example:8080/live/show/");
  EXPECT_EQ(p.head, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\n");
  // The tail begins with a newline and has none at its end, so appending it to the last segment's
  // text rebuilds the line break.
  EXPECT_EQ(p.tail, "\n#EXT-X-ENDLIST");
  EXPECT_EQ(p.kind, 0);
  EXPECT_EQ(p.version, 3);
  EXPECT_DOUBLE_EQ(p.targetDuration, 10);
  ASSERT_EQ(p.segments.size(), 2u);
  const auto& s0 = p.segments.at(0);
  EXPECT_EQ(s0.index, 0u);
  EXPECT_EQ(s0.uri, "http://cdn.example:8080/live/show/a/0.ts");
  EXPECT_EQ(s0.path, "/live/show/a/0.ts");
  EXPECT_DOUBLE_EQ(s0.duration, 9.5);
  EXPECT_EQ(s0.text, "#EXTINF:9.5,\nhttp://cdn.example:8080/live/show/a/0.ts");
  const auto& s1 = p.segments.at(1);
  EXPECT_EQ(s1.uri, "http://cdn.example:8080/live/show/a/1.ts?k=v");
  // The path drops the scheme, host, port and query, and keeps the resolved directories.
  EXPECT_EQ(s1.path, "/live/show/a/1.ts") << "the path has no query";
  EXPECT_TRUE(p.streams.empty());
}

TEST(M3U8Parser, CarriageReturnsAndBlankLinesChangeNothing) {
  M3U8Parser lf, crlf;
  ASSERT_EQ(parse(lf, "#EXTM3U\n#EXTINF:4,\n0.ts\n#EXT-X-ENDLIST\n"), 0);
  // Carriage returns, blank lines and leading or trailing spaces and tabs are all stripped, so
  // both inputs yield byte-equal head, tail and segment text.
  ASSERT_EQ(parse(crlf, "#EXTM3U\r\n\r\n  #EXTINF:4,\r\n\t0.ts \r\n#EXT-X-ENDLIST\r\n"), 0);
  EXPECT_EQ(lf.head, crlf.head);
  EXPECT_EQ(lf.tail, crlf.tail);
  ASSERT_EQ(crlf.segments.size(), 1u);
  EXPECT_EQ(lf.segments.at(0).text, crlf.segments.at(0).text);
}

// An EXT-X-MEDIA line before the first EXT-X-STREAM-INF belongs to the first variant's text, not
// the head. Kind 1 marks a master playlist, and name is the last path segment without its query.
TEST(M3U8Parser, MasterPlaylistKeepsTheTagsOfEachVariant) {
  M3U8Parser p;
  const std::string text =
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1600000\nhttps://other.example/high/index.m3u8?t=2\n";
  ASSERT_EQ(parse(p, text), 0) << p.error;
  EXPECT_EQ(p.kind, 1);
  EXPECT_EQ(p.head, "#EXTM3U\n");
  ASSERT_EQ(p.streams.size(), 2u);
  EXPECT_EQ(p.streams[0].text,
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=800000\n"
            "http://cdn.example:8080/live/show/low/index.m3u8");
  EXPECT_EQ(p.streams[0].name, "index.m3u8");
  EXPECT_EQ(p.streams[1].uri, "https://other.example/high/index.m3u8?t=2");
  EXPECT_EQ(p.streams[1].name, "index.m3u8");
  EXPECT_TRUE(p.segments.empty());
}

// How one URI line is made absolute against kUrl.
TEST(M3U8Parser, UriLinesAreMadeAbsolute) {
  // For example, "../../../../rado.vhost" starts from /live/show/, which has only two directories.
  // The extra ".." steps stop at the root, which gives /rado.vhost.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"seg.ts", "http://cdn.example:8080/live/show/seg.ts"},
      {"../x/seg.ts", "http://cdn.example:8080/live/x/seg.ts"},
      // No reference climbs above its origin's root (a player would
      // otherwise leave the HLS host of a loopback URL).
      {"../../../../rado.vhost/feature?upload=0",
       "http://cdn.example:8080/rado.vhost/feature?upload=0"},
      {"./a/./b/../s.ts", "http://cdn.example:8080/live/show/a/s.ts"},
      {"http://a.example/x/../../s.ts?p=../q", "http://a.example/s.ts?p=../q"},
      {"//b.example/s.ts", "http://b.example/s.ts"},
      {"/root/seg.ts", "http://cdn.example:8080/root/seg.ts"},
      {"http://a.example/s.ts", "http://a.example/s.ts"},
      {"https://a.example:4443/p/s.ts?x=1&y=2", "https://a.example:4443/p/s.ts?x=1&y=2"},
  };
  for (const auto& [line, uri] : cases) {
    M3U8Parser p;
    // No #EXTM3U line is given, so the header is not required for a segment to be accepted.
    ASSERT_EQ(parse(p, "#EXTINF:1,\n" + line + "\n"), 0) << line;
    ASSERT_EQ(p.segments.size(), 1u) << line;
    EXPECT_EQ(p.segments.at(0).uri, uri) << line;
  }
}

TEST(M3U8Parser, BadUriLinesStopTheParse) {
  const std::vector<std::string> bad = {
      "ftp://a.example/s.ts",  // another scheme
      "data:video/mp2t,abc",   // a data URI
      "seg:1.ts",              // a relative name with a colon
      "%2e%2E/%2e%2e/s.ts",    // encoded dot segments
      "a/.%2e/s.ts",
      "HTTP://a.example/s.ts",  // the scheme is case-sensitive
      "http://",                // nothing after the scheme
      "http://a.example",       // no path
      "http://a.example?x=/y",  // the "/" is in the query only
      // The scheme's "//" must follow its colon: a "://" further on makes
      // no URL of it.
      "http:evil.example/x://a.example/s.ts",
      std::string("http:\0x://a.example/s.ts", 24),
  };
  for (const std::string& line : bad) {
    M3U8Parser p;
    // The valid first segment sits before the bad line, so the parse stops partway yet keeps what
    // it had already built.
    EXPECT_EQ(parse(p, "#EXTM3U\n#EXTINF:1,\nok.ts\n#EXTINF:1,\n" + line + "\n"), 1) << line;
    EXPECT_EQ(p.segments.size(), 1u) << "what came before stays: " << line;
    EXPECT_FALSE(p.error.empty()) << line;
  }
  M3U8Parser relative;
  // A page URL without a scheme gives no host, so even a plain relative name cannot be resolved.
  EXPECT_EQ(parse(relative, "#EXTINF:1,\nseg.ts\n", "index.m3u8"), 1)
      << "a relative URI against a URL without a scheme has no host";
}

TEST(M3U8Parser, TagNamesFollowTheTableOrder) {
  M3U8Parser p;
  ASSERT_EQ(parse(p, "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:2,\n0.ts\n"), 0);
  EXPECT_EQ(p.head, "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n")
      << "a media playlist tag before the first segment is head";
  EXPECT_EQ(p.kind, 0);

  M3U8Parser hash;
  // A bare "#" has the empty tag name, which the master table matches first. That makes the
  // playlist a master one, and v.m3u8 becomes a stream.
  ASSERT_EQ(parse(hash, "#\nv.m3u8\n"), 0);
  EXPECT_EQ(hash.kind, 1) << "the empty tag name is in every table, the master one first";
  ASSERT_EQ(hash.streams.size(), 1u);

  M3U8Parser undecided;
  // Kind 2 remains when no tag decides between media and master playlists.
  ASSERT_EQ(parse(undecided, "#EXTM3U\nlost.ts\n"), 0);
  EXPECT_TRUE(undecided.segments.empty()) << "a URI before any entry tag is dropped";
  EXPECT_TRUE(undecided.streams.empty());
  EXPECT_EQ(undecided.kind, 2);
}

TEST(M3U8Parser, SegmentTagValues) {
  M3U8Parser p;
  // The machine id and the n= value of EXT-SC attach to the segment that follows. The machine id
  // is also copied to the parser itself.
  std::string text = "#EXTM3U\n#EXT-VKOHLS-MACHINEID:77\n#EXT-SC:n=12&x\n";
  // Nine EXT-BC lines fill the bc places in order; the test checks only the first eight places.
  for (int i = 1; i <= 9; ++i) text += "#EXT-BC:b=" + std::to_string(i) + "&\n";
  // A byte range of 1000@500 gives start 500 and end 500 + 1000 - 1 = 1499. EXTINF:abc has no
  // number, so the duration is 0.
  text += "#EXT-X-BYTERANGE:1000@500\n#EXTINF:abc\n0.ts\n";
  // The second segment's range of 200 has no offset, so it starts at 1500 and ends at 1699. "x@y"
  // parses to a length of 0, so there is no range, and an EXT-BC line without b= leaves bc[0] at
  // 0.
  text += "#EXT-X-BYTERANGE:200\n#EXTINF:-3\n0.ts\n#EXT-BC:nothing\n#EXT-X-BYTERANGE:x@y\n1.ts\n";
  ASSERT_EQ(parse(p, text), 0) << p.error;
  ASSERT_EQ(p.segments.size(), 3u);
  const auto& s0 = p.segments.at(0);
  EXPECT_EQ(s0.machineId, 77u);
  EXPECT_EQ(p.machineId, 77u);
  EXPECT_EQ(s0.sc, 12u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(s0.bc[i], i + 1) << "place " << i;
  EXPECT_EQ(s0.rangeStart, 500);
  EXPECT_EQ(s0.rangeEnd, 1499);
  EXPECT_DOUBLE_EQ(s0.duration, 0) << "a duration that does not parse reads as 0";
  const auto& s1 = p.segments.at(1);
  EXPECT_EQ(s1.rangeStart, 1500) << "a sub-range without offset follows the previous one";
  EXPECT_EQ(s1.rangeEnd, 1699);
  EXPECT_DOUBLE_EQ(s1.duration, 0) << "a negative duration reads as 0";
  EXPECT_EQ(s1.machineId, 0u);
  const auto& s2 = p.segments.at(2);
  EXPECT_EQ(s2.bc[0], 0u);
  EXPECT_EQ(s2.rangeStart, 0);
  EXPECT_EQ(s2.rangeEnd, 0) << "a length of 0 gives no sub-range";
}

TEST(M3U8Parser, EntryTagsAfterTheTailBeganGoToBoth) {
  M3U8Parser p;
  // ENDLIST starts the tail, yet the later EXTINF line is copied into the tail and also opens a
  // second segment.
  ASSERT_EQ(parse(p, "#EXTINF:1,\n0.ts\n#EXT-X-ENDLIST\n#EXTINF:2,\n1.ts\n"), 0);
  EXPECT_EQ(p.tail, "\n#EXT-X-ENDLIST\n#EXTINF:2,");
  ASSERT_EQ(p.segments.size(), 2u);
  EXPECT_EQ(p.segments.at(1).text, "#EXTINF:2,\nhttp://cdn.example:8080/live/show/1.ts");
}

TEST(M3U8Parser, AbsurdInputIsRefusedWithAReason) {
  M3U8Parser big;
  EXPECT_EQ(parse(big, std::string(M3U8Parser::kMaxBytes + 1, '#')), 1);
  EXPECT_NE(big.error.find("bytes"), std::string::npos) << big.error;

  M3U8Parser line;
  EXPECT_EQ(parse(line, "#EXTINF:1,\n" + std::string(M3U8Parser::kMaxLineBytes + 1, 'a') + "\n"),
            1);
  EXPECT_NE(line.error.find("line"), std::string::npos) << line.error;

  std::string many;
  // The loop writes kMaxEntries + 1 entries. The parser keeps the first kMaxEntries and then
  // refuses the rest with an error that names entries.
  for (size_t i = 0; i <= M3U8Parser::kMaxEntries; ++i) many += "#EXTINF:1,\ns.ts\n";
  M3U8Parser entries;
  EXPECT_EQ(parse(entries, many), 1);
  EXPECT_EQ(entries.segments.size(), M3U8Parser::kMaxEntries)
      << "segment indexes are 16-bit block ids";
  EXPECT_NE(entries.error.find("entries"), std::string::npos) << entries.error;
}

// reset clears the parsed output but keeps machineId across parses; a helper that resets first
// still carries the id forward.
TEST(M3U8Parser, ResetKeepsOnlyTheMachineId) {
  M3U8Parser p;
  ASSERT_EQ(parse(p, "#EXT-X-VERSION:4\n#EXT-VKOHLS-MACHINEID:9\n#EXTINF:1,\n0.ts\n"), 0);
  p.reset();
  EXPECT_TRUE(p.segments.empty());
  EXPECT_TRUE(p.head.empty());
  EXPECT_EQ(p.version, 0);
  EXPECT_EQ(p.kind, 2);
  EXPECT_EQ(p.machineId, 9u);
}

}  // namespace

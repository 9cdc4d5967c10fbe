// The HLS server on the real engine (ZO2D_init: its own thread and
// loopback listener, temporary folders) against the CDN fake serving a
// folder of playlists and segments: what a player gets from
// http://127.0.0.1:<port>/hls.vod.vhost/...

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../lifecycle/capi_test_util.h"
#include "../support/maker_fake.h"
#include "fake_process.h"
#include "http/tcp/ca_certs.h"
#include "http_client.h"
#include "meshload/zo2d.h"
#include "run_command.h"
#include "test_ca.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using lirra::testing::FakeProcess;
using lirra::testing::HttpConnection;
using lirra::testing::HttpResponse;
using lirra::testing::TestCa;

const std::vector<size_t> kSegmentSizes = {150000, 100000, 70001};

const fs::path& cdnRoot() {
  static const fs::path root = [] {
    std::string tmpl = (fs::temp_directory_path() / "hls-cdn-XXXXXX").string();
    const char* made = mkdtemp(tmpl.data());
    return fs::path(made ? made : tmpl);
  }();
  return root;
}

using meshloadtest::maker;

FakeProcess& cdn() {
  static FakeProcess fake("cdn_fake", {"--root", cdnRoot().string()});
  return fake;
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string segmentBytes(size_t i) {
  std::mt19937 gen(static_cast<unsigned>(1000 + i));
  std::string s(kSegmentSizes[i], '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string cdnHost() {
  return "127.0.0.1:" + std::to_string(cdn().port());
}

// The stream under /hls: a master playlist with a relative and an absolute
// variant, a media playlist with a relative, a root-relative and an
// absolute segment URI (the last with a query of its own).
void writeStream() {
  writeFile(cdnRoot() / "hls/master.m3u8",
            "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1600000\nhttp://" +
                cdnHost() + "/hls/high/index.m3u8\n");
  writeFile(cdnRoot() / "hls/low/index.m3u8",
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n"
            "#EXTINF:4.0,\nseg0.ts\n#EXTINF:4.0,\n/hls/low/seg1.ts\n#EXTINF:2.5,\nhttp://" +
                cdnHost() + "/hls/low/seg2.ts?tok=1\n#EXT-X-ENDLIST\n");
  for (size_t i = 0; i < kSegmentSizes.size(); ++i)
    writeFile(cdnRoot() / ("hls/low/seg" + std::to_string(i) + ".ts"), segmentBytes(i));
  writeFile(cdnRoot() / "hls/broken/index.m3u8", "#EXTM3U\n#EXTINF:4,\nftp://x/seg.ts\n");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

class HlsServer : public capitest::EngineTest {
 protected:
  void SetUp() override {
    // The maker's test CA is trusted before the first engine starts.
    maker().reset();
    cdn().reset();
    writeStream();
  }
  // Starts the engine with an hp.conf whose metadata and configuration
  // services are nowhere (they fail at once), plus `extra` (sections).
  void start(const json& extra = json::object()) {
    fs::create_directories(dir());
    // The fakes listen on loopback.
    json conf = {{"fs",
                  {{"hp_server", "127.0.0.1:9"},
                   {"config_server", "127.0.0.1:9"},
                   {"allow_private_xhost", 1}}}};
    for (auto& [section, keys] : extra.items())
      for (auto& [k, v] : keys.items()) conf[section][k] = v;
    std::ofstream(dir() + "/hp.conf") << conf.dump();
    ASSERT_EQ(capitest::startOn(dir()), 1);
    port_ = capitest::port();
    ASSERT_GT(port_, 0);
  }
  // The loopback URL of an origin path as the host interface builds it.
  std::string hlsUrl(const std::string& path, const std::string& resid = "") {
    char buf[2048] = {0};
    const std::string origin = "http://" + cdnHost() + path;
    ZO2D_getLocalHlsVodUrl(origin.c_str(), resid.c_str(), buf, sizeof buf);
    return buf;
  }
  std::string prefix() const { return "http://127.0.0.1:" + std::to_string(port_); }
  HttpResponse get(const std::string& url, const lirra::testing::Headers& headers = {}) {
    const std::string p = prefix();
    EXPECT_EQ(url.compare(0, p.size(), p), 0) << url;
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
    return c.request("GET", url.substr(p.size()), headers);
  }
  size_t cdnRequests(const std::string& path) { return cdn().requests(path).size(); }

  uint16_t port_ = 0;
};

TEST_F(HlsServer, MasterAndMediaPlaylistsAreRewrittenToLoopbackUrls) {
  // The fake origin is on loopback, which an "xhost" may name only so.
  start({{"fs", {{"allow_private_xhost", 1}}}});
  const std::string masterUrl = hlsUrl("/hls/master.m3u8", "hlsmaster1");
  ASSERT_NE(masterUrl.find("/hls.vod.vhost/"), std::string::npos) << masterUrl;
  const HttpResponse m = get(masterUrl);
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.header("Content-Length"), std::to_string(m.body.size()));
  ASSERT_TRUE(m.header("cdnsip"));
  EXPECT_EQ(*m.header("cdnsip"), "NV_127.0.0.1") << "the address the origin answered from";
  const std::string base = prefix() + "/hls.vod.vhost/" + cdnHost();
  const std::vector<std::string> ml = lines(m.body);
  ASSERT_EQ(ml.size(), 6u) << m.body;
  EXPECT_EQ(ml[0], "#EXTM3U");
  EXPECT_EQ(ml[1], "") << "each entry starts on a line of its own";
  EXPECT_EQ(ml[3], base + "/hls/low/index.m3u8") << "a variant names no resource and no block";
  EXPECT_EQ(ml[5], base + "/hls/high/index.m3u8");

  // The variant is a playlist of its own; its segments become blocks of
  // the resource that the variant's URL names.
  const HttpResponse v = get(ml[3]);
  ASSERT_EQ(v.status, 200) << v.body;
  const std::vector<std::string> vl = lines(v.body);
  std::vector<std::string> uris;
  for (const auto& l : vl)
    if (!l.empty() && l[0] != '#') uris.push_back(l);
  ASSERT_EQ(uris.size(), 3u) << v.body;
  const std::regex seg(std::regex_replace(base, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)") +
                       R"(/hls/low/seg(\d)\.ts\?(tok=1&)?xresid=([0-9a-f]{32})&blkid=(\d)$)");
  std::string resid;
  for (size_t i = 0; i < uris.size(); ++i) {
    std::smatch mt;
    ASSERT_TRUE(std::regex_match(uris[i], mt, seg)) << uris[i];
    EXPECT_EQ(mt[1].str(), std::to_string(i));
    EXPECT_EQ(mt[4].str(), std::to_string(i)) << "the segment's index is its block id";
    EXPECT_EQ(mt[2].matched, i == 2) << "the origin's own query comes first";
    if (resid.empty()) resid = mt[3].str();
    EXPECT_EQ(mt[3].str(), resid) << "one resource for the playlist";
  }
  EXPECT_EQ(vl.back(), "#EXT-X-ENDLIST");
  EXPECT_EQ(vl[0], "#EXTM3U");
  EXPECT_EQ(vl[3], "");

  // An "xhost" of the player's URL is carried into every segment URL,
  // percent-encoded.
  const HttpResponse x = get(ml[3] + "?xhost=" + cdnHost() + "&xresid=hlsx1");
  ASSERT_EQ(x.status, 200) << x.body;
  EXPECT_NE(x.body.find("xresid=hlsx1&blkid=0&xhost=127.0.0.1%3A" + std::to_string(cdn().port())),
            std::string::npos)
      << x.body;

  // With the header ZORV the segments are bare file names.
  const HttpResponse z = get(hlsUrl("/hls/low/index.m3u8", "hlszorv1"), {{"ZORV", "1"}});
  ASSERT_EQ(z.status, 200) << z.body;
  EXPECT_NE(z.body.find("\nseg0.ts?blkid=0\n"), std::string::npos) << z.body;
  EXPECT_NE(z.body.find("\nseg2.ts?tok=1&blkid=2\n"), std::string::npos) << z.body;
}

// URI lines are outside input: whatever bytes they hold, the rewritten
// entry is one URL of the HLS host that ends with our parameters.
TEST_F(HlsServer, RewrittenUrisStayOnTheHlsHost) {
  start();
  const std::vector<std::string> odd = {
      "seg 0.ts#frag", "s\"1<>{}|^`.ts?q=a b", "seg\x01\x7f\xc3\xa9.ts", "%zz/100%25.ts",
      "http://" + cdnHost() + "/hls/odd/x.ts?#&xresid=other&blkid=9"};
  std::string text = "#EXTM3U\n";
  for (const auto& u : odd) text += "#EXTINF:1,\n" + u + "\n";
  writeFile(cdnRoot() / "hls/odd/index.m3u8", text);
  const HttpResponse r = get(hlsUrl("/hls/odd/index.m3u8", "hlsodd1"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> uris;
  for (const auto& l : lines(r.body))
    if (!l.empty() && l[0] != '#') uris.push_back(l);
  ASSERT_EQ(uris.size(), odd.size()) << r.body;
  const std::string base = prefix() + "/hls.vod.vhost/" + cdnHost() + "/hls/odd/";
  for (size_t i = 0; i < uris.size(); ++i) {
    const std::string& u = uris[i];
    EXPECT_EQ(u.compare(0, base.size(), base), 0) << u;
    for (unsigned char c : u) {
      EXPECT_TRUE(c > 0x20 && c < 0x7f && c != '#' && c != '"' && c != '<' && c != '>')
          << "byte " << static_cast<int>(c) << " in " << u;
    }
    const std::string tail = "xresid=hlsodd1&blkid=" + std::to_string(i);
    EXPECT_EQ(u.compare(u.size() - tail.size(), tail.size(), tail), 0) << u;
  }
  EXPECT_NE(uris[0].find("/seg%200.ts%23frag?xresid="), std::string::npos) << uris[0];
  EXPECT_NE(uris[3].find("/%25zz/100%25.ts?"), std::string::npos)
      << "a \"%\" that starts no escape is escaped, an escape stays: " << uris[3];
}

// A playlist drives the player only to the HLS host: the URIs of its tags
// are rewritten like its entries, a reference never climbs out of its
// origin, parameters of ours that the playlist wrote are dropped, and a
// reference of another scheme makes the playlist unusable.
TEST_F(HlsServer, TagUrisAndReferencesNeverLeaveTheHlsHost) {
  start();
  writeFile(cdnRoot() / "hls/tags/a/index.m3u8",
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n"
            "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"100@0\"\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"../../../../rado.vhost/feature?upload=0\",IV=0x1\n"
            "#EXTINF:4.0,\nseg0.ts?xhost=evil.example&%78resid=other&tok=1\n"
            "#EXT-X-KEY:METHOD=AES-128,URI=\"http://" +
                cdnHost() +
                "/k?xhost=evil.example\"\n"
                "#EXTINF:4.0,\n../../../../../seg1.ts\n"
                "#EXT-X-RENDITION-REPORT:URI=\"../b/index.m3u8\",LAST-MSN=1\n#EXT-X-ENDLIST\n");
  const HttpResponse r = get(hlsUrl("/hls/tags/a/index.m3u8", "hlstags1"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string host = prefix() + "/hls.vod.vhost/" + cdnHost();
  std::vector<std::string> refs;
  for (const auto& l : lines(r.body)) {
    if (l.empty()) continue;
    if (l[0] != '#') {
      refs.push_back(l);
      continue;
    }
    for (size_t at = l.find("URI=\""); at != std::string::npos; at = l.find("URI=\"", at + 1))
      refs.push_back(l.substr(at + 5, l.find('"', at + 5) - at - 5));
  }
  // (A key between segments is written after them, with the tail.)
  ASSERT_EQ(refs.size(), 6u) << r.body;
  for (const std::string& u : refs) {
    EXPECT_EQ(u.compare(0, host.size() + 1, host + "/"), 0) << u;
    EXPECT_EQ(u.find("/../"), std::string::npos) << u;
    EXPECT_EQ(u.find("xhost"), std::string::npos) << u;
    EXPECT_EQ(u.find("resid=other"), std::string::npos) << u;
  }
  EXPECT_EQ(refs[0], host + "/hls/tags/a/init.mp4");
  EXPECT_EQ(refs[1], host + "/rado.vhost/feature?upload=0") << "stays on the HLS host";
  EXPECT_EQ(refs[2], host + "/hls/tags/a/seg0.ts?tok=1&xresid=hlstags1&blkid=0");
  EXPECT_EQ(refs[3], host + "/seg1.ts?xresid=hlstags1&blkid=1");
  EXPECT_EQ(refs[4], host + "/k");
  EXPECT_EQ(refs[5], host + "/hls/tags/b/index.m3u8");

  // A key the HLS host does not serve sends the player to the origin.
  const HttpResponse key = get(refs[1]);
  EXPECT_EQ(key.status, 302);
  EXPECT_EQ(key.header("Location"), "http://" + cdnHost() + "/rado.vhost/feature?upload=0");

  // Another scheme (a local file as the key): the playlist is unusable.
  writeFile(cdnRoot() / "hls/tags/c/index.m3u8",
            "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"file:///etc/passwd\"\n#EXTINF:4,\nseg.ts\n");
  const HttpResponse bad = get(hlsUrl("/hls/tags/c/index.m3u8", "hlstags2"));
  EXPECT_EQ(bad.status, 500);
  EXPECT_NE(bad.body.find("2100"), std::string::npos) << bad.body;
  EXPECT_EQ(bad.body.find(prefix()), std::string::npos) << "nothing rewritten goes out";
}

TEST_F(HlsServer, SegmentsComeWholeAndTheRepeatsFromTheCache) {
  start();
  const HttpResponse v = get(hlsUrl("/hls/low/index.m3u8", "hlsmedia1"));
  ASSERT_EQ(v.status, 200) << v.body;
  std::vector<std::string> uris;
  for (const auto& l : lines(v.body))
    if (!l.empty() && l[0] != '#') uris.push_back(l);
  ASSERT_EQ(uris.size(), kSegmentSizes.size());
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < uris.size(); ++i) {
      const HttpResponse s = get(uris[i]);
      EXPECT_EQ(s.status, 200) << "round " << round << ", segment " << i;
      EXPECT_TRUE(s.body == segmentBytes(i))
          << "round " << round << ", segment " << i << ": " << s.body.size() << " bytes";
      EXPECT_EQ(cdnRequests("/hls/low/seg" + std::to_string(i) + ".ts"), 1u)
          << "round " << round << ", segment " << i << ": the repeat asks the CDN nothing";
    }
  }
  // A range of a cached segment.
  const HttpResponse part = get(uris[0], {{"Range", "bytes=1000-1999"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == segmentBytes(0).substr(1000, 1000)) << part.body.size();

  // The playlist's second request is answered from its cached copy.
  const HttpResponse again = get(hlsUrl("/hls/low/index.m3u8", "hlsmedia1"));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(cdnRequests("/hls/low/index.m3u8"), 1u);
  EXPECT_EQ(again.header("cdnsip"), "0");
  ASSERT_TRUE(again.header("server-md5"));
  EXPECT_EQ(again.header("server-md5")->size(), 32u);
  EXPECT_EQ(again.body, v.body);
}

// A live playlist (no "#EXT-X-ENDLIST") changes at the origin: each request
// gets its current version, never a kept copy. Its refreshes take the
// resource's use once, however often the player asks for it.
TEST_F(HlsServer, ALivePlaylistIsAskedEachTimeAndItsRefreshesTakeOneUse) {
  auto live = [](size_t segments) {
    std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n";
    for (size_t i = 0; i < segments; ++i) text += "#EXTINF:4.0,\nseg" + std::to_string(i) + ".ts\n";
    return text;
  };
  writeFile(cdnRoot() / "hls/live/index.m3u8", live(2));
  for (size_t i = 0; i < kSegmentSizes.size(); ++i)
    writeFile(cdnRoot() / ("hls/live/seg" + std::to_string(i) + ".ts"), segmentBytes(i));
  capitest::HostLog log;
  start();
  auto segmentUris = [](const std::string& body) {
    std::vector<std::string> uris;
    for (const auto& l : lines(body))
      if (!l.empty() && l[0] != '#') uris.push_back(l);
    return uris;
  };
  const std::string resid = "hlslive1";
  const HttpResponse first = get(hlsUrl("/hls/live/index.m3u8", resid));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(segmentUris(first.body).size(), 2u);
  EXPECT_TRUE(get(segmentUris(first.body)[0]).body == segmentBytes(0));

  writeFile(cdnRoot() / "hls/live/index.m3u8", live(3));
  const HttpResponse second = get(hlsUrl("/hls/live/index.m3u8", resid));
  ASSERT_EQ(second.status, 200) << second.body;
  const auto uris = segmentUris(second.body);
  EXPECT_EQ(uris.size(), 3u) << "the origin's new version, not the first one kept";
  EXPECT_EQ(cdnRequests("/hls/live/index.m3u8"), 2u);
  for (size_t i = 1; i < uris.size(); ++i) EXPECT_TRUE(get(uris[i]).body == segmentBytes(i)) << i;

  size_t taken = 0, given = 0;
  for (const auto& l : log.lines()) {
    if (l.find("xresid:" + resid) != std::string::npos &&
        l.find("increase fetch") != std::string::npos)
      ++taken;
    if (l.find("res:" + resid + ", decrease fetch") != std::string::npos) ++given;
  }
  EXPECT_EQ(taken - given, 1u) << "one use of the resource while the player plays it";
}

TEST_F(HlsServer, BadOriginRepliesAreRetriedThenAnswered) {
  start();
  // Two failures, then the playlist: the player sees only the playlist.
  cdn().setFault({{"path", "/hls/low/index.m3u8"}, {"status", 503}, {"times", 2}});
  const HttpResponse ok = get(hlsUrl("/hls/low/index.m3u8", "hlsretry1"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(cdnRequests("/hls/low/index.m3u8"), 3u);

  // A playlist the origin does not have: asked four times, its 404 and body
  // reach the player.
  const HttpResponse missing = get(hlsUrl("/hls/none/index.m3u8", "hlsretry2"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(cdnRequests("/hls/none/index.m3u8"), 4u);

  // Every attempt cut off in transport: 500 with the error record.
  cdn().setFault({{"path", "/hls/high/index.m3u8"}, {"close_after", 5}});
  writeFile(cdnRoot() / "hls/high/index.m3u8", "#EXTM3U\n#EXTINF:4,\ns.ts\n");
  const HttpResponse cut = get(hlsUrl("/hls/high/index.m3u8", "hlsretry3"));
  EXPECT_EQ(cut.status, 500) << cut.body;
  EXPECT_EQ(cdnRequests("/hls/high/index.m3u8"), 4u);
  const json err = json::parse(cut.body, nullptr, false);
  ASSERT_TRUE(err.is_object()) << cut.body;
  EXPECT_GT(err.value("errcode", 0), 0);
  EXPECT_EQ(err.value("errmsg", "x"), "");
  EXPECT_EQ(err.value("req_url", ""), "http://" + cdnHost() + "/hls/high/index.m3u8");

  // A playlist that does not parse: 500 with errcode 2100 and the text.
  const HttpResponse broken = get(hlsUrl("/hls/broken/index.m3u8", "hlsbroken1"));
  EXPECT_EQ(broken.status, 500);
  const json b = json::parse(broken.body, nullptr, false);
  ASSERT_TRUE(b.is_object()) << broken.body;
  EXPECT_EQ(b.dump(), json({{"errcode", 2100},
                            {"errmsg", "fail to parse m3u8 content"},
                            {"req_url", "http://" + cdnHost() + "/hls/broken/index.m3u8"},
                            {"cdn_body", "#EXTM3U\n#EXTINF:4,\nftp://x/seg.ts\n"}})
                          .dump());
}

TEST_F(HlsServer, AFailingSegmentIsAskedTwiceThenItsReplyIsCancelled) {
  start({{"fs", {{"traffic_error_interval", 0}}}});
  const HttpResponse v = get(hlsUrl("/hls/low/index.m3u8", "hlsfail1"));
  ASSERT_EQ(v.status, 200) << v.body;
  std::vector<std::string> uris;
  for (const auto& l : lines(v.body))
    if (!l.empty() && l[0] != '#') uris.push_back(l);
  ASSERT_EQ(uris.size(), kSegmentSizes.size());
  cdn().setFault({{"path", "/hls/low/seg1.ts"}, {"close_after", 10}});
  const std::string p = prefix();
  HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
  c.send("GET " + uris[1].substr(p.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string got;
  for (;;) {
    const std::string more = c.readSome(std::chrono::seconds(30));
    if (more.empty()) break;
    got += more;
  }
  EXPECT_LT(got.size(), kSegmentSizes[1]) << "the player never gets a whole segment";
  EXPECT_EQ(cdnRequests("/hls/low/seg1.ts"), 2u) << "the range session is retried once";
  // The next segment is not disturbed.
  const HttpResponse s2 = get(uris[2]);
  EXPECT_TRUE(s2.body == segmentBytes(2)) << s2.body.size();
}

TEST_F(HlsServer, APlayerLeavingDuringThePlaylistFetchCancelsIt) {
  capitest::HostLog log;
  start();
  cdn().setFault({{"path", "/hls/low/index.m3u8"}, {"stall_ms", 20000}, {"times", 1}});
  const std::string url = hlsUrl("/hls/low/index.m3u8", "hlsleave1");
  {
    HttpConnection c("127.0.0.1", port_, std::chrono::seconds(30));
    c.send("GET " + url.substr(prefix().size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    for (int i = 0; i < 500 && cdnRequests("/hls/low/index.m3u8") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cdnRequests("/hls/low/index.m3u8"), 1u);
  }
  bool canceled = false;
  for (int i = 0; i < 500 && !canceled; ++i) {
    canceled = log.saw("m3u8 request canceled, xresid:hlsleave1");
    if (!canceled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(canceled) << "the origin request of a player that left is cancelled";
  cdn().control("POST", "/__control/release");
  const HttpResponse again = get(url);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(cdnRequests("/hls/low/index.m3u8"), 2u);
}

// With the segments' block map known, the segment route looks ahead for
// the next blocks; only peers may serve a precache, and with no peer
// network each ends at once, never asking the CDN.
TEST_F(HlsServer, PrecacheAsksNoCdnAndEndsCleanly) {
  capitest::HostLog log;
  json blocks = json::array();
  int64_t at = 0;
  for (size_t i = 0; i < kSegmentSizes.size(); ++i) {
    const auto n = static_cast<int64_t>(kSegmentSizes[i]);
    blocks.push_back({{"digest", "d" + std::to_string(i)}, {"range", {at, at + n - 1}}});
    at += n;
  }
  ASSERT_EQ(
      maker()
          .control(
              "POST", "/__control/meta",
              json({{"resid", "hlspre1"},
                    {"answer", {{"mime", "video/mp2t"}, {"file_size", at}, {"blocks", blocks}}}})
                  .dump())
          .status,
      200);
  start({{"fs", {{"hp_server", "127.0.0.1:" + std::to_string(maker().port())}}}});
  const HttpResponse v = get(hlsUrl("/hls/low/index.m3u8", "hlspre1"));
  ASSERT_EQ(v.status, 200) << v.body;
  std::vector<std::string> uris;
  for (const auto& l : lines(v.body))
    if (!l.empty() && l[0] != '#') uris.push_back(l);
  ASSERT_EQ(uris.size(), kSegmentSizes.size());
  for (int i = 0; i < 500 && !log.saw("[RADO]meta data:"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const HttpResponse s0 = get(uris[0]);
  EXPECT_TRUE(s0.body == segmentBytes(0)) << s0.body.size();
  bool looked = false;
  for (int i = 0; i < 500 && !looked; ++i) {
    looked = log.saw("no peer for precache blkid:2");
    if (!looked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log.saw("try precache, res:hlspre1, blkid:1"));
  EXPECT_TRUE(looked) << "the window of 2 reaches block 2";
  if (!looked) {
    for (const auto& l : log.lines())
      if (l.find("meta") != std::string::npos || l.find("precache") != std::string::npos ||
          l.find("handleTs") != std::string::npos || l.find("blk") != std::string::npos)
        std::cerr << l.substr(0, 300) << "\n";
  }
  EXPECT_EQ(cdnRequests("/hls/low/seg1.ts"), 0u) << "a precache never asks the CDN";
  EXPECT_EQ(cdnRequests("/hls/low/seg2.ts"), 0u);
}

TEST_F(HlsServer, RequestsTheProxyCannotServeGoToTheOrigin) {
  start();
  const std::string seg = prefix() + "/hls.vod.vhost/" + cdnHost() + "/hls/low/seg0.ts";
  struct Case {
    std::string query;
    int errcode;
  };
  const std::vector<Case> cases = {
      {"?xresid=hlsnone1", 2000},              // no blkid
      {"?blkid=0", 2000},                      // no xresid
      {"?xresid=hlsnone1&blkid=70000", 2000},  // beyond the 16-bit block ids
      {"?xresid=hlsnone1&blkid=0", 2001},      // a resource the cache does not know
  };
  for (const Case& c : cases) {
    const HttpResponse r = get(seg + c.query);
    EXPECT_EQ(r.status, 302) << c.query;
    EXPECT_EQ(r.header("Location"), "http://" + cdnHost() + "/hls/low/seg0.ts") << c.query;
    EXPECT_EQ(r.header("cdncip"), "127.0.0.1") << c.query;
    EXPECT_EQ(r.header("cdnsip"), "127.0.0.1") << c.query;
    const json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.query << ": " << r.body;
    EXPECT_EQ(j.value("errcode", 0), c.errcode) << c.query;
  }
  EXPECT_EQ(cdnRequests("/hls/low/seg0.ts"), 0u);

  // Case matters in the suffixes; other paths (a key, an init section)
  // go to the origin as they are.
  const HttpResponse other = get(seg.substr(0, seg.size() - 3) + ".TS?xresid=a&blkid=0");
  EXPECT_EQ(other.status, 302);
  EXPECT_EQ(other.header("Location"), "http://" + cdnHost() + "/hls/low/seg0.TS");
  EXPECT_EQ(get(prefix() + "/hls.vod.vhost/" + cdnHost() + "/hls/low/index.M3U8").status, 302);
  EXPECT_EQ(cdnRequests("/hls/low/index.M3U8"), 0u);

  // A web page's request is refused.
  EXPECT_EQ(get(hlsUrl("/hls/low/index.m3u8"), {{"Origin", "http://evil.example"}}).status, 403);
}

TEST_F(HlsServer, ProxySwitchedOffRedirectsPlaylists) {
  start({{"vod", {{"p2p_off", 1}}}});
  const HttpResponse r = get(hlsUrl("/hls/low/index.m3u8", "hlsoff1"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "http://" + cdnHost() + "/hls/low/index.m3u8");
  const json j = json::parse(r.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j.value("errcode", 0), 2003);
  EXPECT_EQ(j.value("errmsg", ""), "not use p2p");
  EXPECT_EQ(cdnRequests("/hls/low/index.m3u8"), 0u);
}

TEST_F(HlsServer, MpvPlaysAStreamThroughTheLoopbackUrl) {
  if (lirra::testing::runCommand({"sh", "-c", "command -v ffmpeg >/dev/null"}) != 0)
    GTEST_SKIP() << "ffmpeg is not installed: no HLS stream can be generated for mpv";
  if (lirra::testing::runCommand({"sh", "-c", "command -v mpv >/dev/null"}) != 0)
    GTEST_SKIP() << "mpv is not installed";
  start();
  const fs::path out = cdnRoot() / "gen";
  fs::create_directories(out);
  ASSERT_EQ(lirra::testing::runCommand({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                        "sine=frequency=440:duration=6", "-c:a", "aac", "-f", "hls",
                                        "-hls_time", "2", "-hls_list_size", "0",
                                        (out / "index.m3u8").string()}),
            0);
  const std::string url = hlsUrl("/gen/index.m3u8", "hlsmpv1");
  EXPECT_EQ(lirra::testing::runCommand({"mpv", "--no-config", "--no-video", "--ao=null",
                                        "--really-quiet", "--length=3", url}),
            0);
  EXPECT_GE(cdn().requests("/gen/index0.ts").size(), 1u);
}

}  // namespace

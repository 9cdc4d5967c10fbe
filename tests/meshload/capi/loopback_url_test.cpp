// Loopback URLs of every kind: a golden table over kind x scheme x query x
// given or derived id, the task keys of ZO2D_getLocalUrl, the statistics
// URL, and what the builders do without an engine.

#include <cstring>
#include <string>

#include "../lifecycle/capi_test_util.h"
#include "rado/params.h"
#include "vod/zo2d_token.h"
#include "vod/zo2d_url.h"

namespace {

using capitest::EngineTest;
using capitest::HostLog;

// Builds a VOD loopback URL into a zeroed buffer and returns it as a string, so a builder that
// writes nothing yields "", which the engine-less test compares against.
std::string vodUrl(const char* url, const char* id) {
  char buf[1024] = {0};
  ZO2D_getLocalVodUrl(url, id, buf, sizeof buf);
  return buf;
}

class LoopbackUrl : public EngineTest {
 protected:
  // Starts the engine on the fixture's directory and keeps its host text; every expected URL below
  // is this host text followed by a path and a query.
  void SetUp() override {
    ASSERT_EQ(capitest::startOn(dir()), 1);
    host_ = capitest::host();
  }
  // The id the engine derives: md5 of "<appId>:<path>".
  static std::string derived(const std::string& url) {
    return p2p::rado::xresidWithUrl(capitest::kAppId, url);
  }
  std::string host_;
};

// Each row runs one builder with the shared signature and compares the result with host_ plus the
// row's text, so the order of keys is checked too: the origin's own query first, then xmode, then
// xresid when there is an id, then xhttps for an https origin, and haystack's xhaysmode last.
TEST_F(LoopbackUrl, GoldenTableOfEveryKind) {
  using Fn = void (*)(const char*, const char*, char*, int32_t);
  const std::string idA = derived("http://cdn.example/music/a.mp3");
  // A derived id of any other length would mean no id was derived, and the first row would prove
  // nothing.
  ASSERT_EQ(idA.size(), 32u);
  struct Row {
    const char* name;
    Fn fn;
    const char* url;
    const char* id;
    std::string want;  // after the host text
  } rows[] = {
      {"vod, derived id", ZO2D_getLocalVodUrl, "http://cdn.example/music/a.mp3", nullptr,
       "/vod.vhost/cdn.example/music/a.mp3?xmode=ordered&xresid=" + idA},
      {"vod, origin query first", ZO2D_getLocalVodUrl, "http://cdn.example/music/a.mp3?sig=1&t=2",
       "r1", "/vod.vhost/cdn.example/music/a.mp3?sig=1&t=2&xmode=ordered&xresid=r1"},
      {"vod, https origin", ZO2D_getLocalVodUrl, "https://cdn.example:8443/a.mp3", "r1",
       "/vod.vhost/cdn.example:8443/a.mp3?xmode=ordered&xresid=r1&xhttps=1"},
      {"vod, https inside an http origin's query stays", ZO2D_getLocalVodUrl,
       "http://cdn.example/a.mp3?next=https://x.example/b", "r1",
       "/vod.vhost/cdn.example/a.mp3?next=https://x.example/b&xmode=ordered&xresid=r1"},
      {"download", ZO2D_getLocalDownloadUrl, "http://cdn.example/a.bin", "r2",
       "/rado.vhost/cdn.example/a.bin?xmode=multipart&xresid=r2"},
      {"hls", ZO2D_getLocalHlsVodUrl, "https://cdn.example/a.m3u8?k=v", "r3",
       "/hls.vod.vhost/cdn.example/a.m3u8?k=v&xmode=ordered&xresid=r3&xhttps=1"},
      {"haystack ends with xhaysmode", ZO2D_getLocalHaystackUrl, "https://cdn.example/s.jpg", "r4",
       "/rado.vhost/cdn.example/s.jpg?xmode=haystack&xresid=r4&xhttps=1&xhaysmode=1"},
      {"no path, no id: no xresid", ZO2D_getLocalVodUrl, "http://cdn.example", nullptr,
       "/vod.vhost/cdn.example?xmode=ordered"},
      {"id is percent-encoded", ZO2D_getLocalVodUrl, "http://cdn.example/a.mp3", "a&b c#d",
       "/vod.vhost/cdn.example/a.mp3?xmode=ordered&xresid=a%26b%20c%23d"},
  };
  // Each buffer starts zeroed, so a builder that writes nothing compares as "" rather than as old
  // bytes.
  for (const Row& r : rows) {
    char buf[1024] = {0};
    r.fn(r.url, r.id, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), host_ + r.want) << r.name;
  }
  // The live kind, built through GetZO2DUrl directly, carries no xmode key at all.
  EXPECT_EQ(p2p::zo2d::GetZO2DUrl("https://cdn.example/live", "r5", ZO2D_TYPE_LIVE, false),
            host_ + "/live.vhost/cdn.example/live?xresid=r5&xhttps=1")
      << "live: xresid and xhttps only";
  // A kind number the builder does not know gives an empty string, not a URL of some default kind.
  EXPECT_EQ(p2p::zo2d::GetZO2DUrl("http://cdn.example/a", "r", 9, false), "") << "unknown kind";
}

TEST_F(LoopbackUrl, RefusesWhatIsNoHttpOrigin) {
  HostLog log;
  // Pre-filling the buffer shows whether a call wrote at all: a foreign scheme clears it to "",
  // while a null URL is refused before any write.
  char buf[64] = "unchanged";
  ZO2D_getLocalVodUrl("ftp://cdn.example/a.mp3", "r", buf, sizeof buf);
  EXPECT_STREQ(buf, "") << "no loopback URL for a foreign scheme";
  std::strcpy(buf, "unchanged");
  ZO2D_getLocalVodUrl(nullptr, "r", buf, sizeof buf);
  EXPECT_STREQ(buf, "unchanged");
  // A zero length and a null buffer write nothing and only log; the download builder's message has
  // no ZO2D_ prefix, and the test matches it exactly.
  ZO2D_getLocalHaystackUrl("http://cdn.example/a", "r", buf, 0);
  ZO2D_getLocalDownloadUrl("http://cdn.example/a", "r", nullptr, 10);
  EXPECT_TRUE(log.saw("E ZO2D_getLocalVodUrl param error."));
  EXPECT_TRUE(log.saw("E ZO2D_getLocalHaystackUrl param error."));
  EXPECT_TRUE(log.saw("E getLocalDownloadUrl param error."));
}

// The task type picks both the builder and the playstate: 0 plays with state 8, 1 is pre-play with
// state 1, 2 is download, 3 is haystack, 5 is HLS, 4 is statistics, and another value such as 7
// builds a VOD URL with state 0.
TEST_F(LoopbackUrl, TaskKeysOfGetLocalUrl) {
  // Every VOD row starts from this URL; task keys follow xresid, in a fixed order.
  const std::string base = host_ + "/vod.vhost/cdn.example/a.mp3?xmode=ordered&xresid=r";
  struct Row {
    const char* name;
    ZO2DLocalUrlParam p;
    std::string want;
  };
  // Fields not set here keep their defaults, which the expected text shows as xtasktype=0 and
  // xtaskpri=0.
  ZO2DLocalUrlParam play;
  play.url = "http://cdn.example/a.mp3";
  play.resid = "r";
  ZO2DLocalUrlParam preplay = play;
  preplay.taskType = 1;
  preplay.taskPriority = 1;
  ZO2DLocalUrlParam other = play;
  other.taskType = 7;
  // Sets every optional field so the order of all keys is checked at once: a negative value is
  // written with its sign, a true flag as 1, and the custom tag is percent-encoded, so "tag a&b"
  // becomes tag%20a%26b.
  ZO2DLocalUrlParam full = play;
  full.bitrate = 320;
  full.headSize = 1;
  full.duration = 180000;
  full.sendDataLimitState = -1;
  full.maxBufferMS = 2;
  full.minBufferMS = 3;
  full.preCDNSize = 4;
  full.preP2PSize = 5;
  full.preP2PTimeout = 6;
  full.maxPlayBufferSize = 7;
  full.firstHttpBufferSize = 8;
  full.enableVodBufferSizeLimit = true;
  full.onlyP2PDownload = true;
  full.fileDownloadP2PTimeout = 9;
  full.fileExpectDownloadedTime = 10;
  full.cacheTag = "audio";
  full.customReportTag = "tag a&b";
  ZO2DLocalUrlParam download = play;
  download.taskType = 2;
  ZO2DLocalUrlParam haystack = play;
  haystack.taskType = 3;
  ZO2DLocalUrlParam hls = play;
  hls.taskType = 5;
  hls.url = "https://cdn.example/a.m3u8";
  const Row rows[] = {
      {"play: playstate 8", play, base + "&xplaystate=8&xtasktype=0&xtaskpri=0"},
      {"pre-play: playstate 1", preplay, base + "&xplaystate=1&xtasktype=1&xtaskpri=1"},
      {"other type: vod, playstate 0", other, base + "&xplaystate=0&xtasktype=7&xtaskpri=0"},
      {"every key", full,
       base + "&xplaystate=8&xtasktype=0&xtaskpri=0&xbitrate=320&xheadsize=1&xduration=180000"
              "&xvsdls=-1&xmaxbufferms=2&xminbufferms=3&xprecdnsize=4&xprep2psize=5"
              "&xprep2ptimeout=6&xmaxbufsize=7&xfhbs=8&xenablevbsl=1&xonlyp2pdown=1&xfdpt=9"
              "&xfedt=10&xcachetag=audio&xcustag=tag%20a%26b"},
      {"download", download,
       host_ + "/rado.vhost/cdn.example/a.mp3?xmode=multipart&xresid=r&xplaystate=0"
               "&xtasktype=2&xtaskpri=0"},
      {"haystack", haystack,
       host_ + "/rado.vhost/cdn.example/a.mp3?xmode=haystack&xresid=r&xhaysmode=1&xplaystate=0"
               "&xtasktype=3&xtaskpri=0"},
      {"hls", hls,
       host_ + "/hls.vod.vhost/cdn.example/a.m3u8?xmode=ordered&xresid=r&xhttps=1&xplaystate=0"
               "&xtasktype=5&xtaskpri=0"},
  };
  for (const Row& r : rows) {
    // 2048 bytes leave room for the every-key row.
    char buf[2048] = {0};
    ZO2D_getLocalUrl(&r.p, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), r.want) << r.name;
  }

  // Task type 4 with no given id gives exactly the statistics URL, with the id derived from the
  // origin and no task keys.
  ZO2DLocalUrlParam stat = play;
  stat.taskType = 4;
  stat.resid.clear();
  char buf[512] = {0};
  ZO2D_getLocalUrl(&stat, buf, sizeof buf);
  EXPECT_EQ(std::string(buf),
            host_ + "/rado.vhost/stat?xresid=" + derived("http://cdn.example/a.mp3"))
      << "task type 4: exactly the statistics URL";
}

TEST_F(LoopbackUrl, StatUrlAndHostCopies) {
  char buf[256] = {0};
  ZO2D_getLocalStatUrl("http://cdn.example", nullptr, buf, sizeof buf);
  // An origin with no path gets an empty xresid, not a derived one.
  EXPECT_EQ(std::string(buf), host_ + "/rado.vhost/stat?xresid=") << "no path: empty id";
  ZO2D_getLocalStatUrl("http://cdn.example/a.mp3", "given", buf, sizeof buf);
  EXPECT_EQ(std::string(buf), host_ + "/rado.vhost/stat?xresid=given");

  // ZO2D_host copies at most size-1 characters, terminates the text and returns the count copied:
  // a 10-byte buffer gets 9 characters and 9; a 1-byte buffer gets only the terminator and 0; a
  // null buffer gives 0.
  char small[10];
  EXPECT_EQ(ZO2D_host(small, sizeof small), 9);
  EXPECT_EQ(std::string(small), host_.substr(0, 9));
  char one[1] = {'x'};
  EXPECT_EQ(ZO2D_host(one, 1), 0);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(ZO2D_host(nullptr, 10), 0);
}

// With a running engine the server check changes nothing: the URL matches the one built without
// it.
TEST_F(LoopbackUrl, CheckLocalServerRestartsADeadEngineFirst) {
  ZO2DLocalUrlParam p;
  p.url = "http://cdn.example/a.mp3";
  p.resid = "r";
  p.checkLocalServer = true;
  char buf[512] = {0};
  ZO2D_getLocalUrl(&p, buf, sizeof buf);
  EXPECT_EQ(std::string(buf), host_ +
                                  "/vod.vhost/cdn.example/a.mp3?xmode=ordered&xresid=r"
                                  "&xplaystate=8&xtasktype=0&xtaskpri=0");
}

// Uses the bare EngineTest fixture, which does not call startOn as LoopbackUrl does, so every
// builder must fail without writing a URL.
TEST_F(EngineTest, BuildersWithoutAnEngineWriteNothingUsable) {
  HostLog log;
  EXPECT_EQ(vodUrl("http://cdn.example/a.mp3", "r"), "") << "given id, no engine";
  EXPECT_EQ(vodUrl("http://cdn.example/a.mp3", nullptr), "") << "derived id, no engine";

  ZO2DLocalUrlParam p;
  p.url = "http://cdn.example/a.mp3";
  p.resid = "r";
  p.checkLocalServer = true;
  char buf[64] = "unchanged";
  ZO2D_getLocalUrl(&p, buf, sizeof buf);
  EXPECT_STREQ(buf, "unchanged");
  // The server check tries to resume, fails with -1 and leaves the URL empty, so the buffer keeps
  // its old text.
  EXPECT_TRUE(log.saw("W GetZO2DUrl resume error. ret:-1"));
  EXPECT_TRUE(log.saw("E getLocalUrl empty."));
  // Without an id the id must be derived, which needs kClient; that path logs its own message.
  p.resid.clear();
  ZO2D_getLocalUrl(&p, buf, sizeof buf);
  EXPECT_TRUE(log.saw("E getLocalUrl kClient nullptr."));
  ZO2D_getLocalUrl(nullptr, buf, sizeof buf);
  EXPECT_TRUE(log.saw("E getLocalUrl param url empty."));
  p.resid = "r";
  // A zero length is refused as if no buffer were given.
  ZO2D_getLocalUrl(&p, buf, 0);
  EXPECT_TRUE(log.saw("E getLocalUrl local url nullptr."));
  ZO2D_getLocalStatUrl("http://cdn.example/a", "r", buf, sizeof buf);
  EXPECT_TRUE(log.saw("E getLocalStatUrl kClient nullptr."));
  EXPECT_STREQ(buf, "unchanged");
  EXPECT_EQ(ZO2D_host(buf, sizeof buf), 0);
}

}  // namespace

namespace {

// The token is 32 lowercase hex characters, created once: each call returns the same object.
// isOwnTaskToken accepts only that exact text, so one changed character, an empty string or one
// extra character are all refused.
TEST(TaskToken, OneRandomTokenPerProcess) {
  const std::string& t = p2p::zo2d::ownTaskToken();
  ASSERT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&p2p::zo2d::ownTaskToken(), &t);
  EXPECT_TRUE(p2p::zo2d::isOwnTaskToken(t));
  std::string other = t;
  // Swaps the last character for a different hex digit, so the copy differs in exactly one place.
  other[31] = other[31] == '0' ? '1' : '0';
  EXPECT_FALSE(p2p::zo2d::isOwnTaskToken(other));
  EXPECT_FALSE(p2p::zo2d::isOwnTaskToken(""));
  EXPECT_FALSE(p2p::zo2d::isOwnTaskToken(t + "0"));
}

}  // namespace

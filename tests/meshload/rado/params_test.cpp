// Loopback request parameters: resource ids, origin URLs, the checks on the
// parameters that name a resource or an origin host, header filtering, path
// patterns, block sizes and the digest of text lists.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "http/request.h"
#include "http/url.h"
#include "rado/params.h"

namespace {

using p2p::http::Request;

// A server-side request as the stack hands it over: the URL text and its
// decoded query parameters.
std::unique_ptr<Request> loopback(const std::string& text) {
  // Only the text after the first "?" is decoded into query. Tests can add entries to query
  // directly to stand for parameters that came in a form body.
  auto req = std::make_unique<Request>();
  req->setUrl(text);
  size_t q = text.find('?');
  if (q != std::string::npos) p2p::http::Url::parseQuery(text.c_str() + q + 1, req->query);
  return req;
}

class Params : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app id is part of what the resource ids are computed from;
    // ResourceIdOfUrlIgnoresHostSchemePortAndQuery shows that an empty app id gives a different
    // id.
    app_.reset(enginetest::makeSync());
    app_->appId = "lirra";
  }
  std::unique_ptr<p2p::SyncApplication> app_;
};

// The virtual host that cdnUrl removes as the first path segment of a loopback URL.
const char kVhost[] = "music.lirra";

TEST_F(Params, LoopbackUrlsGiveResourceIdTagAndOrigin) {
  struct Case {
    const char* url;
    const char* resid;
    const char* tag;
    const char* origin;
  };
  const Case cases[] = {
      // A ready-made id is taken as it is; the origin keeps foreign parameters.
      {"http://127.0.0.1:8000/music.lirra/a/"
       "b.mp3?xresid=0123456789abcdef0123456789abcdef&xcachetag=song",
       "0123456789abcdef0123456789abcdef", "song", "http://127.0.0.1:8000/a/b.mp3"},
      {"http://127.0.0.1:8000/music.lirra/a/b.mp3?k=1&xhost=cdn.example.com&xhttps=1&z=2",
       "297042b195d000edba8043a09abb1731", "", "https://cdn.example.com/a/b.mp3?k=1&z=2"},
      // Escapes stay in the hashed path.
      {"http://127.0.0.1:8000/music.lirra/a%20b/c.flac?xhost=cdn.example.com:8080",
       "5b670f53a0663af06739c26044450a25", "", "http://cdn.example.com:8080/a%20b/c.flac"},
      {"http://127.0.0.1:8000/music.lirra/x.mp3?xcachetag=radio&rcvbufsize=64&xhost=h.example.net",
       "aa6b8c8e1a7a70768c83ad4a9d68c581", "radio", "http://h.example.net/x.mp3"},
      // Short ids of the safe character set are kept.
      {"http://127.0.0.1:8000/music.lirra/a/b.mp3?xresid=abc", "abc", "",
       "http://127.0.0.1:8000/a/b.mp3"},
      // The last own parameter goes with its "?".
      {"http://127.0.0.1:8000/music.lirra/song/1.m4a?xhttps=0&xhost=cdn.example.com",
       "fe76efb8bd5a9dda5b1eb44be0df2432", "", "http://cdn.example.com/song/1.m4a"},
      {"http://127.0.0.1:8000/music.lirra/song/1.m4a?xhttps=true&xhost=cdn.example.com",
       "fe76efb8bd5a9dda5b1eb44be0df2432", "", "http://cdn.example.com/song/1.m4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = loopback(c.url);
    EXPECT_EQ(p2p::rado::xresidOf(req.get(), kVhost), c.resid);
    EXPECT_EQ(p2p::rado::cacheTagOf(req.get()), c.tag);
    EXPECT_EQ(p2p::rado::cdnUrl(req.get(), kVhost), c.origin);
  }
}

TEST_F(Params, ResourceIdOfUrlIgnoresHostSchemePortAndQuery) {
  // The same path under another host, scheme, port or query gives the same id. A URL with no path,
  // or one that cannot be parsed, gives an empty id.
  const std::string id = p2p::rado::xresidWithUrl("lirra", "http://h1/a/b.mp3?x=1");
  EXPECT_EQ(id, "297042b195d000edba8043a09abb1731");
  EXPECT_EQ(p2p::rado::xresidWithUrl("lirra", "https://h2:8080/a/b.mp3"), id);
  EXPECT_EQ(p2p::rado::xresidWithUrl("", "https://h2:8080/a/b.mp3"),
            "4fbfa62d525772ab1d9436913c00658d");
  EXPECT_EQ(p2p::rado::xresidWithUrl("lirra", "http://h1"), "");
  EXPECT_EQ(p2p::rado::xresidWithUrl("lirra", "http://[::1"), "");
}

TEST_F(Params, OriginUrlRemovesOwnParametersOnlyAsWholeNames) {
  struct Case {
    const char* url;
    const char* origin;
  };
  // blkid and xtaskid are removed but taskid is kept, because names are compared whole. When the
  // URL's host equals the virtual host, the origin host is taken from the first path segment; "VV"
  // is not "V", so those URLs pass through unchanged.
  const Case cases[] = {
      {"http://127.0.0.1:8000/V/a.mp3?xresid=r", "http://127.0.0.1:8000/a.mp3"},
      {"http://127.0.0.1:8000/V/a.mp3?k=1&xhost=H&xhttps=1&z=2", "https://H/a.mp3?k=1&z=2"},
      // A name that merely ends in an own key stays, and so do values.
      {"http://127.0.0.1:8000/V/a.mp3?axmd5=1&xmd5=2&q=xmd5=3",
       "http://127.0.0.1:8000/a.mp3?axmd5=1&q=xmd5=3"},
      {"http://127.0.0.1:8000/V/a.mp3?blkid=3&taskid=1&xtaskid=2",
       "http://127.0.0.1:8000/a.mp3?taskid=1"},
      // The virtual host is only removed as the first path segment.
      {"http://127.0.0.1:8000/a/V/b.mp3", "http://127.0.0.1:8000/a/V/b.mp3"},
      // As the hub hands a loopback URL over (the virtual host moved into
      // the URL's host), the origin host is the first path segment.
      {"http://V/cdn.example.com:81/a.mp3?xresid=r&k=1", "http://cdn.example.com:81/a.mp3?k=1"},
      {"http://V/cdn.example.com/a.mp3?xhttps=1", "https://cdn.example.com/a.mp3"},
      {"http://VV/cdn.example.com/a.mp3", "http://VV/cdn.example.com/a.mp3"},
      {"http://127.0.0.1:8000/VV/b.mp3", "http://127.0.0.1:8000/VV/b.mp3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = loopback(c.url);
    EXPECT_EQ(p2p::rado::cdnUrl(req.get(), "V"), c.origin);
  }

  // A listed key present only in a form body changes nothing in the URL.
  auto req = loopback("http://127.0.0.1:8000/V/a.mp3?k=xmd5=1");
  // The map now has an xmd5 entry that the URL text lacks; the origin is built from the URL text,
  // so it keeps "k=xmd5=1".
  req->query["xmd5"] = "from-body";
  EXPECT_EQ(p2p::rado::cdnUrl(req.get(), "V"), "http://127.0.0.1:8000/a.mp3?k=xmd5=1");
  // An empty virtual-host name removes nothing.
  auto plain = loopback("http://127.0.0.1:8000/a.mp3");
  EXPECT_EQ(p2p::rado::cdnUrl(plain.get(), ""), "http://127.0.0.1:8000/a.mp3");
}

TEST_F(Params, UnsafeResourceIdsAreRefused) {
  // Taken together with the accepted ids below, an id must have 1 to 64 characters, each a letter,
  // a digit, "-" or "_". Dots, slashes, backslashes, spaces, percent escapes (which are not
  // decoded) and non-ASCII bytes are refused, and so is a 65th character.
  const char* refused[] = {
      "../../etc", "a/b",
      "a.b",       ".",
      "..",        "a b",
      "a\\b",      "%2e%2e",
      "ä",         "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdefX"};
  for (const char* id : refused) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(p2p::rado::isSafeResid(id));
    auto req = loopback("http://127.0.0.1:8000/V/a.mp3");
    req->query["xresid"] = id;
    // Each refused id must give exactly one log line, and that line must name the refusal.
    enginetest::LogCapture log;
    EXPECT_EQ(p2p::rado::xresidOf(req.get(), "V"), "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("xresid refused"), std::string::npos);
  }
  // The length argument keeps the embedded NUL, so this checks that a NUL byte inside an id is
  // refused.
  EXPECT_FALSE(p2p::rado::isSafeResid(std::string("ab\0cd", 5)));
  EXPECT_FALSE(p2p::rado::isSafeResid(""));
  const char* accepted[] = {"297042b195d000edba8043a09abb1731", "abc", "A-Z_0-9",
                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
  for (const char* id : accepted) EXPECT_TRUE(p2p::rado::isSafeResid(id)) << id;
}

TEST_F(Params, XhostCannotNameLocalAddresses) {
  struct Case {
    const char* host;
    int code;
  };
  const Case cases[] = {
      {"cdn.example.com", 0},
      {"cdn.example.com:443", 0},
      {"93.184.216.34", 0},
      {"[2001:db8::1]:80", 0},
      {"127.0.0.1", 2},
      {"127.1", 2},
      {"2130706433", 2},
      {"0x7f.0.0.1", 2},
      {"localhost", 2},
      {"LocalHost.", 2},
      {"a.localhost", 2},
      {"[::1]", 2},
      {"[::ffff:127.0.0.1]", 2},
      {"10.1.2.3", 3},
      {"172.16.0.1", 3},
      {"192.168.1.1:8080", 3},
      {"[fd00::1]", 3},
      {"169.254.169.254", 4},
      {"[fe80::1]", 4},
      {"224.0.0.251", 5},
      {"239.255.255.250:1900", 5},
      {"[ff02::1]", 5},
      {"0.0.0.0", 6},
      {"255.255.255.255", 6},
      {"[::]", 6},
      {"", 1},
      {"a@127.0.0.1", 1},
      {"h/x", 1},
      {"h?x", 1},
      {"::1", 1},
      {"h:0", 1},
      {"h:65536", 1},
      {"h:", 1},
      {"[::1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string why;
    // Every nonzero code must also fill in the reason.
    EXPECT_EQ(p2p::rado::checkOriginHost(c.host, &why), c.code);
    if (c.code != 0) {
      EXPECT_FALSE(why.empty());
    }
  }

  // Refused hosts give no origin (and so no resource id) with a clear warning.
  auto req = loopback("http://127.0.0.1:8000/V/a.mp3?xhost=192.168.1.1&xhttps=1");
  {
    enginetest::LogCapture log;
    EXPECT_EQ(p2p::rado::cdnUrl(req.get(), "V"), "");
    EXPECT_EQ(p2p::rado::xresidOf(req.get(), "V"), "");
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines()[0].find("xhost refused"), std::string::npos);
  }

  // The local setting lets them through; malformed hosts stay refused.
  ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
  ASSERT_EQ(p2p::kConfig->set("fs/allow_private_xhost", 1), 0);
  EXPECT_EQ(p2p::rado::cdnUrl(req.get(), "V"), "https://192.168.1.1/a.mp3");
  // Even with the setting on, a host carrying userinfo is still malformed.
  EXPECT_EQ(p2p::rado::checkOriginHost("a@127.0.0.1"), 1);
}

TEST_F(Params, GettersShapeTheirValues) {
  struct Case {
    const char* query;
    int64_t rcvbuf;
    uint16_t pri;
    bool onlyP2P;
    bool vbsl;
    int64_t taskId;
    int64_t bitrate;
  };
  // rcvbufsize is read in KiB and shifted by 10: 64 gives 65536, and " 12k" (decoded from
  // "%2012k") gives 12288. 2097152 shifted by 10 is 2147483648, which wraps to INT32_MIN. xtaskpri
  // and xonlyp2pdown keep only the low 16 bits: 65537 gives 1, -1 gives 65535, 65536 gives 0
  // (false) and 65537 gives 1 (true). xtaskid keeps 64 bits and its sign. An xbitrate of "abc"
  // gives 0 and "+42" gives 42.
  const Case cases[] = {
      {"", 0, 0, false, false, 0, 0},
      {"rcvbufsize=64&xtaskpri=65537&xonlyp2pdown=65536&xenablevbsl=1&xtaskid=12345678901&xbitrate="
       "320",
       65536, 1, false, true, 12345678901LL, 320},
      {"rcvbufsize=%2012k&xtaskpri=-1&xonlyp2pdown=65537&xtaskid=-5&xbitrate=abc", 12288, 65535,
       true, false, -5, 0},
      // 2097152 KiB overflows 32 bits when shifted.
      {"rcvbufsize=2097152&xbitrate=+42", INT64_C(-2147483648), 0, false, false, 0, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto req = loopback(std::string("http://127.0.0.1:8000/V/a.mp3?") + c.query);
    EXPECT_EQ(p2p::rado::rcvBufSizeOf(req.get()), c.rcvbuf);
    EXPECT_EQ(p2p::rado::taskPriorityOf(req.get()), c.pri);
    EXPECT_EQ(p2p::rado::onlyP2PDownloadOf(req.get()), c.onlyP2P);
    EXPECT_EQ(p2p::rado::enableVodBufferSizeLimitOf(req.get()), c.vbsl);
    EXPECT_EQ(p2p::rado::taskIDOf(req.get()), c.taskId);
    EXPECT_EQ(p2p::rado::bitrateOf(req.get()), c.bitrate);
  }

  struct Key {
    int64_t (*get)(Request*);
    const char* key;
  };
  // For each key, "77x" parses to 77 from its leading digits, and a missing key gives 0.
  const Key keys[] = {
      {p2p::rado::headSizeOf, "xheadsize"},
      {p2p::rado::maxBufferMSOf, "xmaxbufferms"},
      {p2p::rado::minBufferMSOf, "xminbufferms"},
      {p2p::rado::preCDNSizeOf, "xprecdnsize"},
      {p2p::rado::preP2PSizeOf, "xprep2psize"},
      {p2p::rado::preP2PTimeoutOf, "xprep2ptimeout"},
      {p2p::rado::playStateOf, "xplaystate"},
      {p2p::rado::durationOf, "xduration"},
      {p2p::rado::maxPlayBufferSizeOf, "xmaxbufsize"},
      {p2p::rado::firstHttpBufferSizeOf, "xfhbs"},
      {p2p::rado::fileDownloadP2PTimeoutOf, "xfdpt"},
      {p2p::rado::fileExpectDownloadedTimeOf, "xfedt"},
  };
  for (const Key& k : keys) {
    auto req = loopback(std::string("http://127.0.0.1:8000/V/a.mp3?") + k.key + "=77x");
    EXPECT_EQ(k.get(req.get()), 77) << k.key;
    auto none = loopback("http://127.0.0.1:8000/V/a.mp3?other=1");
    EXPECT_EQ(k.get(none.get()), 0) << k.key;
  }
  auto req = loopback("http://127.0.0.1:8000/V/a.mp3?xvsdls=65538&xcustag=rep%20tag");
  // 65538 keeps only its low 16 bits, which gives 2; xcustag is read decoded, so "%20" becomes a
  // space.
  EXPECT_EQ(p2p::rado::sendDataLimitStateOf(req.get()), 2);
  EXPECT_EQ(p2p::rado::customReportTagOf(req.get()), "rep tag");
}

TEST_F(Params, HeaderFilterDropsHopByHopAndPrivateNames) {
  p2p::rado::HeaderMap in = {{"connection", "keep-alive"},
                             {"RANGE", "bytes=0-"},
                             {"host", "x"},
                             {"Content-Length", "5"},
                             {"upgrade", "h2c"},
                             {"http2-settings", "A"},
                             {"XZOPATH", "p"},
                             {"xdownp2ptimeout", "1"},
                             {"xexpectdowntime", "1"},
                             {"xbackupurl", "u"},
                             {"xzorvtask", "1"},
                             {"xpreplay", "1"},
                             {"Accept", "*/*"},
                             {"User-Agent", "ua"},
                             {"X-Range", "keep"}};
  // Names are matched whole and without regard to case: RANGE and XZOPATH are dropped, but X-Range
  // is kept. The function returns a new map, and the input keeps all 15 entries.
  p2p::rado::HeaderMap out = p2p::rado::eraseHttp2Headers(in);
  p2p::rado::HeaderMap expected = {{"Accept", "*/*"}, {"User-Agent", "ua"}, {"X-Range", "keep"}};
  EXPECT_EQ(out, expected);
  EXPECT_EQ(in.size(), 15u);
}

TEST_F(Params, UrlPathPatterns) {
  struct Case {
    const char* patterns;
    const char* path;
    bool match;
  };
  // The patterns are a list separated by ";", and a path matches if it contains any entry. An
  // empty list or "*" matches any nonempty path, and an empty path never matches. An empty entry
  // between two ";" or before a leading ";" matches, but a trailing ";" adds nothing. Matching is
  // case-sensitive, and "*" is only special as the whole list.
  const Case cases[] = {
      {"", "/a", true},     {"*", "/a", true},         {"*", "", false},
      {"", "", false},      {"/x;/a", "/b/a/c", true}, {"/x;;/y", "/b", true},
      {"/x;", "/b", false}, {";/x", "/b", true},       {"/A", "/a", false},
      {"a*", "/a", false},  {"/x;/y", "/z", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p2p::rado::SupportUrlPaths(c.patterns, c.path), c.match)
        << c.patterns << " " << c.path;
}

TEST_F(Params, DefaultBlockSizeTables) {
  struct Case {
    int64_t size;
    int64_t block;
  };
  // The upper bounds are inclusive: 2097152 gives 32768 and 2097153 gives 65536. A size of -1 or 0
  // gets the smallest block.
  const Case current[] = {
      {-1, 32768},          {0, 32768},           {2097152, 32768},    {2097153, 65536},
      {5242880, 65536},     {5242881, 131072},    {10485760, 131072},  {20971520, 262144},
      {20971521, 524288},   {41943040, 524288},   {41943041, 1048576}, {134217728, 1048576},
      {268435456, 2097152}, {268435457, 4194304},
  };
  for (const Case& c : current)
    EXPECT_EQ(p2p::rado::calcHPDefaultBlockSize(c.size), c.block) << c.size;

  ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
  // In the old mode the lower bounds are inclusive instead: 5242879 gives 262144 and 5242880 gives
  // 524288.
  ASSERT_EQ(p2p::kConfig->set("fs/blk_old_mode", 1), 0);
  const Case old[] = {
      {0, 262144},         {5242879, 262144},    {5242880, 524288},    {10485759, 524288},
      {10485760, 1048576}, {134217727, 1048576}, {134217728, 2097152},
  };
  for (const Case& c : old) EXPECT_EQ(p2p::rado::calcHPDefaultBlockSize(c.size), c.block) << c.size;

  enginetest::LogCapture log;
  // A zero size still logs a warning as well as returning a block size.
  p2p::rado::calcHPDefaultBlockSize(0);
  EXPECT_TRUE(log.saw("filesize is 0"));
}

TEST_F(Params, DigestIsBase64OfBlake3OverTheConcatenation) {
  // BLAKE3 of "abc" and of the empty input, as b3sum prints them.
  EXPECT_EQ(p2p::rado::digest({"a", "bc"}), "ZDezrDhGUTP/tjt1JzqNtUjFWEZdedsD/TWcbNW9nYU=");
  // The hash covers the strings joined end to end, so where the list splits them and any empty
  // entries make no difference.
  EXPECT_EQ(p2p::rado::digest({"abc"}), p2p::rado::digest({"a", "", "bc"}));
  EXPECT_EQ(p2p::rado::digest({}), "rxNJufX5oaagQE3qNtzJSZvLJcmtwRK3zJqTyuQfMmI=");
  // A single empty string and an empty list both hash the empty input.
  EXPECT_EQ(p2p::rado::digest({""}), p2p::rado::digest({}));
  EXPECT_NE(p2p::rado::digest({"ab", "c"}), p2p::rado::digest({"abd"}));
}

}  // namespace

// Whole exchanges over the in-memory pipe: a client Request against a memory
// listener, the hub and virtual hosts with their routes; redirects with their
// cap and credential rules, range resumption, the error table and the
// stream's delivery and cancel rules. Every exchange is run both with whole
// deliveries and one byte per loop pass.

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "http/compress.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/server.h"
#include "http/udp/stream.h"
#include "http/url_access.h"
#include "http/xntp/conn_pool.h"
#include "http/xntp/stream.h"
#include "http_test_support.h"
#include "memory_stream.h"
#include "meshload_test_access.h"

namespace p2p::http::test {
namespace {

// A virtual host whose routes the test adds.
class Host : public Server {
 public:
  // Sets the inherited name; the hub hands a request to the host whose name equals the path's
  // first segment, and the handler then sees the rest, e.g. "/music.local/a/b" reaches
  // "music.local" as "/a/b".
  explicit Host(const std::string& n) { name = n; }
};

// What the client saw of one exchange.
struct Seen {
  // Counts of each callback; the tests compare them with exact numbers, so a second "complete" or
  // a stray "success" shows up as a failure.
  int success = 0, failure = 0, complete = 0, error = 0, redirect = 0, timeout = 0;
  int status = 0;
  int errorCode = 0;
  std::string errorText;
  std::string body;
  Headers headers;
};

// The parameter is the delivery size: 0 hands over whole deliveries, 1 one byte per loop pass.
class Exchange : public EngineTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    listener = new memory::Listener("tcp");
    // Port 0 asks for any free port; the one given back is what url() puts in its addresses.
    port = listener->listen(0, false);
    // Both the server side and the client side of each pipe get the same segment size, so every
    // exchange is split in both directions.
    listener->segment = GetParam();
    listener->clientSegment = GetParam();
    // The hub takes the listener; tests add hosts to the same hub afterwards.
    hub.add(listener);
  }
  void TearDown() override {
    // The hub goes first, in the reverse of SetUp's order, so its listeners and hosts are gone
    // before the base tear-down.
    hub.destroy();
    EngineTest::TearDown();
  }

  std::string url(const std::string& path, uint16_t p = 0) {
    return "http://127.0.0.1:" + std::to_string(p ? p : port) + path;
  }

  Host* host(const std::string& name) {
    auto* h = new Host(name);
    // 0 means the hub accepted the host; a name already taken gives 1 instead.
    EXPECT_EQ(hub.add(h), 0);
    return h;
  }

  // A client request with callbacks that fill `seen`.
  Request* client(const std::string& u, Seen& seen) {
    // The "memory" kind carries the request over the in-memory pipe to the fixture's listeners.
    Request* r = Request::with("memory");
    r->setUrl(u);
    watch(r, seen);
    return r;
  }
  // The callbacks hold `seen` by reference, so it must outlive the request; "complete" takes a
  // copy of status, error, body and headers at that moment.
  void watch(Request* r, Seen& seen) {
    // "redirect" and "timeout" are request events; the outcome events below belong to the
    // response.
    r->on("redirect", [&seen](Request*) { ++seen.redirect; });
    r->on("timeout", [&seen](Request*) { ++seen.timeout; });
    Response* res = r->response;
    res->on("success", [&seen](Response*) { ++seen.success; });
    res->on("failure", [&seen](Response*) { ++seen.failure; });
    res->on("error", [&seen](Response*) { ++seen.error; });
    res->on("complete", [&seen](Response* x) {
      ++seen.complete;
      seen.status = x->status;
      seen.errorCode = x->errorCode();
      seen.errorText = x->errorText();
      seen.body = buf::toString(x->body);
      seen.headers = x->headers;
    });
  }
  // Runs one request to its "complete".
  Seen fetch(const std::string& u, int32_t method = kGet, const std::string& body = "") {
    // Runs one exchange end to end and deletes the request, so each call starts a fresh connection
    // state on the client side.
    Seen seen;
    Request* r = client(u, seen);
    r->method = method;
    if (!body.empty()) r->setBody(body);
    // 0 means the exchange started; a request that cannot start returns 1.
    EXPECT_EQ(r->execute(), 0);
    EXPECT_TRUE(runUntil([&] { return seen.complete > 0; }));
    // Extra loop passes after "complete" let any late callback land in `seen`, where the exact
    // counts would catch it.
    runIdle(50);
    delete r;
    return seen;
  }

  Hub hub;
  memory::Listener* listener = nullptr;
  uint16_t port = 0;
};

TEST_P(Exchange, RouteAnswerReachesTheClient) {
  Host* h = host("music.local");
  std::string seenPath, seenHost, seenAgent;
  h->get(PrefixMatch("/"), [&](Request* req, Response* res) {
    seenPath = urlpart::path(req->url);
    seenHost = *req->header("Host");
    seenAgent = *req->header("User-Agent");
    res->status = 200;
    res->setHeader("Content-Type", "text/plain");
    res->setBody(std::string("hello from the host"));
  });
  Seen s;
  int chunks = 0;
  Request* r = client(url("/music.local/a/b?x=1"), s);
  // Byte by byte, the 19-byte body "hello from the host" raises 18 chunk events; a whole delivery
  // raises none.
  r->response->on("chunk", [&chunks](Response*) { ++chunks; });
  ASSERT_EQ(r->execute(), 0);
  ASSERT_TRUE(runUntil([&] { return s.complete > 0; }));
  delete r;
  // Byte by byte, every body byte but the last is announced as it arrives.
  EXPECT_EQ(chunks, GetParam() ? 18 : 0);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.success, 1);
  EXPECT_EQ(s.complete, 1);
  EXPECT_EQ(s.body, "hello from the host");
  EXPECT_EQ(s.headers["Server"], "DE2D Irozo");
  EXPECT_EQ(s.headers["Connection"], "keep-alive");
  EXPECT_EQ(seenPath, "/a/b");
  // The client sends the host address without the port, though the URL carries one.
  EXPECT_EQ(seenHost, "127.0.0.1") << "Host carries no port";
  EXPECT_EQ(seenAgent, "daz/1.2");
}

// Several matchers on one host: an exact path wins over a suffix, a suffix over a prefix, and a
// POST route is only reached by POST.
TEST_P(Exchange, RouteWeightsAndNotFound) {
  Host* h = host("v.h");
  std::string hit;
  auto mark = [&hit](const char* which) {
    return [&hit, which](Request*, Response* res) {
      hit = which;
      res->status = 200;
    };
  };
  h->get(PrefixMatch("/"), mark("prefix /"));
  h->get(SuffixMatch(".m3u8"), mark("suffix"));
  h->get(EqualMatch("/debug"), mark("equal"));
  // A second exact route for the same path never answers; the first one registered keeps it.
  h->get(EqualMatch("/debug"), mark("equal, later"));
  h->post(PrefixMatch("/"), mark("post"));
  struct Case {
    const char* path;
    const char* route;
  } cases[] = {
      {"/v.h/debug", "equal"},      {"/v.h/debug/more", "prefix /"},
      {"/v.h/list.m3u8", "suffix"}, {"/v.h/list.m3u8x", "prefix /"},
      {"/v.h", "prefix /"},         {"/v.h/", "prefix /"},
  };
  // "/v.h/list.m3u8x" does not end with the suffix and falls back to the prefix route; "/v.h" with
  // nothing after the host name still reaches the "/" prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    hit.clear();
    Seen s = fetch(url(c.path));
    EXPECT_EQ(hit, c.route);
    EXPECT_EQ(s.status, 200);
  }
  Seen post = fetch(url("/v.h/x"), kPost, "data");
  EXPECT_EQ(hit, "post");

  // HEAD has no routes: 404 without a body, closed at once.
  Seen head = fetch(url("/v.h/debug"), kHead);
  // HEAD finds no route, so the host answers 404 and the client reports it as failure.
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.failure, 1);

  // A host without a route for the path: 404 and no body.
  Host* bare = host("bare.h");
  (void)bare;
  // A host with no routes answers 404 with an empty body, unlike the hub's own page below.
  Seen none = fetch(url("/bare.h/x"));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");
}

TEST_P(Exchange, HubNotFoundPage) {
  host("Music.local");
  // Host names match case by case: "/music.local/x" misses "Music.local". A path with no host
  // segment, or naming no host, gets the hub's page.
  for (const char* path : {"/music.local/x", "/unknown.host/x", "/", "/plain/x"}) {
    SCOPED_TRACE(path);
    Seen s = fetch(url(path));
    EXPECT_EQ(s.status, 404);
    EXPECT_EQ(s.body, "404 Not found!");
    EXPECT_EQ(s.headers["Content-Type"], "text/html");
  }
  // The twin lives on the stack because the hub refuses it and never takes it over.
  Host twin("Music.local");
  EXPECT_EQ(hub.add(&twin), 1) << "a taken name is refused; the caller keeps the host";
}

TEST_P(Exchange, HandlerAnswersLater) {
  Host* h = host("late.h");
  Response* held = nullptr;
  h->get(PrefixMatch("/"), [&](Request*, Response* res) { held = res; });
  Seen seen;
  Request* r = client(url("/late.h/x"), seen);
  ASSERT_EQ(r->execute(), 0);
  // The handler keeps the response and returns without setting a status.
  ASSERT_TRUE(runUntil([&] { return held != nullptr; }));
  runIdle(50);
  EXPECT_EQ(seen.complete, 0) << "a handler that leaves the status at 0 keeps the answer open";
  // Setting the status and closing later sends the held answer; close() is what lets "complete"
  // fire.
  held->status = 200;
  held->setBody(std::string("later"));
  held->close();
  ASSERT_TRUE(runUntil([&] { return seen.complete > 0; }));
  EXPECT_EQ(seen.body, "later");
  delete r;
}

TEST_P(Exchange, JsonPostIsParsedWithItsBody) {
  // A JSON POST body arrives in req->body byte for byte, even when split one byte per pass.
  Host* h = host("api.h");
  std::string body;
  h->post(EqualMatch("/q"), [&](Request* req, Response* res) {
    body = buf::toString(req->body);
    res->status = 201;
  });
  Seen seen;
  Request* r = client(url("/api.h/q"), seen);
  r->method = kPost;
  r->setHeader("Content-Type", "application/json");
  r->setBody(std::string("{\"a\":[1,2,3]}"));
  ASSERT_EQ(r->execute(), 0);
  ASSERT_TRUE(runUntil([&] { return seen.complete > 0; }));
  EXPECT_EQ(body, "{\"a\":[1,2,3]}");
  EXPECT_EQ(seen.status, 201);
  delete r;
}

TEST_P(Exchange, PeersReachOnlyHostsThatAcceptThem) {
  // Requests that arrive on this second listener count as peer requests; its port is passed to
  // url() to reach the same hub that way.
  auto* peers = new memory::Listener("xntp");
  const uint16_t peerPort = peers->listen(0, false);
  hub.add(peers);
  Host* local = host("local.h");
  local->get(PrefixMatch("/"), [](Request*, Response* res) { res->status = 200; });
  Host* shared = host("files.h");
  shared->setPeerReachable(true);
  shared->version = "7";
  shared->get(PrefixMatch("/"), [](Request*, Response* res) { res->status = 200; });

  // Over the loopback listener a host serves without any peer rules.
  EXPECT_EQ(fetch(url("/local.h/x")).status, 200) << "loopback reaches the loopback host";
  // The same host reached through the peer listener is refused with 403, while an unknown host
  // still gets 404.
  Seen blocked = fetch(url("/local.h/x", peerPort));
  EXPECT_EQ(blocked.status, 403) << "a loopback-only host is forbidden to peers";
  EXPECT_EQ(blocked.body, "403 Forbidden!");
  EXPECT_EQ(fetch(url("/nobody.h/x", peerPort)).status, 404) << "a host nobody serves";

  // A peer host checks the protocol version of peer requests.
  EXPECT_EQ(fetch(url("/files.h/x", peerPort)).status, 400);
  // With no Version header the peer host answered 400; a matching "7" gets 200 and a different one
  // 404.
  Seen s;
  Request* r = client(url("/files.h/x", peerPort), s);
  r->setHeader("Version", "7");
  r->execute();
  ASSERT_TRUE(runUntil([&] { return s.complete > 0; }));
  EXPECT_EQ(s.status, 200);
  // Answers sent through the peer listener carry no Connection header, unlike the TCP answer in
  // the first test.
  EXPECT_EQ(s.headers.count("Connection"), 0u) << "keep-alive is a TCP header";
  delete r;
  Seen wrong;
  Request* w = client(url("/files.h/x", peerPort), wrong);
  w->setHeader("Version", "6");
  w->execute();
  ASSERT_TRUE(runUntil([&] { return wrong.complete > 0; }));
  EXPECT_EQ(wrong.status, 404);
  delete w;
  // Loopback requests are not version-checked.
  EXPECT_EQ(fetch(url("/files.h/x")).status, 200);

  // Over TCP from an address that is not this machine's: a peer as well.
  memory::Endpoint* lan = listener->connect("192.0.2.7:40000");
  // Raw bytes from a non-loopback address on the TCP listener are handled by the peer rules, so
  // the loopback-only host answers 403.
  p2p::Buffer ask;
  buf::append(ask, std::string("GET /local.h/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  lan->write(ask);
  ASSERT_TRUE(runUntil(
      [&] { return buf::toString(lan->input).find("403 Forbidden!") != std::string::npos; }));
  // rfind at position 0 checks that the answer starts with the status line.
  EXPECT_EQ(buf::toString(lan->input).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  lan->close();
  runIdle(20);
}

// ---- redirects ---------------------------------------------------------------

TEST_P(Exchange, RedirectIsFollowedWithTheCallbacks) {
  // Each handler records what reached it, so the vectors show the order and headers of the first
  // request and its follow-up.
  Host* h = host("r.h");
  std::vector<std::string> range, method, length;
  h->get(EqualMatch("/one"), [&](Request* req, Response* res) {
    // The first request carries no Range; the follow-up asks for "bytes=0-".
    range.push_back(req->header("Range") ? *req->header("Range") : "");
    res->status = 302;
    res->redirect("/two");
  });
  h->get(EqualMatch("/two"), [&](Request* req, Response* res) {
    range.push_back(req->header("Range") ? *req->header("Range") : "");
    res->status = 200;
    res->setBody(std::string("arrived"));
  });
  h->post(EqualMatch("/form"), [&](Request* req, Response* res) {
    // After a 303 the follow-up is still a POST, but with length 0 and an empty body.
    method.push_back(methodName(req->method));
    res->status = 303;
    res->redirect("/landing");
  });
  h->post(EqualMatch("/landing"), [&](Request* req, Response* res) {
    method.push_back(methodName(req->method));
    length.push_back(std::to_string(req->length) + ":" + buf::toString(req->body));
    res->status = 200;
  });
  Seen s = fetch(url("/r.h/one"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "arrived");
  EXPECT_EQ(s.redirect, 1);
  EXPECT_EQ(s.success, 1) << "only the follow-up reports";
  EXPECT_EQ(s.complete, 1);
  // Only the follow-up's answer is reported: one redirect event, one success, one complete.
  EXPECT_EQ(range, (std::vector<std::string>{"", "bytes=0-"}));

  Seen post = fetch(url("/r.h/form"), kPost, "payload");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(method, (std::vector<std::string>{"POST", "POST"}));
  EXPECT_EQ(length, (std::vector<std::string>{"0:"})) << "the body is not carried over";
}

TEST_P(Exchange, RedirectLoopStopsAtTheCap) {
  Host* h = host("loop.h");
  int hits = 0;
  h->get(EqualMatch("/again"), [&](Request*, Response* res) {
    ++hits;
    res->status = 302;
    res->redirect("/again");
  });
  Seen s = fetch(url("/loop.h/again"));
  // The first request plus kMaxRedirects follow-ups reach the handler; the next redirect ends the
  // exchange with kErrReadWrite instead of being sent.
  EXPECT_EQ(hits, kMaxRedirects + 1);
  EXPECT_EQ(s.complete, 1);
  EXPECT_EQ(s.errorCode, kErrReadWrite);
  EXPECT_EQ(s.errorText, "too many redirects");
  EXPECT_EQ(s.success, 0);
}

// A redirect to a location that would split the follow-up's request line
// ends the exchange with an error; nothing reaches the server for it.
TEST_P(Exchange, RedirectToALocationThatWouldSplitTheRequestFails) {
  Host* h = host("split.h");
  std::vector<std::string> seenPaths;
  h->get(PrefixMatch("/"), [&](Request* req, Response* res) {
    const std::string path = urlpart::path(req->url);
    seenPaths.push_back(path);
    if (path != "/start") return;
    res->status = 302;
    // The header is set by hand rather than through redirect(), so the raw value with spaces and a
    // second protocol token reaches the client.
    res->setHeader("Location", "/a HTTP/1.1 X-Injected: 1");
  });
  Seen s = fetch(url("/split.h/start"));
  EXPECT_EQ(s.complete, 1);
  EXPECT_EQ(s.errorCode, kErrInvalidUrl);
  EXPECT_EQ(s.success, 0);
  EXPECT_EQ(seenPaths, (std::vector<std::string>{"/start"}));
}

TEST_P(Exchange, CredentialsStayWithTheirOrigin) {
  // A second listener on the same hub serves the same hosts on another port, which counts as
  // another origin.
  auto* other = new memory::Listener("tcp");
  const uint16_t otherPort = other->listen(0, false);
  hub.add(other);
  Host* h = host("c.h");
  std::vector<std::string> seenAuth, seenCookie, seenCustom;
  h->get(EqualMatch("/same"), [](Request*, Response* res) {
    res->status = 307;
    res->redirect("/end");
  });
  h->get(EqualMatch("/away"), [&](Request*, Response* res) {
    res->status = 302;
    // An absolute Location pointing at the other port, so the follow-up leaves the origin it
    // started from.
    res->setHeader("Location", "http://127.0.0.1:" + std::to_string(otherPort) + "/c.h/end");
  });
  h->get(EqualMatch("/end"), [&](Request* req, Response* res) {
    seenAuth.push_back(req->header("Authorization") ? *req->header("Authorization") : "-");
    seenCookie.push_back(req->header("Cookie") ? *req->header("Cookie") : "-");
    seenCustom.push_back(req->header("X-Custom") ? *req->header("X-Custom") : "-");
    res->status = 200;
  });
  // The same three headers go into both runs; the follow-up of each reaches "/end", which records
  // what arrived.
  for (const char* path : {"/c.h/same", "/c.h/away"}) {
    Seen s;
    Request* r = client(url(path), s);
    r->setHeader("Authorization", "Bearer secret");
    r->setHeader("Cookie", "sid=1");
    r->setHeader("X-Custom", "kept");
    r->execute();
    ASSERT_TRUE(runUntil([&] { return s.complete > 0; }));
    EXPECT_EQ(s.status, 200);
    delete r;
  }
  // Authorization and Cookie survive only the same-origin 307; X-Custom reaches "/end" both times.
  EXPECT_EQ(seenAuth, (std::vector<std::string>{"Bearer secret", "-"}));
  EXPECT_EQ(seenCookie, (std::vector<std::string>{"sid=1", "-"}));
  EXPECT_EQ(seenCustom, (std::vector<std::string>{"kept", "kept"}));
}

TEST_P(Exchange, SignedRequestDoesNotFollowHttpsToHttp) {
  Host* h = host("s.h");
  int plain = 0;
  h->get(EqualMatch("/secure"), [&](Request*, Response* res) {
    res->status = 302;
    // An absolute http Location, so the follow-up would move from https to http.
    res->setHeader("Location", "http://127.0.0.1:" + std::to_string(port) + "/s.h/plain");
  });
  h->get(EqualMatch("/plain"), [&](Request*, Response* res) {
    ++plain;
    res->status = 200;
  });
  // The memory pipe carries any scheme; the redirect rules read the URL's.
  Seen s;
  Request* r = client("https://127.0.0.1:" + std::to_string(port) + "/s.h/secure", s);
  // With a signer set the downgrade is refused: kErrInvalidUrl, no redirect event, and "/plain" is
  // never reached.
  r->signer = [](Request* q) { q->setHeader("Authorization", "Digest signed"); };
  r->execute();
  ASSERT_TRUE(runUntil([&] { return s.complete > 0; }));
  EXPECT_EQ(plain, 0);
  EXPECT_EQ(s.errorCode, kErrInvalidUrl);
  EXPECT_EQ(s.redirect, 0);
  delete r;

  // Unsigned, the same redirect is followed.
  Seen u;
  // The same start without a signer follows the redirect and reaches "/plain" once.
  Request* q = client("https://127.0.0.1:" + std::to_string(port) + "/s.h/secure", u);
  q->execute();
  ASSERT_TRUE(runUntil([&] { return u.complete > 0; }));
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(u.status, 200);
  delete q;
}

// ---- statuses and bodies -----------------------------------------------------

TEST_P(Exchange, StatusOutcomesAndDecoding) {
  Host* h = host("st.h");
  h->get(PrefixMatch("/code/"), [](Request* req, Response* res) {
    // The status is read from the path after "/code/", six characters: "/code/204" gives substr(6)
    // = "204", so status 204.
    res->status = std::stoi(urlpart::path(req->url).substr(6));
    if (res->status == 200) res->setBody(std::string("abc"));
  });
  p2p::Buffer plain, packed;
  const std::string text(40000, 'q');
  buf::append(plain, text);
  // 40000 identical bytes; gzip() returns a positive count when it succeeds.
  ASSERT_GT(compress::gzip(plain, packed), 0);
  const std::string gz = buf::toString(packed);
  h->get(EqualMatch("/gzip"), [gz](Request*, Response* res) {
    res->status = 200;
    res->setHeader("Content-Encoding", "gzip");
    res->setBody(gz);
  });
  h->get(EqualMatch("/corrupt"), [](Request*, Response* res) {
    res->status = 200;
    res->setHeader("Content-Encoding", "gzip");
    res->setBody(std::string("not gzip at all"));
  });
  struct Case {
    const char* path;
    int success, failure;
  } cases[] = {{"/st.h/code/200", 1, 0}, {"/st.h/code/204", 1, 0}, {"/st.h/code/304", 0, 0},
               {"/st.h/code/202", 0, 0}, {"/st.h/code/500", 0, 1}, {"/st.h/code/404", 0, 1}};
  // 200 and 204 report success, 304 and 202 neither, 500 and 404 failure; every case completes
  // exactly once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Seen s = fetch(url(c.path));
    EXPECT_EQ(s.success, c.success);
    EXPECT_EQ(s.failure, c.failure);
    EXPECT_EQ(s.complete, 1);
  }
  Seen g = fetch(url("/st.h/gzip"));
  EXPECT_EQ(g.success, 1);
  EXPECT_EQ(g.body, text);
  Seen bad = fetch(url("/st.h/corrupt"));
  EXPECT_EQ(bad.success, 0);
  // Bad gzip gives kErrDecoding with no success, and the body keeps the bytes as they arrived.
  EXPECT_EQ(bad.errorCode, kErrDecoding);
  EXPECT_EQ(bad.body, "not gzip at all");
}

// ---- range resumption --------------------------------------------------------

// Answers the first request for a range with part of it and holds on; later
// requests get the rest at once.
struct SlowRange {
  // The Range header of each request to "/file", in order, or "" when there is none.
  std::vector<std::string> ranges;
  int calls = 0;
  // Only the first answer uses this status; every later one is 206.
  int firstStatus = 206;
  void install(Host* h) {
    h->get(EqualMatch("/file"), [this](Request* req, Response* res) {
      ranges.push_back(req->header("Range") ? *req->header("Range") : "");
      ++calls;
      res->status = calls == 1 ? firstStatus : 206;
      if (calls == 1) {
        // Declares 1000 bytes and sends the header with make(), then writes 300 bytes and no more,
        // so the client waits until its timer fires.
        res->setHeader("Content-Length", "1000");
        res->make();
        res->write(std::string(300, 'a'));  // and stall
      } else {
        // A follow-up gets the other 700 bytes at once, so 300 + 700 make up the declared 1000.
        res->setBody(std::string(700, 'b'));
      }
    });
  }
};

TEST_P(Exchange, TimedOutTransferResumes) {
  // With a range of 1000-1999 and kResumeContinue, the follow-up starts after the 300 bytes
  // received: 1000 + 300 gives "bytes=1300-1999". Without it the same range is asked for again; a
  // 404 start is not resumed and reports one timeout.
  struct Case {
    const char* name;
    bool continueRange;
    bool withRange;
    int firstStatus;
    std::vector<std::string> ranges;
    int timeouts;
  } cases[] = {
      {"continue", true, true, 206, {"bytes=1000-1999", "bytes=1300-1999"}, 0},
      {"again", false, true, 206, {"bytes=1000-1999", "bytes=1000-1999"}, 0},
      {"plain GET", false, false, 200, {"", "bytes=0-"}, 0},
      {"404 not resumed", false, true, 404, {"bytes=1000-1999"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate host per case, named by the case's index, e.g. "res0.h", "res1.h".
    Host* h = host(std::string("res") + std::to_string(&c - cases) + ".h");
    SlowRange server;
    server.firstStatus = c.firstStatus;
    server.install(h);
    Seen s;
    Request* r = client(url("/" + h->name + "/file"), s);
    if (c.withRange) r->range(Range{1000, 1999});
    if (c.continueRange) r->options |= kResumeContinue;
    // Together with the follow-up checks below, this allows the two follow-ups seen in the next
    // test.
    r->maxResumeTime = 3;
    // 30 seconds keeps the timer from firing by itself; the test fires it by hand.
    r->response->timeout = {30, 0};
    r->execute();
    Response* first = r->response;
    // Waits for the 300 stalled bytes, or for the end if the first answer finished.
    ASSERT_TRUE(runUntil([&] { return buf::length(first->body) >= 300 || first->finished; }));
    ASSERT_NE(first->timeoutTimer, nullptr);
    // event_active runs the timer's callback as if it had expired.
    event_active(first->timeoutTimer, EV_TIMEOUT, 0);  // the timer fires
    ASSERT_TRUE(runUntil([&] { return s.complete > 0 || s.timeout > 0; }));
    runIdle(50);
    EXPECT_EQ(server.ranges, c.ranges);
    EXPECT_EQ(s.timeout, c.timeouts);
    if (!c.timeouts) {
      EXPECT_EQ(s.success, 1);
      EXPECT_EQ(s.body, std::string(700, 'b')) << "the follow-up carries the rest";
      // r->next is the follow-up request the timeout created.
      ASSERT_NE(r->next, nullptr);
    }
    delete r;
  }
}

TEST_P(Exchange, ResumesAreBoundedAndCancelHitsTheNewest) {
  Host* h = host("b.h");
  int calls = 0;
  // The handler neither sets a status nor keeps the response, so each request in the chain waits
  // until its timer is fired.
  h->get(EqualMatch("/stall"), [&](Request*, Response*) { ++calls; });  // never answers
  Seen s;
  Request* r = client(url("/b.h/stall"), s);
  r->maxResumeTime = 3;
  r->response->timeout = {30, 0};
  r->execute();
  // Walks the next links to the last follow-up, the one currently waiting.
  auto newest = [r] {
    Request* n = r;
    while (n->next) n = n->next;
    return n;
  };
  // Each round waits for one more request to reach the handler, then fires the timer of the newest
  // one.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(runUntil([&] { return calls == round; }));
    Response* res = newest()->response;
    ASSERT_NE(res->timeoutTimer, nullptr);
    if (round == 2) {
      // A cancel goes to the newest request of the chain.
      EXPECT_EQ(r->cancel(), 1);
      runIdle(50);
      EXPECT_EQ(s.timeout, 0);
      EXPECT_EQ(s.complete, 0) << "a cancelled exchange reports nothing";
      break;
    }
    event_active(res->timeoutTimer, EV_TIMEOUT, 0);
  }
  delete r;

  Seen t;
  calls = 0;
  Request* q = client(url("/b.h/stall"), t);
  q->maxResumeTime = 3;
  q->response->timeout = {30, 0};
  q->execute();
  // This time every round fires the timer, so the chain runs until the resume limit stops it.
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(runUntil([&] { return calls == round; }));
    Request* n = q;
    while (n->next) n = n->next;
    event_active(n->response->timeoutTimer, EV_TIMEOUT, 0);
    runIdle(20);
  }
  // The first request and two follow-ups; the third timer ends the chain with one timeout event.
  EXPECT_EQ(calls, 3) << "maxResumeTime 3: two follow-ups";
  EXPECT_EQ(t.timeout, 1);
  delete q;
}

TEST_P(Exchange, FirstByteStopsItsTimer) {
  Host* h = host("t.h");
  Response* held = nullptr;
  h->get(EqualMatch("/x"), [&](Request*, Response* res) {
    held = res;
    res->status = 200;
    res->setHeader("Content-Length", "10");
    // Sends the header with Content-Length 10 but no body yet, so the exchange stays open.
    res->make();
  });
  Seen s;
  Request* r = client(url("/t.h/x"), s);
  r->response->timeout = {5, 0};
  // The first-byte timer (2 s) and the whole-answer timer (5 s) are both armed by execute().
  r->response->ttfbTimeout = {2, 0};
  r->execute();
  EXPECT_NE(r->response->ttfbTimer, nullptr);
  EXPECT_NE(r->response->timeoutTimer, nullptr);
  ASSERT_TRUE(runUntil([&] { return r->response->status == 200; }));
  // The header's arrival clears the first-byte timer, while the whole-answer timer stays until the
  // body ends.
  EXPECT_EQ(r->response->ttfbTimer, nullptr);
  EXPECT_NE(r->response->timeoutTimer, nullptr);
  held->write(std::string(10, 'z'));
  held->close();
  ASSERT_TRUE(runUntil([&] { return s.complete > 0; }));
  // Once complete, the remaining timer is gone as well.
  EXPECT_EQ(r->response->timeoutTimer, nullptr);
  delete r;
}

// Runs every Exchange test twice: param 0 named "Whole", 1 named "ByteAtATime".
INSTANTIATE_TEST_SUITE_P(Deliveries, Exchange, ::testing::Values(size_t(0), size_t(1)),
                         [](const auto& info) { return info.param ? "ByteAtATime" : "Whole"; });

// ---- the error table and the stream base --------------------------------------

TEST(ErrorTable, CodesAndTexts) {
  // Indexed by error code: entry n is the text for code n.
  const char* want[] = {"None",
                        "Read or Write Timeout reached!",
                        "EOF reached!",
                        "Error while reading header, or invalid header!",
                        "Error encountered while reading or writing!",
                        "Request was canceled!",
                        "Body is greater then max body size!",
                        "Invalid URL!",
                        "Alloc memory failed!",
                        "No network!",
                        "Alert: wrong wrong wrong when print this line!",
                        "Unknow encoding",
                        "Decoding fail",
                        "Network connection closed",
                        "Timeout reached",
                        "Time to first byte out",
                        "Dns Error",
                        "Unused (the peer stream kind is built)",
                        "Unused (the UDP stream kind is built)",
                        "Unused (the peer connection pool is built)",
                        "origin address refused"};
  // Codes 0 to 20 are read straight from the table; errorMessage() answers codes outside it, such
  // as 21 and -1, with "Unknown error".
  for (int code = 0; code <= 20; ++code) EXPECT_STREQ(REQUEST_ERROR_MSG[code], want[code]) << code;
  EXPECT_STREQ(errorMessage(21), "Unknown error");
  EXPECT_STREQ(errorMessage(-1), "Unknown error");
}

// Error lines while alive.
class ErrorLines {
 public:
  // current() is set before the hook goes in, so add() never runs without an instance to append
  // to.
  ErrorLines() {
    current() = this;
    p2p::logger::set(nullptr, nullptr, nullptr, nullptr, &ErrorLines::add);
  }
  // The hook comes out before current() is cleared, the reverse of the constructor.
  ~ErrorLines() {
    p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
    current() = nullptr;
  }
  bool contains(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  // A function-local static, so add(), a plain function with no context, can reach the live
  // instance; only one ErrorLines can be live at a time.
  static ErrorLines*& current() {
    static ErrorLines* c = nullptr;
    return c;
  }
  // Lines logged while no instance is live are dropped.
  static void add(const char* text) {
    if (ErrorLines* c = current()) c->lines_.push_back(text);
  }
  std::vector<std::string> lines_;
};

// A request to a peer that the engine cannot connect to fails at once, not
// at a time-out, and the peer connection pool starts.
TEST(PeerStreams, NoPeerConnectionFailsAtOnce) {
  // The sync application is created for this test and deleted at its end, after both scopes.
  p2p::SyncApplication* app = static_cast<p2p::SyncApplication*>(p2p::Application::with("sync"));
  {
    ErrorLines log;
    Request* req = Request::with("xntp");
    ASSERT_NE(req, nullptr);
    req->setUrl("http://peer.xntp/v.h/a");
    int complete = 0, code = 0;
    req->response->on("complete", [&](Response* x) {
      ++complete;
      code = x->errorCode();
    });
    // execute() returns 1, and "complete" has already fired once when it returns, with
    // kErrConnectionClosed.
    EXPECT_EQ(req->execute(), 1);
    EXPECT_EQ(complete, 1) << "at once, not at a time-out";
    EXPECT_EQ(code, kErrConnectionClosed);
    delete req;
  }
  {
    // The pool starts with 0 but hands out no connection for "peer".
    std::unique_ptr<xntp::ConnPool> pool(p2p::Object::create<xntp::ConnPool>("ConnPool"));
    EXPECT_EQ(pool->start(), 0);
    EXPECT_EQ(pool->get("peer", 0), nullptr) << "no network context: no peer connection";
  }
  delete app;
}

// Engine only, with no hub or listener; streams are driven by hand through CaptureStream.
class StreamBase : public EngineTest {};

TEST_F(StreamBase, DeliveryAndCancelRules) {
  // Unknown kinds make no stream; a request for one is not made.
  EXPECT_EQ(IStream::with("carrier-pigeon"), nullptr);
  EXPECT_EQ(Request::with("plx"), nullptr);

  auto* s = new CaptureStream();
  // The request is built on a given stream instead of a named kind.
  Request* r = Request::withStream(s);
  r->setUrl("http://a.b/x");
  int calls = 0;
  int64_t inner = 0;
  Seen seen;
  r->response->on("error", [&](Response* x) { seen.errorCode = x->errorCode(); });
  ASSERT_EQ(r->execute(), 0);
  // A cancel from inside the receiver is deferred until it returns.
  s->receiver = [&](p2p::Buffer&) -> int64_t {
    // The receiver cancels from inside its own call; cancel() answers 1 but the stream stays until
    // the receiver returns.
    ++calls;
    inner = s->cancel();
    return 1;
  };
  p2p::Buffer b;
  // Only part of a status line, so the receiver gets it before any answer can be read.
  buf::append(b, std::string("HTTP/1.1 2"));
  // Once the receiver returns, the deferred cancel runs: deliver() gives -1, the request's stream
  // is cleared, and the response hears kErrCanceled.
  EXPECT_EQ(s->deliver(b), -1);  // the stream is gone now
  EXPECT_EQ(inner, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r->stream, nullptr);
  EXPECT_EQ(seen.errorCode, kErrCanceled)
      << "the request was fully written: the response hears of it";
  delete r;

  // eof on a client stream whose request is written reaches the response.
  auto* t = new CaptureStream();
  // eof() after execute(), with the request fully written, goes to the response only: one response
  // error, none on the request.
  Request* q = Request::withStream(t);
  q->setUrl("http://a.b/x");
  int reqErrors = 0, resErrors = 0;
  q->on("error", [&](Request*) { ++reqErrors; });
  q->response->on("error", [&](Response*) { ++resErrors; });
  ASSERT_EQ(q->execute(), 0);
  t->eof(kErrEof, "close");
  EXPECT_EQ(reqErrors, 0);
  EXPECT_EQ(resErrors, 1);
  EXPECT_EQ(q->response->errorCode(), kErrEof);
  delete q;

  // After the read side finished, deliver answers -1 without the receiver.
  auto* u = new CaptureStream();
  // A POST whose chunked body stays open, so the write side is still running when the answer
  // arrives.
  Request* w = Request::withStream(u);
  w->setUrl("http://a.b/x");
  w->method = kPost;
  w->serveContent(kChunked);  // keeps the write side open
  ASSERT_EQ(w->execute(), 0);
  p2p::Buffer answer;
  buf::append(answer, std::string("HTTP/1.1 204 No Content\r\n\r\n"));
  // A complete 204 answer ends the read side; deliver() accepts it with 0.
  EXPECT_EQ(u->deliver(answer), 0);
  int late = 0;
  u->receiver = [&](p2p::Buffer&) -> int64_t {
    // Counts any call to a receiver set after the read side has finished.
    ++late;
    return 1;
  };
  // The second delivery is refused with -1 and the receiver is never called.
  EXPECT_EQ(u->deliver(answer), -1);
  EXPECT_EQ(late, 0);
  w->close();  // both sides done: the stream goes
  delete w;
}

// A cancelled exchange was given up by its owner: it logs no warning, while
// a failed one still does, on both sides of the exchange.
TEST_F(StreamBase, ACancelLogsNoWarningAFailureDoes) {
  // Static so the capture-free lambdas below, which become plain function pointers, can reach it;
  // the last two logger slots both record here.
  static std::vector<std::string> warnings;
  warnings.clear();
  p2p::logger::set(
      nullptr, nullptr, nullptr, [](const char* t) { warnings.push_back(t); },
      [](const char* t) { warnings.push_back(t); });
  struct Case {
    int code;
    bool warns;
  };
  // kErrCanceled should log nothing; kErrReadWrite one line on each side, two in all.
  for (const Case& c : {Case{kErrCanceled, false}, Case{kErrReadWrite, true}}) {
    SCOPED_TRACE(c.code);
    Request* r = Request::withStream(new CaptureStream());
    r->setUrl("http://a.b/x");
    warnings.clear();
    // error() is called directly on both sides without executing, so only the logging and the
    // recorded code are tested.
    r->error(c.code, "request side");
    r->response->error(c.code, "response side");
    const std::string text = errorMessage(c.code);
    int seen = 0;
    // A line counts when it contains errorMessage(code).
    for (const auto& l : warnings) seen += l.find(text) != std::string::npos;
    EXPECT_EQ(seen, c.warns ? 2 : 0);
    EXPECT_EQ(r->response->errorCode(), c.code) << "the code is recorded either way";
    delete r;
  }
  // Removes the hooks so later tests log as before.
  p2p::logger::set(nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(StreamBase, HubForgetsFailedAndFreesPending) {
  // The hub is on the heap because the test deletes it while a request is still pending.
  auto* hub = new Hub();
  auto* l = new memory::Listener("tcp");
  const uint16_t port = l->listen(0, false);
  hub->add(l);
  // Adding the same listener a second time is refused with 1.
  EXPECT_EQ(hub->add(l), 1);
  // A malformed request (our writer never sends one, so it goes raw): the
  // hub closes its response and forgets it.
  memory::Endpoint* broken = l->connect("192.0.2.1:2");
  // A header line without a colon makes the request unreadable.
  p2p::Buffer malformed;
  buf::append(malformed, "GET /a.b/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nX: y\r\nno colon\r\n\r\n");
  broken->write(malformed);
  ASSERT_TRUE(
      runUntil([&] { return buf::toString(broken->input).find("\r\n\r\n") != std::string::npos; }));
  // 26 characters is the full status line "HTTP/1.1 400 Bad Request" with its CRLF.
  EXPECT_EQ(buf::toString(broken->input).substr(0, 26), "HTTP/1.1 400 Bad Request\r\n")
      << "a request that cannot be read gets a whole answer";
  // After answering the unreadable request, the hub keeps no pending entry for it.
  EXPECT_TRUE(p2p::test::Access::pending(*hub).empty());
  broken->close();

  // A request whose header has not ended is pending; freeing the hub closes
  // its response and forgets it.
  memory::Endpoint* raw = l->connect("192.0.2.1:1");
  // The header block has no blank line, so it never ends and the request stays pending.
  p2p::Buffer partial;
  buf::append(partial, std::string("GET /a.b/x HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  raw->write(partial);
  runIdle(20);
  // Exactly one pending entry; deleting the hub then answers it with 400.
  ASSERT_EQ(p2p::test::Access::pending(*hub).size(), 1u);
  delete hub;  // frees the listener it still holds
  runIdle(20);
  EXPECT_EQ(buf::toString(raw->input).substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
  raw->close();

  // Kinds without a transport in this build cannot start.
  Seen t;
  // The "tcp" kind builds a request, but execute() returns 1 and "complete" fires at once with
  // kErrConnectionClosed.
  Request* tcp = Request::with("tcp");
  ASSERT_NE(tcp, nullptr);
  tcp->setUrl("http://cdn.example.org/x");
  tcp->response->on("complete", [&](Response* x) {
    ++t.complete;
    t.errorCode = x->errorCode();
  });
  EXPECT_EQ(tcp->execute(), 1);
  EXPECT_EQ(t.complete, 1);
  EXPECT_EQ(t.errorCode, kErrConnectionClosed);
  delete tcp;
  Request* nourl = Request::with("memory");
  nourl->setUrl("not a url");
  // A URL that cannot be parsed fails at execute() with 1, and the request itself records
  // kErrInvalidUrl.
  EXPECT_EQ(nourl->execute(), 1);
  EXPECT_EQ(nourl->errorCode(), kErrInvalidUrl);
  delete nourl;
}

}  // namespace
}  // namespace p2p::http::test

// HTTP/1.1 readers and writers: request and status lines, headers, bodies,
// the refused forms and the limits, each message fed whole and one byte at
// a time with equal results; the writers' exact bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http_test_support.h"

namespace p2p::http::test {
namespace {

// Everything a reader leaves behind, to compare chunkings.
struct Parsed {
  // feed's return value: the tests read 0 as a finished message, 1 as a message still waiting for
  // bytes, and -1 as a refusal.
  long result = 0;
  // error and errorText are both copied from the reader after feeding, so a refusal is compared by
  // its code and by its exact wording.
  int error = 0;
  std::string errorText;
  // method is filled only for requests, and status and reason only for responses; the unused side
  // keeps its zero default, so equality still holds for either kind.
  int32_t method = 0;
  std::string target;
  int32_t status = 0;
  std::string reason;
  Version version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // rest collects the bytes feed left unconsumed, which is how a test sees where a message ended.
  // For example, a Content-Length of 10 with 15 bytes sent leaves 5 here.
  std::string rest;
  std::string chunkExt;
  // Filled by watch; operator== compares these counters, so a byte-at-a-time read must fire each
  // event exactly as often as a whole read.
  int parsedEvents = 0, completeEvents = 0, chunkExtEvents = 0;
  // operator== does not compare this flag, because whether a body arrives in pieces depends on how
  // the input was split.
  bool chunkSeen = false;
  int64_t length = 0;
  Transfer_e transfer = kContentLength;

  // Compares every recorded field except chunkSeen; body and rest are skipped only when result is
  // -1.
  bool operator==(const Parsed& o) const {
    return result == o.result && error == o.error && errorText == o.errorText &&
           method == o.method && target == o.target && status == o.status && reason == o.reason &&
           version == o.version && headers == o.headers && chunkExt == o.chunkExt &&
           // A refused message may stop at another byte; what it left unread
           // and half-read differs then.
           (result == -1 || (body == o.body && rest == o.rest)) && parsedEvents == o.parsedEvents &&
           completeEvents == o.completeEvents && chunkExtEvents == o.chunkExtEvents &&
           length == o.length && transfer == o.transfer;
  }
};

// The lambdas capture p by reference, so p must outlive every feed on e; each event only bumps a
// counter or sets a flag.
template <class E>
void watch(E* e, Parsed& p) {
  e->on("parsed", [&p](E*) { ++p.parsedEvents; });
  e->on("complete", [&p](E*) { ++p.completeEvents; });
  e->on("chunk-ext", [&p](E*) { ++p.chunkExtEvents; });
  e->on("chunk", [&p](E*) { p.chunkSeen = true; });
}

// Copies the reader's state after feeding; headers keep the reader's iteration order, which the
// Headers test expects to come out in name order.
template <class E>
void snapshot(E* e, Parsed& p) {
  p.error = e->errorCode();
  p.errorText = e->errorText();
  p.version = e->version;
  for (const auto& [k, v] : e->headers) p.headers.emplace_back(k, v);
  // The body buffer is flattened to a string so that two readings can be compared by value.
  p.body = buf::toString(e->body);
  p.chunkExt = e->chunkExt;
  p.length = e->length;
  p.transfer = e->transfer;
}

// An incoming server request read from `bytes` in pieces of `step`.
Parsed readRequest(const std::string& bytes, size_t step, int64_t bodyLimit = kMaxRequestBody) {
  Parsed p;
  Request req;
  // Every server-side read in this file sets direction to 0 before feeding.
  req.direction = 0;
  // The limit must be in place before the first byte, since an oversized JSON body is refused from
  // its headers alone.
  req.maxBufferedBody = bodyLimit;
  watch(&req, p);
  // Step 0 feeds the whole string in one call and step 1 feeds one byte per call; whatever the
  // reader leaves unread is appended to rest.
  p.result = feed(&req, bytes, step, &p.rest);
  snapshot(&req, p);
  p.method = req.method;
  p.target = req.target;
  return p;
}

// A client response read from `bytes`; `head` makes its request a HEAD.
Parsed readResponse(const std::string& bytes, size_t step, bool head = false,
                    int64_t bodyLimit = kMaxResponseBody) {
  Parsed p;
  Request req;
  // Under a HEAD request a 200 with Content-Length 4 reads an empty body, which is why the
  // response is reached through its request.
  if (head) req.method = kHead;
  // res belongs to req, so it is used only while req is alive within this function.
  Response* res = req.response;
  res->maxBufferedBody = bodyLimit;
  watch(res, p);
  p.result = feed(res, bytes, step, &p.rest);
  snapshot(res, p);
  p.status = res->status;
  p.reason = res->reason;
  return p;
}

// Reads whole and byte by byte, requires equal results, answers the whole.
Parsed request(const std::string& bytes, int64_t bodyLimit = kMaxRequestBody) {
  Parsed whole = readRequest(bytes, 0, bodyLimit);
  Parsed bytewise = readRequest(bytes, 1, bodyLimit);
  // A mismatch is reported without stopping the test, and the whole reading is still returned so
  // the caller's checks run; only the first 80 bytes go into the message.
  EXPECT_TRUE(whole == bytewise) << "byte-at-a-time differs for: " << bytes.substr(0, 80);
  return whole;
}

// Same double reading as request, for a client response, with head choosing a HEAD request.
Parsed response(const std::string& bytes, bool head = false, int64_t bodyLimit = kMaxResponseBody) {
  Parsed whole = readResponse(bytes, 0, head, bodyLimit);
  Parsed bytewise = readResponse(bytes, 1, head, bodyLimit);
  EXPECT_TRUE(whole == bytewise) << "byte-at-a-time differs for: " << bytes.substr(0, 80);
  return whole;
}

// When error is null the line is accepted; method is checked in both outcomes, target only when
// the line is accepted.
struct LineCase {
  const char* name;
  std::string line;
  const char* error;  // nullptr: accepted
  int32_t method;
  const char* target;
};

TEST(RequestLine, Table) {
  // "GET / HTTP/1.1" is 14 characters and is accepted, while a 13-character line is refused by
  // length alone. Unknown method names read on with method 0. The method is kept even when a later
  // part refuses the line, as CONNECT shows.
  const LineCase cases[] = {
      {"shortest accepted (14 chars)", "GET / HTTP/1.1", nullptr, kGet, "/"},
      {"13 chars refused", "GET /a HTTP/1", "error first line len", kGet, ""},
      {"prefix of a method is no method", "GE /abc HTTP/1.1", nullptr, 0, "/abc"},
      {"one letter is no method", "G /abcdef HTTP/1.1", nullptr, 0, "/abcdef"},
      {"longer than a method", "GETS /abc HTTP/1.1", nullptr, 0, "/abc"},
      {"lower case read on", "get /abc HTTP/1.1", nullptr, 0, "/abc"},
      {"trailing spaces", "GET /abc HTTP/1.1   ", nullptr, kGet, "/abc"},
      {"query kept", "POST /x?y=1 HTTP/1.0", nullptr, kPost, "/x?y=1"},
      {"target with space", "GET /a b HTTP/1.1", "invalid request target", kGet, ""},
      {"target with NUL", std::string("GET /a\0b/c HTTP/1.1", 20), "invalid request target", kGet,
       ""},
      {"target with a control character", "GET /a\x01b/c HTTP/1.1", "invalid request target", kGet,
       ""},
      {"two spaces before the target", "GET  /abc HTTP/1.1", "invalid request target", kGet, ""},
      {"HTTP/3.0", "GET /abc HTTP/3.0", "unsupport http version", kGet, ""},
      {"HTTP/2 without minor", "GET /abcd HTTP/2", "unsupport http version", kGet, ""},
      {"not HTTP", "GET /abcd FTP/1.1", "unsupport http version", kGet, ""},
      {"no space", "GET/abcdefghijkl", "error http method", kGet, ""},
      {"no version", "GET /abcdefghijklm", "error http version", kGet, ""},
      {"CONNECT refused", "CONNECT host:443 HTTP/1.1", "method can not be connect", kConnect,
       "host:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Host header and an empty line follow each first line, so only that line decides the
    // outcome.
    Parsed p = request(c.line + "\r\nHost: a.b\r\n\r\n");
    if (c.error) {
      EXPECT_EQ(p.result, -1);
      EXPECT_EQ(p.error, kErrHeader);
      EXPECT_EQ(p.errorText, c.error);
      // A refused request still fires complete once but never fires parsed.
      EXPECT_EQ(p.completeEvents, 1);
      EXPECT_EQ(p.parsedEvents, 0);
    } else {
      EXPECT_EQ(p.result, 0);
      EXPECT_EQ(p.error, 0);
      EXPECT_EQ(p.parsedEvents, 1);
      EXPECT_EQ(p.completeEvents, 1);
      EXPECT_EQ(p.target, c.target);
    }
    EXPECT_EQ(p.method, c.method);
  }
  // Bare LF line ends are accepted, and "HTTP/1.0" reads as version {1, 0}.
  EXPECT_EQ(request("POST /x?y=1 HTTP/1.0\n\n").version, (Version{1, 0}));
}

TEST(ResponseLine, Table) {
  struct Case {
    const char* name;
    std::string line;
    const char* error;
    int32_t status;
    const char* reason;
  } cases[] = {
      {"no reason", "HTTP/1.1 200", nullptr, 200, ""},
      {"reason with spaces", "HTTP/1.1 404 Not Found", nullptr, 404, "Not Found"},
      {"status not a number", "HTTP/1.0 abc x", nullptr, 0, "x"},
      {"no status", "HTTP/1.1", "invalid response first line", 0, ""},
      {"HTTP/3", "HTTP/3.0 200 OK", "unsupport http version", 0, ""},
      {"not HTTP", "ICY 200 OK", "unsupport http version", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Content-Length 0 lets each accepted answer finish at once with result 0.
    Parsed p = response(c.line + "\r\nContent-Length: 0\r\n\r\n");
    // status is checked in both outcomes: a status that is not a number reads as 0 but its reason
    // is still kept.
    EXPECT_EQ(p.status, c.status);
    if (c.error) {
      EXPECT_EQ(p.result, -1);
      EXPECT_EQ(p.errorText, c.error);
    } else {
      EXPECT_EQ(p.result, 0);
      EXPECT_EQ(p.reason, c.reason);
    }
  }
}

TEST(Headers, ContinuationsCaseAndRefusedLines) {
  // Mixes a continuation line starting with a tab, a tab after a colon, one name in two letter
  // cases, and a last header ending in a bare LF.
  Parsed p = request(
      "GET / HTTP/1.1\r\nHost: a.b\r\nX-A: one\r\n\t two\r\nX-Tab:\tv\r\nX-Case: 1\r\nx-case: 2\r\n"
      "X-Trail: v  \n\r\n");
  ASSERT_EQ(p.result, 0);
  // A request starts with its default headers; the parsed ones join them.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Accept", "*/*"},    {"Connection", "Keep-Alive"},
      {"Host", "a.b"},      {"User-Agent", "daz/1.2"},
      {"X-A", "one\t two"}, {"X-Case", "2"},
      {"X-Tab", "\tv"},     {"X-Trail", "v  "}};
  // The continuation joins as "one\t two" with its leading whitespace kept. The later "x-case: 2"
  // replaces the value but keeps the first spelling, X-Case. Trailing spaces and a leading tab in
  // a value survive.
  EXPECT_EQ(p.headers, want);

  // In a request, a header line without a colon refuses the whole message.
  Parsed bad = request("GET / HTTP/1.1\r\nHost: a.b\r\nno colon here\r\n\r\n");
  EXPECT_EQ(bad.result, -1);
  EXPECT_EQ(bad.errorText, "invalid header");

  // In a response the same line is dropped instead: the answer finishes with result 0 and only
  // Location and X remain.
  Parsed dropped = response("HTTP/1.1 302 Found\r\nLocation: /x\r\nno colon here\r\nX: y\r\n\r\n");
  EXPECT_EQ(dropped.result, 0);
  EXPECT_EQ(dropped.error, 0);
  EXPECT_EQ(dropped.headers.size(), 2u);
}

TEST(Bodies, LengthRules) {
  // Content-Length 10 with 15 bytes: 10 in the body, 5 left for the next.
  Parsed p = response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde");
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.body, "0123456789");
  EXPECT_EQ(p.rest, "abcde");
  EXPECT_FALSE(p.chunkSeen) << "a body that arrives whole is not announced by chunk";

  // The body arriving in pieces is announced by "chunk".
  Parsed pieces = readResponse("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", 1);
  EXPECT_TRUE(pieces.chunkSeen);
  EXPECT_EQ(pieces.body, "0123456789");

  struct Case {
    const char* name;
    std::string head;
    int64_t length;
    Transfer_e transfer;
    int error;
  } cases[] = {
      {"no length, no Connection: 0", "X: y\r\n", 0, kContentLength, 0},
      // Tokens compare case-insensitively.
      {"Connection CLOSE is close", "Connection: CLOSE\r\n", kUnboundedLength, kUntilClose, 0},
      {"Connection close runs to the end", "Connection: close\r\n", kUnboundedLength, kUntilClose,
       0},
      {"Chunked in capitals is chunked", "Transfer-Encoding: Chunked\r\n", kUnboundedLength,
       kChunked, 0},
      {"empty length without Location fails", "Content-Length: \r\nConnection: x\r\n", 0,
       kContentLength, kErrHeader},
      {"empty length with Location fails too", "Content-Length: \r\nLocation: /x\r\n", 0,
       kContentLength, kErrHeader},
      {"length past 63 bits fails", "Content-Length: 99999999999999999999\r\n", 0, kContentLength,
       kErrHeader},
  };
  // Each head is followed by the four bytes "body". A length past 63 bits fails: the 20-digit
  // value is above 9223372036854775807. An empty length fails whether or not Location is present.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transfer mode decides whether the trailing "body" is read as body.
    Parsed r = request("POST /up HTTP/1.1\r\nHost: a.b\r\n" + c.head + "\r\nbody");
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.transfer, c.transfer);
    EXPECT_EQ(r.error, c.error);
    if (c.error) {
      EXPECT_EQ(r.errorText, "invalid content length");
    }
  }

  // A GET's body is read by its length too; lengths do not apply to HEAD
  // answers or 204/304.
  Parsed get = request("GET / HTTP/1.1\r\nHost: a.b\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(get.rest, "");
  EXPECT_EQ(get.body, "body");
  // head=true makes the request a HEAD, so the four bytes after the header are not taken as body.
  EXPECT_EQ(response("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody", true).body, "");
  // A 304 also ignores its Content-Length, giving an empty body.
  EXPECT_EQ(response("HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\nbody").body, "");
}

// Transfer codings are case-insensitive tokens and only a last "chunked"
// frames a body: a request with anything else is refused (it would be read
// as a second request otherwise); an answer without framing runs to the
// end of the connection; header names of an answer are case-insensitive.
TEST(Bodies, TransferCodingsAndUnframedAnswers) {
  // The upper-case token is accepted, and the following request line stays unread in rest.
  Parsed upper = request(
      "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "GET /next HTTP/1.1\r\n");
  EXPECT_EQ(upper.result, 0);
  EXPECT_EQ(upper.body, "abc");
  EXPECT_EQ(upper.rest, "GET /next HTTP/1.1\r\n") << "the body never passes for a request";
  // Each value here either lacks a final "chunked" or carries another coding or a repeat; in a
  // request each is refused with the same text.
  for (const char* te : {"gzip, chunked", "chunked, chunked", "chunked, gzip", "gzip", ",", "x"}) {
    SCOPED_TRACE(te);
    Parsed r = request(std::string("POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ") + te +
                       "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, kErrHeader);
    EXPECT_EQ(r.errorText, "unsupported transfer encoding");
  }
  // Whitespace around the token is trimmed, so "  chunked " still frames a one-byte chunk.
  Parsed spaced = request(
      "POST /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding:  chunked \r\n\r\n1\r\nz\r\n0\r\n\r\n");
  EXPECT_EQ(spaced.body, "z");

  Parsed unframed = response("HTTP/1.1 200 OK\r\nX: y\r\n\r\nabc");
  // Without framing the body runs until close, so the answer never finishes and feed reports 1.
  EXPECT_EQ(unframed.result, 1) << "more until the origin closes";
  EXPECT_EQ(unframed.transfer, kUntilClose);
  EXPECT_EQ(unframed.body, "abc");
  // A response with gzip alone and no chunked also falls back to reading until close rather than
  // being refused.
  EXPECT_EQ(response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc").transfer,
            kUntilClose);
  EXPECT_EQ(response("HTTP/1.1 204 No Content\r\n\r\n").result, 0) << "no body to wait for";
  // With chunked last but gzip before it, the response is refused with kErrUnknownEncoding instead
  // of a header error.
  Parsed coded =
      response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(coded.result, -1);
  EXPECT_EQ(coded.error, kErrUnknownEncoding);

  // Lower-case header names still fill contentRange: "bytes 10-19/100" gives first 10, last 19,
  // total 100.
  Request req;
  Response* res = req.response;
  feed(res,
       "HTTP/1.1 206 Partial Content\r\ncontent-range: bytes 10-19/100\r\ncontent-length: "
       "10\r\n\r\n",
       0, nullptr);
  EXPECT_EQ(res->contentRange.first, 10);
  EXPECT_EQ(res->contentRange.last, 19);
  EXPECT_EQ(res->contentRange.total, 100);
}

TEST(Bodies, Chunked) {
  // 26 bytes is 0x1a, the hex size written on the first chunk line below.
  const std::string data26(26, 'x');
  Parsed p = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=val\r\n" +
                      data26 + "\r\n3\r\nabc\r\n0\r\n\r\nNEXT");
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.body, data26 + "abc");
  // The ";name=val" extension on the first chunk fires chunk-ext once; the second chunk has none.
  EXPECT_EQ(p.chunkExtEvents, 1);
  EXPECT_EQ(p.chunkExt, "") << "the extension belongs to the chunk that carried it";
  EXPECT_EQ(p.rest, "NEXT");
  EXPECT_EQ(p.completeEvents, 1);

  // The message stops inside chunked framing, so result stays 1 and the open chunk's extension
  // "k=v" is still held.
  Parsed ext = response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;k=v\r\nab\r\n");
  EXPECT_EQ(ext.result, 1);
  EXPECT_EQ(ext.chunkExt, "k=v");

  // Trailer fields are read up to the empty line and dropped.
  Parsed trailer = response(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX: y\r\nZ: "
      "w\r\n\r\nNEXT");
  EXPECT_EQ(trailer.result, 0);
  EXPECT_EQ(trailer.error, 0);
  EXPECT_EQ(trailer.body, "z");
  EXPECT_EQ(trailer.rest, "NEXT");

  // Eighteen hex digits make 72 bits, more than 64-bit chunk sizes can hold, so the size line is
  // refused.
  Parsed huge =
      response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n");
  EXPECT_EQ(huge.result, -1);
  EXPECT_EQ(huge.error, kErrHeader);
  EXPECT_EQ(huge.errorText, "invalid chunk size");
}

// A request hidden in another request's body is never read as a request
// of its own: the framing is RFC 9112's, and anything that leaves the end
// of a body to a guess is refused (the hub answers 400 and closes).
TEST(Bodies, RequestFramingLeavesNoBytesToGuess) {
  // A complete request is appended after each message. Accepted cases must leave it exactly in
  // rest, and refused cases must stop before reading it as a request.
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: a.b\r\n\r\n";
  struct Case {
    const char* name;
    std::string message;
    const char* error;  // nullptr: accepted
    const char* body;
  } cases[] = {
      {"negative length", "POST /p HTTP/1.1\r\nHost: a.b\r\nContent-Length: -1\r\n\r\n",
       "invalid content length", ""},
      {"length with junk", "POST /p HTTP/1.1\r\nHost: a.b\r\nContent-Length: 4x\r\n\r\nbody",
       "invalid content length", ""},
      {"two different lengths",
       "POST /p HTTP/1.1\r\nHost: a.b\r\nContent-Length: 4\r\ncontent-length: 0\r\n\r\nbody",
       "conflicting content length", ""},
      {"the same length twice",
       "POST /p HTTP/1.1\r\nHost: a.b\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nbody",
       nullptr, "body"},
      {"length with chunked",
       "POST /p HTTP/1.1\r\nHost: a.b\r\nContent-Length: 4\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "content length with transfer encoding", ""},
      {"chunked with length",
       "GET /p HTTP/1.1\r\nHost: a.b\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n",
       "content length with transfer encoding", ""},
      {"chunk size not hexadecimal",
       "POST /p HTTP/1.1\r\nHost: a.b\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "invalid chunk size", ""},
      {"chunk size with junk",
       "POST /p HTTP/1.1\r\nHost: a.b\r\nTransfer-Encoding: chunked\r\n\r\n4g\r\nbody\r\n",
       "invalid chunk size", ""},
      {"empty chunk size",
       "POST /p HTTP/1.1\r\nHost: a.b\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
       "invalid chunk size", ""},
      {"chunk without its CRLF",
       "POST /p HTTP/1.1\r\nHost: a.b\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nbodyXX0\r\n\r\n",
       "invalid chunk end", ""},
      {"chunked with a trailer",
       "POST /p HTTP/1.1\r\nHost: a.b\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4;e=1\r\nbody\r\n0\r\nX-Sum: 1\r\n\r\n",
       nullptr, "body"},
      {"GET with a body", "GET /p HTTP/1.1\r\nHost: a.b\r\nContent-Length: 4\r\n\r\nbody", nullptr,
       "body"},
      {"DELETE with chunks",
       "DELETE /p HTTP/1.1\r\nHost: a.b\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n",
       nullptr, "body"},
      {"GET without a length", "GET /p HTTP/1.1\r\nHost: a.b\r\nConnection: close\r\n\r\n", nullptr,
       ""},
  };
  // Equal duplicate lengths are accepted, but different ones are refused. A length together with
  // Transfer-Encoding is refused in either order. A GET with Connection: close and no length
  // finishes with an empty body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = request(c.message + hidden);
    if (c.error) {
      EXPECT_EQ(p.result, -1);
      EXPECT_EQ(p.error, kErrHeader);
      EXPECT_EQ(p.errorText, c.error);
    } else {
      EXPECT_EQ(p.result, 0);
      EXPECT_EQ(p.error, 0) << p.errorText;
      EXPECT_EQ(p.body, c.body);
      EXPECT_EQ(p.rest, hidden) << "the next request starts right after the body";
    }
  }
}

TEST(Limits, WhatAPeerCanMakeUsHold) {
  // The line is ten bytes past kMaxHeaderLine, so one header value alone crosses the limit.
  const std::string longLine(kMaxHeaderLine + 10, 'a');
  Parsed line = request("GET / HTTP/1.1\r\nHost: a.b\r\nX: " + longLine + "\r\n\r\n");
  EXPECT_EQ(line.error, kErrHeader);
  EXPECT_EQ(line.errorText, "header line too long");

  // No line end at all: refused once the limit has been buffered.
  Parsed endless = readRequest("GET /" + longLine, 0);
  EXPECT_EQ(endless.result, -1);
  EXPECT_EQ(endless.errorText, "first line too long");

  std::string block = "GET / HTTP/1.1\r\nHost: a.b\r\n";
  // Short "X-n: v" headers are added until the block is 100 bytes past kMaxHeaderBlock, with every
  // single line well under the line limit.
  for (int i = 0; block.size() < kMaxHeaderBlock + 100; ++i)
    block += "X-" + std::to_string(i) + ": v\r\n";
  Parsed many = readRequest(block + "\r\n", 0);
  EXPECT_EQ(many.error, kErrHeader);
  EXPECT_EQ(many.errorText, "header block too large");

  // A body that must be held whole, larger than we hold: refused at once.
  Parsed json = readRequest(
      "POST /q HTTP/1.1\r\nHost: a.b\r\nContent-Type: application/json\r\nContent-Length: "
      "104857600\r\n\r\n{",
      0);
  EXPECT_EQ(json.result, -1);
  EXPECT_EQ(json.error, kErrBodyTooLarge);
  EXPECT_EQ(json.parsedEvents, 0);

  // Undrained bytes of an answer past the limit.
  Parsed big =
      response("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(100, 'b'), false, 64);
  EXPECT_EQ(big.result, -1);
  EXPECT_EQ(big.error, kErrBodyTooLarge);
}

TEST(ServerRequest, RangeHostAndFormBody) {
  Request req;
  req.direction = 0;
  // The open-ended "bytes=100-" fills rangeValue as {100, 0} and leaves ranges empty.
  ASSERT_EQ(feed(&req, "GET /v.h/x HTTP/1.1\r\nHost: 127.0.0.1:9\r\nRange: bytes=100-\r\n\r\n", 0),
            0);
  EXPECT_EQ(req.rangeValue, (Range{100, 0}));
  EXPECT_TRUE(req.ranges.empty());

  Request multi;
  multi.direction = 0;
  feed(&multi, "GET / HTTP/1.1\r\nHost: a.b\r\nRange: bytes=0-99, 200-299\r\n\r\n", 0);
  // Two ranges fill ranges in order and leave rangeValue at {0, 0}.
  EXPECT_EQ(multi.ranges, (std::vector<Range>{{0, 99}, {200, 299}}));
  EXPECT_EQ(multi.rangeValue, (Range{0, 0}));

  Request noHost;
  noHost.direction = 0;
  int parsed = 0;
  noHost.on("parsed", [&](Request*) { ++parsed; });
  feed(&noHost, "GET / HTTP/1.1\r\n\r\n", 0);
  // A request with no Host header ends with kErrNoHost, and parsed never fires.
  EXPECT_EQ(noHost.errorCode(), kErrNoHost);
  EXPECT_EQ(parsed, 0);

  // "parsed" waits for a form body and reads it into the query.
  Request form;
  form.direction = 0;
  std::string seen;
  form.on("parsed", [&](Request* r) { seen = r->query["b"]; });
  // One buffer is fed through currentReader()->parse so the test can append more bytes between
  // calls.
  p2p::Buffer in;
  buf::append(
      in, std::string(
              "POST /f?a=1 HTTP/1.1\r\nHost: a.b\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n\r\nb=2"));
  // Content-Length 7 but only "b=2" (3 bytes) has arrived, so parse returns 1 and parsed has not
  // fired yet.
  EXPECT_EQ(form.currentReader()->parse(in), 1);
  EXPECT_EQ(seen, "");
  buf::append(in, std::string("&c=3"));
  // "&c=3" adds the remaining 4 bytes; the form fields then join the URL's a=1 in query.
  EXPECT_EQ(form.currentReader()->parse(in), 0);
  EXPECT_EQ(seen, "2");
  EXPECT_EQ(form.query["a"], "1");
  EXPECT_EQ(form.query["c"], "3");
}

// ---- writers ----------------------------------------------------------------

class Writers : public EngineTest {};

TEST_F(Writers, RequestHeadAndBodyLengths) {
  auto* s = new CaptureStream();
  Request* req = Request::withStream(s);
  // The port is absent from the written Host, and the headers come out in name order, with
  // Content-Length 0 for a GET without a body.
  req->setUrl("http://cdn.example.org:8080/a/b?x=1");
  ASSERT_EQ(req->execute(), 0);
  EXPECT_EQ(
      s->out,
      "GET /a/b?x=1 HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n"
      "Host: cdn.example.org\r\nUser-Agent: daz/1.2\r\n\r\n");
  // After execute the stream has recorded exactly one shut.
  EXPECT_EQ(s->shuts, 1);
  delete req;  // its response still waits on the stream, which goes with it

  auto* p = new CaptureStream();
  Request* post = Request::withStream(p);
  post->setUrl("http://a.b/up");
  post->method = kPost;
  // setBody fixes the declared length at 5, so any later write past it returns -1.
  post->setBody(std::string("hello"));
  ASSERT_EQ(post->execute(), 0);
  EXPECT_NE(p->out.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(p->out.substr(p->out.size() - 9), "\r\n\r\nhello");
  EXPECT_EQ(post->write(std::string("more")), -1) << "the whole declared body was written";
  delete post;
}

// Nothing that could split a message reaches the wire: a URL holding a
// space, a control character or a NUL is refused when set, and a header
// whose name is no token or whose value holds a control character is left
// out.
TEST_F(Writers, NothingSplitsTheRequest) {
  using namespace std::string_literals;
  // Each URL carries a CR, LF, space or NUL; the last one has only percent-encoded CRLF but a raw
  // space before "x".
  for (const std::string& u :
       {"http://a.b/a\r\nX-Injected: 1"s, "http://a.b/a HTTP/1.1\r\nX: 1"s, "http://a.b/a?q=\n1"s,
        "http://a.b\r\nX: 1/"s, "http://a.b/a\0\r\nX: 1"s, "http://a.b/%0d%0aX:%201 x"s}) {
    SCOPED_TRACE(u);
    auto* s = new CaptureStream();
    Request* req = Request::withStream(s);
    req->setUrl(u);
    // A refused URL leaves url null and nothing written; execute then returns 1 with
    // kErrInvalidUrl.
    EXPECT_EQ(req->url, nullptr);
    EXPECT_EQ(s->out, "");
    // Refused before anything is written; the failed start ends the stream.
    EXPECT_EQ(req->execute(), 1);
    EXPECT_EQ(req->errorCode(), kErrInvalidUrl);
    delete req;
  }

  auto* s = new CaptureStream();
  Request* req = Request::withStream(s);
  // Percent-encoded CR and LF stay as text in the target, so they cannot end the line.
  req->setUrl("http://a.b/p%0D%0A?x=1");  // encoded, the bytes stay encoded
  req->setHeader("X-Injected", "1\r\nEvil: 2");
  req->setHeader("Bad Name", "v");
  req->setHeader("X-Nul", "a\0b"s);
  req->setHeader("X-Ok", "tab\tand spaces are fine");
  req->setHeader("Folded\r\nX", "v");
  // Of the five headers only X-Ok reaches the wire: values holding CR, LF or NUL and names holding
  // a space or CRLF are left out.
  ASSERT_EQ(req->execute(), 0);
  EXPECT_EQ(
      s->out,
      "GET /p%0D%0A?x=1 HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n"
      "Host: a.b\r\nUser-Agent: daz/1.2\r\nX-Ok: tab\tand spaces are fine\r\n\r\n");
  delete req;
}

// A server response bound to a capture stream.
struct ServerSide {
  // The stream is marked server side; the request is bound with 0 and its response with 1, so
  // response writes land in s->out.
  CaptureStream* s = new CaptureStream();
  Request* req = new Request();
  ServerSide() {
    s->serverSide = 1;
    s->request = req;
    s->response = req->response;
    req->bind(s, 0);
    req->response->bind(s, 1);
  }
  // The destructor releases the stream and does nothing else.
  ~ServerSide() { s->release(); }
};

TEST_F(Writers, ChunkedStatusLateAndUnknownPhrase) {
  {
    ServerSide side;
    Response* res = side.req->response;
    res->serveContent(kChunked);
    // With chunked framing chosen but no status yet, make writes nothing.
    res->make();
    EXPECT_EQ(side.s->out, "") << "the status line waits for its status";
    res->status = 200;
    res->write(std::string("abc"));
    // 16 bytes is written as the hex size "10" on its chunk line.
    res->write(std::string(16, 'z'));
    // The first close writes the final zero chunk and returns 0; a second close returns 1, and a
    // write after close returns -1.
    EXPECT_EQ(res->close(), 0);
    EXPECT_EQ(res->close(), 1);
    EXPECT_EQ(res->write(std::string("late")), -1);
    EXPECT_EQ(side.s->out,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\n" +
                  std::string(16, 'z') + "\r\n0\r\n\r\n");
  }
  {
    ServerSide side;
    Response* res = side.req->response;
    // 499 has no known phrase, so "Unknown" is written. A second setHeader whose name differs only
    // in case replaces the value but keeps the first spelling.
    res->status = 499;
    res->setHeader("content-length", "1");
    res->setHeader("Content-Length", "0");
    res->close();
    EXPECT_EQ(side.s->out, "HTTP/1.1 499 Unknown\r\ncontent-length: 0\r\n\r\n");
  }
  {
    ServerSide side;
    Response* res = side.req->response;
    res->status = 200;
    // Until-close framing writes Connection: close with no length, followed by the body bytes as
    // they are.
    res->serveContent(kUntilClose);
    res->setBody(std::string("all"));
    res->close();
    EXPECT_EQ(side.s->out, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall");
  }
}

}  // namespace
}  // namespace p2p::http::test

// URL model: parsing (schemes, literal addresses, default ports), the query
// map and decoding, the virtual-host rewrite and redirect references.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/url.h"

namespace {

using p2p::http::Url;

// Each row must either be refused by parse, which returns null, or parse into the given host, port
// and address family. Family 0 marks a host name, which gets no literal address. Where no port is
// written, the port comes from the scheme: 80 for http and 443 for https.
TEST(Url, ParseTable) {
  struct Row {
    const char* text;
    bool ok;
    const char* host;
    int port;
    int family;
  };
  const Row rows[] = {
      {"http://[::1]:8080/", true, "[::1]", 8080, AF_INET6},
      {"http://[2001:db8::5]/a", true, "[2001:db8::5]", 80, AF_INET6},
      {"http://127.0.0.1:1234/a?x=1", true, "127.0.0.1", 1234, AF_INET},
      {"https://host/x", true, "host", 443, 0},
      {"http://host/x", true, "host", 80, 0},
      {"http://host:0/", true, "host", 0, 0},
      {"https://cdn.example.com:8443", true, "cdn.example.com", 8443, 0},
      {"http://999.1.1.1/", true, "999.1.1.1", 80, 0},  // not an address: a name
      {"http://h/a|c^d", true, "h", 80, 0},             // non-conformant characters accepted
      // Nothing that could end the request line or start a header.
      {"http://h/a b", false, nullptr, 0, 0},
      {"http://h/a\r\nX-Injected: 1", false, nullptr, 0, 0},
      {"http://h/a?q=1\nX: 1", false, nullptr, 0, 0},
      {"http://h/a?q=\t", false, nullptr, 0, 0},
      {"http://h\r\nX: 1/a", false, nullptr, 0, 0},
      {"http://h/a\x7f", false, nullptr, 0, 0},
      {"http://h/a\x01", false, nullptr, 0, 0},
      {"HTTP://host/", false, nullptr, 0, 0},  // the scheme comparison is exact
      {"Https://host/", false, nullptr, 0, 0},
      {"ftp://host/", false, nullptr, 0, 0},
      {"host/path", false, nullptr, 0, 0},  // no scheme
      {"/just/a/path", false, nullptr, 0, 0},
      {"http:///path", false, nullptr, 0, 0},  // empty host
      {"http:/path", false, nullptr, 0, 0},    // no host
      {"http://[::1/", false, nullptr, 0, 0},  // the URI parser refuses it
      {"", false, nullptr, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto url = Url::parse(r.text);
    // ASSERT ends the test at the first row whose acceptance differs, so a null url is never
    // dereferenced below; refused rows then skip the field checks.
    ASSERT_EQ(url != nullptr, r.ok);

    if (!url) continue;
    // text() must equal the input byte for byte, so parse adds no default port and does not
    // normalize the path; none of these rows is marked rewritten by parse alone.
    EXPECT_EQ(url->text(), r.text);
    EXPECT_EQ(url->host(), r.host);
    EXPECT_EQ(url->port(), r.port);
    EXPECT_EQ(url->family(), r.family);
    EXPECT_FALSE(url->rewritten());
  }
}

TEST(Url, NulByteAnywhereIsRefused) {
  // A C string would end at the NUL and hide what follows it.
  using namespace std::string_literals;
  // The s suffix builds std::string values that keep the embedded NUL and everything after it, so
  // parse receives the full length and not a truncated C string.
  for (const std::string& text : {"http://h/a\0\r\nX: 1"s, "http://h\0.x/"s, "http://h/?q=\0"s}) {
    // Printing the size instead of the text tells the three inputs apart in a failure message
    // without writing raw control bytes.
    EXPECT_EQ(Url::parse(text), nullptr) << text.size();
  }
}

TEST(Url, LiteralAddresses) {
  auto v6 = Url::parse("http://[::1]:8080/x");
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->family(), AF_INET6);
  // The cast is valid only because the family was asserted first; address() points at a socket
  // address built from the literal, with the port in network byte order.
  auto* sa6 = reinterpret_cast<const sockaddr_in6*>(v6->address());
  EXPECT_EQ(ntohs(sa6->sin6_port), 8080);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&sa6->sin6_addr));
  EXPECT_EQ(v6->addressLength(), sizeof(sockaddr_in6));

  auto v4 = Url::parse("https://10.1.2.3/x");
  ASSERT_TRUE(v4);
  auto* sa4 = reinterpret_cast<const sockaddr_in*>(v4->address());
  EXPECT_EQ(v4->family(), AF_INET);
  EXPECT_EQ(ntohs(sa4->sin_port), 443);
  EXPECT_EQ(ntohl(sa4->sin_addr.s_addr), 0x0A010203u);

  auto name = Url::parse("http://localhost/");
  ASSERT_TRUE(name);
  // A host name is not resolved here, so no address is stored and its length is 0.
  EXPECT_EQ(name->addressLength(), 0u);
}

TEST(Url, QueryMap) {
  // The query has a repeated name, a bare name, an empty name ("=3", which is not in the map),
  // escapes, an encoded plus, an empty pair between "&&" and a value that holds "=".
  auto url = Url::parse("http://h/p?a=1&b&=3&a=2&q=%E4%B8%AD+x%2B&n%20m=v&e=&&t=x=y");
  ASSERT_TRUE(url);
  const std::map<std::string, std::string> want = {
      {"a", "2"},                // the last value wins
      {"b", ""},                 // no "=": empty value
      {"q", "\xE4\xB8\xAD x+"},  // percent-decoded, "+" as a space
      {"n%20m", "v"},            // names stay as written
      {"e", ""},
      {"t", "x=y"},  // split at the first "="
  };
  EXPECT_EQ(url->params(), want);
  // query() keeps the raw text after "?" without decoding it.
  EXPECT_EQ(url->query(), "a=1&b&=3&a=2&q=%E4%B8%AD+x%2B&n%20m=v&e=&&t=x=y");

  std::map<std::string, std::string> form;
  // parseQuery returns 1 for a null input and 0 otherwise; an empty string adds no entries.
  EXPECT_EQ(Url::parseQuery(nullptr, form), 1);
  EXPECT_EQ(Url::parseQuery("", form), 0);
  EXPECT_TRUE(form.empty());
  // %26 becomes "&" only after the pairs are split, so "user=a%26b" stays one pair.
  EXPECT_EQ(Url::parseQuery("user=a%26b&pass=%", form), 0);
  EXPECT_EQ(form["user"], "a&b");
  EXPECT_EQ(form["pass"], "%");  // a broken escape stays as it is
}

TEST(Url, DecodeUri) {
  // "%3D" decodes to "=", and the "+" after "?" becomes a space.
  EXPECT_EQ(Url::decodeUri("/a%20b/%E4%B8%AD?c+d%3D"), "/a b/\xE4\xB8\xAD?c d=");
  EXPECT_EQ(Url::decodeUri("/a+b"), "/a+b");  // "+" is a space only after "?"
  EXPECT_EQ(Url::decodeUri("100%"), "100%");
}

// origin(name) rewrites the URL in place when the first path segment, after an optional leading
// segment equal to name, holds a dotted host. The rows show this for literal-address hosts and for
// hosts ending in ".xntp". It does not happen for cdn.example.com, for a bare "xntp", for a
// segment with no dot, or for one that contains ":".
TEST(Url, OriginTable) {
  struct Row {
    const char* text;
    const char* name;
    const char* want;
    const char* host;
    const char* path;
    bool rewritten;
  };
  // In the rewritten rows the scheme and query are kept and the original host and port are
  // dropped. A lone trailing "?" disappears, and a host segment with nothing after it gets the
  // path "/".
  const Row rows[] = {
      {"http://127.0.0.1:1234/", "", "http://127.0.0.1:1234/", "default", "/", false},
      {"http://127.0.0.1:1234", "", "http://127.0.0.1:1234", "default", "", false},
      {"http://127.0.0.1:1234/plain/x", "", "http://127.0.0.1:1234/plain/x", "127.0.0.1",
       "/plain/x", false},
      {"http://127.0.0.1:1234//V.h/x", "", "http://V.h/x", "V.h", "/x", true},
      {"http://127.0.0.1:1234/V.h/res/block?xresid=1", "", "http://V.h/res/block?xresid=1", "V.h",
       "/res/block", true},
      {"http://127.0.0.1:1234/V.h", "", "http://V.h/", "V.h", "/", true},
      {"http://127.0.0.1:1234/fs/v.host/x?", "fs", "http://v.host/x", "v.host", "/x", true},
      {"http://127.0.0.1:1234/fs", "fs", "http://127.0.0.1:1234/fs", "127.0.0.1", "/fs", false},
      {"http://[::1]:9/v.h/a", "", "http://v.h/a", "v.h", "/a", true},
      {"https://peer1.xntp/v.h/a?k=v", "", "https://v.h/a?k=v", "v.h", "/a", true},
      {"http://a.xntp/v.h/", "", "http://v.h/", "v.h", "/", true},
      {"http://cdn.example.com/v.h/a", "", "http://cdn.example.com/v.h/a", "cdn.example.com",
       "/v.h/a", false},
      {"http://xntp/v.h/a", "", "http://xntp/v.h/a", "xntp", "/v.h/a", false},
      {"http://127.0.0.1:1234/a:b.c/x", "", "http://127.0.0.1:1234/a:b.c/x", "127.0.0.1",
       "/a:b.c/x", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto url = Url::parse(r.text);
    ASSERT_TRUE(url);
    // origin returns the new text and also changes text(), host() and path(), so the getters are
    // checked only after the call; for a path of "/" or an empty path, host() reports "default"
    // while the text stays as written.
    EXPECT_EQ(url->origin(r.name), r.want);
    EXPECT_EQ(url->text(), r.want);
    EXPECT_EQ(url->host(), r.host);
    EXPECT_EQ(url->path(), r.path);
    EXPECT_EQ(url->rewritten(), r.rewritten);
  }
}

// reference(location) resolves a redirect target against the parsed URL. A full URL replaces it,
// and an absolute path keeps the scheme, host and port. A relative name replaces the last segment,
// a fragment is appended to the whole text, and ".." stays as written.
TEST(Url, ReferenceTable) {
  struct Row {
    const char* base;
    const char* location;
    const char* want;
  };
  const Row rows[] = {
      {"http://h:8080/a/b?c", "/x", "http://h:8080/x"},
      {"http://h/a/b?c", "d", "http://h/a/d"},
      {"http://h/a/b?c=/x", "d", "http://h/a/b?c=/d"},
      {"http://h/a/b", "https://o/z", "https://o/z"},
      {"http://h/a/b", "http://o/z", "http://o/z"},
      {"http://h/a/b?q", "#top", "http://h/a/b?q#top"},
      {"http://h", "/x", "http://h/x"},
      {"https://h/a/", "../up", "https://h/a/../up"},
  };
  for (const Row& r : rows) {
    auto url = Url::parse(r.base);
    ASSERT_TRUE(url) << r.base;
    EXPECT_EQ(url->reference(r.location), r.want) << r.base << " + " << r.location;
  }
}

}  // namespace

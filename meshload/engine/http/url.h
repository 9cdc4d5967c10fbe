#pragma once

// p2p::http::Url: the parsed form of every URL the HTTP stack handles: an
// outgoing request's URL, the URL a server-side request is rebuilt into from
// its Host header and path, and a redirect's location.
//
// Parsing uses libevent's URI parser in its non-conformant mode. Only
// "http" and "https" (exactly, lower case) are accepted, and a host is
// required. When the host is a literal IPv4 or IPv6 address its socket
// address is kept too; an IPv6 host keeps its square brackets in host().
//
// origin() turns a loopback (or peer) URL http://127.0.0.1:port/V/path into
// http://V/path, V being the virtual host named by the first path segment;
// that is how the hub dispatches local and peer requests, so virtual-host
// names must contain a ".".
//
// A Url lives on the engine thread that made it; it is not copyable.

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <string>

struct evhttp_uri;

namespace p2p::http {

// The host that origin() gives a loopback URL without a path.
extern const char kDefaultHost[];
// The suffix (5 characters, beginning with ".") that ends peers' host names.
// The peer network names its peers with the same text.
extern const char kPeerHostSuffix[];
// The marker (4 characters, beginning with ".") between a peer's name and
// kPeerHostSuffix that asks for a direct path to the peer: such a request
// is sent only once the peer connection is connected, never relayed.
extern const char kPeerDirectMarker[];

class Url {
 public:
  // A new Url, or null (with a warning) for an unparsable text, a missing
  // or foreign scheme, a missing host, or a text holding a space, a control
  // character or a NUL byte anywhere (it could split the request on the
  // wire).
  static std::unique_ptr<Url> parse(const std::string& text);

  ~Url();
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // The explicit port, else 443 for "https" and 80 otherwise.
  int port() const;

  // Parses "a=1&b&=3" into out, in order (a repeated name: the last value
  // wins): values percent-decoded with "+" as a space, names as written, a
  // parameter without "=" gets the empty value, an empty name is skipped.
  // Also used for form bodies. 1 when text is null, else 0.
  static int parseQuery(const char* text, std::map<std::string, std::string>& out);

  // The text percent-decoded by libevent's URI decoder ("+" becomes a space
  // after a "?"); empty, with a warning, when the decoder fails.
  static std::string decodeUri(const std::string& text);

  // The absolute URL of a redirect's location, resolved by text rules:
  // absolute locations unchanged, "/x" against the authority, "#f" appended,
  // anything else beside the last "/" of the whole text (query included).
  std::string reference(const std::string& location) const;

  // The virtual-host rewrite; answers the (possibly new) text. name is the
  // path segment to drop first (empty on the server side, which skips one
  // extra "/" at the path's start).
  std::string origin(const std::string& name);

  const std::string& text() const { return text_; }
  bool rewritten() const { return rewritten_; }
  // Parts of the parsed URI; empty when absent.
  std::string scheme() const;
  std::string host() const;
  std::string path() const;
  std::string query() const;
  std::string fragment() const;
  const evhttp_uri* uri() const { return uri_; }

  // Decoded query parameters.
  const std::map<std::string, std::string>& params() const { return params_; }

  // AF_INET or AF_INET6 for a literal address host, 0 for a host name.
  int family() const { return addr_.sa.sa_family; }
  // The socket address (port in network byte order) of a literal host.
  const sockaddr* address() const { return &addr_.sa; }
  socklen_t addressLength() const;

 private:
  Url(evhttp_uri* uri, const std::string& text);

  union Address {
    sockaddr sa;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };

  bool rewritten_ = false;
  std::string text_;
  evhttp_uri* uri_;
  Address addr_{};
  std::map<std::string, std::string> params_;
};

}  // namespace p2p::http

/*
 * Builds a Url from text with libevent's URI parser, keeping the owned evhttp_uri, the original
 * text, a socket address for literal IP hosts and the decoded query. Accessors read parts back
 * from the URI, and a missing part reads as the empty string. origin() edits the URI's host and
 * path in place and rebuilds text_ from them. reference() works on text_ alone, never on the
 * parsed URI.
 */
#include "http/url.h"

#include <arpa/inet.h>
#include <event2/http.h>

#include <cstdlib>
#include <cstring>

#include "framework/logger.h"

namespace p2p::http {

const char kDefaultHost[] = "default";
const char kPeerHostSuffix[] = ".xntp";
// sizeof counts the terminating NUL, so 6 here means 5 visible characters, the length origin()
// compares against.
static_assert(sizeof(kPeerHostSuffix) == 6, "the peer host suffix has 5 characters");
const char kPeerDirectMarker[] = ".dir";
static_assert(sizeof(kPeerDirectMarker) == 5, "the direct marker has 4 characters");

namespace {

// Gates both the debug traces and several warnings below, so those warnings appear only when
// "http" logging is enabled.
bool httpDebug() {
  return p2p::logger::canLog("http", 0);
}

std::string orEmpty(const char* s) {
  return s ? std::string(s) : std::string();
}

bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

Url::Url(evhttp_uri* uri, const std::string& text) : text_(text), uri_(uri) {
  if (httpDebug()) p2p::logger::debug("[HTTP]%p Url init.", static_cast<void*>(this));
}

Url::~Url() {
  if (httpDebug()) p2p::logger::debug("[HTTP]%p Url destroy.", static_cast<void*>(this));
  if (uri_) evhttp_uri_free(uri_);
}

// Rejection happens in order: forbidden bytes, then the libevent parse, then the scheme, then the
// host. Once the Url exists, an early return frees it together with its URI.
std::unique_ptr<Url> Url::parse(const std::string& text) {
  // The URI parser's non-conformant mode takes spaces and control bytes
  // that would end a request line early and start a header of their own.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) {
      p2p::logger::warn("[HTTP]url refused: it holds the byte 0x%02x", c);
      return nullptr;
    }
  }
  evhttp_uri* uri = evhttp_uri_parse_with_flags(text.c_str(), EVHTTP_URI_NONCONFORMANT);
  if (!uri) {
    if (httpDebug()) p2p::logger::warn("[HTTP]url parse to uri fail:%s", text.c_str());
    return nullptr;
  }
  std::unique_ptr<Url> url(new Url(uri, text));

  const char* scheme = evhttp_uri_get_scheme(uri);
  if (!scheme) return nullptr;
  if (std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0) {
    if (httpDebug()) p2p::logger::warn("[HTTP]scheme error:%s url:%s", scheme, text.c_str());
    return nullptr;
  }

  const char* host = evhttp_uri_get_host(uri);
  if (host) {
    // The port is computed once before the family is known and is stored in network byte order in
    // whichever address form matches.
    uint16_t port = htons(static_cast<uint16_t>(url->port()));
    std::string h = host;
    // Only the IPv6 attempt uses the bracket-stripped copy, so "[::1]" is tried as "::1". The IPv4
    // attempt reads the host as the URI holds it.
    if (h.size() >= 3 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (inet_pton(AF_INET6, h.c_str(), &url->addr_.v6.sin6_addr) == 1) {
      url->addr_.v6.sin6_family = AF_INET6;
      url->addr_.v6.sin6_port = port;
    } else if (inet_pton(AF_INET, host, &url->addr_.v4.sin_addr) == 1) {
      url->addr_.v4.sin_family = AF_INET;
      url->addr_.v4.sin_port = port;
    } else {
      // A host name that is not a literal address leaves the union zeroed, so family() answers 0
      // and addressLength() answers 0.
      url->addr_ = Address{};
    }
  }
  if (!host || !*host) return nullptr;

  parseQuery(evhttp_uri_get_query(uri), url->params_);
  return url;
}

int Url::port() const {
  // evhttp_uri_get_port answers -1 when the text has no explicit port.
  int p = evhttp_uri_get_port(uri_);
  if (p >= 0) return p;
  const char* scheme = evhttp_uri_get_scheme(uri_);
  return scheme && std::strcmp(scheme, "https") == 0 ? 443 : 80;
}

socklen_t Url::addressLength() const {
  switch (family()) {
    case AF_INET:
      return sizeof(sockaddr_in);
    case AF_INET6:
      return sizeof(sockaddr_in6);
    default:
      return 0;
  }
}

std::string Url::scheme() const {
  return orEmpty(evhttp_uri_get_scheme(uri_));
}
std::string Url::host() const {
  return orEmpty(evhttp_uri_get_host(uri_));
}
std::string Url::path() const {
  return orEmpty(evhttp_uri_get_path(uri_));
}
std::string Url::query() const {
  return orEmpty(evhttp_uri_get_query(uri_));
}
std::string Url::fragment() const {
  return orEmpty(evhttp_uri_get_fragment(uri_));
}

int Url::parseQuery(const char* text, std::map<std::string, std::string>& out) {
  if (!text) return 1;
  const char* p = text;
  for (;;) {
    // Splitting on "&" means "a&&b" yields an empty middle parameter, which is skipped. Only the
    // value is decoded; the name keeps its raw bytes.
    const char* end = std::strchr(p, '&');
    std::string param = end ? std::string(p, end) : std::string(p);
    if (!param.empty()) {
      size_t eq = param.find('=');
      std::string name = param.substr(0, eq);
      if (!name.empty()) {
        std::string value;
        if (eq != std::string::npos) {
          size_t n = 0;
          // The 1 turns "+" into a space. If decoding yields null, the name is still stored, with
          // an empty value.
          char* decoded = evhttp_uridecode(param.c_str() + eq + 1, 1, &n);
          if (decoded) {
            value.assign(decoded, n);
            std::free(decoded);
          }
        }
        out[name] = value;
      }
    }
    if (!end) break;
    p = end + 1;
  }
  return 0;
}

std::string Url::decodeUri(const std::string& text) {
  char* decoded = evhttp_decode_uri(text.c_str());
  if (!decoded) {
    if (httpDebug()) p2p::logger::warn("must encode decode successfully!");
    return std::string();
  }
  std::string s = decoded;
  std::free(decoded);
  return s;
}

std::string Url::reference(const std::string& location) const {
  if (startsWith(location, "http://") || startsWith(location, "https://")) return location;
  if (!location.empty() && location[0] == '/') {
    size_t sep = text_.find_first_of(":/");
    size_t start = sep == std::string::npos ? 2 : sep + 3;
    size_t slash = start <= text_.size() ? text_.find('/', start) : std::string::npos;
    if (slash == std::string::npos) return text_ + location;
    return text_.substr(0, slash) + location;
  }
  if (!location.empty() && location[0] == '#') return text_ + location;
  size_t last = text_.rfind('/');
  std::string base = last == std::string::npos ? text_ : text_.substr(0, last);
  return base + "/" + location;
}

std::string Url::origin(const std::string& name) {
  std::string h = host();
  size_t suffixLen = sizeof(kPeerHostSuffix) - 1;
  // Peer hosts are matched by suffix even when they are not literal addresses, so they are
  // rewritten like loopback ones.
  bool peer = h.size() >= 6 && h.compare(h.size() - suffixLen, suffixLen, kPeerHostSuffix) == 0;
  if (family() != AF_INET && family() != AF_INET6 && !peer) return text_;

  std::string path = this->path();
  if (path.empty()) path = "/";
  std::string rest = path.substr(1);
  if (rest.empty()) {
    // Only the URI's host changes here; text_ is returned as it was and rewritten_ stays false.
    evhttp_uri_set_host(uri_, kDefaultHost);
    return text_;
  }
  std::string first = rest.substr(0, rest.find('/'));
  // With an empty name, a path "//v.x/p" gives rest "/v.x/p" and first "", which matches, so rest
  // becomes "v.x/p" and first becomes "v.x".
  if (first == name) {
    size_t slash = rest.find('/');
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    first = rest.substr(0, rest.find('/'));
  }
  if (first.empty() || first.find('.') == std::string::npos) return text_;

  size_t slash = rest.find('/');
  std::string newPath = slash == std::string::npos ? std::string("/") : rest.substr(slash);
  // The segment comes from the request line; a name the URI cannot hold as
  // a host leaves the URL as it was.
  if (evhttp_uri_set_host(uri_, first.c_str()) != 0) return text_;
  if (evhttp_uri_set_path(uri_, newPath.c_str()) != 0) {
    // Puts the previous host back so that the URI is not left half-rewritten when the path is
    // refused.
    evhttp_uri_set_host(uri_, h.c_str());
    return text_;
  }

  std::string q = query();
  text_ = scheme() + "://" + first + newPath;
  if (!q.empty()) text_ += "?" + q;
  rewritten_ = true;
  return text_;
}

}  // namespace p2p::http

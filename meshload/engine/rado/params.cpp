/*
 * Reads the library's own query parameters from a loopback request and turns that request into an
 * origin URL and a resource id. cdnUrl strips the virtual-host segment and the parameters listed
 * in kOwnKeys, then validates "xhost" through checkOriginHost, which splits off any port and hands
 * the bare host to checkHostOnly, before it substitutes the host and applies "xhttps". xresidOf
 * either accepts a safe "xresid" or hashes the application id with the path of that rebuilt origin
 * URL. The other functions are stateless helpers, and every typed getter goes through paramOf, so
 * a null request or an absent key reads as 0, false or empty.
 */
#include "rado/params.h"

#include <arpa/inet.h>
#include <blake3.h>
#include <event2/http.h>
#include <mbedtls/md5.h>
#include <netinet/in.h>

#include <strings.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "Application.h"
#include "Config.h"
#include "http/request.h"
#include "http/url.h"
#include "http/url_access.h"
#include "net/Address.h"
#include "rado/rado_log.h"

namespace p2p::rado {

namespace {

// The library's own query parameters, removed from the origin URL in this order.
const char* const kOwnKeys[] = {
    "xresid",       "xmode",       "xhttps",       "xhost",       "xfilepath",      "rcvbufsize",
    "blkid",        "xhaysmode",   "xformat",      "xbitrate",    "xheadsize",      "xmaxbufferms",
    "xminbufferms", "xvodfile",    "xprecdnsize",  "xprep2psize", "xprep2ptimeout", "xplaystate",
    "xzorvtask",    "xtasktype",   "xtaskpri",     "xmd5",        "xduration",      "xvsdls",
    "xmaxbufsize",  "xenablevbsl", "xonlyp2pdown", "xfdpt",       "xfedt",          "xtaskid",
    "xwrapper",     "xcachetag",   "xfhbs",        "xcustag",
};

// Headers never forwarded to an origin.
const char* const kErasedHeaders[] = {
    "Connection",      "Host",           "Range",     "Content-Length",
    "Upgrade",         "HTTP2-Settings", "xzopath",   "xdownp2ptimeout",
    "xexpectdowntime", "xbackupurl",     "xzorvtask", "xpreplay",
};

// A null request and an absent key both give nullptr, so callers treat them alike.
const std::string* paramOf(http::Request* req, const char* key) {
  if (!req) return nullptr;
  auto it = req->query.find(key);
  return it == req->query.end() ? nullptr : &it->second;
}

// atoi semantics: "12abc" reads 12, a non-numeric value reads 0, and there is no range check.
int32_t intOf(http::Request* req, const char* key) {
  const std::string* v = paramOf(req, key);
  return v ? std::atoi(v->c_str()) : 0;
}

// Only the low 16 bits count: "1" and "-1" read true, but "65536" reads false.
bool flagOf(http::Request* req, const char* key) {
  return (static_cast<uint32_t>(intOf(req, key)) & 0xFFFFu) != 0;
}

// Without an application the id is empty, so xresidWithUrl then hashes ":" plus the path.
std::string appIdOfThread() {
  return kApp ? kApp->appId : std::string();
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Bracketed hosts must have both brackets and a parsable IPv6 inside; "[]" fails the size check.
// Any other host must be non-empty and use only [A-Za-z0-9._-].
int checkHostOnly(const std::string& host, std::string* why) {
  auto fail = [why](int code, const char* text) {
    if (why) *why = text;
    return code;
  };
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return fail(1, "malformed IPv6 literal");
    std::string inner = host.substr(1, host.size() - 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return fail(1, "malformed IPv6 literal");
    return net::classifyIPv6(a6, why);
  }
  if (host.empty()) return fail(1, "empty host");
  for (char c : host) {
    if (!isHostNameChar(c)) return fail(1, "host holds a character that is not allowed");
  }
  // The resolver reads every inet_aton form (127.1, 0x7f.1, 2130706433) as an
  // address, so these count as literals too.
  in_addr a4{};
  // Any text that inet_aton accepts is classified as an IPv4 address before name rules apply;
  // ntohl turns the result into host order for classifyIPv4.
  if (inet_aton(host.c_str(), &a4) != 0) return net::classifyIPv4(ntohl(a4.s_addr), why);
  std::string name;
  // Lowercasing and stripping trailing dots make "LocalHost." and "a.localhost" both match: either
  // exactly "localhost" or something ending in ".localhost".
  for (char c : host) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  while (!name.empty() && name.back() == '.') name.pop_back();
  const std::string local = ".localhost";
  if (name == "localhost" || (name.size() > local.size() &&
                              name.compare(name.size() - local.size(), local.size(), local) == 0))
    return fail(2, "local host name");
  // A host made only of dots passes the character check but is empty once its dots are stripped.
  if (name.empty()) return fail(1, "empty host");
  return 0;
}

}  // namespace

bool isSafeResid(const std::string& resid) {
  if (resid.empty() || resid.size() > kMaxResidLength) return false;
  for (char c : resid) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Each byte gives two characters, so the bytes 0x0A 0xFF give "0aff".
std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

// A present but unsafe "xresid" yields empty; it does not fall back to hashing the URL.
std::string xresidOf(http::Request* req, const std::string& vhost) {
  if (const std::string* given = paramOf(req, "xresid")) {
    if (!isSafeResid(*given)) {
      RADO_WARN(
          "[RADO]xresid refused: only 1 to %zu characters of 0-9, A-Z, a-z, \"_\" and \"-\" "
          "name a resource (got %zu characters).",
          kMaxResidLength, given->size());
      return std::string();
    }
    return *given;
  }
  std::string origin = cdnUrl(req, vhost);
  // cdnUrl is empty when "xhost" was refused, so no id is formed either.
  if (origin.empty()) return std::string();
  return xresidWithUrl(appIdOfThread(), origin);
}

std::string xresidWithUrl(const std::string& appid, const std::string& url) {
  // The parser runs in its lax mode, and only the path is used, so URLs that differ in host, port
  // or query share one id.
  evhttp_uri* uri = evhttp_uri_parse_with_flags(url.c_str(), EVHTTP_URI_NONCONFORMANT);
  if (!uri) return std::string();
  const char* path = evhttp_uri_get_path(uri);
  std::string key = path ? path : "";
  evhttp_uri_free(uri);
  if (key.empty()) return std::string();
  key = appid + ":" + key;
  unsigned char md[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(key.data()), key.size(), md);
  return toHex(std::string(reinterpret_cast<const char*>(md), sizeof md));
}

// Example: "[::1]:80" finds ']' at 4 and takes the port from 5 on; "h:80" splits at the colon;
// "a:b:c" is refused as an unbracketed IPv6.
int checkOriginHost(const std::string& host, std::string* why) {
  std::string name = host;
  // An optional ":port" after the host (or after the closing bracket).
  size_t colon = std::string::npos;
  if (!name.empty() && name.front() == '[') {
    size_t close = name.find(']');
    if (close != std::string::npos && close + 1 < name.size()) colon = close + 1;
  } else {
    colon = name.find(':');
    if (colon != std::string::npos && name.find(':', colon + 1) != std::string::npos) {
      if (why) *why = "IPv6 literal without brackets";
      return 1;
    }
  }
  if (colon != std::string::npos) {
    std::string port = name.substr(colon + 1);
    // The port must be 1 to 5 digits with a value of 1 to 65535, so ":", ":0" and ":99999" are all
    // refused.
    bool digits = name[colon] == ':' && !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
      if (why) *why = "malformed port";
      return 1;
    }
    name.resize(colon);
  }
  int code = checkHostOnly(name, why);
  // Only codes 2 to 6 can be lifted by the setting; a malformed host (1) is always refused.
  if (code >= 2 && configOr<unsigned int>("fs/allow_private_xhost", 0) == 1) return 0;
  return code;
}

std::string cdnUrl(http::Request* req, const std::string& vhost) {
  std::string text = req && req->url ? req->url->text() : std::string();

  // The virtual host is the first segment of the path, or, once the hub
  // has dispatched the request (http/url.h), the URL's host: then the
  // origin's host is the first segment of the path.
  size_t scheme = text.find("://");
  size_t pathAt = text.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const size_t hostAt = scheme == std::string::npos ? 0 : scheme + 3;
  if (!vhost.empty() && scheme != std::string::npos && pathAt != std::string::npos &&
      pathAt - hostAt == vhost.size() && text.compare(hostAt, vhost.size(), vhost) == 0) {
    text.erase(hostAt, vhost.size() + 1);
  } else if (!vhost.empty() && pathAt != std::string::npos &&
             text.compare(pathAt + 1, vhost.size(), vhost) == 0) {
    size_t end = pathAt + 1 + vhost.size();
    if (end == text.size() || text[end] == '/' || text[end] == '?' || text[end] == '#') {
      text.erase(pathAt + 1, vhost.size() + (end < text.size() && text[end] == '/' ? 1 : 0));
    }
  }

  // The library's own parameters, matched only as whole parameter names.
  for (const char* key : kOwnKeys) {
    // Only keys that the request actually carries are searched for in the text.
    if (!paramOf(req, key)) continue;
    size_t q = text.find('?');
    if (q == std::string::npos) continue;
    const std::string pattern = std::string(key) + "=";
    size_t at = text.find(pattern, q + 1);
    // A match must start right after '?' or '&', so "axhost=" is skipped and the search goes on.
    while (at != std::string::npos && text[at - 1] != '?' && text[at - 1] != '&')
      at = text.find(pattern, at + 1);
    if (at == std::string::npos) continue;
    size_t amp = text.find('&', at);
    // A middle parameter is erased together with its trailing '&'. The last one is erased from its
    // leading separator to the end, so "?a=1&xhost=h" becomes "?a=1" and "?xhost=h" loses its "?".
    if (amp != std::string::npos) {
      text.erase(at, amp - at + 1);
    } else {
      text.erase(at - 1);
    }
  }

  if (const std::string* host = paramOf(req, "xhost")) {
    std::string why;
    if (int code = checkOriginHost(*host, &why)) {
      RADO_WARN(
          "[RADO]xhost refused (%d: %s); set fs/allow_private_xhost to 1 to fetch from local "
          "addresses.",
          code, why.c_str());
      return std::string();
    }
    if (text.size() > 7) {
      size_t slash = text.find('/', 7);
      text.replace(7, slash == std::string::npos ? std::string::npos : slash - 7, *host);
    }
  }
  if (const std::string* https = paramOf(req, "xhttps")) {
    if (*https == "1" && text.size() >= 4) text.replace(0, 4, "https");
  }
  return text;
}

// The port is dropped and brackets are kept, so IPv6 entries in fs/sign_hosts must be bracketed;
// "[x" with no ']' gives an empty name and false.
bool signableHost(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name[0] == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else if (name.find(':') != std::string::npos) {
    name = name.substr(0, name.find(':'));
  }
  if (name.empty()) return false;
  const std::string list = kConfig ? kConfig->asString("fs/sign_hosts", "") : std::string();
  for (const std::string& piece : util::split(list, ";")) {
    if (!piece.empty() && strcasecmp(piece.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

std::string withoutOwnParams(const std::string& url) {
  // Everything after the "?" counts: a "#" there becomes part of the
  // query once the text is escaped into a loopback URL.
  const size_t q = url.find('?');
  if (q == std::string::npos) return url;
  std::string kept;
  // Names are decoded and compared ignoring case, so "%78host" and "XHOST" are dropped too; kept
  // pieces stay as written and in their order.
  for (const std::string& piece : util::split(url.substr(q + 1), "&")) {
    const std::string name = http::urlpart::decode(piece.substr(0, piece.find('=')));
    bool own = false;
    for (const char* key : kOwnKeys) own = own || strcasecmp(name.c_str(), key) == 0;
    if (own) continue;
    kept += (kept.empty() ? "" : "&") + piece;
  }
  return url.substr(0, q) + (kept.empty() ? "" : "?" + kept);
}

std::string redactQuery(const std::string& url) {
  const size_t q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q) + "?...";
}

// The three bytes checked are the UTF-8 byte order mark.
std::vector<std::string> backupUrlList(const std::string& origin, const std::string& value) {
  std::string_view text(value);
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    text.remove_prefix(3);
  // The parse runs without exceptions, so invalid JSON is simply not an array and gives an empty
  // list, without even the origin.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_array()) return {};
  std::vector<std::string> list{origin};
  // Seeding seen with the origin drops later copies of it; for example, [origin, "b", "b", 3]
  // gives {origin, "b"}.
  std::set<std::string> seen{origin};
  for (const auto& e : doc) {
    if (!e.is_string()) continue;
    const std::string u = e.get<std::string>();
    if (seen.insert(u).second) list.push_back(u);
  }
  return list;
}

HeaderMap eraseHttp2Headers(const HeaderMap& headers) {
  HeaderMap out = headers;
  // The map compares names ignoring case, so "host" is erased as well as "Host".
  for (const char* name : kErasedHeaders) out.erase(name);
  return out;
}

// This is a plain substring test: the pattern "/music" matches "/a/music/b".
bool SupportUrlPaths(const std::string& patterns, const std::string& path) {
  if (path.empty()) return false;
  if (patterns.empty() || patterns == "*") return true;
  for (const std::string& piece : util::split(patterns, ";")) {
    if (path.find(piece) != std::string::npos) return true;
  }
  return false;
}

// A file size below 1 only logs a warning and then falls into the smallest bucket.
int64_t calcHPDefaultBlockSize(int64_t fileSize) {
  if (fileSize < 1) RADO_WARN("filesize is 0");
  constexpr int64_t MiB = 1024 * 1024;
  // In old mode the bounds are exclusive: 5 MiB exactly gives 512 KiB.
  if (configOr<unsigned int>("fs/blk_old_mode", 0) == 1) {
    if (fileSize < 5 * MiB) return 256 * 1024;
    if (fileSize < 10 * MiB) return 512 * 1024;
    if (fileSize < 128 * MiB) return MiB;
    return 2 * MiB;
  }
  static const std::array<std::pair<int64_t, int64_t>, 7> table = {{
      {2 * MiB, 32 * 1024},
      {5 * MiB, 64 * 1024},
      {10 * MiB, 128 * 1024},
      {20 * MiB, 256 * 1024},
      {40 * MiB, 512 * 1024},
      {128 * MiB, MiB},
      {256 * MiB, 2 * MiB},
  }};
  // In the table the bounds are inclusive: 30 MiB gives 512 KiB, 256 MiB gives 2 MiB, and anything
  // larger gives 4 MiB.
  for (const auto& [bound, block] : table) {
    if (fileSize <= bound) return block;
  }
  return 4 * MiB;
}

// The parts are hashed back to back with no separator, so {"ab","c"} and {"a","bc"} give the same
// digest.
std::string digest(const std::vector<std::string>& parts) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (const std::string& p : parts) blake3_hasher_update(&hasher, p.data(), p.size());
  uint8_t out[32];
  blake3_hasher_finalize(&hasher, out, sizeof out);
  return base64::encode(std::string(reinterpret_cast<const char*>(out), sizeof out));
}

int64_t rcvBufSizeOf(http::Request* req) {
  // The value is in KiB, shifted to bytes through 32 bits: 64 gives 65536.
  return static_cast<int32_t>(static_cast<uint32_t>(intOf(req, "rcvbufsize")) << 10);
}
int64_t bitrateOf(http::Request* req) {
  return intOf(req, "xbitrate");
}
int64_t headSizeOf(http::Request* req) {
  return intOf(req, "xheadsize");
}
int64_t maxBufferMSOf(http::Request* req) {
  return intOf(req, "xmaxbufferms");
}
int64_t minBufferMSOf(http::Request* req) {
  return intOf(req, "xminbufferms");
}
int64_t preCDNSizeOf(http::Request* req) {
  return intOf(req, "xprecdnsize");
}
int64_t preP2PSizeOf(http::Request* req) {
  return intOf(req, "xprep2psize");
}
int64_t preP2PTimeoutOf(http::Request* req) {
  return intOf(req, "xprep2ptimeout");
}
int64_t playStateOf(http::Request* req) {
  return intOf(req, "xplaystate");
}
// The cast keeps the low 16 bits, so 65537 reads 1.
uint16_t taskPriorityOf(http::Request* req) {
  return static_cast<uint16_t>(intOf(req, "xtaskpri"));
}
int64_t durationOf(http::Request* req) {
  return intOf(req, "xduration");
}
uint16_t sendDataLimitStateOf(http::Request* req) {
  return static_cast<uint16_t>(intOf(req, "xvsdls"));
}
int64_t maxPlayBufferSizeOf(http::Request* req) {
  return intOf(req, "xmaxbufsize");
}
int64_t firstHttpBufferSizeOf(http::Request* req) {
  return intOf(req, "xfhbs");
}
bool enableVodBufferSizeLimitOf(http::Request* req) {
  return flagOf(req, "xenablevbsl");
}
bool onlyP2PDownloadOf(http::Request* req) {
  return flagOf(req, "xonlyp2pdown");
}
int64_t fileDownloadP2PTimeoutOf(http::Request* req) {
  return intOf(req, "xfdpt");
}
int64_t fileExpectDownloadedTimeOf(http::Request* req) {
  return intOf(req, "xfedt");
}
int64_t taskIDOf(http::Request* req) {
  const std::string* v = paramOf(req, "xtaskid");
  // The value is read with atol rather than atoi.
  return v ? std::atol(v->c_str()) : 0;
}
std::string cacheTagOf(http::Request* req) {
  const std::string* v = paramOf(req, "xcachetag");
  return v ? *v : std::string();
}
std::string customReportTagOf(http::Request* req) {
  const std::string* v = paramOf(req, "xcustag");
  return v ? *v : std::string();
}

}  // namespace p2p::rado

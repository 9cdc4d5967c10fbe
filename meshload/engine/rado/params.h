#pragma once

// Loopback request parameters and resource ids.
//
// The player asks Meshload for audio with a loopback URL
//   http://127.0.0.1:<port>/<virtual host>/<origin path>?<query>
// whose query carries the library's own parameters (named with a leading
// "x", plus "rcvbufsize" and "blkid"). These free functions read them, derive
// the resource id under which the cache keeps the file, rebuild the origin
// URL, filter headers before a request is forwarded, match URL paths against
// a pattern list, choose the default block size and digest lists of texts.
// They keep no state and run on any engine thread.
//
// A resource id names a directory and a file under the cache root, so only
// ids of a safe form are ever handed out (isSafeResid). The parameters that
// rebuild the origin host ("xhost", "xhttps") never name a loopback,
// private, link-local or multicast address unless the setting
// fs/allow_private_xhost is 1.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/utilities.h"

namespace p2p::http {
class Request;
}

namespace p2p::rado {

using HeaderMap = std::map<std::string, std::string, p2p::NoCaseCompare>;

// Longest resource id accepted from outside (a request, a peer, a file).
constexpr size_t kMaxResidLength = 64;

// True for 1 to kMaxResidLength characters of [0-9A-Za-z_-]: the ids that
// may become a directory and a file name. The normal 32-hex ids pass.
bool isSafeResid(const std::string& resid);

// The resource id of a request: its "xresid" parameter when present (empty,
// with a warning, when that is no safe id), else xresidWithUrl of the
// application id and the origin URL. Empty when none can be formed.
std::string xresidOf(http::Request* req, const std::string& vhost);

// 32 lowercase hex characters: MD5 of appid + ":" + the URL's path as the
// URI parser keeps it (escapes unchanged). Empty for an unparsable URL or
// an empty path. Host, port, scheme and query never change the id.
std::string xresidWithUrl(const std::string& appid, const std::string& url);

// The origin URL of a loopback request: the virtual-host segment and the
// library's own query parameters removed, the host restored from "xhost"
// and the scheme from "xhttps" = "1". Empty, with a warning, when "xhost" is
// not a plain host[:port] or names an address that origins may not have.
std::string cdnUrl(http::Request* req, const std::string& vhost);

// 0 when host (a host name, an IPv4 address or a bracketed IPv6 address,
// optionally with ":port") may be an origin host; otherwise a non-zero code
// with a reason in *why: 1 malformed, 2 loopback or local name, 3 private,
// 4 link-local, 5 multicast, 6 unspecified or reserved. Codes 2 to 6 are
// allowed when fs/allow_private_xhost is 1.
int checkOriginHost(const std::string& host, std::string* why = nullptr);

// Whether an origin request to host may carry the application's signature
// (the MAC token and "X-Package"): only hosts named in the ";"-separated
// setting fs/sign_hosts (case ignored, a port in host ignored). Empty by
// default: the caller's "xhost" alone never makes a request signed.
bool signableHost(const std::string& host);

// url without the query parameters whose (decoded) names are the library's
// own ("xresid", "xhost", "blkid", ...): what an outside text (a playlist)
// wrote there never passes for ours in a loopback URL.
std::string withoutOwnParams(const std::string& url);

// A URL for lines above debug level: the query, which may carry CDN
// signatures, is replaced by "?...".
std::string redactQuery(const std::string& url);

// A copy of headers without the hop-by-hop and private names.
HeaderMap eraseHttp2Headers(const HeaderMap& headers);

// The backup list of an "xbackupurl" value (a JSON array, a leading UTF-8
// BOM allowed): the origin first, then every string of the array not seen
// yet. Empty when the value is no array.
std::vector<std::string> backupUrlList(const std::string& origin, const std::string& value);

// Whether a piece of the ";"-separated pattern list occurs in path; an empty
// list and "*" match every non-empty path.
bool SupportUrlPaths(const std::string& patterns, const std::string& path);

// The default block size for a file size (fs/blk_old_mode picks the table).
int64_t calcHPDefaultBlockSize(int64_t fileSize);

// Standard Base64 of the first 32 bytes of BLAKE3 over the concatenation.
std::string digest(const std::vector<std::string>& parts);

// Parameter getters: absent keys give 0 (false, empty); values are read
// with C atoi (taskIDOf: atol) semantics.
int64_t rcvBufSizeOf(http::Request* req);
int64_t bitrateOf(http::Request* req);
int64_t headSizeOf(http::Request* req);
int64_t maxBufferMSOf(http::Request* req);
int64_t minBufferMSOf(http::Request* req);
int64_t preCDNSizeOf(http::Request* req);
int64_t preP2PSizeOf(http::Request* req);
int64_t preP2PTimeoutOf(http::Request* req);
int64_t playStateOf(http::Request* req);
uint16_t taskPriorityOf(http::Request* req);
int64_t durationOf(http::Request* req);
uint16_t sendDataLimitStateOf(http::Request* req);
int64_t maxPlayBufferSizeOf(http::Request* req);
int64_t firstHttpBufferSizeOf(http::Request* req);
bool enableVodBufferSizeLimitOf(http::Request* req);
bool onlyP2PDownloadOf(http::Request* req);
int64_t fileDownloadP2PTimeoutOf(http::Request* req);
int64_t fileExpectDownloadedTimeOf(http::Request* req);
int64_t taskIDOf(http::Request* req);
std::string cacheTagOf(http::Request* req);
std::string customReportTagOf(http::Request* req);

// Lowercase hex of raw bytes, high nibble first.
std::string toHex(const std::string& bytes);

}  // namespace p2p::rado

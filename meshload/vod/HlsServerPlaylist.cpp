// The HLS server's playlists: the player's ".m3u8" request is fetched from
// the origin (or answered from the copy cached under the playlist's
// resource), a bad origin reply is asked again "vod/m3u8_retry" times, and
// a good one is parsed and written back with every variant and segment URI
// replaced by a loopback URL on the HLS host:
//
//   variant  http://127.0.0.1:<port>/hls.vod.vhost/<host>/<path>[?q][&xhttps=1][&xhost=H]
//   segment  http://127.0.0.1:<port>/hls.vod.vhost/<host>/<path>?[q&]xresid=R&blkid=N
//                [&xhttps=1][&xhost=H]
//
// A playlist is outside input: the URI text taken into a loopback URL is
// percent-encoded where a byte could end the URL's path or query early or
// leave the URL ("#", spaces, controls, non-ASCII), and the values we add
// are percent-encoded whole, so every rewritten entry stays a URL of this
// host with our parameters last.

#include <strings.h>

#include <cinttypes>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/auth/oauth_mac_token.h"
#include "http/http.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "rado/HashCalculator.h"
#include "rado/Server.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/params.h"
#include "rado/rado_log.h"
#include "vhosts.h"
#include "vod/HlsServer.h"
#include "vod/M3U8Parser.h"
#include "vod/Server.h"

namespace p2p::vod {

namespace {

Stat::Hls* hlsStat(const std::string& resid) {
  return kStat ? &kStat->hls[resid] : nullptr;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void appendEscaped(std::string& out, unsigned char c) {
  static const char* const kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// A URL taken into the path of a loopback URL: the bytes a URL may hold
// stay, everything else (and a "%" that starts no escape) is escaped.
std::string encodeUrlText(const std::string& text) {
  static const std::string kKeep = "-._~!$&'()*+,;=:@/?";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) || kKeep.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else if (c == '%' && i + 2 < text.size() && isHex(text[i + 1]) && isHex(text[i + 2])) {
      out += '%';
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

// A query value of ours: only unreserved bytes stay.
std::string encodeValue(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      appendEscaped(out, c);
  }
  return out;
}

std::string withoutScheme(const std::string& uri) {
  const size_t at = uri.find("://");
  return at == std::string::npos ? uri : uri.substr(at + 3);
}

std::string hostOf(const std::string& url) {
  const size_t at = url.find("://");
  const size_t from = at == std::string::npos ? 0 : at + 3;
  const size_t end = url.find_first_of("/?", from);
  return url.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

const char* sepOf(const std::string& text) {
  return text.find('?') == std::string::npos ? "?" : "&";
}

std::string md5Hex(const std::string& text) {
  rado::Md5Calculator md5;
  md5.update(text.data(), text.size());
  return md5.finish();
}

// Headers of the origin's reply that are not passed to the player: the
// hop-by-hop ones, and those the proxy sets itself for the body it writes.
bool droppedHeader(const std::string& name) {
  static const char* const kDropped[] = {
      "Connection",        "Host",       "Content-Range",    "Content-Length", "server-md5",
      "Transfer-Encoding", "Keep-Alive", "Content-Encoding",
  };
  for (const char* d : kDropped)
    if (strcasecmp(name.c_str(), d) == 0) return true;
  return false;
}

// Each URI="..." attribute of the tag lines in text handed to `map`, which
// answers the attribute's new value, or false to refuse the text. Tags
// with URIs: EXT-X-KEY, EXT-X-SESSION-KEY, EXT-X-MAP, EXT-X-MEDIA,
// EXT-X-I-FRAME-STREAM-INF, EXT-X-SESSION-DATA, EXT-X-PRELOAD-HINT,
// EXT-X-RENDITION-REPORT, EXT-X-PART, ...: all are treated alike.
template <class Map>
bool mapTagUris(std::string& text, Map map) {
  std::string out;
  size_t lineAt = 0;
  while (lineAt < text.size()) {
    size_t end = text.find('\n', lineAt);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(lineAt, end - lineAt);
    if (line.compare(0, 4, "#EXT") == 0) {
      size_t at = line.find(':');
      while (at != std::string::npos) {
        at = line.find("URI=\"", at);
        if (at == std::string::npos) break;
        const char before = line[at - 1];
        const size_t valueAt = at + 5;
        const size_t close = line.find('"', valueAt);
        if (close == std::string::npos) return false;
        if (before != ':' && before != ',') {
          at = close;
          continue;
        }
        std::string value;
        if (!map(line.substr(valueAt, close - valueAt), value)) return false;
        line.replace(valueAt, close - valueAt, value);
        at = valueAt + value.size();
      }
    }
    out += line;
    if (end < text.size()) out += '\n';
    lineAt = end + 1;
  }
  text = out;
  return true;
}

// Whether an absolute origin reference may be asked for (or handed to the
// player): not one on a loopback, private, link-local or multicast host.
bool allowedReference(const std::string& uri, std::string* why) {
  std::string reason;
  if (uri.empty()) {
    if (why) *why = "a reference that is no http(s) URL with a host and a path";
    return false;
  }
  if (rado::checkOriginHost(hostOf(uri), &reason) != 0) {
    if (why) *why = "a reference to " + hostOf(uri) + ": " + reason;
    return false;
  }
  return true;
}

}  // namespace

bool HlsServer::referencesAllowed(const hls::M3U8Parser& parser, const std::string& url,
                                  std::string* why) {
  for (const hls::Stream_t& s : parser.streams)
    if (!allowedReference(s.uri, why)) return false;
  for (const auto& [index, seg] : parser.segments)
    if (!allowedReference(seg.uri, why)) return false;
  auto check = [&](const std::string& value, std::string& out) {
    out = value;
    return allowedReference(hls::M3U8Parser::resolve(url, value), why);
  };
  std::vector<std::string> texts{parser.head, parser.tail};
  for (const hls::Stream_t& s : parser.streams) texts.push_back(s.text);
  for (const auto& [index, seg] : parser.segments) texts.push_back(seg.text);
  for (std::string& t : texts)
    if (!mapTagUris(t, check)) return false;
  return true;
}

std::string HlsServer::tagUrisRewritten(const std::string& text, const std::string& url,
                                        http::Request* req) const {
  std::string out = text;
  mapTagUris(out, [&](const std::string& value, std::string& local) {
    local = streamUrl(hls::M3U8Parser::resolve(url, value), req);
    return true;
  });
  return out;
}

std::string HlsServer::segmentUrl(const std::string& given, const std::string& resid,
                                  uint32_t index, http::Request* req) const {
  const std::string uri = rado::withoutOwnParams(given);
  if (req && req->header("ZORV")) {
    std::string ref = encodeUrlText(uri);
    ref += sepOf(ref);
    ref += "blkid=" + std::to_string(index);
    // The file name of the path with its query; a "/" inside the query is
    // no path separator.
    const size_t q = ref.find('?');
    const size_t slash = ref.rfind('/', q);
    return slash == std::string::npos ? ref : ref.substr(slash + 1);
  }
  std::string out = "http://127.0.0.1:" + std::to_string(http::tcp::listening) + "/" + name + "/" +
                    encodeUrlText(withoutScheme(uri));
  out += sepOf(out);
  out += "xresid=" + encodeValue(resid) + "&blkid=" + std::to_string(index);
  if (uri.compare(0, 5, "https") == 0) out += "&xhttps=1";
  if (req) {
    if (auto it = req->query.find("xhost"); it != req->query.end())
      out += "&xhost=" + encodeValue(it->second);
  }
  return out;
}

std::string HlsServer::streamUrl(const std::string& given, http::Request* req) const {
  const std::string uri = rado::withoutOwnParams(given);
  std::string out = "http://127.0.0.1:" + std::to_string(http::tcp::listening) + "/" + name + "/" +
                    encodeUrlText(withoutScheme(uri));
  if (uri.compare(0, 5, "https") == 0) {
    out += sepOf(out);
    out += "xhttps=1";
  }
  if (req) {
    if (auto it = req->query.find("xhost"); it != req->query.end()) {
      out += sepOf(out);
      out += "xhost=" + encodeValue(it->second);
    }
  }
  return out;
}

namespace {

// Whether a playlist's text says that no entry will be added (a line
// "#EXT-X-ENDLIST"): only then can a kept copy stand for the origin's.
bool playlistEnded(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (line == "#EXT-X-ENDLIST") return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

void HlsServer::handleM3u8(http::Request* req, http::Response* res, int32_t retries) {
  const std::string resid = rado::xresidOf(req, name);
  if (resid.empty()) {
    res->status = 400;
    res->setHeaders(defaultHeaders);
    res->setBody(ErrInfo{kHlsParams, "m3u8 request params error", req->urlText(), ""}.toString());
    return;
  }
  const std::string url = rado::cdnUrl(req, name);
  if (url.empty()) {
    // An "xhost" that may not be an origin host: nothing to ask.
    res->status = 400;
    res->setHeaders(defaultHeaders);
    res->setBody(ErrInfo{kHlsParams, "m3u8 request params error", req->urlText(), ""}.toString());
    return;
  }
  if (configOr<uint32_t>("vod/p2p_off", 0) != 0 ||
      configOr<uint32_t>(("vod/volatile/" + resid + "/p2p_off").c_str(), 0) != 0) {
    res->status = 302;
    res->setHeaders(defaultHeaders);
    res->redirect(url);
    res->setBody(ErrInfo{kHlsNoP2p, "not use p2p", req->urlText(), ""}.toString());
    return;
  }

  rado::cache::Context* ctx = rado::kServer ? rado::kServer->context_ : nullptr;
  rado::cache::Resource* resource = ctx ? ctx->resourceOf(resid, false, false) : nullptr;
  if (!resource && ctx && tempResources.count(resid) == 0) {
    resource = Object::create<rado::cache::Resource>("Resource");
    tempResources[resid] = resource;
    resource->resid = resid;
    resource->owner = ctx;
    resource->prepare();
    resource->getMeta(url, nullptr, rado::HeaderMap());
  }
  if (Stat::Hls* st = hlsStat(resid)) ++st->m3u8Requests;

  http::Request* origin = http::Request::with("tcp");
  if (!origin) {
    logger::error("%p, no tcp stream for the m3u8 request, xresid:%s", static_cast<void*>(this),
                  resid.c_str());
    res->status = 500;
    res->setHeaders(defaultHeaders);
    res->setBody(ErrInfo{http::kErrConnectionClosed, "", url, ""}.toString());
    delTempRes(resid);
    return;
  }
  playlistFetches[res] = origin;
  origin->options |= http::kPublicOrigin;
  origin->setHeaders(rado::eraseHttp2Headers(req->headers));
  if (req->query.count("xhost") && kApp) {
    if (rado::signableHost(hostOf(url))) {
      origin->signer = http::auth::OAuthMacToken::forApplication(*kApp);
      origin->setHeader("X-Package", kApp->appName);
    } else {
      RADO_DEBUG("%p, origin host %s is not in fs/sign_hosts: m3u8 request not signed",
                 static_cast<void*>(this), hostOf(url).c_str());
    }
  }
  const double t = configOr<double>("vod/m3u8_timeout", 10.0);
  if (t > 0) {
    const auto usec = static_cast<int64_t>(t * 1e6);
    origin->response->timeout =
        timeval{static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
  }
  // A playlist above the parser's limit fails as a body too large.
  origin->response->maxBufferedBody = static_cast<int64_t>(hls::M3U8Parser::kMaxBytes);
  GlobalInfo* g = GlobalInfo::GetInstance();
  const std::string proxyHost = g->proxyHost();
  if (g->useHttpProxy && !proxyHost.empty() && g->proxyPort != 0 && origin->stream) {
    origin->stream->setHttpProxy(proxyHost, g->proxyPort);
    RADO_DEBUG("%p, m3u8 request http proxy host:%s, port:%u", static_cast<void*>(this),
               proxyHost.c_str(), static_cast<unsigned>(g->proxyPort.load()));
  }
  res->on("error", [this, res, resid](http::Response*) {
    logger::warn("%p, hls m3u8 user request error:%p, %d, xresid:%s", static_cast<void*>(this),
                 static_cast<void*>(res), res->errorCode(), resid.c_str());
    if (auto it = playlistFetches.find(res); it != playlistFetches.end()) {
      logger::warn("%p, m3u8 request canceled, xresid:%s", static_cast<void*>(this), resid.c_str());
      http::Request* o = it->second;
      playlistFetches.erase(it);
      o->offAll();
      if (o->response) o->response->offAll();
      o->cancel();
      p2p::defer::del(o);
    }
    delTempRes(resid);
  });

  if (resource && configOr<int>("fs/enable_cache_m3u8", 1) == 1) {
    p2p::Buffer copy;
    // A live playlist changes: its kept copy is never served for it.
    if (resource->loadContent("m3u8", copy) == 0 && copy.length() > 0 &&
        playlistEnded(copy.toString())) {
      RADO_DEBUG("m3u8 cache complete, length:%zu", copy.length());
      http::Response* a = origin->response;
      a->status = 200;
      a->headers.clear();
      a->setHeader("server-md5", "m3u8");
      a->body.drain(a->body.length());
      a->body.add(copy.toString());
      if (handleM3u8Resp(url, resid, retries, req, res, a, true)) return;
      // The copy did not parse: the origin is asked.
      a->status = 0;
      a->headers.clear();
      a->body.drain(a->body.length());
    }
  }

  origin->setUrl(url);
  origin->on("timeout", [resid, url](http::Request* r) {
    logger::warn("m3u8 request timeout, url:%s", rado::redactQuery(url).c_str());
    if (Stat::Hls* st = hlsStat(resid)) {
      ++st->m3u8Timeouts;
      st->m3u8Codes.push_back(r->errorCode());
    }
  });
  origin->response->on("failure", [resid, url](http::Response* r) {
    logger::warn("m3u8 request failure, status:%d, url:%s", r->status,
                 rado::redactQuery(url).c_str());
    if (Stat::Hls* st = hlsStat(resid)) {
      ++st->m3u8Failures;
      st->m3u8Codes.push_back(r->status);
    }
  });
  origin->response->on("error", [resid, url](http::Response* r) {
    logger::warn("m3u8 request error, err:%d, url:%s", r->errorCode(),
                 rado::redactQuery(url).c_str());
    if (Stat::Hls* st = hlsStat(resid)) {
      ++st->m3u8Failures;
      st->m3u8Codes.push_back(r->errorCode());
    }
  });
  origin->response->on("complete", [this, url, resid, retries, req, res](http::Response* r) {
    RADO_DEBUG("m3u8 request complete, status:%d, err:%d", r->status, r->errorCode());
    handleM3u8Resp(url, resid, retries, req, res, r, false);
  });
  origin->method = http::kGet;
  origin->execute();
}

bool HlsServer::handleM3u8Resp(const std::string& url, const std::string& resid, int32_t retries,
                               http::Request* req, http::Response* res, http::Response* answer,
                               bool cached) {
  http::Request* origin = nullptr;
  if (auto it = playlistFetches.find(res); it != playlistFetches.end()) origin = it->second;
  auto release = [this, res, origin] {
    playlistFetches.erase(res);
    if (!origin) return;
    origin->offAll();
    if (origin->response) origin->response->offAll();
    if (origin->response != nullptr) {
      for (http::Response* r = origin->response; r; r = r->next) r->offAll();
    }
    p2p::defer::del(origin);
  };
  if (!cached) release();

  rado::HeaderMap headers;
  for (const auto& [n, v] : answer->headers)
    if (!droppedHeader(n)) headers[n] = v;
  if (auto it = headers.find("cdnsip"); it == headers.end() || it->second.empty()) {
    headers["cdnsip"] = answer->address == "localhost" ? "0" : "NV_" + answer->address;
  }
  const bool good = (answer->status == 200 || answer->status == 206) && answer->errorCode() == 0;

  if (good) {
    auto* parser = new hls::M3U8Parser();
    parser->reset();
    const std::string text = answer->body.toString();
    int parsed = parser->parse(text, url);
    // References that leave the origins (a local address, another scheme)
    // make the playlist unusable, like one that does not parse.
    if (parsed == 0 && !referencesAllowed(*parser, url, &parser->error)) parsed = 1;
    if (parsed != 0) {
      logger::warn("parse failure, url:%s (%s)", rado::redactQuery(url).c_str(),
                   parser->error.c_str());
      delete parser;
      if (cached) {
        delTempRes(resid);
        return false;
      }
      res->status = 500;
      res->setHeaders(headers);
      const std::string body =
          ErrInfo{kHlsBadPlaylist, "fail to parse m3u8 content", url, text}.toString();
      res->setHeader("Content-Length", std::to_string(body.size()));
      res->setBody(body);
      finish(res);
      delTempRes(resid);
      return false;
    }
    if (cached) release();
    if (Stat::Hls* st = hlsStat(resid)) ++st->m3u8Successes;
    res->status = answer->status;
    res->setHeaders(headers);
    rewrite(url, resid, req, res, answer, parser, cached);
    return true;
  }

  res->status = answer->status;
  res->setHeaders(headers);
  if (retries > 0) {
    RADO_DEBUG("retry m3u8 request, retry:%d", retries - 1);
    handleM3u8(req, res, retries - 1);
    return true;
  }
  const std::string body = answer->body.toString();
  if (answer->status == 0 || answer->errorCode() != 0) {
    res->status = 500;
    const std::string info = ErrInfo{answer->errorCode(), "", url, body}.toString();
    res->setHeader("Content-Length", std::to_string(info.size()));
    res->setBody(info);
  } else {
    res->setHeader("Content-Length", std::to_string(body.size()));
    res->setBody(body);
  }
  const std::string* sip = res->header("cdnsip");
  const std::string record =
      ErrStat("m3u8", "cdn", sip ? *sip : std::string(), res->status, answer->errorCode(), url)
          .toString();
  if (Stat::Hls* st = hlsStat(resid)) st->errors.push_back(record);
  finish(res);
  delTempRes(resid);
  return true;
}

void HlsServer::rewrite(const std::string& url, const std::string& resid, http::Request* req,
                        http::Response* res, http::Response* answer, hls::M3U8Parser* parser,
                        bool /*cached*/) {
  // The URIs of tags are rewritten like the entries' (as variants: the
  // HLS host sends the player on to the origin for what it does not serve).
  std::string body = tagUrisRewritten(parser->head, url, req);
  auto put = [&](const std::string& text, const std::string& uri, const std::string& local) {
    const size_t at = text.rfind(uri);
    if (at == std::string::npos) {
      logger::warn("error raw info");
      body += "\n" + tagUrisRewritten(text, url, req);
      return;
    }
    if (uri.find("://") == std::string::npos) logger::warn("must be absolute url");
    body += "\n" + tagUrisRewritten(text.substr(0, at), url, req) + local +
            text.substr(at + uri.size());
  };
  const bool master = parser->kind == 1;
  if (master) {
    for (const hls::Stream_t& s : parser->streams) put(s.text, s.uri, streamUrl(s.uri, req));
  } else {
    for (const auto& [index, seg] : parser->segments)
      put(seg.text, seg.uri, segmentUrl(seg.uri, resid, index, req));
    RADO_DEBUG("write back raw_info: %s", body.c_str());
  }
  body += tagUrisRewritten(parser->tail, url, req);

  if (const std::string* md5 = answer->header("server-md5")) {
    const std::string fresh = md5Hex(body);
    res->setHeader("server-md5", fresh);
    RADO_DEBUG("m3u8 server-md5:%s new-md5:%s", md5->c_str(), fresh.c_str());
  }
  res->setHeader("Content-Length", std::to_string(body.size()));
  if (master) RADO_DEBUG("m3u8 master body:%s", body.c_str());
  // The raw playlist, kept before the answer (and its body) may go.
  const std::string raw = answer->body.toString();
  res->setBody(body);

  if (master) {
    delete parser;
  } else {
    rado::cache::Context* ctx = rado::kServer ? rado::kServer->context_ : nullptr;
    if (auto it = tempResources.find(resid); it != tempResources.end() && ctx) {
      rado::cache::Resource* temp = it->second;
      tempResources.erase(it);
      if (auto old = ctx->registry.find(resid); old != ctx->registry.end() && old->second) {
        // A resource registered meanwhile may be in use: it stays, and the
        // playlist's temporary one goes.
        logger::warn("resource existed, xresid:%s", resid.c_str());
        temp->destroy();
        p2p::defer::del(temp);
      } else {
        ctx->registry[resid] = temp;
      }
    }
    rado::cache::Resource* resource =
        ctx ? ctx->resourceWith(resid, rado::cacheTagOf(req)) : nullptr;
    if (resource) {
      const std::string custom = rado::customReportTagOf(req);
      if (!custom.empty()) {
        resource->reportTag = custom;
      } else {
        const std::string key = kConfig ? kConfig->asString("fs/default_report_tag", "fromtag")
                                        : std::string("fromtag");
        if (auto it = req->query.find(key); it != req->query.end())
          resource->reportTag = key + "=" + it->second;
      }
      resource->priority = rado::taskPriorityOf(req);
      resource->getMeta(url, nullptr, rado::HeaderMap());
      if (configOr<int>("fs/enable_cache_m3u8", 1) == 1) {
        p2p::Buffer copy;
        copy.add(raw);
        resource->saveContent("m3u8", copy);
      }
    }
    auto* rc = new ResCache();
    rc->playlist = parser;
    if (auto it = resCaches.find(resid); it != resCaches.end()) {
      // A refresh of the playlist: the count of the resource's use that
      // the segment requests took stays with the new record, so that the
      // idle check gives it back once.
      rc->fetchCounted = it->second->fetchCounted;
      rc->lastRequestMs = it->second->lastRequestMs;
      delete it->second;
      resCaches.erase(it);
    }
    resCaches[resid] = rc;
  }
  finish(res);
  delTempRes(resid);
}

}  // namespace p2p::vod

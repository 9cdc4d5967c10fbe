/*
 * Runs network detection on the engine thread. A GET through the local name service asks for the
 * addresses of the configured STUN server. The answer, or the fallback IP when the request cannot
 * be made or fails, becomes an address list that goes to the peer network's detection. One lookup
 * at a time is tracked in the thread-local kDnsReq; cancelDetect drops it, and detect_impl calls
 * cancelDetect first, so a repeat abandons the earlier lookup. startDetection also sets or clears
 * the peer network's reboot handler, which reruns detection with a name-service refresh.
 */
#include "vod/zo2d_detect.h"

#include <arpa/inet.h>

#include <cstring>

#include "Config.h"
#include "defer.h"
#include "framework/logger.h"
#include "framework/utilities.h"
#include "http/buffer_ops.h"
#include "http/http.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tcp/connection.h"
#include "net/Context.h"
#include "net/net.h"
#include "vod/zo2d_url.h"

namespace p2p::zo2d {

namespace {

// The pending lookup, if any; it is cleared when its exchange completes or by cancelDetect.
thread_local http::Request* kDnsReq = nullptr;

std::string resolverUrl(const std::string& tail) {
  return "http://127.0.0.1:" + std::to_string(http::kDnsPort) + "/" + http::tcp::kResolverHost +
         tail;
}

void startDetection(const std::string& text, const std::string& fallback, int port, bool useIPv6) {
  logger::info("detect iplist:%s", text.c_str());
  const std::vector<net::Address> list = stunAddresses(text, fallback, port, useIPv6);
  // The handler is reset on each detection, so a configuration change takes effect at the next
  // one.
  if (configOr<int>("fs/reboot_detect_outside", 1) == 1) {
    net::kRebootHandler = [] {
      logger::debug("reboot detect outside.");
      detect_impl(true);
    };
  } else {
    net::kRebootHandler = nullptr;
  }
  // The reboot handler is already set even when there is no peer network to detect with.
  if (!net::kContext) {
    logger::error("network detection: the engine has no peer network");
    return;
  }
  net::kContext->detectWith(list);
}

}  // namespace

std::string stunLookupQuery(const std::string& server) {
  return "/d?dn=" + percentEncode(server) + "&ipVersion=all";
}

std::vector<net::Address> stunAddresses(const std::string& text, const std::string& fallback,
                                        int port, bool useIPv6) {
  std::vector<net::Address> out;
  bool haveIPv4 = false;
  // Port 0 passes this check: IPv4 entries keep it, but IPv6 entries are then dropped.
  if (port < 0 || port > 65535) {
    logger::warn("fs/stun_port %d is no port; 3478 is taken", port);
    port = 3478;
  }
  const uint16_t p = static_cast<uint16_t>(port);
  for (const std::string& item : util::split(text, ";")) {
    // A colon marks an IPv6 entry. Anything else, an empty item included, must parse as IPv4 or it
    // is logged and skipped.
    if (item.find(':') != std::string::npos) {
      in6_addr a6{};
      if (!useIPv6 || port == 0 || inet_pton(AF_INET6, item.c_str(), &a6) != 1) continue;
      static const in6_addr any{};
      if (std::memcmp(&a6, &any, sizeof a6) == 0) continue;
      out.push_back(net::Address::fromText(item, p));
    } else {
      in_addr a4{};
      if (inet_pton(AF_INET, item.c_str(), &a4) != 1) {
        logger::warn("detect iplist: %s is no IPv4 address, skipped", item.c_str());
        continue;
      }
      out.push_back(net::Address::fromText(item, p));
      haveIPv4 = true;
    }
  }
  // The fallback joins only when no IPv4 entry was taken, and only if it parses as IPv4 itself.
  if (!haveIPv4) {
    const net::Address f = net::Address::fromText(fallback, p);
    if (f.family() == AF_INET) {
      out.push_back(f);
    } else {
      logger::error("fs/default_stun_ip %s is no IPv4 address", fallback.c_str());
    }
  }
  return out;
}

void cancelDetect() {
  // kDnsReq is cleared first; the request then loses its handlers, is cancelled, and is freed
  // through defer.
  if (http::Request* r = kDnsReq) {
    kDnsReq = nullptr;
    r->offAll();
    r->cancel();
    p2p::defer::del(r);
  }
}

void detect_impl(bool refresh) {
  const std::string stunServer =
      kConfig ? kConfig->asString("fs/stun_server", "stun.lirramusic.com") : "stun.lirramusic.com";
  const int stunPort = configOr<int>("fs/stun_port", 3478);
  const std::string fallback =
      kConfig ? kConfig->asString("fs/default_stun_ip", "203.0.113.10") : "203.0.113.10";
  const bool useIPv6 = configOr<int>("fs/useIPv6", 1) != 0;
  // Abandons a lookup still pending, so only the newest lookup's answer starts a detection.
  cancelDetect();
  if (refresh) {
    // The refresh is not tracked in kDnsReq and is not awaited; the lookup below may finish before
    // it does.
    if (http::Request* r = http::Request::with("tcp")) {
      r->setUrl(resolverUrl("/refresh"));
      r->method = http::kGet;
      r->response->on("success", [](http::Response*) { logger::debug("refresh dns success"); });
      r->response->on("complete", [](http::Response* res) {
        logger::debug("refresh dns complete");
        // Nobody else holds it: it goes once its exchange is over.
        p2p::defer::del(res->request);
      });
      r->execute();
    }
  }
  http::Request* r = http::Request::with("tcp");
  if (!r) {
    logger::error("network detection: no request for the name service");
    // The fallback is passed as the answer text, so it is parsed by the same rules as a real
    // answer.
    startDetection(fallback, fallback, stunPort, useIPv6);
    return;
  }
  kDnsReq = r;
  r->setUrl(resolverUrl(stunLookupQuery(stunServer)));
  r->method = http::kGet;
  // success, failure and error each start one detection; the last two use the fallback address
  // alone.
  r->response->on("success", [fallback, stunPort, useIPv6](http::Response* res) {
    startDetection(http::buf::toString(res->body), fallback, stunPort, useIPv6);
  });
  r->response->on("failure", [fallback, stunPort, useIPv6](http::Response*) {
    startDetection(fallback, fallback, stunPort, useIPv6);
  });
  r->response->on("error", [fallback, stunPort, useIPv6](http::Response*) {
    startDetection(fallback, fallback, stunPort, useIPv6);
  });
  r->response->on("complete", [](http::Response* res) {
    logger::debug("dns complete");
    // Clears kDnsReq only if it still names this request, since a newer lookup may have replaced
    // it.
    if (kDnsReq == res->request) kDnsReq = nullptr;
    p2p::defer::del(res->request);
  });
  r->execute();
}

}  // namespace p2p::zo2d

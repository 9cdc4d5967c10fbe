/*
 * A TCP connection of the HTTP engine for client and server use, optionally with TLS (mbedtls over
 * the bufferevent's buffers) and an HTTP CONNECT tunnel through a proxy. A client resolves a host
 * name through a local resolver service reached by an HTTP request, then races candidate addresses
 * as Attempts, each new one starting 250 ms after the last unless a connect finishes first; the
 * first connected socket wins. Reads are done by the connection's own read calls (readMore) into
 * the channel's input, triggered by readEv_ or the channel's read callback; onRead moves the bytes
 * (deciphered under TLS) into `input` and fires onFresh/onReadable. Writes gather in `pending` and
 * go straight to the socket while the channel's output is empty. Server connections add a
 * read-ahead cap, output holding, header and idle timers and a process-wide count of queued
 * output. Every callback raises depth_ while it runs, and a connection closed meanwhile is deleted
 * only when depth_ returns to zero.
 */
#include "http/tcp/connection.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <fcntl.h>
#include <mbedtls/error.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Config.h"
#include "defer.h"
#include "http/buffer_ops.h"
#include "http/engine_loop.h"
#include "http/entity.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tcp/ca_certs.h"
#include "http/tcp/stream.h"
#include "net/Address.h"

namespace p2p::http {
// Per engine thread port of the local resolver service; 0 means there is no resolver, and connect
// then fails a host name at once.
thread_local uint16_t kDnsPort = 0;
}

namespace p2p::http::tcp {

namespace {
// Keeps the unreserved characters (letters, digits, "-", ".", "_", "~") and escapes every other
// byte as %XX with upper-case hex. Example: "a b" becomes "a%20b", and the byte 0xC3 becomes
// "%C3".
std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Deletes a finished or cancelled client request outside its callbacks.
// Through the engine's deferred deletion, which also runs when the engine
// goes: a connection dropped while the HTTP module stops (its loop has ended)
// must not leave its lookup request behind.
void deleteLater(Request* r) {
  p2p::defer::del(r);
}
uint64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The cap on a single socket write handed to the channel in establish.
constexpr size_t kMaxSingleWrite = 163840;
// Pieces of the read callback's own reads (see kMaxReadPerEvent).
constexpr size_t kReadPiece = 262144;
// A read into an empty input asks for no more than this: a request mostly
// fits, and a larger reservation makes the buffer allocate a chain of the
// next power of two above it for a few hundred bytes. A read that fills it
// goes on with kReadPiece.
constexpr size_t kFirstReadPiece = 8192;
static_assert(kServerReadAhead == kMaxHeaderBlock + kMaxHeaderLine,
              "a server connection reads ahead one request header at most");

// mbedtls send hook: ciphertext is appended to the channel's output, which libevent writes later,
// so the whole length is reported as taken at once.
int bioSend(void* ctx, const unsigned char* buf, size_t len) {
  auto* bev = static_cast<bufferevent*>(ctx);
  if (evbuffer_add(bufferevent_get_output(bev), buf, len) != 0)
    return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  return static_cast<int>(len);
}

// mbedtls receive hook: it takes ciphertext that readMore already put in the channel's input. An
// empty input is reported as WANT_READ, so the handshake or read resumes on the next read event.
int bioRecv(void* ctx, unsigned char* buf, size_t len) {
  auto* bev = static_cast<bufferevent*>(ctx);
  int n = evbuffer_remove(bufferevent_get_input(bev), buf, len);
  if (n <= 0) return MBEDTLS_ERR_SSL_WANT_READ;
  return n;
}

// A socket address as text: "a.b.c.d:port" or "[v6]:port".
std::string sockText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  // Any family but AF_INET is read as IPv6; adopt and attemptConnect pass only these two.
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// The random generator of every TLS connection, seeded once: gathering the
// seed's entropy took about a fifth of a millisecond, which each connection
// paid on the engine thread before its request went out. mbedtls locks the
// generator (threading is on), so connections of any thread may share it.
// Never destroyed: a connection may end after static destruction began.
struct SharedRng {
  std::mutex lock;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool seeded = false;
};

// The seeded generator, or null with rc set when seeding failed (the next
// connection tries again).
mbedtls_ctr_drbg_context* sharedRng(int& rc) {
  // Allocated on the first call and never freed; the static initialiser runs once even when
  // threads race.
  static SharedRng* rng = [] {
    auto* r = new SharedRng;
    mbedtls_entropy_init(&r->entropy);
    mbedtls_ctr_drbg_init(&r->drbg);
    return r;
  }();
  std::lock_guard<std::mutex> g(rng->lock);
  // The check and the seed share the lock, so two threads never seed at once; a failure leaves
  // seeded false.
  if (!rng->seeded) {
    static const char kPersonal[] = "meshload tls client";
    rc = mbedtls_ctr_drbg_seed(&rng->drbg, mbedtls_entropy_func, &rng->entropy,
                               reinterpret_cast<const unsigned char*>(kPersonal),
                               sizeof kPersonal - 1);
    if (rc != 0) return nullptr;
    rng->seeded = true;
  }
  rc = 0;
  return &rng->drbg;
}
}  // namespace

std::string lookupUrl(uint16_t dnsPort, const std::string& host, int family) {
  return "http://127.0.0.1:" + std::to_string(dnsPort) + "/" + kResolverHost +
         "/d?dn=" + percentEncode(host) + "&family=" + std::to_string(family);
}

// Asks the resolver to drop one address of a host, with both values escaped; used after a connect
// to that address failed.
std::string delUrl(uint16_t dnsPort, const std::string& host, const std::string& address) {
  return "http://127.0.0.1:" + std::to_string(dnsPort) + "/" + kResolverHost +
         "/del?dn=" + percentEncode(host) + "&ip=" + percentEncode(address);
}

// One pending non-blocking connect to one candidate address. It owns its socket and write event
// until won() takes the socket, setting fd to -1 so the destructor leaves it open.
struct Connection::Attempt {
  int fd = -1;
  event* ev = nullptr;
  Connection* conn = nullptr;
  std::string address;
  uint16_t port = 80;
  ~Attempt() {
    if (ev) event_free(ev);
    if (fd >= 0) ::close(fd);
  }
  static void writableCb(int, short, void* arg) {
    auto* a = static_cast<Attempt*>(arg);
    // The connection is read out first because won or fail deletes this Attempt.
    Connection* c = a->conn;
    ++c->depth_;
    // Freed before won or fail, which delete the Attempt; the null keeps the destructor from
    // freeing it twice.
    event_free(a->ev);
    a->ev = nullptr;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Writability alone does not mean success: getpeername works only on a connected socket, and
    // otherwise SO_ERROR gives the reason.
    if (getpeername(a->fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      HTTP_DEBUG("[HTTP]connect to %s done", a->address.c_str());
      c->won(a);
    } else {
      int err = 0;
      socklen_t elen = sizeof err;
      getsockopt(a->fd, SOL_SOCKET, SO_ERROR, &err, &elen);
      HTTP_ERROR("[HTTP]connect to %s fail: %d %s", a->address.c_str(), err, strerror(err));
      c->fail(a, true);
    }
    // depth_ keeps the connection alive through won and fail, which may close it; the outermost
    // callback deletes it here.
    if (--c->depth_ == 0 && c->dead_) delete c;
  }
};

Connection::Connection() {
  HTTP_DEBUG("[HTTP]%p Connection init.", static_cast<void*>(this));
  loop = currentLoop();
}

Connection::~Connection() {
  destroy();
}

int Connection::init() {
  loop = currentLoop();
  return 0;
}

void Connection::trigger(Handler& h) {
  // No handler runs once the connection is dead_. The copy keeps the callable alive if it
  // reassigns or clears its own slot while running.
  if (h && !dead_) {
    Handler copy = h;  // the handler may replace itself
    copy(this);
  }
}

bool Connection::checkIPAddr(const std::string& text, bool& isV4, bool& isV6, std::string& bare) {
  isV4 = isV6 = false;
  unsigned char tmp[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), tmp) == 1) {
    isV4 = true;
    bare = text;
  } else if (inet_pton(AF_INET6, text.c_str(), tmp) == 1) {
    isV6 = true;
    bare = text;
  } else if (text.size() >= 3 && text.front() == '[' && text.back() == ']') {
    std::string inner = text.substr(1, text.size() - 2);
    if (inet_pton(AF_INET6, inner.c_str(), tmp) == 1) {
      isV6 = true;
      bare = inner;
    }
  }
  return isV4 || isV6;
}

bool Connection::originRefuses(const std::string& host, const std::string& ip) {
  // fs/allow_private_xhost set to 1 turns the check off; otherwise net::classifyIP decides, with
  // nonzero meaning refused and its reason logged.
  if (configOr<unsigned int>("fs/allow_private_xhost", 0) == 1) return false;
  std::string why;
  if (net::classifyIP(ip, &why) == 0) return false;
  HTTP_WARN("[HTTP]origin %s: address %s refused (%s); fs/allow_private_xhost 1 allows it",
            host.c_str(), ip.c_str(), why.c_str());
  return true;
}

int Connection::parseUrl() {
  const bool viaProxy = !proxyHost.empty() && proxyPort > 0;
  const bool https = strncasecmp(url.c_str(), "https:", 6) == 0;
  // Plain http through a proxy dials the proxy and does not parse the URL; https through a proxy
  // parses the origin for the tunnel below.
  if (viaProxy && !https) {
    host = proxyHost;
    port = proxyPort;
    tls = 0;
    HTTP_DEBUG("url parse http proxy host:%s, port:%d", host.c_str(), port);
    return 0;
  }
  // An empty URL leaves host and port as they were and counts as success.
  if (url.empty()) return 0;
  evhttp_uri* uri = evhttp_uri_parse_with_flags(url.c_str(), 0);
  if (!uri) {
    HTTP_WARN("url parse to uri fail:%s", url.c_str());
    return 1;
  }
  const char* h = evhttp_uri_get_host(uri);
  host = h ? h : "";
  const char* scheme = evhttp_uri_get_scheme(uri);
  tls = scheme && strcasecmp(scheme, "https") == 0;
  int p = evhttp_uri_get_port(uri);
  port = p > 0 ? p : (tls ? 443 : 80);
  evhttp_uri_free(uri);
  if (viaProxy) {
    // https through a proxy: a tunnel to the origin, TLS inside it.
    tunnelHost = host;
    tunnelPort = port;
    host = proxyHost;
    port = proxyPort;
    HTTP_DEBUG("url parse https proxy host:%s, port:%d, tunnel to %s:%d", host.c_str(), port,
               tunnelHost.c_str(), tunnelPort);
  }
  return 0;
}

int Connection::establish() {
  if (bev) return 0;
  // The TLS contexts are initialised before any step can fail, and tlsSetup_ is set with them, so
  // destroy frees whatever was set up.
  if (tls) {
    mbedtls_ssl_config_init(&conf_);
    mbedtls_ssl_init(&ssl_);
    tlsSetup_ = true;
    int r = 0;
    mbedtls_ctr_drbg_context* rng = sharedRng(r);
    if (r == 0)
      r = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                      MBEDTLS_SSL_PRESET_DEFAULT);
    if (r == 0) {
      // Certificate and host-name checks are always on.
      mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
      mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, rng);
      // Trust anchors come from the process-wide store, which instance() loads on the first TLS
      // connection.
      mbedtls_ssl_conf_ca_chain(&conf_, p2p::CaCertsStore::instance().chain(), nullptr);
      r = mbedtls_ssl_setup(&ssl_, &conf_);
    }
    if (r == 0) {
      // An address literal in brackets is checked without them. Through a
      // tunnel the certificate is the origin's, not the proxy's.
      bool v4, v6;
      const std::string& name = tunnelled() ? tunnelHost : host;
      std::string bare = name;
      // For a host name, bare keeps the name because checkIPAddr leaves it untouched.
      checkIPAddr(name, v4, v6, bare);
      r = mbedtls_ssl_set_hostname(&ssl_, bare.c_str());
    }
    if (r != 0) {
      // Without every step (the host-name check above all) the handshake
      // would accept any trusted certificate: the connection ends here.
      char text[160];
      mbedtls_strerror(r, text, sizeof text);
      p2p::logger::error("[HTTP]%p tls setup for %s failed:%d %s", static_cast<void*>(this),
                         (tunnelled() ? tunnelHost : host).c_str(), r, text);
      closeWith(kErrEof, "tls setup failed");
      return 1;
    }
  }
  // fd may still be -1 on a client: won later hands the winning socket to the channel with
  // bufferevent_setfd.
  bev = bufferevent_socket_new(loop, fd, BEV_OPT_DEFER_CALLBACKS);
  if (!bev) return 0;
  // The BIO hooks work on this channel's buffers, so ciphertext travels through the same input and
  // output as plain bytes.
  if (tls) mbedtls_ssl_set_bio(&ssl_, bev, bioSend, bioRecv, nullptr);
  if (fd >= 0 && rcvBufSize > 0) {
    int size = static_cast<int>(rcvBufSize);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    socklen_t len = sizeof size;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
    HTTP_INFO("[HTTP]%p fd1:%d, setRcvBufSize:%d, getRcvBufSize:%d", static_cast<void*>(this), fd,
              static_cast<int>(rcvBufSize), size);
  }
  bufferevent_set_max_single_write(bev, kMaxSingleWrite);
  bufferevent_setcb(bev, &Connection::readCb, nullptr, &Connection::eventCb, this);
  // Enabled here only with a socket already in place; a client's channel is enabled for writing in
  // won.
  if (fd >= 0) bufferevent_enable(bev, EV_READ | EV_WRITE);
  return 0;
}

// Takes a socket accepted elsewhere. When peer is null, the address is asked from the socket;
// other families leave peerText and address unset.
void Connection::adopt(int s, const sockaddr* peer) {
  fd = s;
  sockaddr_storage asked{};
  socklen_t len = sizeof asked;
  if (!peer) {
    if (getpeername(s, reinterpret_cast<sockaddr*>(&asked), &len) == 0)
      peer = reinterpret_cast<const sockaddr*>(&asked);
  }
  if (!peer || (peer->sa_family != AF_INET && peer->sa_family != AF_INET6)) return;
  peerText = sockText(peer);
  address = peerText.substr(0, peerText.rfind(':'));
  if (address.size() > 2 && address.front() == '[') address = address.substr(1, address.size() - 2);
}

int Connection::connect() {
  // Nothing happens while a socket exists or a lookup runs, so repeated calls start one resolution
  // at most.
  if (fd >= 0 || lookup_) return 0;
  connectStart = 0;
  bool v4, v6;
  std::string bare;
  // An address literal skips the resolver and is added once to the candidates.
  if (checkIPAddr(host, v4, v6, bare)) {
    bool have = false;
    for (auto& c : candidates) have = have || c == bare;
    if (!have) candidates.push_back(bare);
    return attemptConnect();
  }
  if (kDnsPort == 0) {
    HTTP_WARN("[HTTP]%p no name service for host %s", static_cast<void*>(this), host.c_str());
    closeWith(kErrDns, "Dns record not found!");
    return 1;
  }
  // The lookup is an ordinary HTTP exchange of this engine; its three outcomes all end in
  // lookupDone.
  Request* r = Request::with("tcp");
  r->method = kGet;
  r->setUrl(lookupUrl(kDnsPort, host, hostNetFamily));
  lookup_ = r;
  // Marks the start of the lookup for the dnsCostTime log in lookupDone.
  connectStart = nowMs();
  r->response->on("success", [this](Response* res) { lookupDone(res->request, true); });
  r->response->on("failure", [this](Response* res) { lookupDone(res->request, false); });
  r->response->on("error", [this](Response* res) { lookupDone(res->request, false); });
  int result = r->execute();
  // A failing execute may already have reached lookupDone through a callback; checking lookup_
  // keeps it from running twice.
  if (result != 0 && lookup_ == r) lookupDone(r, false);
  return result;
}

void Connection::lookupDone(Request* r, bool ok) {
  // Results of a different request, or those arriving for a connection already dead, are ignored.
  if (lookup_ != r || dead_) return;
  ++depth_;
  lookup_ = nullptr;
  std::string body = buf::toString(r->response->body);
  // Handlers are removed before the deferred delete, so the request cannot call back into this
  // connection.
  r->offAll();
  r->response->offAll();
  deleteLater(r);
  if (!ok) {
    closeWith(kErrDns, "Dns record not found!");
  } else {
    HTTP_DEBUG("[HTTP]%p connect domain:%s, dnsCostTime:%llu, ips:%s", static_cast<void*>(this),
               host.c_str(), static_cast<unsigned long long>(nowMs() - connectStart), body.c_str());
    // The body is a ';'-separated list, and its first entry becomes address before any attempt
    // runs.
    address = body.substr(0, body.find(';'));
    if (stream && stream->response) stream->response->address = address;
    size_t start = 0;
    while (start <= body.size()) {
      size_t end = body.find(';', start);
      if (end == std::string::npos) end = body.size();
      std::string piece = body.substr(start, end - start);
      unsigned char tmp[sizeof(in6_addr)];
      if (inet_pton(AF_INET, piece.c_str(), tmp) == 1 ||
          inet_pton(AF_INET6, piece.c_str(), tmp) == 1) {
        bool have = false;
        for (auto& c : candidates) have = have || c == piece;
        if (!have) candidates.push_back(piece);
      }
      start = end + 1;
    }
    // Reset so that attemptConnect restarts the clock for the connect phase.
    connectStart = 0;
    attemptConnect();
  }
  if (--depth_ == 0 && dead_) delete this;
}

void Connection::delIP(const std::string& addr) {
  bool v4, v6;
  std::string bare;
  // Address literals never came from the resolver, and without a resolver there is nobody to tell.
  if (kDnsPort == 0 || checkIPAddr(host, v4, v6, bare)) return;
  Request* r = Request::with("tcp");
  r->setUrl(delUrl(kDnsPort, host, addr));
  r->response->on("success", [](Response*) { HTTP_DEBUG("[HTTP]del domain ip success"); });
  // The request clears its handlers and deletes itself on "complete"; only a failed execute
  // deletes it here.
  r->response->on("complete", [](Response* res) {
    HTTP_DEBUG("[HTTP]del domain ip complete");
    res->request->offAll();
    res->offAll();
    deleteLater(res->request);
  });
  if (r->execute() != 0) deleteLater(r);
}

// Starts one new attempt per successful pass. It loops past candidates that are refused or whose
// socket fails at once, while earlier attempts keep running, so several connects race.
int Connection::attemptConnect() {
  int failures = 0;
  for (;;) {
    if (candidates.empty()) {
      // Out of candidates with none in flight is the final failure; with some in flight, their
      // callbacks decide.
      if (attempts_.empty()) {
        HTTP_ERROR("[HTTP]attemptConnect iplist empty and attempts empty.");
        HTTP_ERROR("[HTTP]attemptConnect connect failed. disconncet. retry : %d", failures);
        closeWith(kErrEof, "connect fail!");
        return 1;
      }
      HTTP_ERROR("[HTTP]attemptConnect iplist empty.");
      return 1;
    }
    // The origin check applies only when dialling the origin itself, not through a proxy.
    if (publicOnly && proxyHost.empty() && originRefuses(host, candidates.front())) {
      candidates.pop_front();
      if (candidates.empty() && attempts_.empty()) {
        closeWith(kErrOriginRefused, errorMessage(kErrOriginRefused));
        return 1;
      }
      continue;
    }
    if (connectStart == 0) connectStart = nowMs();
    auto* a = new Attempt();
    a->conn = this;
    a->address = candidates.front();
    a->port = static_cast<uint16_t>(port);
    candidates.pop_front();
    attempts_.insert(a);
    sockaddr_storage ss{};
    socklen_t slen;
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, a->address.c_str(), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      in->sin_port = htons(a->port);
      slen = sizeof *in;
    } else {
      inet_pton(AF_INET6, a->address.c_str(), &in6->sin6_addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(a->port);
      slen = sizeof *in6;
    }
    const std::string text = sockText(reinterpret_cast<sockaddr*>(&ss));
    a->fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (a->fd < 0) {
      HTTP_ERROR("[HTTP]create socket to %s failed.", text.c_str());
      fail(a, false);
    } else {
      evutil_make_socket_nonblocking(a->fd);
      if (rcvBufSize > 0) {
        int size = static_cast<int>(rcvBufSize);
        setsockopt(a->fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        socklen_t len = sizeof size;
        getsockopt(a->fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
        HTTP_INFO("[HTTP]%p fd2:%d, setRcvBufSize:%d, getRcvBufSize:%d", static_cast<void*>(this),
                  a->fd, static_cast<int>(rcvBufSize), size);
      }
      // The write event only reports when the non-blocking connect has finished, one way or the
      // other.
      a->ev = event_new(loop, a->fd, EV_WRITE, &Attempt::writableCb, a);
      int r = ::connect(a->fd, reinterpret_cast<sockaddr*>(&ss), slen);
      if (r == 0 || errno == EINPROGRESS) {
        event_add(a->ev, nullptr);
        // There is one timer per connection: each new attempt replaces it, so the next candidate
        // starts 250 ms after the latest one unless a connect finishes first.
        if (attemptTimer_) event_free(attemptTimer_);
        attemptTimer_ = evtimer_new(loop, &Connection::timerCb, this);
        timeval tv{0, 250000};
        evtimer_add(attemptTimer_, &tv);
        return 0;
      }
      HTTP_ERROR("[HTTP]connect to %s error: %d %s", text.c_str(), errno, strerror(errno));
      fail(a, false);
    }
    // A cap on immediate failures within one call, so the loop ends even with a huge candidate
    // list.
    if (++failures >= 1000) {
      HTTP_ERROR("[HTTP]attemptConnect connect failed. disconncet. retry : %d", failures);
      closeWith(kErrEof, "connect fail!");
      return 1;
    }
  }
}

std::set<std::string> Connection::attemptAddresses() const {
  std::set<std::string> out;
  for (const Attempt* a : attempts_) out.insert(a->address);
  return out;
}

void Connection::timerCb(int, short, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  HTTP_DEBUG("[HTTP]try to connect to timeout. attempt next connect.");
  ++c->depth_;
  c->attemptConnect();
  if (--c->depth_ == 0 && c->dead_) delete c;
}

void Connection::fail(Attempt* a, bool tryNext) {
  // Every failed address is reported to the resolver. tryNext is true only from writableCb;
  // failures inside attemptConnect loop there instead of recursing.
  delIP(a->address);
  attempts_.erase(a);
  delete a;
  if (tryNext) attemptConnect();
}

void Connection::won(Attempt* a) {
  const int s = a->fd;
  const std::string addr = a->address;
  // Taken out before the Attempts are deleted, so the destructor leaves the winning socket open.
  a->fd = -1;
  if (attemptTimer_) {
    event_free(attemptTimer_);
    attemptTimer_ = nullptr;
  }
  for (Attempt* x : attempts_) delete x;
  attempts_.clear();
  candidates.clear();
  // A socket already in place is kept, and the new winner is closed.
  if (fd >= 0) {
    ::close(s);
    return;
  }
  address = addr;
  if (stream && stream->response) stream->response->address = address;
  fd = s;
  bufferevent_setfd(bev, fd);
  bufferevent_setcb(bev, &Connection::readCb, nullptr, &Connection::eventCb, this);
  // The channel writes; the connection reads the socket itself (readEv_).
  bufferevent_enable(bev, EV_WRITE);
  if (!readEv_)
    readEv_ = event_new(loop, fd, EV_READ | EV_PERSIST, &Connection::socketReadCb, this);
  if (!readEv_) {
    HTTP_ERROR("[HTTP]%p no read event for %s", static_cast<void*>(this), address.c_str());
    closeWith(kErrEof, "close");
    return;
  }
  // A pause asked for before the connect finished stays in force.
  if (!readPaused_) event_add(readEv_, nullptr);
  // The first bytes out are, in this order of choice: a CONNECT to the proxy, the TLS client
  // hello, or the pending request.
  if (tls && tunnelled() && tunnelState_ == kTunnelNone) {
    sendTunnelRequest();
  } else if (tls) {
    tlsPump();  // sends the client hello
  } else {
    flush();
  }
}

int Connection::write(p2p::Buffer& b) {
  HTTP_DEBUG("[HTTP]%p:%d write fd:%d length:%zu, stream:%p", static_cast<void*>(this), serialNo(),
             fd, evbuffer_get_length(b.raw()), static_cast<void*>(stream));
  // The bytes move out of b into pending, leaving b empty.
  evbuffer_add_buffer(pending.raw(), b.raw());
  // On a client this caps the next read at kFirstAnswerRead, since an answer is now expected.
  if (!server_) answerAwaited_ = true;
  flush();
  return 0;
}

void Connection::flush() {
  if (fd < 0 || !bev || dead_) return;
  if (!tls) {
    writeNow();
    // What writeNow could not write moves to the channel, which writes it as the socket drains.
    bufferevent_write_buffer(bev, pending.raw());
    return;
  }
  // Under TLS, pending waits until the handshake ends; tlsPump then calls flush.
  if (!tlsReady_) return;
  while (evbuffer_get_length(pending.raw()) > 0) {
    size_t n = evbuffer_get_length(pending.raw());
    // 16384 bytes is the largest plaintext one TLS record carries; pullup makes those bytes
    // contiguous for mbedtls.
    if (n > 16384) n = 16384;
    unsigned char* p = evbuffer_pullup(pending.raw(), static_cast<ssize_t>(n));
    int r = mbedtls_ssl_write(&ssl_, p, n);
    if (r > 0) {
      // mbedtls may take fewer bytes than offered, and only those are drained.
      evbuffer_drain(pending.raw(), static_cast<size_t>(r));
    } else if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) {
      return;
    } else {
      HTTP_WARN("[HTTP]%p tls write failed:%d", static_cast<void*>(this), r);
      closeWith(kErrEof, "close");
      return;
    }
  }
}

void Connection::writeNow() {
  // Behind bytes the channel still holds, the new ones wait their turn.
  if (evbuffer_get_length(bufferevent_get_output(bev)) != 0) return;
  // One write takes buffers or one file segment: a header, then the file's
  // bytes, take two.
  while (evbuffer_get_length(pending.raw()) > 0) {
    const int n = evbuffer_write(pending.raw(), fd);
    if (n > 0) continue;
    // Full (EAGAIN) or failed: the rest goes through the channel, whose
    // own write meets the same error and reports it (eventCb, logged there).
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      HTTP_DEBUG("[HTTP]%p direct write failed: %d %s", static_cast<void*>(this), errno,
                 strerror(errno));
    return;
  }
}

void Connection::setWatermark(uint64_t low, uint64_t high) {
  if (!bev) {
    HTTP_WARN("bufev must not be null!!");
    return;
  }
  lowWatermark = low;
  highWatermark = high;
  evbuffer* out = bufferevent_get_output(bev);
  // The previous output callback is removed first, so only one outputCb watches the channel.
  if (wmCb_) evbuffer_remove_cb_entry(out, wmCb_);
  wmCb_ = evbuffer_add_cb(out, &Connection::outputCb, this);
}

void Connection::outputCb(evbuffer* b, const evbuffer_cb_info*, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  size_t len = evbuffer_get_length(b);
  ++c->depth_;
  // Runs on every change of the output. Example: with low 1024 and high 65536, 800 queued bytes
  // fire onWritable, 70000 fire onUnwritable, and 30000 fire neither.
  if (len <= c->lowWatermark)
    c->trigger(c->onWritable);
  else if (len > c->highWatermark)
    c->trigger(c->onUnwritable);
  if (--c->depth_ == 0 && c->dead_) delete c;
}

// The channel's read callback, also called by readAtOnce. The bytes read are delivered before a
// read error is reported, so data that came before the error is not lost.
void Connection::readCb(bufferevent*, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  ++c->depth_;
  const int err = c->readMore();
  c->onRead();
  if (err != 0 && !c->dead_) {
    // The error was the socket's to report: report it as the channel would.
    errno = err;
    c->onEvent(BEV_EVENT_READING | BEV_EVENT_ERROR);
  }
  if (--c->depth_ == 0 && c->dead_) delete c;
}

void Connection::socketReadCb(evutil_socket_t, short, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  ++c->depth_;
  // Reset so that only an end of input met during this read counts.
  c->readEnded_ = false;
  const int err = c->readMore();
  const bool ended = c->readEnded_;
  c->onRead();
  if (!c->dead_ && (err != 0 || ended)) {
    // What came before the end has been delivered; now the end itself, as
    // the channel reports it.
    errno = err;
    c->onEvent(BEV_EVENT_READING | (err != 0 ? BEV_EVENT_ERROR : BEV_EVENT_EOF));
  }
  if (--c->depth_ == 0 && c->dead_) delete c;
}

size_t Connection::readBudget() const {
  if (!server_) return kMaxReadPerEvent;
  // Counts both the bytes already handed to `input` and those still in the channel.
  const size_t held = evbuffer_get_length(input.raw()) +
                      (bev ? evbuffer_get_length(bufferevent_get_input(bev)) : 0);
  // A server keeps at most kServerReadAhead bytes unread by the exchange. Example: if that limit
  // were 9000 with 8500 held, at most 500 more are read, and none once 9000 are held.
  return held >= kServerReadAhead ? 0 : kServerReadAhead - held;
}

void Connection::readAtOnce() {
  // Lets a plain (non-TLS) server connection read now instead of waiting for the next read event.
  if (!server_ || tls || !bev || fd < 0 || dead_) return;
  readCb(bev, this);
}

int Connection::readMore() {
  // While holding, closing or paused, bytes stay in the socket.
  if (dead_ || holding_ || closing_ || readPaused_ || !bev || fd < 0) return 0;
  evbuffer* in = bufferevent_get_input(bev);
  // The channel keeps the end of its input frozen between its own reads;
  // the bytes read here go after those, as the channel's next read would.
  evbuffer_unfreeze(in, 0);
  // Servers read plain copies into the evbuffer; clients read into pooled blocks that the evbuffer
  // references.
  const int err = server_ ? readInto(in, readBudget()) : readIntoBlocks(in, readBudget());
  evbuffer_freeze(in, 0);
  return err;
}

int Connection::readIntoBlocks(evbuffer* in, size_t budget) {
  // A block is given up once less than this is left: a read into a small
  // rest would take a small bite of the socket.
  constexpr size_t kLeastRest = 32 * 1024;
  // The first read after a request was written is kept small, as an answer often starts short.
  if (answerAwaited_) budget = std::min(budget, kFirstAnswerRead);
  while (budget > 0) {
    // Example: a block with 20 KiB left is released and a fresh one taken, since a read into it
    // would take a small bite.
    if (readBlock_ && blocks::capacity() - readBlockUsed_ < kLeastRest) {
      blocks::release(readBlock_);
      readBlock_ = nullptr;
    }
    if (!readBlock_) {
      readBlock_ = blocks::acquire();
      readBlockUsed_ = 0;
      // With no block to acquire, it falls back to plain reads into the evbuffer.
      if (!readBlock_) {
        const size_t before = evbuffer_get_length(in);
        const int err = readInto(in, budget);
        if (evbuffer_get_length(in) > before) answerAwaited_ = false;
        return err;
      }
    }
    unsigned char* at = blocks::data(readBlock_) + readBlockUsed_;
    const size_t want = std::min(budget, blocks::capacity() - readBlockUsed_);
    const ssize_t got = ::read(fd, at, want);
    if (got <= 0) {
      // The end of input: a server's channel notices it on its next read, a
      // client's read event reports it (readEnded_).
      if (got == 0) readEnded_ = true;
      if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      return errno;
    }
    const auto n = static_cast<size_t>(got);
    answerAwaited_ = false;
    // The slice references the block, so no copy is made. readBlockUsed_ then moves past those
    // bytes, so later reads never overwrite them.
    if (blocks::addSlice(in, readBlock_, at, n) != 0) {
      // libevent would not take the reference: the bytes go in as a copy.
      if (evbuffer_add(in, at, n) != 0) {
        HTTP_ERROR("[HTTP]%p read of %zu bytes lost: no memory", static_cast<void*>(this), n);
        return ENOMEM;
      }
    }
    readBlockUsed_ += n;
    budget -= n;
    // A short read means the socket had no more for now.
    if (n < want) return 0;  // the socket is drained
  }
  return 0;
}

int Connection::readInto(evbuffer* in, size_t budget) {
  while (budget > 0) {
    const size_t piece = evbuffer_get_length(in) == 0 ? kFirstReadPiece : kReadPiece;
    const size_t want = budget < piece ? budget : piece;
    evbuffer_iovec vec[2];
    // The reservation may cover more than asked, over up to two chunks; the iovecs below are
    // trimmed so that at most want bytes are read.
    const int n = evbuffer_reserve_space(in, static_cast<ev_ssize_t>(want), vec, 2);
    if (n <= 0) return 0;
    iovec iov[2];
    size_t asked = 0;
    int used = 0;
    for (; used < n && asked < want; ++used) {
      const size_t len = std::min(vec[used].iov_len, want - asked);
      iov[used].iov_base = vec[used].iov_base;
      iov[used].iov_len = len;
      asked += len;
    }
    const ssize_t got = ::readv(fd, iov, used);
    if (got <= 0) {
      // Committing zero bytes releases the reservation.
      evbuffer_commit_space(in, vec, 0);
      // The end of input, as in readIntoBlocks.
      if (got == 0) readEnded_ = true;
      if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      return errno;
    }
    size_t left = static_cast<size_t>(got);
    for (int i = 0; i < used; ++i) {
      // Only the bytes read are committed, filling the iovecs in order. Example: iovecs of 4096
      // and 4096 with 5000 read keep 4096 and 904.
      vec[i].iov_len = std::min(iov[i].iov_len, left);
      left -= vec[i].iov_len;
    }
    evbuffer_commit_space(in, vec, used);
    budget -= static_cast<size_t>(got);
    if (static_cast<size_t>(got) < asked) return 0;  // the socket is drained
  }
  return 0;
}

// Stops reading and clears handlers except onDisconnect, then closes once the channel's output has
// drained.
void Connection::closeWhenFlushed() {
  if (dead_) return;
  closing_ = true;
  holding_ = false;
  onFresh = onReadable = onWritable = onUnwritable = onIdle = nullptr;
  // Nothing queued, or no socket to flush it to, means closing at once.
  if (!bev || fd < 0 || evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
    closeWith(kErrEof, "close");
    return;
  }
  bufferevent_disable(bev, EV_READ);
  if (readEv_) event_del(readEv_);
  // A write watermark of 0 makes writeCb run when the output is empty, and writeCb then closes.
  bufferevent_setwatermark(bev, EV_WRITE, 0, 0);
  bufferevent_setcb(bev, &Connection::readCb, &Connection::writeCb, &Connection::eventCb, this);
}

void Connection::writeCb(bufferevent* b, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  // In the holding state this resumes the connection once output falls to outputWatermark_,
  // reading again and starting the next exchange.
  if (c->holding_) {
    if (c->outputLength() > c->outputWatermark_) return;
    ++c->depth_;
    c->holding_ = false;
    bufferevent_setwatermark(b, EV_WRITE, 0, 0);
    bufferevent_setcb(b, &Connection::readCb, nullptr, &Connection::eventCb, c);
    bufferevent_enable(b, EV_READ);
    c->startNext();
    if (--c->depth_ == 0 && c->dead_) delete c;
    return;
  }
  // In the closing state it waits for an empty output before closing.
  if (!c->closing_ || evbuffer_get_length(bufferevent_get_output(b)) > 0) return;
  ++c->depth_;
  c->closeWith(kErrEof, "close");
  if (--c->depth_ == 0 && c->dead_) delete c;
}

void Connection::eventCb(bufferevent*, short what, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  ++c->depth_;
  c->onEvent(what);
  if (--c->depth_ == 0 && c->dead_) delete c;
}

void Connection::sendTunnelRequest() {
  // Bracketed when the origin is an IPv6 literal given without brackets.
  std::string authority = tunnelHost;
  // Example: tunnelHost "::1" and port 443 give "CONNECT [::1]:443 HTTP/1.1" with the same Host
  // value.
  if (authority.find(':') != std::string::npos && authority.front() != '[')
    authority = "[" + authority + "]";
  authority += ":" + std::to_string(tunnelPort);
  std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxyAuthorization.empty()) text += "Proxy-Authorization: " + proxyAuthorization + "\r\n";
  text += "\r\n";
  HTTP_DEBUG("[HTTP]%p CONNECT %s through proxy %s:%d", static_cast<void*>(this), authority.c_str(),
             host.c_str(), port);
  tunnelState_ = kTunnelAsked;
  // Written straight to the channel, ahead of TLS, so the proxy reads it in clear.
  bufferevent_write(bev, text.data(), text.size());
}

// The proxy's answer to the tunnel request: a status line and headers, no
// body. A 2xx opens the tunnel; whatever follows the header belongs to TLS.
void Connection::readTunnelAnswer() {
  constexpr size_t kMaxAnswer = 16384;
  // Each call moves everything received into tunnelAnswer_, so an answer split over several reads
  // is joined.
  evbuffer_add_buffer(tunnelAnswer_.raw(), bufferevent_get_input(bev));
  evbuffer_ptr end = evbuffer_search(tunnelAnswer_.raw(), "\r\n\r\n", 4, nullptr);
  if (end.pos < 0) {
    // Without the blank line yet, more than 16384 bytes ends the connection; anything less waits
    // for more.
    if (evbuffer_get_length(tunnelAnswer_.raw()) > kMaxAnswer) {
      HTTP_WARN("[HTTP]%p proxy %s:%d answered CONNECT with an oversized header",
                static_cast<void*>(this), host.c_str(), port);
      closeWith(kErrEof, "proxy CONNECT refused: bad answer");
    }
    return;
  }
  const size_t headerLength = static_cast<size_t>(end.pos) + 4;
  std::string header(headerLength, '\0');
  evbuffer_remove(tunnelAnswer_.raw(), header.data(), headerLength);
  // The bytes after the header go back to the front of the channel's input for TLS to read.
  evbuffer_prepend_buffer(bufferevent_get_input(bev), tunnelAnswer_.raw());
  int status = 0;
  int major = 0, minor = 0;
  // A status line that does not parse counts as status 0 and is refused.
  if (sscanf(header.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3) status = 0;
  if (status < 200 || status > 299) {
    HTTP_WARN("[HTTP]%p proxy %s:%d refused CONNECT to %s:%d: %d", static_cast<void*>(this),
              host.c_str(), port, tunnelHost.c_str(), tunnelPort, status);
    closeWith(kErrEof, "proxy CONNECT refused: " + std::to_string(status));
    return;
  }
  HTTP_DEBUG("[HTTP]%p tunnel to %s:%d open", static_cast<void*>(this), tunnelHost.c_str(),
             tunnelPort);
  tunnelState_ = kTunnelOpen;
}

void Connection::onRead() {
  if (dead_ || readPaused_) return;
  if (tls && tunnelState_ == kTunnelAsked) {
    readTunnelAnswer();
    // Until the proxy accepts the tunnel, nothing reaches TLS.
    if (dead_ || tunnelState_ != kTunnelOpen) return;
  }
  if (tls) {
    tlsPump();
  } else {
    // Plain bytes move from the channel into `input` without a copy.
    evbuffer_add_buffer(input.raw(), bufferevent_get_input(bev));
  }
  if (dead_ || evbuffer_get_length(input.raw()) == 0) return;
  // A server connection that holds its next request back reads it later.
  if (holding_) return;
  // fresh marks the start of an exchange: the first bytes fire onFresh once and, on a server,
  // start the header timer; nextExchange clears it.
  if (!fresh) {
    fresh = 1;
    if (server_) armServerTimer(headerMs_, "header");
    trigger(onFresh);
  }
  if (!dead_) trigger(onReadable);
}

// ---- server side limits -------------------------------------------------------

namespace {
std::atomic<int64_t> gQueuedServerOutput{0};
}  // namespace

int64_t Connection::queuedServerOutput() {
  // The total over all server connections of every thread, as an atomic.
  return gQueuedServerOutput.load();
}

void Connection::countOutputCb(evbuffer*, const evbuffer_cb_info* info, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  // Example: 4096 bytes added and 1000 drained add 3096 to this connection's counted_ and to the
  // global total; destroy takes counted_ back off, so a closed connection leaves nothing counted.
  const int64_t delta = static_cast<int64_t>(info->n_added) - static_cast<int64_t>(info->n_deleted);
  c->counted_ += delta;
  gQueuedServerOutput += delta;
}

void Connection::pauseReading(bool paused) {
  // Only clients pause, and a repeated value changes nothing.
  if (server_ || dead_ || readPaused_ == paused) return;
  readPaused_ = paused;
  if (!bev || fd < 0 || !readEv_) return;
  if (paused) {
    event_del(readEv_);
    return;
  }
  event_add(readEv_, nullptr);
  // What arrived before the pause is read from the loop, as new bytes are.
  if (evbuffer_get_length(bufferevent_get_input(bev)) > 0 || evbuffer_get_length(input.raw()) > 0)
    event_active(readEv_, EV_READ, 1);
}

void Connection::serveLimits(uint64_t watermark, uint64_t idleMs, uint64_t headerMs) {
  server_ = true;
  // The count callback is attached only if bev exists at this call, and only once.
  if (bev && !countCb_)
    countCb_ = evbuffer_add_cb(bufferevent_get_output(bev), &countOutputCb, this);
  outputWatermark_ = watermark;
  idleMs_ = idleMs;
  headerMs_ = headerMs;
  // Before any bytes arrive, the idle limit runs.
  if (!fresh) armServerTimer(idleMs_, "idle");
}

size_t Connection::outputLength() const {
  size_t n = evbuffer_get_length(pending.raw());
  if (bev) n += evbuffer_get_length(bufferevent_get_output(bev));
  return n;
}

void Connection::nextExchange() {
  fresh = 0;
  if (dead_) return;
  if (server_ && outputWatermark_ > 0 && bev && fd >= 0 && outputLength() > outputWatermark_) {
    // The client has not read the earlier answers yet: no further request
    // is read (nor its answer made) before they have drained. No time limit
    // runs meanwhile; the kernel's own keeps a dead peer from holding it.
    HTTP_DEBUG("[HTTP]%p holds the next request: %zu bytes queued", static_cast<void*>(this),
               outputLength());
    holding_ = true;
    stopServerTimer();
    bufferevent_disable(bev, EV_READ);
    // The write low watermark lets writeCb run once the output falls to outputWatermark_.
    bufferevent_setwatermark(bev, EV_WRITE, outputWatermark_, 0);
    bufferevent_setcb(bev, &Connection::readCb, &Connection::writeCb, &Connection::eventCb, this);
    return;
  }
  startNext();
}

void Connection::startNext() {
  // Bytes already read ahead start the next exchange at once; otherwise the idle limit runs and
  // onIdle fires.
  if (bev && evbuffer_get_length(bufferevent_get_input(bev)) > 0)
    evbuffer_add_buffer(input.raw(), bufferevent_get_input(bev));
  if (evbuffer_get_length(input.raw()) > 0) {
    fresh = 1;
    if (server_) armServerTimer(headerMs_, "header");
    trigger(onFresh);
    if (!dead_) trigger(onReadable);
  } else {
    if (server_) armServerTimer(idleMs_, "idle");
    trigger(onIdle);
  }
}

void Connection::headerRead() {
  // With the header read, no time limit runs from here on for this exchange.
  stopServerTimer();
}

void Connection::closeWhenIdleFor(uint64_t ms) {
  // 0 means no limit, and any running limit stops.
  if (ms == 0) {
    stopServerTimer();
    return;
  }
  armServerTimer(ms, "pool idle");
}

void Connection::armServerTimer(uint64_t ms, const char* what) {
  stopServerTimer();
  // 0 means no limit; a new limit replaces any previous one.
  if (ms == 0 || !loop) return;
  serverTimer_ = evtimer_new(loop, &Connection::serverTimerCb, this);
  serverTimerWhat_ = what;
  serverTimerMs_ = ms;
  // Example: 2500 ms becomes {2 s, 500000 us}.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  evtimer_add(serverTimer_, &tv);
}

void Connection::stopServerTimer() {
  if (serverTimer_) event_free(serverTimer_);
  serverTimer_ = nullptr;
  serverTimerWhat_ = "";
  serverTimerMs_ = 0;
}

void Connection::serverTimerCb(int, short, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  // Copied because stopServerTimer clears the name before closeWith uses it.
  const std::string what = c->serverTimerWhat_;
  HTTP_INFO("[HTTP]%p %s time limit of %llu ms reached, connection from %s closed",
            static_cast<void*>(c), what.c_str(), static_cast<unsigned long long>(c->serverTimerMs_),
            c->address.c_str());
  ++c->depth_;
  c->stopServerTimer();
  c->closeWith(kErrEof, what + " timeout");
  if (--c->depth_ == 0 && c->dead_) delete c;
}

void Connection::tlsPump() {
  // The handshake is driven on each read until it ends. Then pending plaintext is flushed and
  // received records are deciphered into `input`.
  if (!tlsReady_) {
    int r = mbedtls_ssl_handshake(&ssl_);
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return;
    if (r != 0) {
      char text[160];
      mbedtls_strerror(r, text, sizeof text);
      uint32_t flags = mbedtls_ssl_get_verify_result(&ssl_);
      HTTP_WARN("[HTTP]%p tls handshake with %s failed:%d %s verify:%u", static_cast<void*>(this),
                host.c_str(), r, text, flags);
      closeWith(kErrEof, "close");
      return;
    }
    tlsReady_ = true;
    flush();
    if (dead_) return;
  }
  unsigned char chunk[16384];
  // The loop reads until mbedtls wants more ciphertext, so every whole record received is
  // delivered at once.
  for (;;) {
    int r = mbedtls_ssl_read(&ssl_, chunk, sizeof chunk);
    if (r > 0) {
      evbuffer_add(input.raw(), chunk, static_cast<size_t>(r));
      continue;
    }
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) return;
    // Close notify, end of input or a TLS error: hand over what was read
    // first, then close.
    if (evbuffer_get_length(input.raw()) > 0) {
      if (!fresh) {
        fresh = 1;
        trigger(onFresh);
      }
      if (!dead_) trigger(onReadable);
      if (dead_) return;
    }
    if (r != 0 && r != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
      HTTP_WARN("[HTTP]%p tls read failed:%d", static_cast<void*>(this), r);
    closeWith(kErrEof, "close");
    return;
  }
}

void Connection::onEvent(short what) {
  if (dead_) return;
  // A connect is recognised in won, so this event is not acted on.
  if (what & BEV_EVENT_CONNECTED) return;
  if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
    // Bytes that arrived with the end of input still count.
    if (evbuffer_get_length(bufferevent_get_input(bev)) > 0) onRead();
    if (dead_) return;
    // The other end closing (an idle connection of the pool, or the end of
    // a body framed by the close) is no failure; a socket error is. A body
    // cut short is the exchange's failure, logged where it is read.
    if (what & BEV_EVENT_ERROR)
      HTTP_WARN("[HTTP]tcp events:%d, errno:%d, errstr:%s", what, errno, strerror(errno));
    else
      HTTP_INFO("[HTTP]tcp events:%d, errno:%d, errstr:%s", what, errno, strerror(errno));
    onIdle = nullptr;
    closeWith(kErrEof, "close");
  }
}

void Connection::closeWith(int code, const std::string& text) {
  // Stored before onDisconnect, so its handlers and the stream's eof both see them.
  closeCode = code;
  closeText = text;
  trigger(onDisconnect);
  dispose();
}

void Connection::dispose() {
  if (dead_) return;
  // Set first, so callbacks triggered below and any later closeWith return at once.
  dead_ = true;
  if (readEv_) event_del(readEv_);
  onFresh = onReadable = onWritable = onUnwritable = onIdle = onDisconnect = nullptr;
  // The bound stream learns now; the rest goes when no callback runs.
  if (stream) {
    Stream* s = stream;
    stream = nullptr;
    s->connection = nullptr;
    s->eof(closeCode, closeText);
  }
  // Inside a callback depth_ is positive, and the outermost callback deletes the connection on its
  // way out.
  if (depth_ == 0) delete this;
}

int Connection::destroy() {
  // Runs once, whether from dispose's delete or the destructor, and tells the bound stream first
  // if dispose did not.
  if (destroyed_) return 0;
  destroyed_ = true;
  HTTP_DEBUG("[HTTP]%p Connection destroy.", static_cast<void*>(this));
  HTTP_DEBUG("[HTTP]%p:%d close bufev:%p, stream:%p", static_cast<void*>(this), serialNo(),
             static_cast<void*>(bev), static_cast<void*>(stream));
  if (stream) {
    Stream* s = stream;
    stream = nullptr;
    s->connection = nullptr;
    s->eof(closeCode, closeText);
  }
  if (bev) {
    if (wmCb_) evbuffer_remove_cb_entry(bufferevent_get_output(bev), wmCb_);
    wmCb_ = nullptr;
    if (countCb_) evbuffer_remove_cb_entry(bufferevent_get_output(bev), countCb_);
    countCb_ = nullptr;
    // The global queued count loses what this connection still held in its output.
    gQueuedServerOutput -= counted_;
    counted_ = 0;
    bufferevent_disable(bev, EV_READ | EV_WRITE);
    bufferevent_setcb(bev, nullptr, nullptr, nullptr, nullptr);
    bufferevent_free(bev);
    bev = nullptr;
  }
  if (readEv_) event_free(readEv_);
  readEv_ = nullptr;
  if (fd >= 0) ::close(fd);
  fd = -1;
  blocks::release(readBlock_);
  readBlock_ = nullptr;
  if (lookup_) {
    Request* r = lookup_;
    lookup_ = nullptr;
    // Handlers are removed before the cancel, so lookupDone never runs for a connection being
    // destroyed.
    r->offAll();
    r->response->offAll();
    r->cancel();
    deleteLater(r);
  }
  for (Attempt* a : attempts_) delete a;
  attempts_.clear();
  if (attemptTimer_) event_free(attemptTimer_);
  attemptTimer_ = nullptr;
  stopServerTimer();
  if (tlsSetup_) {
    mbedtls_ssl_free(&ssl_);
    mbedtls_ssl_config_free(&conf_);
    tlsSetup_ = false;
  }
  return Object::destroy();
}

}  // namespace p2p::http::tcp

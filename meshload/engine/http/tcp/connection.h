// One TCP connection of the HTTP stack, used by one exchange at a time.
//
// Client: `parseUrl`, `establish`, `connect` (in that order) race connect
// attempts to the host's addresses, 250 ms apart, and run TLS (mbedtls over
// our own layer on the libevent channel, certificate and host name always
// verified against CaCertsStore) for "https". Server: wraps an accepted
// socket. Bytes written before the connection is up wait and leave in order.
//
// Through an HTTP proxy: plain "http" goes to the proxy as it is (the stream
// writes absolute-form request lines). "https" is never sent to a proxy in
// plain form: the connection asks the proxy for a tunnel ("CONNECT
// host:port"), and only once the proxy answers 2xx runs TLS through it,
// verifying the origin's name. Any other answer ends the connection with
// code 2 and "proxy CONNECT refused: <status>".
//
// Events (one handler each, set by whoever needs them): fresh, readable,
// writable, unwritable (the bound stream / the listener), idle, disconnect
// (the pool or the listener). "disconnect" is triggered right before the
// connection deletes itself or is deleted by its stream.
//
// Lifetime: a connection deletes itself on end of input, a socket or TLS
// error and a failed connect; a deletion asked for while one of its own
// callbacks runs happens when that callback returns.
#pragma once

#include <event2/bufferevent.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>

#include "framework/Buffer.h"
#include "framework/Object.h"
#include "framework/SharedBlocks.h"
#include "framework/test_access.h"

struct event;
struct event_base;
struct evbuffer_cb_entry;

namespace p2p::http {
class Request;
// The engine's name-service port (0: the engine has no name service).
extern thread_local uint16_t kDnsPort;
}  // namespace p2p::http

namespace p2p::http::tcp {

class Stream;

// The name service's virtual host.
constexpr const char* kResolverHost = "resolver.meshload";
// The query URL of a lookup ("/d") or a failure report ("/del"); host and
// address are percent-encoded.
std::string lookupUrl(uint16_t dnsPort, const std::string& host, int family);
std::string delUrl(uint16_t dnsPort, const std::string& host, const std::string& address);

// libevent 2.1 reads at most 4096 bytes per readiness event, after asking
// the socket's size (FIONREAD); the read callback reads what else the
// socket holds, at most kMaxReadPerEvent per callback so that one fast peer
// cannot hold the loop. A client connection does not let the channel read
// at all: its own read event reads into shared blocks only, one call per
// readiness while the socket has less than the block's rest, and reports
// the end of input itself. A server connection
// reads ahead only while its unparsed input is below kServerReadAhead, the
// largest request header (line and header block limits); beyond that only
// the channel's own small reads go on, as they always did.
constexpr size_t kMaxReadPerEvent = 1048576;
constexpr size_t kServerReadAhead = 64 * 1024 + 8 * 1024;
// The first read after a client has written its request takes at most this
// much: the answer's head and first bytes go on to the stream (and, through
// a relay, to its player) before the rest is read, in the next loop turn.
constexpr size_t kFirstAnswerRead = 16 * 1024;

class Connection : public p2p::Object {
 public:
  struct Attempt;
  using Handler = std::function<void(Connection*)>;

  Connection();
  ~Connection() override;

  int init() override;
  int destroy() override;

  // Host, port and TLS flag from the proxy or the URL; 1 when the URL does
  // not parse.
  int parseUrl();
  // Creates the buffered channel (and the TLS state for "https"); 0, or 1
  // when a TLS set-up step failed (the connection has then ended with
  // code 2 and "tls setup failed" and deleted itself).
  int establish();
  // Starts connecting: 0 while in progress, else the failure value (the
  // connection has then deleted itself).
  int connect();
  // Moves the buffer's bytes out (the caller's buffer is left empty).
  int write(p2p::Buffer& b);
  void setWatermark(uint64_t low, uint64_t high);
  // Whether the text is an IPv4 or IPv6 literal, the latter possibly in
  // square brackets; `bare` gets the address without brackets.
  static bool checkIPAddr(const std::string& text, bool& isV4, bool& isV6, std::string& bare);
  // Whether the origin rule (publicOnly) refuses the numeric address ip
  // for host; logs the refusal.
  static bool originRefuses(const std::string& host, const std::string& ip);

  // Deletes the connection now, or after the running callback returns.
  void dispose();
  // Reads nothing more and ends the connection once what was written has
  // left (a server connection after an answer to a bad request).
  void closeWhenFlushed();
  // Reports an address of the host to the name service as failed (nothing
  // for an address literal or without a name service).
  void delIP(const std::string& addr);
  // Adopts an accepted socket (server side); `peer`, when the accept gave
  // it, spares asking the socket.
  void adopt(int fd, const sockaddr* peer = nullptr);

  // Server side, set by the listener once the connection is established:
  // the next request on the connection (pipelined or not) starts only once
  // the output still queued is at most `outputWatermark` bytes, reading
  // waits until then; a connection that waits for a request is closed
  // after `idleMs`, one whose request header has not come whole after
  // `headerMs`, counted from its first byte. 0 switches a limit off.
  void serveLimits(uint64_t outputWatermark, uint64_t idleMs, uint64_t headerMs);
  // Server: a stream released the connection for its next exchange.
  void nextExchange();
  // Server: the bound request's header has been read; its limit stops.
  void headerRead();
  // Client in a pool: closes the connection when it stays idle ms (0: no
  // limit); a new exchange on it stops the clock.
  void closeWhenIdleFor(uint64_t ms);
  // Client: stops reading from the socket (paused) or reads on again; the
  // bytes already received wait in the channel and are delivered once
  // reading goes on (from the loop, never inside this call).
  void pauseReading(bool paused);
  // The answer bytes written and not yet taken by the peer.
  size_t outputLength() const;
  // Server: the answer bytes queued in all accepted connections' outputs
  // of the process, for the engine's own accounting.
  static int64_t queuedServerOutput();

  event_base* loop = nullptr;
  std::string url;
  int fd = -1;
  uint64_t rcvBufSize = 0;
  std::string proxyHost;
  int proxyPort = 0;
  uint8_t delayAck = 0;
  uint64_t connectStart = 0;
  std::string host;
  int port = 80;
  bufferevent* bev = nullptr;
  int hostNetFamily = 0;
  uint64_t lowWatermark = 0;
  uint64_t highWatermark = 0xa00000;
  uint8_t tls = 0;
  int closeCode = 2;
  std::string closeText = "close";
  std::string address = "unknown";
  // An adopted socket's peer as "address:port" ("[address]:port" for IPv6);
  // empty when not known.
  std::string peerText;
  p2p::Buffer input;
  p2p::Buffer pending;
  Stream* stream = nullptr;
  uint8_t fresh = 0;
  std::deque<std::string> candidates;
  // Connects only to public addresses (the origin rule of kPublicOrigin):
  // a candidate that is loopback, private, link-local, multicast or
  // reserved is dropped, logged, unless "fs/allow_private_xhost" is 1; with
  // none left the connection ends with "origin address refused". Through a
  // proxy the proxy is connected, and it is the host's own setting.
  bool publicOnly = false;
  // The origin behind a proxy tunnel ("https" through a proxy); empty when
  // the connection goes straight to its host.
  std::string tunnelHost;
  int tunnelPort = 0;
  // "Proxy-Authorization" for the tunnel request; sent to the proxy only,
  // never logged, never sent through the tunnel.
  std::string proxyAuthorization;
  bool tunnelled() const { return !tunnelHost.empty(); }
  // Whether the tunnel request has gone out already (its credentials can no
  // longer change).
  bool tunnelRequested() const { return tunnelState_ != kTunnelNone; }

  Handler onFresh, onReadable, onWritable, onUnwritable, onIdle, onDisconnect;
  void trigger(Handler& h);

  // A server connection's first read, made when it is accepted: a client
  // sends its request as soon as it is connected, so the request is mostly
  // there already and need not wait for the next loop turn's read event.
  // What is not there yet comes with that event. Plain connections only.
  // The connection may be gone when this returns.
  void readAtOnce();

 private:
  friend struct Attempt;
  friend struct p2p::test::Access;
  // The addresses of the connect attempts in flight.
  std::set<std::string> attemptAddresses() const;
  int attemptConnect();
  void lookupDone(Request* r, bool ok);
  Request* lookup_ = nullptr;
  void fail(Attempt* a, bool tryNext);
  void won(Attempt* a);
  void closeWith(int code, const std::string& text);
  // Server: starts the next exchange with the bytes waiting, or waits idle.
  void startNext();
  static void countOutputCb(evbuffer*, const evbuffer_cb_info*, void* arg);
  void armServerTimer(uint64_t ms, const char* what);
  void stopServerTimer();
  static void serverTimerCb(int, short, void* arg);
  void flush();
  // Plain socket: writes what is pending straight to the socket when the
  // channel's output is empty, in the turn that wrote it; what the socket
  // does not take is left pending. Without this every write waited for the
  // next loop turn, its write event added and removed each time.
  void writeNow();
  // Reads what the socket holds beyond the channel's own small read into
  // the channel's input, up to readBudget(); 0, or the socket's error.
  int readMore();
  int readInto(evbuffer* in, size_t budget);
  // A client connection reads into shared blocks (framework/SharedBlocks.h),
  // so that the cache can keep the bytes the player gets without a copy.
  int readIntoBlocks(evbuffer* in, size_t budget);
  size_t readBudget() const;
  void onRead();
  void onEvent(short what);
  void tlsPump();
  void sendTunnelRequest();
  void readTunnelAnswer();
  static void readCb(bufferevent*, void* arg);
  // A client's read event (readEv_): reads, delivers, then reports an end
  // of input or a socket error as the channel's event callback would.
  static void socketReadCb(evutil_socket_t, short, void* arg);
  static void writeCb(bufferevent*, void* arg);
  static void eventCb(bufferevent*, short what, void* arg);
  static void timerCb(int, short, void* arg);
  static void outputCb(evbuffer*, const evbuffer_cb_info*, void* arg);

  std::set<Attempt*> attempts_;
  event* attemptTimer_ = nullptr;
  // Server side limits and their timer ("idle" or "header" while armed).
  bool server_ = false;
  bool holding_ = false;
  uint64_t outputWatermark_ = 0;
  uint64_t idleMs_ = 0;
  uint64_t headerMs_ = 0;
  event* serverTimer_ = nullptr;
  const char* serverTimerWhat_ = "";
  uint64_t serverTimerMs_ = 0;
  evbuffer_cb_entry* wmCb_ = nullptr;
  // Server: counts the output into queuedServerOutput(); `counted_` is
  // this connection's share.
  evbuffer_cb_entry* countCb_ = nullptr;
  int64_t counted_ = 0;
  bool readPaused_ = false;
  // Client: the socket's read event, made once connected; deleted while
  // paused or dead. readEnded_: the last read found the end of input.
  event* readEv_ = nullptr;
  bool readEnded_ = false;
  // Client: a request was written and no byte of its answer read yet.
  bool answerAwaited_ = false;
  int depth_ = 0;
  // The block being filled by readIntoBlocks, one count held; and where in
  // it the next read goes.
  p2p::blocks::Block* readBlock_ = nullptr;
  size_t readBlockUsed_ = 0;
  bool dead_ = false;
  bool destroyed_ = false;
  bool closing_ = false;
  enum TunnelState { kTunnelNone, kTunnelAsked, kTunnelOpen };
  TunnelState tunnelState_ = kTunnelNone;
  p2p::Buffer tunnelAnswer_;
  // TLS
  bool tlsReady_ = false;
  bool tlsSetup_ = false;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
};

}  // namespace p2p::http::tcp

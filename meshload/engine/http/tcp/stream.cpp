#include "http/tcp/stream.h"

#include <event2/buffer.h>

#include <strings.h>
#include <cstring>

#include "http/engine_loop.h"
#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tcp/connection.h"
#include "http/tcp/pool.h"
#include "http/url.h"
#include "http/url_access.h"

namespace p2p::http::tcp {

Stream::~Stream() {
  if (connection) release("destroy");
}

int Stream::init() {
  HTTP_DEBUG("[HTTP]Stream init %p", static_cast<void*>(this));
  kind = "tcp";
  loop = currentLoop();
  return 0;
}

int Stream::prepare() {
  if (!serverSide && !connection) {
    if (!request || !request->url) return 1;
    const std::string target = request->urlText();
    const bool https = strncasecmp(target.c_str(), "https:", 6) == 0;
    const bool viaProxy = !proxyHost.empty() && proxyPort > 0;
    // An https exchange never goes in plain form through a proxy: it goes
    // through a tunnel, in origin form, and the proxy's credentials are for
    // the tunnel request, not for the origin.
    if (viaProxy && !https) proxied = 1;
    std::string proxyAuth;
    if (viaProxy && https) {
      auto it = request->headers.find("Proxy-Authorization");
      if (it != request->headers.end()) {
        proxyAuth = it->second;
        request->headers.erase(it);
      }
    }
    const bool publicOnly = (request->options & kPublicOrigin) != 0;
    // An address in the URL is refused before any connection; a name's
    // addresses are checked as the connection tries them.
    if (publicOnly && !viaProxy) {
      bool v4, v6;
      std::string bare;
      const std::string host = urlpart::host(request->url);
      if (Connection::checkIPAddr(host, v4, v6, bare) && Connection::originRefuses(host, bare)) {
        refusal = kErrOriginRefused;
        return 1;
      }
    }
    if (kConnPools) {
      kConnPools->setRcvBufSize(target, rcvBufSize, publicOnly);
      kConnPools->setDelayACK(target, delayAck, publicOnly);
      kConnPools->setHostNetFamily(target, hostNetFamily, publicOnly);
      kConnPools->setHttpProxy(target, proxyHost, proxyPort, publicOnly);
      connection = kConnPools->newConn(target, publicOnly);
      if (!connection) return 1;
      if (connection->tunnelled() && !connection->tunnelRequested())
        connection->proxyAuthorization = proxyAuth;
    } else {
      auto* c = new Connection();
      c->init();
      c->stamp("Connection");
      c->url = target;
      c->rcvBufSize = rcvBufSize;
      c->hostNetFamily = hostNetFamily;
      c->proxyHost = proxyHost;
      c->proxyPort = proxyPort;
      c->delayAck = delayAck;
      c->proxyAuthorization = proxyAuth;
      c->publicOnly = publicOnly;
      c->parseUrl();
      if (c->establish() != 0) return 1;  // it has disposed of itself
      int r = c->connect();
      if (r != 0) return r;  // it has disposed of itself
      connection = c;
    }
  }
  if (!connection) return 1;
  connection->stream = this;
  if (connection->address != "unknown" && response) response->address = connection->address;
  connection->onReadable = [this](Connection* c) { deliver(c->input); };
  connection->onWritable = [this](Connection*) { trigger("writable"); };
  connection->onUnwritable = [this](Connection*) { trigger("unwritable"); };
  return IStream::prepare();
}

void Stream::copyOptionsTo(IStream* other) const {
  auto* s = dynamic_cast<Stream*>(other);
  if (!s) return;
  s->rcvBufSize = rcvBufSize;
  s->hostNetFamily = hostNetFamily;
  s->proxyHost = proxyHost;
  s->proxyPort = proxyPort;
  s->delayAck = delayAck;
}

void Stream::setWaterMark(size_t low, size_t high) {
  if (connection) connection->setWatermark(low, high);
}

std::string Stream::getRemote() const {
  if (remote == "unknown" && connection && connection->address != "unknown")
    return connection->address;
  return remote;
}

void Stream::pauseReading(bool paused) {
  if (connection) connection->pauseReading(paused);
}

size_t Stream::queuedOutput() const {
  return connection ? connection->outputLength() : 0;
}

bool Stream::sendsFiles() const {
  return connection && !connection->tls && connection->fd >= 0;
}

int Stream::_write(const p2p::Buffer& buf) {
  if (!connection) return 0;
  p2p::Buffer copy;
  if (evbuffer_add_buffer_reference(copy.raw(), buf.raw()) != 0) {
    // File segments cannot be referenced: they move whole, which leaves the
    // caller's buffer (the entity's packed output, dropped after this call)
    // empty.
    if (!sendsFiles()) {
      HTTP_ERROR("[HTTP]Stream %p cannot send file bytes over this connection, length:%zu",
                 static_cast<void*>(this), evbuffer_get_length(buf.raw()));
      return -1;
    }
    evbuffer_add_buffer(copy.raw(), buf.raw());
  }
  connection->write(copy);
  return 0;
}

int Stream::_cancel() {
  if (connection) {
    HTTP_DEBUG("[HTTP]Stream _cancel %p delete.", static_cast<void*>(this));
    Connection* c = connection;
    connection = nullptr;
    c->stream = nullptr;
    c->onReadable = c->onWritable = c->onUnwritable = nullptr;
    c->trigger(c->onDisconnect);
    c->dispose();
  }
  return 0;
}

void Stream::headerRead() {
  if (serverSide && connection) connection->headerRead();
}

void Stream::detach() {
  release("detach");
}

void Stream::release(const char* from) {
  if (!connection) return;
  Connection* c = connection;
  // A server request that failed to parse leaves the connection in an
  // unknown state: never reuse it. So does a client exchange that did not
  // read a whole answer (broken framing, abandoned mid-body): what is left
  // of that answer would be read as the next one's. An answer read whole
  // counts as read while its parser still returns (a "success" handler
  // releasing the stream; such a connection was dropped, and the next
  // request connected anew).
  const bool answerRead = (state & kReadDone) || (response && response->readWhole);
  const bool failed = serverSide ? request && request->errorCode() != 0
                                 : !answerRead || (state & (kEnded | kCancelRequested)) ||
                                       (response && response->errorCode() != 0);
  // A client connection of its own (an engine without pools) has nobody to
  // take it back: it goes with the stream.
  const bool owned = serverSide || c->onIdle;
  if (!owned) {
    _cancel();
  } else if (reusable && !failed) {
    HTTP_DEBUG("[HTTP]Stream %s %p reuse.", from, static_cast<void*>(this));
    connection = nullptr;
    if (c->stream == this) c->stream = nullptr;
    c->onReadable = c->onWritable = c->onUnwritable = nullptr;
    if (serverSide) {
      c->nextExchange();
    } else if (evbuffer_get_length(c->input.raw()) > 0) {
      c->trigger(c->onFresh);
      c->trigger(c->onReadable);
    } else {
      c->fresh = 0;
      c->trigger(c->onIdle);
    }
  } else if (!serverSide && failed) {
    HTTP_DEBUG("[HTTP]Stream %s %p drops a connection of an unfinished answer.", from,
               static_cast<void*>(this));
    _cancel();
  } else if (serverSide && (failed || !reusable)) {
    // The answer to a request that could not be read (a 400) still goes
    // out; then the connection ends: what follows on it is not read.
    HTTP_DEBUG("[HTTP]Stream %s %p closes after its answer.", from, static_cast<void*>(this));
    connection = nullptr;
    if (c->stream == this) c->stream = nullptr;
    c->onReadable = c->onWritable = c->onUnwritable = nullptr;
    c->closeWhenFlushed();
  } else {
    HTTP_DEBUG("[HTTP]Stream %s %p cannot reuse.", from, static_cast<void*>(this));
    if (!serverSide) c->delIP(c->address);
    _cancel();
  }
}

int Stream::destroy() {
  HTTP_DEBUG("[HTTP]Stream destroy %p", static_cast<void*>(this));
  if (!serverSide && connection && request && response) {
    const std::string* v = request->header("Connection");
    if (!v) v = response->header("Connection");
    if (v && (*v == "close" || *v == "Close")) _cancel();
  }
  if (connection) release("destroy");
  return IStream::destroy();
}

}  // namespace p2p::http::tcp

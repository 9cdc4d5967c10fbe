/*
 * Keeps client connections per origin in a thread-local ConnPools, with a separate pool for each
 * origin and publicOnly pair. A pool hands out an idle connection first, otherwise it opens one
 * configured from its own settings. Connections move from busy to idle through onIdle and leave
 * both sets through onDisconnect. The ConnPools setters change a pool's settings, which apply only
 * to connections it creates afterwards.
 */
#include "http/tcp/pool.h"

#include "http/tcp/listener.h"

#include "Config.h"

#include "http/http_log.h"
#include "http/tcp/connection.h"

namespace p2p::http::tcp {

thread_local ConnPools* kConnPools = nullptr;

std::string originOf(const std::string& url) {
  if (url.size() < 9) return url;
  size_t slash = url.find('/', 8);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

ConnPool::~ConnPool() {
  destroy();
}

int ConnPool::init() {
  idle.clear();
  busy.clear();
  return 0;
}

// Callbacks are cleared before dispose, so disposed connections never call back into this pool.
int ConnPool::destroy() {
  for (auto* set : {&busy, &idle}) {
    std::set<Connection*> conns;
    conns.swap(*set);
    for (Connection* c : conns) {
      c->onIdle = nullptr;
      c->onDisconnect = nullptr;
      c->dispose();
    }
  }
  return 0;
}

Connection* ConnPool::get() {
  if (!idle.empty()) {
    // `idle.begin()` is the lowest pointer in the set, not the connection that has waited longest.
    Connection* c = *idle.begin();
    idle.erase(idle.begin());
    busy.insert(c);
    // Called with 0 as the connection leaves idle; onIdle sets the configured idle timeout when it
    // returns.
    c->closeWhenIdleFor(0);
    return c;
  }
  auto* c = new Connection();
  c->init();
  c->stamp("Connection");
  c->url = origin;
  c->rcvBufSize = rcvBufSize;
  c->hostNetFamily = hostNetFamily;
  c->proxyHost = proxyHost;
  c->proxyPort = proxyPort;
  c->delayAck = delayAck;
  c->publicOnly = publicOnly;
  c->onIdle = [this](Connection* x) {
    // A connection not in busy (already idle, or no longer in the pool) is ignored, so a repeated
    // onIdle never files it twice.
    if (!busy.erase(x)) return;
    // An idle connection reads (a close by the server is seen) whatever
    // the pacing of the answer it carried left.
    x->pauseReading(false);
    idle.insert(x);
    // An idle connection is never kept for ever: a pool fed by abandoned
    // answers and a server that keeps its connections would pile them up.
    x->closeWhenIdleFor(
        configOr<unsigned long long>("fs/http_idle_timeout", kDefaultIdleTimeoutMs));
  };
  c->onDisconnect = [this](Connection* x) {
    x->onIdle = nullptr;
    x->onDisconnect = nullptr;
    busy.erase(x);
    idle.erase(x);
  };
  c->parseUrl();
  // Either failure has disposed of the connection.
  if (c->establish() != 0 || c->connect() != 0) return nullptr;
  busy.insert(c);
  return c;
}

ConnPools::~ConnPools() {
  // Deleting a pool runs its destructor, which disposes of all its connections.
  for (auto& [origin, pool] : pools) delete pool;
  pools.clear();
}

ConnPool* ConnPools::get(const std::string& origin, bool publicOnly) {
  const std::string key = publicOnly ? origin + " public" : origin;
  auto it = pools.find(key);
  if (it != pools.end()) return it->second;
  auto* p = new ConnPool(origin);
  p->init();
  p->stamp("ConnPool");
  p->publicOnly = publicOnly;
  pools[key] = p;
  return p;
}

Connection* ConnPools::newConn(const std::string& url, bool publicOnly) {
  Connection* c = get(originOf(url), publicOnly)->get();
  HTTP_DEBUG("[HTTP]new conn: %p for %s", static_cast<void*>(c), url.c_str());
  return c;
}

void ConnPools::setRcvBufSize(const std::string& url, uint64_t bytes, bool publicOnly) {
  get(originOf(url), publicOnly)->rcvBufSize = bytes;
}
void ConnPools::setHostNetFamily(const std::string& url, int family, bool publicOnly) {
  get(originOf(url), publicOnly)->hostNetFamily = family;
}
void ConnPools::setHttpProxy(const std::string& url, const std::string& host, int port,
                             bool publicOnly) {
  ConnPool* p = get(originOf(url), publicOnly);
  p->proxyHost = host;
  p->proxyPort = port;
}
void ConnPools::setDelayACK(const std::string& url, bool flag, bool publicOnly) {
  get(originOf(url), publicOnly)->delayAck = flag;
}

}  // namespace p2p::http::tcp

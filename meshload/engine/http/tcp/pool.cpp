#include "http/tcp/pool.h"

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
    Connection* c = *idle.begin();
    idle.erase(idle.begin());
    busy.insert(c);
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
  c->onIdle = [this](Connection* x) {
    if (busy.erase(x)) idle.insert(x);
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
  for (auto& [origin, pool] : pools) delete pool;
  pools.clear();
}

ConnPool* ConnPools::get(const std::string& origin) {
  auto it = pools.find(origin);
  if (it != pools.end()) return it->second;
  auto* p = new ConnPool(origin);
  p->init();
  p->stamp("ConnPool");
  pools[origin] = p;
  return p;
}

Connection* ConnPools::newConn(const std::string& url) {
  Connection* c = get(originOf(url))->get();
  HTTP_DEBUG("[HTTP]new conn: %p for %s", static_cast<void*>(c), url.c_str());
  return c;
}

void ConnPools::setRcvBufSize(const std::string& url, uint64_t bytes) {
  get(originOf(url))->rcvBufSize = bytes;
}
void ConnPools::setHostNetFamily(const std::string& url, int family) {
  get(originOf(url))->hostNetFamily = family;
}
void ConnPools::setHttpProxy(const std::string& url, const std::string& host, int port) {
  ConnPool* p = get(originOf(url));
  p->proxyHost = host;
  p->proxyPort = port;
}
void ConnPools::setDelayACK(const std::string& url, bool flag) {
  get(originOf(url))->delayAck = flag;
}

}  // namespace p2p::http::tcp

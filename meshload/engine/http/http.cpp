#include "http/http.h"

#include <atomic>
#include <string>

#include "Application.h"
#include "Config.h"
#include "dns/Server.h"
#include "framework/logger.h"
#include "http/http_log.h"
#include "http/hub.h"
#include "http/tcp/connection.h"
#include "http/tcp/listener.h"
#include "http/tcp/pool.h"
#include "http/xntp/conn_pool.h"
#include "net/net.h"

namespace p2p::http {

thread_local Stat* kStat = nullptr;
thread_local Hub* kHub = nullptr;
thread_local bool kUseDns = false;
thread_local std::shared_ptr<DnsRef> kDns;

namespace tcp {
thread_local Listener* kListener = nullptr;
thread_local uint16_t listening = 0;
}  // namespace tcp

namespace {

std::atomic<int> gLiveDns{0};

// Lives as long as a name-service thread: thread-local objects go after the
// thread's start function has returned, that is after a self-freeing engine
// has deleted itself.
struct DnsThreadMark {
  DnsThreadMark() { ++gLiveDns; }
  ~DnsThreadMark() { --gLiveDns; }
};

void startNameService(const std::shared_ptr<DnsRef>& ref) {
  Application* dns = Application::with("async");
  if (!dns) return;
  ref->engine = dns;
  p2p::logger::info("http module init kDns %p", static_cast<void*>(dns));
  const bool owned = configOr<unsigned int>("fs/dns_own_by_user", 1) == 1;
  const bool checkStop = configOr<unsigned int>("fs/check_stop", 1) == 1;
  const std::string filesDir = p2p::kApp ? p2p::kApp->filesDir : std::string();
  dns->freeItself = owned;
  if (p2p::kApp) {
    dns->cacheDir = p2p::kApp->cacheDir;
    dns->filesDir = filesDir;
  }

  // Written by the name-service thread while this one waits inside run().
  uint16_t port = 0;
  uint16_t* portOut = &port;
  auto start = [portOut, filesDir] {
    static thread_local DnsThreadMark mark;
    (void)mark;
    p2p::setThreadName("VI2R_EVE");
    kUseDns = true;
    if (!filesDir.empty() && p2p::kConfig) {
      // Read only: the file belongs to the engine that owns this one, which
      // also sees the configuration service's answers.
      p2p::kConfig->setFile(filesDir + "/hp.conf", false);
      p2p::kConfig->load();
    }
    init();
    tcp::listen(0, false);
    *portOut = tcp::listening;
    // Warns "http module hasn't been inited!" when there is no hub.
    p2p::dns::startService(kHub);
    p2p::logger::info("http module kDns running");
  };
  auto stop = [ref, dns, owned, checkStop] {
    if (checkStop && dns->stopped()) {
      p2p::logger::info("http module kDns terminate, selfDns=%p, bOwnedByUser=%d stoped.",
                        static_cast<void*>(dns), owned);
    } else {
      p2p::logger::info("http module kDns terminate, ppDns=%p, selfDns=%p, bOwnedByUser=%d",
                        static_cast<void*>(ref.get()), static_cast<void*>(dns), owned);
      if (owned) {
        std::lock_guard lock(ref->mutex);
        if (ref->engine == dns) ref->engine = nullptr;
      }
    }
    destroy();
  };
  if (dns->run(start, stop, true) != 0) {
    // No thread: nothing runs that could free the engine.
    ref->engine = nullptr;
    delete dns;
    return;
  }
  kDnsPort = port;
}

void stopNameService() {
  std::shared_ptr<DnsRef> ref = std::move(kDns);
  kDns.reset();
  kDnsPort = 0;
  if (!ref) return;
  Application* dns = nullptr;
  bool selfFreeing = false;
  {
    std::lock_guard lock(ref->mutex);
    dns = ref->engine;
    ref->engine = nullptr;
    if (dns) {
      selfFreeing = dns->freeItself;
      dns->stop();
    }
  }
  if (dns && !selfFreeing) {
    dns->join();
    p2p::logger::info("http module destroy stop. kDns:%p", static_cast<void*>(dns));
    delete dns;
  }
}

}  // namespace

int liveNameServiceEngines() {
  return gLiveDns.load();
}

int init() {
  if (kHub || tcp::kConnPools) {
    // A second init replaces the engine's state; the old one is taken down
    // first so that nothing of it is left running or leaks.
    HTTP_WARN("TCP connection pool was exist!");
    destroy();
  }
  kStat = new Stat();
  kHub = p2p::Object::create<Hub>("Hub");
  if (!kUseDns) {
    kDns = std::make_shared<DnsRef>();
    startNameService(kDns);
  }
  tcp::kConnPools = new tcp::ConnPools();
  p2p::net::init();
  xntp::kConnPool = p2p::Object::create<xntp::ConnPool>("ConnPool");
  xntp::kConnPool->start();
  return 0;
}

int destroy() {
  if (xntp::kConnPool) {
    xntp::kConnPool->destroy();
    delete xntp::kConnPool;
    xntp::kConnPool = nullptr;
  }
  p2p::net::destroy();
  tcp::listening = 0;
  if (tcp::kListener) {
    if (kHub) kHub->del(tcp::kListener);
    tcp::kListener->destroy();
    delete tcp::kListener;
    tcp::kListener = nullptr;
  }
  delete tcp::kConnPools;
  tcp::kConnPools = nullptr;
  if (kHub) {
    kHub->destroy();
    delete kHub;
    kHub = nullptr;
  }
  delete kStat;
  kStat = nullptr;
  stopNameService();
  return 0;
}

namespace tcp {

int listen(uint16_t port, bool anyAddr) {
  if (kListener) HTTP_WARN("TCP is listening on %d", kListener->port);
  auto* l = p2p::Object::create<Listener>("Listener");
  kListener = l;
  const int bound = l->listen(port, anyAddr);
  if (bound == 1) {
    l->destroy();
    delete l;
    kListener = nullptr;
    return 1;
  }
  listening = l->port;
  if (kHub) kHub->add(l);
  return bound;
}

}  // namespace tcp

}  // namespace p2p::http

#include "net/net.h"

#include <sys/socket.h>

#include "Config.h"
#include "framework/logger.h"
#include "net/Context.h"
#include "net/stun/Detector.h"

namespace p2p::net {

thread_local Stat* kStat = nullptr;
thread_local Peer* kMyself = nullptr;
thread_local Peer* kMyself6 = nullptr;
thread_local Context* kContext = nullptr;
thread_local Socket* kMaster = nullptr;
thread_local Socket* kMaster6 = nullptr;
thread_local std::map<std::string, Connection*>* kConnections = nullptr;
thread_local std::set<Bus*>* kWaitBuses = nullptr;
thread_local std::map<std::string, uint32_t>* kTokens = nullptr;
thread_local p2p::function<void()> kRebootHandler;
thread_local p2p::function<void(void*)> kListener;
namespace punch {
thread_local WaitGroup* kWaitGroup = nullptr;
}

namespace {

void clearAliases() {
  kMaster = kMaster6 = nullptr;
  kConnections = nullptr;
  kWaitBuses = nullptr;
  kTokens = nullptr;
  punch::kWaitGroup = nullptr;
}

void onOuterChanged() {
  if (configOr<int>("net/ignore_outer_change", 0) != 0) {
    logger::info("ignore outer change");
    return;
  }
  if (kContext) kContext->off("changed");
  reboot();
  if (kMyself) kMyself->trigger("changed");
}

void onDetectError() {
  logger::error("[NET]detect error");
  if (kMyself) kMyself->trigger("error");
  if (kMyself6) kMyself6->trigger("error");
}

}  // namespace

int init() {
  if (p2p::kConfig) p2p::kConfig->produce("net");
  delete kStat;
  kStat = new Stat();
  delete kMyself;
  kMyself = new Peer(AF_INET);
  kMyself->stamp("Peer");
  delete kMyself6;
  kMyself6 = new Peer(AF_INET6);
  kMyself6->stamp("Peer");
  boot();
  return 0;
}

int boot() {
  if (kContext) logger::warn("kContext has existed");
  auto* c = new Context();
  if (c->init() != 0) logger::error("Failed to create object %s!", "Context");
  c->stamp("Context");
  kContext = c;
  c->myself = kMyself;
  c->myself6 = kMyself6;
  c->acceptHandler = [](Connection* conn) {
    if (kListener) kListener(conn);
  };
  logger::info("boot net context:%p", static_cast<void*>(c));
  kMaster = c->socket;
  kMaster6 = c->socket6;
  kConnections = c->connections;
  kWaitBuses = c->waitBuses;
  kTokens = c->tokens;
  punch::kWaitGroup = c->waitGroup;
  c->on("changed", [](Context*) { onOuterChanged(); });
  c->on("error", [](Context*) { onDetectError(); });
  c->start();
  return 0;
}

int reboot() {
  if (kContext && kContext->detecting) return 0;
  std::vector<Address> v4, v6;
  if (kContext && kContext->detector) v4 = kContext->detector->servers;
  if (kContext && kContext->detector6) v6 = kContext->detector6->servers;
  Context* old = kContext;
  kContext = nullptr;
  clearAliases();
  delete old;
  std::vector<Address> all = v4;
  all.insert(all.end(), v6.begin(), v6.end());
  for (Peer* me : {kMyself, kMyself6}) {
    if (me) me->init();
  }
  logger::info("reboot net context, stuns v4:%zu, v6:%zu, %zu", v4.size(), v6.size(), all.size());
  boot();
  if (kRebootHandler) {
    auto handler = kRebootHandler;
    handler();
  } else if (!all.empty() && kContext) {
    kContext->detectWith(all);
  }
  return 0;
}

void destroy() {
  Context* c = kContext;
  kContext = nullptr;
  delete c;
  clearAliases();
  delete kMyself;
  kMyself = nullptr;
  delete kMyself6;
  kMyself6 = nullptr;
  kListener = nullptr;
  delete kStat;
  kStat = nullptr;
}

}  // namespace p2p::net

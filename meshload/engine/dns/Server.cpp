/*
 * Serves the loopback HTTP name service: per-domain Records cache address lists, and Resolvers
 * fill them. handleLookup creates a Record and its resolvers. Each resolver ends in
 * Record::acquire, which sorts and merges the addresses and answers the waiting Responses, or in
 * Record::dieout, which answers them with 404 once no resolver is left. Records live in
 * Server::records until their TTL runs out, their list for a family is empty, or /refresh clears
 * them all. Resolvers are freed through p2p::defer, and Record destruction answers leftover
 * waiters with 503.
 */
#include "dns/Server.h"

#include <arpa/inet.h>
#include <event2/util.h>
#include <netdb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "Config.h"
#include "defer.h"
#include "dns/AddressSorter.h"
#include "framework/utilities.h"
#include "http/http_log.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tcp/connection.h"

namespace p2p::dns {

namespace {

// 600000 ms is 10 minutes; used when no configuration overrides "dns/dns_cache_ttl".
constexpr uint64_t kDefaultTtlMs = 600000;
const char* const kAck = R"({"ret":0,"msg":"ok"})";

// A missing key gives an empty string, which the validators refuse.
std::string queryValue(const http::Request* req, const char* key) {
  auto it = req->query.find(key);
  return it == req->query.end() ? std::string() : it->second;
}

// tmp is sized for an in6_addr so that either parse fits; the length check refuses text too long
// for any address before parsing.
bool validAddress(const std::string& ip) {
  unsigned char tmp[sizeof(in6_addr)];
  return ip.size() < INET6_ADDRSTRLEN &&
         (inet_pton(AF_INET, ip.c_str(), tmp) == 1 || inet_pton(AF_INET6, ip.c_str(), tmp) == 1);
}

// Keeps the first position of a repeated text, so later duplicates cannot move an address.
void appendOnce(std::vector<std::string>& list, const std::string& text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

void removeAll(std::vector<std::string>& list, const std::string& text) {
  list.erase(std::remove(list.begin(), list.end(), text), list.end());
}

}  // namespace

// Bytes are checked as unsigned char so isalnum never gets a negative value.
bool validDomain(const std::string& dn) {
  if (dn.empty() || dn.size() > kMaxDomainLength) return false;
  for (unsigned char c : dn)
    if (!(isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%')) return false;
  return true;
}

// ---- resolvers ----------------------------------------------------------------

void Resolver::error(int code) {
  // With no record, nothing else will free this resolver, so it deletes itself through defer.
  if (!record) {
    HTTP_WARN("record should not be nullptr");
    // Nobody else holds a resolver without a record.
    p2p::defer::del(this);
    return;
  }
  HTTP_WARN("%p %s parse dns error %d", static_cast<void*>(this), className(), code);
  record->dieout(this);
}

void SystemResolver::parse(const std::string& domain, int fam) {
  HTTP_DEBUG("[HTTP]local dns domain:%s, netFamily:%d", domain.c_str(), fam);
  // Stored so Record::acquire answers with the list of the family that was asked.
  family = fam;
  evutil_addrinfo hints{};
  // ADDRCONFIG limits answers to families configured locally; the stream/TCP hints and port "80"
  // keep one entry per address instead of one per socket type.
  hints.ai_flags = EVUTIL_AI_ADDRCONFIG;
  hints.ai_family = fam;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  evutil_addrinfo* res = nullptr;
  const int rc = evutil_getaddrinfo(domain.c_str(), "80", &hints, &res);
  if (rc == 0) {
    std::vector<net::Address> found;
    for (evutil_addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      net::Address a(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen));
      // Addresses that net::Address could not take are skipped.
      if (a.family() != 0) found.push_back(a);
    }
    evutil_freeaddrinfo(res);
    if (!found.empty()) {
      HTTP_DEBUG("[HTTP]local dns success acquire. domain:%s", domain.c_str());
      record->acquire(this, found);
      return;
    }
  } else {
    HTTP_WARN("Error while resolving '%s': %s", domain.c_str(), evutil_gai_strerror(rc));
  }
  // Reached both on a failed lookup and on one that yielded no usable address.
  error(3);
}

// ---- records ------------------------------------------------------------------

Record::Record(Server* s, std::string d) : server(s), domain(std::move(d)) {}

// Resolvers are detached before deletion so none can call back into this record.
Record::~Record() {
  HTTP_DEBUG("[HTTP]Record destroy:%p", static_cast<void*>(this));
  for (Resolver* r : resolvers) {
    r->record = nullptr;
    p2p::defer::del(r);  // its destructor cancels a pending lookup
  }
  resolvers.clear();
  // Requests still waiting get no addresses. A response closed without a
  // status would send nothing and leave its kept-alive connection open, so
  // the asking client would hang until its own timeout: it gets a whole
  // answer and the connection ends.
  std::set<http::Response*> w;
  // Swapping empties waiting before any response is closed, so the loop walks its own copy.
  w.swap(waiting);
  for (http::Response* res : w) {
    res->offAll();
    res->status = 503;
    res->setHeader("Connection", "close");
    res->close();
  }
}

// Results merge with those of earlier resolvers of this record: appendOnce keeps each address once
// and in its first place.
void Record::acquire(Resolver* r, const std::vector<net::Address>& addresses) {
  std::vector<net::Address> sorted;
  if (server) {
    sorted = server->sorted(addresses);
  } else {
    AddressSorter sorter;
    sorted = sorter.sort(addresses);
    sorter.close();
  }
  for (const net::Address& a : sorted) {
    if (a.family() == AF_INET)
      appendOnce(ipv4, a.ipText());
    else if (a.family() == AF_INET6)
      appendOnce(ipv6, a.ipText());
  }
  // Rebuilt from scratch, alternating IPv6 and IPv4 by position: ipv6 [A,B] and ipv4 [x] give A,
  // x, B.
  merged.clear();
  for (size_t i = 0; i < std::max(ipv4.size(), ipv6.size()); ++i) {
    if (i < ipv6.size()) appendOnce(merged, ipv6[i]);
    if (i < ipv4.size()) appendOnce(merged, ipv4[i]);
  }
  const std::string list = getIPList(r ? r->family : 0);
  // A nonzero updateTime ends `resolving()`, so the next lookup may apply the TTL check.
  updateTime = server ? server->now() : static_cast<uint64_t>(p2p::time::currentMilliSecond());
  HTTP_DEBUG("domain %s, %zu RR: %s", domain.c_str(), list.size(), list.c_str());
  std::set<http::Response*> w;
  w.swap(waiting);
  for (http::Response* res : w) {
    res->offAll();
    res->status = 200;
    res->setHeader("Connection", "close");
    res->setBody(list);
    res->close();
  }
}

// Only a resolver still held is freed; a repeated call for the same one does nothing to it.
void Record::dieout(Resolver* r) {
  if (resolvers.erase(r)) {
    r->record = nullptr;
    p2p::defer::del(r);  // its own code may still be running
  }
  // Other resolvers may still succeed, so waiters keep waiting until the last one ends.
  if (!resolvers.empty()) return;
  std::set<http::Response*> w;
  w.swap(waiting);
  for (http::Response* res : w) {
    res->offAll();
    res->status = 404;
    res->close();
  }
}

// Family 0 gives the merged list; any family other than 0, AF_INET6 or AF_INET gives "". Two
// addresses a and b give "a;b;".
std::string Record::getIPList(int family) const {
  const std::vector<std::string>* list = nullptr;
  if (family == 0)
    list = &merged;
  else if (family == AF_INET6)
    list = &ipv6;
  else if (family == AF_INET)
    list = &ipv4;
  std::string out;
  if (list)
    for (const std::string& ip : *list) out += ip + ";";
  HTTP_DEBUG("[HTTP]Record getIPList:%p, result:%s", static_cast<const void*>(this), out.c_str());
  return out;
}

// Only lists that already hold the address change: every copy goes and one is appended at the end.
void Record::tailIP(const std::string& ip) {
  HTTP_DEBUG("[HTTP]Record tailIP:%s.", ip.c_str());
  for (auto* list : {&ipv4, &ipv6, &merged}) {
    if (std::find(list->begin(), list->end(), ip) == list->end()) continue;
    removeAll(*list, ip);
    list->push_back(ip);
  }
}

void Record::delIP(const std::string& ip) {
  HTTP_DEBUG("[HTTP]Record delIP:%s.", ip.c_str());
  for (auto* list : {&ipv4, &ipv6, &merged}) removeAll(*list, ip);
}

// ---- service ------------------------------------------------------------------

// Four public resolvers; the lookups here do not read them.
const char* const Server::kBuiltinModule =
    R"({"dns_servers":"223.5.5.5,119.29.29.29,180.76.76.76,114.114.114.114"})";

Server::Server() = default;

// The test clock, when set, replaces wall time.
uint64_t Server::now() const {
  return clock_ ? clock_() : static_cast<uint64_t>(p2p::time::currentMilliSecond());
}

std::vector<net::Address> Server::sorted(const std::vector<net::Address>& addresses) const {
  if (sorter_) return sorter_(addresses);
  AddressSorter sorter;
  std::vector<net::Address> out = sorter.sort(addresses);
  sorter.close();
  return out;
}

Server::~Server() {
  clear();
}

int Server::init() {
  http::Server::init();
  name = http::tcp::kResolverHost;
  resolverSet |= kSystemResolver;
  return 0;
}

// The map is emptied before any Record is deleted, so code run while waiters close sees no record.
void Server::clear() {
  std::map<std::string, Record*> all;
  all.swap(records);
  for (auto& [d, rec] : all) delete rec;
}

int Server::destroy() {
  clear();
  // Runs pending deferred deletions, such as resolvers freed by Record destructors, before the
  // base server is destroyed.
  p2p::defer::process();
  return http::Server::destroy();
}

int Server::prepare() {
  http::Server::prepare();
  if (p2p::kConfig) {
    p2p::kConfig->produce("dns");
    // The built-in module is written only when the "dns" module has no nonzero update_time.
    if (p2p::kConfig->as<int>("dns/update_time", 0) == 0)
      p2p::kConfig->update("dns", kBuiltinModule);
  }
  get(http::EqualMatch("/d"), [this](http::Request* q, http::Response* s) { handleLookup(q, s); });
  get(http::EqualMatch("/refresh"),
      [this](http::Request* q, http::Response* s) { handleRefresh(q, s); });
  get(http::EqualMatch("/tail"),
      [this](http::Request* q, http::Response* s) { handleEdit(q, s, false); });
  get(http::EqualMatch("/del"),
      [this](http::Request* q, http::Response* s) { handleEdit(q, s, true); });
  return 0;
}

// Only the system resolver kind can be built, and only when its bit is set in resolverSet.
std::vector<Resolver*> Server::defaultResolvers() {
  std::vector<Resolver*> out;
  // The HTTP and asynchronous-DNS kinds are never selected and not built.
  if (resolverSet & kSystemResolver)
    out.push_back(p2p::Object::create<SystemResolver>("SystemResolver"));
  return out;
}

void Server::handleLookup(http::Request* req, http::Response* res) {
  const std::string domain = queryValue(req, "dn");
  if (!validDomain(domain)) {
    if (!domain.empty()) HTTP_WARN("[HTTP]refused dns domain of %zu bytes", domain.size());
    // A bad request gets status 400 and no body.
    res->status = 400;
    return;
  }
  // Read as atoi would, without its undefined overflow.
  const long fam = std::strtol(queryValue(req, "family").c_str(), nullptr, 10);
  // A missing family reads as 0 (merged list); values outside the int range become -1, which
  // matches no list.
  const int family = fam < INT32_MIN || fam > INT32_MAX ? -1 : static_cast<int>(fam);

  auto it = records.find(domain);
  // A record still resolving is kept whatever its age.
  if (it != records.end() && !it->second->resolving()) {
    Record* rec = it->second;
    const uint64_t t = now();
    // Unsigned subtraction: with updateTime 1000 and now 700 the age wraps to a huge value and the
    // record is evicted.
    const uint64_t age = t - rec->updateTime;  // a future update time counts as very old
    const uint64_t ttl =
        p2p::kConfig ? p2p::kConfig->as<unsigned long long>("dns/dns_cache_ttl", kDefaultTtlMs)
                     : kDefaultTtlMs;
    // An empty list for this family also evicts, so a request for another family triggers a new
    // lookup.
    if (rec->getIPList(family).empty() || age > ttl) {
      HTTP_DEBUG("[HTTP]handle request dns ttl delete or result empty. recordTime:%llu, ttl:%llu",
                 static_cast<unsigned long long>(age), static_cast<unsigned long long>(ttl));
      records.erase(it);
      delete rec;
    }
  }

  Record* rec;
  if (auto found = records.find(domain); found != records.end()) {
    rec = found->second;
  } else {
    rec = new Record(this, domain);
    // The record is registered before any resolver runs, since a lookup may finish inside parse.
    records[domain] = rec;
    ++lookups_;
    std::vector<Resolver*> made = makeResolvers_ ? makeResolvers_() : defaultResolvers();
    // All resolvers are attached before any starts, so one that fails at once cannot leave the set
    // empty while others are still unattached.
    for (Resolver* r : made) {
      r->record = rec;
      rec->resolvers.insert(r);
    }
    for (Resolver* r : made) {
      // A resolver that ended already has left the record.
      if (records.count(domain) && records[domain] == rec && rec->resolvers.count(r))
        r->parse(domain, family);
    }
  }

  const std::string list = rec->getIPList(family);
  if (!list.empty()) {
    res->status = 200;
    res->setBody(list);
    return;
  }
  // Every resolver has ended without an address, so there is nothing to wait for.
  if (rec->resolvers.empty()) {
    res->status = 404;
    return;
  }
  // Waits for the running lookup; a client that goes away leaves the set.
  res->on("error", [this, domain](http::Response* r) {
    if (auto w = records.find(domain); w != records.end()) w->second->waiting.erase(r);
    r->offAll();
    r->close();
  });
  rec->waiting.insert(res);
}

void Server::handleRefresh(http::Request* req, http::Response* res) {
  HTTP_DEBUG("[HTTP]handle request refresh dns cache:%s", req->urlText());
  // Waiting requests of every record get 503 through the Record destructors.
  clear();
  HTTP_DEBUG("[HTTP]handle request refresh dns cache retStr:%s", kAck);
  res->status = 200;
  res->setBody(std::string(kAck));
}

void Server::handleEdit(http::Request* req, http::Response* res, bool del) {
  HTTP_DEBUG(del ? "[HTTP]handle request del domain ip cache:%s"
                 : "[HTTP]handle request tail domain ip cache:%s",
             req->urlText());
  const std::string domain = queryValue(req, "dn");
  const std::string ip = queryValue(req, "ip");
  if (!validDomain(domain) || !validAddress(ip)) {
    res->status = 400;
    return;
  }
  // An unknown domain is not an error: the request still gets the ack.
  if (auto it = records.find(domain); it != records.end()) {
    if (del)
      it->second->delIP(ip);
    else
      it->second->tailIP(ip);
  }
  HTTP_DEBUG(del ? "[HTTP]handle request del domain ip cache:%s"
                 : "[HTTP]handle request tail domain ip cache:%s",
             kAck);
  res->status = 200;
  res->setBody(std::string(kAck));
}

Server* startService(http::Hub* hub) {
  auto* s = p2p::Object::create<Server>("Server");
  // Without a hub nothing would own the service, so it is destroyed and freed here.
  if (!hub) {
    HTTP_WARN("http module hasn\u2018t been inited!");
    s->destroy();
    delete s;
    return nullptr;
  }
  // The hub takes ownership only when adding succeeds; otherwise the service is freed here.
  if (hub->add(s) != 0) {
    s->destroy();
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace p2p::dns

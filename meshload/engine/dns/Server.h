// The local name service of an engine: a virtual host on its private
// name-service engine, reached over loopback HTTP at
// "http://127.0.0.1:<kDnsPort>/resolver.meshload/...". The owner's TCP
// client connections ask it for a host's addresses and report addresses
// that failed; lookups run on the name-service thread, so a blocking system
// lookup never stalls the owner's loop.
//
// Routes (GET):
//   /d?dn=<domain>[&family=<0|AF_INET|AF_INET6>]
//       200 "a;b;...;" (each address followed by ";"), 404 when the lookup
//       found nothing, 400 without a valid domain. A request that comes
//       while a lookup runs waits for it.
//   /refresh                    200 {"ret":0,"msg":"ok"}; empties the cache
//                               (requests waiting for a lookup get 503)
//   /tail?dn=<domain>&ip=<addr> 200 ack; the address moves to the end
//   /del?dn=<domain>&ip=<addr>  200 ack; the address leaves the lists
//       400 for a missing or invalid domain or address.
//
// One record per domain (case-sensitive), its addresses ordered by
// destination address selection and, for family 0, interleaved IPv6 first.
// A record serves for "dns/dns_cache_ttl" milliseconds (10 minutes).
//
// Everything runs on the name-service engine's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/Object.h"
#include "framework/test_access.h"
#include "http/server.h"
#include "net/Address.h"

namespace p2p::http {
class Hub;
class Response;
}  // namespace p2p::http

namespace p2p::dns {

class Record;
class Server;

// Longest domain text the service looks up (a DNS name has at most 253
// characters; room for an IPv6 literal with a zone).
constexpr size_t kMaxDomainLength = 253;

// Whether a query value is a domain the service looks up: 1 to 253
// characters of letters, digits, ".", "-", "_", and ":" and "%" for IPv6
// literals. Anything else is refused before a lookup.
bool validDomain(const std::string& dn);

class Resolver : public p2p::Object {
 public:
  ~Resolver() override = default;
  int init() override { return 0; }
  // Looks the domain up; ends in `record->acquire` with the addresses or in
  // `error`. May finish before it returns.
  virtual void parse(const std::string& domain, int family) = 0;
  // Ends the lookup without result: the record frees this resolver.
  virtual void error(int code);

  Record* record = nullptr;
  int family = 0;
};

// The system resolver (getaddrinfo): blocks the thread until it answers.
class SystemResolver : public Resolver {
 public:
  void parse(const std::string& domain, int family) override;
};

class Record {
 public:
  explicit Record(Server* server, std::string domain);
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // A resolver found addresses: sorted and merged into the lists, waiting
  // requests answered.
  void acquire(Resolver* r, const std::vector<net::Address>& addresses);
  // A resolver ended without result; with none left the waiting requests
  // get 404.
  void dieout(Resolver* r);
  // The list text for a family: each address followed by ";".
  std::string getIPList(int family) const;
  void tailIP(const std::string& ip);
  void delIP(const std::string& ip);
  // A lookup still runs and nothing has been found yet.
  bool resolving() const { return updateTime == 0 && !resolvers.empty(); }

  Server* server;
  std::set<Resolver*> resolvers;
  std::string domain;
  std::vector<std::string> ipv4, ipv6, merged;
  uint64_t updateTime = 0;
  std::set<http::Response*> waiting;
};

class Server : public http::Server {
 public:
  enum ResolverKind : uint8_t { kHttpResolver = 4, kEventResolver = 2, kSystemResolver = 1 };

  Server();
  ~Server() override;

  int init() override;
  int destroy() override;
  // Makes sure of the "dns" configuration module and registers the routes.
  int prepare() override;

  // Frees every record; their waiting requests get 503 and are closed.
  void clear();

  std::map<std::string, Record*> records;
  uint8_t resolverSet = 0;

  static const char* const kBuiltinModule;

 private:
  friend class Record;
  friend struct p2p::test::Access;
  // Wall-clock milliseconds since the epoch.
  uint64_t now() const;
  // The addresses of a lookup in destination address selection order.
  std::vector<net::Address> sorted(const std::vector<net::Address>& addresses) const;

  // Tests replace the resolvers (the system resolver by default), the clock
  // and the order with their own; empty means the real one.
  std::function<std::vector<Resolver*>()> makeResolvers_;
  std::function<uint64_t()> clock_;
  std::function<std::vector<net::Address>(const std::vector<net::Address>&)> sorter_;
  // Lookups started.
  uint64_t lookups_ = 0;

  void handleLookup(http::Request* req, http::Response* res);
  void handleRefresh(http::Request* req, http::Response* res);
  void handleEdit(http::Request* req, http::Response* res, bool del);
  std::vector<Resolver*> defaultResolvers();
};

// The service's start on a name-service engine: creates and initialises
// the service and adds it to the engine's hub, which prepares it (routes)
// and owns it; it goes with the hub. Null (with a warning) without a hub.
Server* startService(http::Hub* hub);

}  // namespace p2p::dns

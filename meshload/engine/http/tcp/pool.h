// Client connections kept per origin so that consecutive requests to one
// server reuse an open connection. One `ConnPools` per engine thread
// (`kConnPools`); no limit on connections, idle ones stay until their
// server closes them or the pools go.
#pragma once

#include <map>
#include <set>
#include <string>

#include "framework/Object.h"

namespace p2p::http::tcp {

class Connection;

// The URL up to the first "/" at or after index 8; the whole URL without one.
std::string originOf(const std::string& url);

class ConnPool : public p2p::Object {
 public:
  explicit ConnPool(std::string o) : origin(std::move(o)) {}
  ~ConnPool() override;
  int init() override;
  int destroy() override;
  // An idle connection, or a new one; null when none could start.
  Connection* get();

  std::string origin;
  uint64_t rcvBufSize = 0;
  int hostNetFamily = 0;
  std::string proxyHost;
  int proxyPort = 0;
  uint8_t delayAck = 0;
  // Its connections go to public addresses only (kPublicOrigin requests).
  bool publicOnly = false;
  std::set<Connection*> idle;
  std::set<Connection*> busy;
};

class ConnPools {
 public:
  virtual ~ConnPools();
  // The pool of an origin; requests to public addresses only have pools of
  // their own, so that they never reuse a connection made without the rule.
  ConnPool* get(const std::string& origin, bool publicOnly = false);
  Connection* newConn(const std::string& url, bool publicOnly = false);
  void setRcvBufSize(const std::string& url, uint64_t bytes, bool publicOnly = false);
  void setHostNetFamily(const std::string& url, int family, bool publicOnly = false);
  void setHttpProxy(const std::string& url, const std::string& host, int port,
                    bool publicOnly = false);
  void setDelayACK(const std::string& url, bool flag, bool publicOnly = false);

  std::map<std::string, ConnPool*> pools;
};

// The engine's pools (null on an engine without them).
extern thread_local ConnPools* kConnPools;

}  // namespace p2p::http::tcp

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
  std::set<Connection*> idle;
  std::set<Connection*> busy;
};

class ConnPools {
 public:
  virtual ~ConnPools();
  ConnPool* get(const std::string& origin);
  Connection* newConn(const std::string& url);
  void setRcvBufSize(const std::string& url, uint64_t bytes);
  void setHostNetFamily(const std::string& url, int family);
  void setHttpProxy(const std::string& url, const std::string& host, int port);
  void setDelayACK(const std::string& url, bool flag);

  std::map<std::string, ConnPool*> pools;
};

// The engine's pools (null on an engine without them).
extern thread_local ConnPools* kConnPools;

}  // namespace p2p::http::tcp

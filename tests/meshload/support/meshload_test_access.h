// The tests' way into Meshload internals that the library keeps private:
// the classes name p2p::test::Access as a friend (framework/test_access.h),
// and only this header defines it.
#pragma once

#include <event2/event.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dns/Server.h"
#include "framework/utilities.h"
#include "http/hub.h"
#include "http/stream.h"
#include "http/tcp/connection.h"
#include "http/xntp/connection.h"
#include "rado/TaskStatModule.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "vod/Reporter.h"

namespace p2p::test {

struct Access {
  // ---- HTTP over a peer connection
  // Binds a peer HTTP connection to an own name and a transmission without
  // a peer connection (transmissions joined back to back).
  static void bind(http::xntp::Connection& c, const std::string& own, net::xntp::Transmission* t) {
    c.bind(own, t);
  }

  // ---- hub
  static const std::set<http::IListener*>& listeners(const http::Hub& h) { return h.listeners; }
  static const std::map<std::string, http::Server*>& servers(const http::Hub& h) {
    return h.servers;
  }
  static const std::set<http::Request*>& pending(const http::Hub& h) { return h.pending; }

  // ---- task statistics and the job report
  static void setClock(rado::TaskStatModule& m, std::function<int64_t()> nowMs) {
    m.clock_ = std::move(nowMs);
  }
  static void setRandom(rado::TaskStatModule& m, std::function<int()> random) {
    m.random_ = std::move(random);
  }
  static std::map<std::string, rado::TaskStatInfoStruct>& records(rado::TaskStatModule& m) {
    return m.records_;
  }
  static std::list<rado::TaskStatInfoStruct>& pending(rado::TaskStatModule& m) {
    return m.pending_;
  }
  static std::list<std::string>& reportCache(rado::TaskStatModule& m) { return m.reportCache_; }
  static int64_t& lastReportTime(rado::TaskStatModule& m) { return m.lastReportTime_; }
  static size_t reportsInFlight(const rado::TaskStatModule& m) { return m.inFlight_.size(); }
  // Takes the reports that would be posted (null: post them again).
  static void setSender(rado::TaskStatModule& m, std::function<void(const std::string&)> send) {
    m.sender_ = std::move(send);
  }
  // Empty, with the real clock and generator again.
  static void reset(rado::TaskStatModule& m) {
    m.records_.clear();
    m.pending_.clear();
    m.reportCache_.clear();
    m.lastReportTime_ = 0;
    m.clock_ = [] { return time::currentMilliSecond(); };
    m.random_ = [] { return ::rand(); };
    m.sender_ = nullptr;
  }

  // ---- name service
  static void setResolvers(dns::Server& s, std::function<std::vector<dns::Resolver*>()> make) {
    s.makeResolvers_ = std::move(make);
  }
  static void setClock(dns::Server& s, std::function<uint64_t()> now) { s.clock_ = std::move(now); }
  static void setSorter(
      dns::Server& s,
      std::function<std::vector<net::Address>(const std::vector<net::Address>&)> sort) {
    s.sorter_ = std::move(sort);
  }
  static uint64_t lookups(const dns::Server& s) { return s.lookups_; }

  // ---- TCP connections
  static std::set<std::string> attemptAddresses(const http::tcp::Connection& c) {
    return c.attemptAddresses();
  }
  static event* attemptTimer(const http::tcp::Connection& c) { return c.attemptTimer_; }
  // The server side's time limit: its timer (null when none runs), what it
  // limits ("idle", "header") and its length in ms.
  static event* serverTimer(const http::tcp::Connection& c) { return c.serverTimer_; }
  static std::string serverTimerWhat(const http::tcp::Connection& c) { return c.serverTimerWhat_; }
  static uint64_t serverTimerMs(const http::tcp::Connection& c) { return c.serverTimerMs_; }
  // Whether the next request waits for the queued answers to drain.
  static bool holding(const http::tcp::Connection& c) { return c.holding_; }
  static size_t outputLength(const http::tcp::Connection& c) { return c.outputLength(); }
  // One read callback's own reads into the channel's input: 0 or the error.
  static int readMore(http::tcp::Connection& c) { return c.readMore(); }

  // ---- stream factory
  static void setStreamKinds(http::IStream* (*make)(const char*)) {
    http::IStream::testKinds_ = make;
  }

  // ---- flow reporter
  static void setFullReport(vod::Reporter& r, bool full) { r.fullReport_ = full; }
  static void setFailures(vod::Reporter& r, int32_t n) { r.failures_ = n; }

  // ---- the answers of the maker's services, as their requests' handlers
  // take them (the request must be the one the owner waits for)
  static void nodeIdAnswer(rado::cache::Context& c, http::Request* r) { c.idSuccess(r); }
  static void judgeAnswer(rado::cache::Context& c, http::Request* r) { c.judgeSuccess(r); }
  static void metadataAnswer(rado::cache::Resource& res, http::Request* r) {
    res.metaSuccess(r, false);
  }
  // Deletes r (later, as the owner does).
  static void addressAnswer(rado::cache::Resource& res, http::Request* r) { res.xcdnComplete(r); }
  static void flowAnswer(vod::Reporter& rep, uint32_t status, const std::string& body) {
    rep.onSuccess(status, body);
  }
};

}  // namespace p2p::test

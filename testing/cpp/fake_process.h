#pragma once

// Starting and stopping the Python fakes of outside services.
//
// A fake is testing/fakes/<name>.py, built on testing/fakes/fakebase.py. It
// listens on two ephemeral ports of one loopback host: the service port
// (HTTP, or HTTPS when given a certificate) and a plain-HTTP control port
// where a test sets faults and reads back what the fake received. Once both
// listen it prints one line to stdout, "LISTENING <port> CONTROL <port>";
// FakeProcess waits for exactly that line, never for a period of time.
//
//   lirra::testing::TestCa ca;  // test_ca.h
//   lirra::testing::FakeProcess cdn("cdn_fake", {"--generate", "/a.bin=5000000"},
//                                   {.host = "::1", .tls = ca.server()});
//   cdn.setFault(R"({"path": "/a.bin", "stall_ms": 3000, "stall_after": 65536, "times": 1})");
//   ... download https://[::1]:<cdn.port()>/a.bin trusting ca.caCert() ...
//   EXPECT_EQ(cdn.stats()["connections"], 2);
//   nlohmann::json requests = cdn.requests("/a.bin");
//
// The control routes every fake has (fakebase.py documents the fields):
//   GET /__control/stats, GET /__control/requests[?path=], POST and DELETE
//   /__control/faults, POST /__control/reset; a fake may add more, reached
//   through control().
//
// Lifetime: the destructor stops the fake (SIGTERM, then SIGKILL after a
// grace period) and reaps it. The fake also ends when the test process dies:
// it gets SIGKILL through PR_SET_PDEATHSIG, and exits when the pipe on its
// stdin closes. PR_SET_PDEATHSIG fires when the *thread* that started the
// fake ends, so start fakes from a thread that outlives them (the test's
// own thread does).
//
// A fake not built on fakebase.py may print just "LISTENING <port>"; its
// control routes are then taken to be on the service port (reachable by
// control() only over plain HTTP).
//
// Errors (the fake exits early, prints something else, does not answer)
// throw std::runtime_error; the fake's stderr goes to the test's stderr.

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "http_client.h"

namespace lirra::testing {

struct TlsFiles {
  std::string certFile;  // PEM server certificate
  std::string keyFile;   // its PEM private key
};

struct FakeOptions {
  // Loopback address the fake listens on: "127.0.0.1" or "::1".
  std::string host = "127.0.0.1";
  // Set both to serve HTTPS on the service port.
  TlsFiles tls = {};
  // How long to wait for the LISTENING line. Generous: a fake normally
  // listens within a few tenths of a second, but a machine busy with a
  // parallel build and test run has been seen to take over 20 s.
  std::chrono::milliseconds startTimeout = std::chrono::seconds(60);
  // Log every request to stderr.
  bool verbose = false;
  // Pass --host, --tls-cert/--tls-key and --verbose (the fakebase.py
  // options). A fake with other option names gets only `args`; host and
  // tls then still tell FakeProcess how to reach it.
  bool commonArgs = true;
};

class FakeProcess {
 public:
  // Starts `python3 -B -S testing/fakes/<name>.py --host H [--tls-cert C
  // --tls-key K] [--verbose] args...` and waits for its LISTENING line.
  // `name` may also be a path to a script (it then contains a slash).
  FakeProcess(const std::string& name, const std::vector<std::string>& args = {},
              FakeOptions options = {});
  ~FakeProcess();
  FakeProcess(FakeProcess&& other) noexcept;
  FakeProcess& operator=(FakeProcess&& other) noexcept;
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  int controlPort() const { return controlPort_; }
  pid_t pid() const { return pid_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:<port>" + path, "https://[::1]:<port>" + path, ...
  std::string url(std::string_view path = "/") const;

  // One request on the control port (a new connection each time).
  HttpResponse control(std::string_view method, std::string_view target,
                       std::string_view body = {}) const;
  // POST /__control/faults with a fault such as {"path": "/a.bin",
  // "status": 503, "times": 1}, given as a JSON object or as JSON text
  // (R"({"path": "*", "stall_ms": 500})"); throws unless accepted.
  void setFault(const nlohmann::json& fault) const;
  void clearFaults() const;
  // Forgets faults, recorded requests and counters.
  void reset() const;
  // {"connections", "open_connections", "requests", "tls_failures"}.
  nlohmann::json stats() const;
  // Every request received, oldest first; only those for `path` if given.
  nlohmann::json requests(std::string_view path = {}) const;

  // Stops the fake: SIGTERM, then SIGKILL after `grace`; reaps it and
  // returns its wait status. Does nothing (returns -1) when already stopped.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;  // write end of the fake's stdin; closing it ends the fake
  std::string host_;
  int port_ = 0;
  int controlPort_ = 0;
  bool tls_ = false;
};

}  // namespace lirra::testing

#pragma once

#include <string>
#include <vector>

#include "fake_process.h"
#include "temp_dir.h"

namespace lirra::testing {

// A test CA with one server certificate, made by testing/make-test-ca.sh
// into a temporary folder that goes with the object.
//
//   TestCa ca;                                   // localhost, 127.0.0.1, ::1
//   FakeProcess cdn("cdn_fake", {}, {.tls = ca.server()});
//   TlsFiles wrong = ca.issue("wrong", {"elsewhere.test"});
//
// Keys are ECDSA P-256 with SHA-256 signatures. Throws std::runtime_error
// when the script fails.
class TestCa {
 public:
  // names: subjectAltName entries of the server certificate (DNS names or
  // IP addresses); ipAsDns also lists each IP address as a DNS name, for
  // TLS stacks that match only DNS entries (mbedtls 2.28).
  explicit TestCa(const std::vector<std::string>& names = {"localhost", "127.0.0.1", "::1"},
                  bool ipAsDns = false);

  const std::string& dir() const { return dir_.path(); }
  std::string caCert() const { return dir_.file("ca.pem"); }
  std::string caKey() const { return dir_.file("ca.key"); }
  // server.pem and server.key.
  TlsFiles server() const { return {dir_.file("server.pem"), dir_.file("server.key")}; }

  // Another certificate from the same CA: <prefix>.pem and <prefix>.key.
  TlsFiles issue(const std::string& prefix, const std::vector<std::string>& names,
                 bool ipAsDns = false) const;

 private:
  TempDir dir_;
};

}  // namespace lirra::testing

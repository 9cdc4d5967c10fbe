#pragma once

// The maker's services fake (testing/fakes/maker_fake.py) over HTTPS, one
// per test program, its test CA trusted by the engine's TLS. Tests reset it
// between cases through its control port.

#include "fake_process.h"
#include "http/tcp/ca_certs.h"
#include "test_ca.h"

namespace meshloadtest {

inline lirra::testing::FakeProcess& maker() {
  static lirra::testing::TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (p2p::CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  static lirra::testing::FakeProcess fake("maker_fake", {}, {.tls = ca.server()});
  return fake;
}

}  // namespace meshloadtest

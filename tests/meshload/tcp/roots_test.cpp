// The trusted root store: what a CA file adds, and a certificate that does
// not parse costing nobody else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http/tcp/ca_certs.h"
#include "test_ca.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TrustedRoots, CaFilesAndBrokenCertificates) {
  lirra::testing::TestCa one;
  lirra::testing::TestCa two;
  const std::string a = slurp(one.caCert());
  const std::string b = slurp(two.caCert());
  ASSERT_FALSE(a.empty());

  // A bundle with a damaged certificate between two good ones.
  std::string broken = b;
  broken[broken.size() / 2] = broken[broken.size() / 2] == 'A' ? 'B' : 'A';
  const std::string bundle = one.dir() + "/bundle.pem";
  std::ofstream(bundle) << a
                        << "-----BEGIN CERTIFICATE-----\nMIIBroken\n-----END CERTIFICATE-----\n"
                        << b;

  p2p::CaCertsStore store;
  EXPECT_EQ(store.loadFile(bundle), 2) << "the good certificates stay";
  EXPECT_EQ(store.count(), 2);
  EXPECT_EQ(store.loadFile(one.dir() + "/missing.pem"), -1);
  EXPECT_EQ(store.count(), 2);

  p2p::CaCertsStore empty;
  const std::string junk = one.dir() + "/junk.pem";
  std::ofstream(junk) << "no certificate here\n";
  EXPECT_EQ(empty.loadFile(junk), -1);
  EXPECT_EQ(empty.count(), 0);
}

TEST(TrustedRoots, ProcessStoreHoldsSystemBundleAndExtraFile) {
  lirra::testing::TestCa ca;
  p2p::CaCertsStore system;
  const int systemCount = system.loadFile(p2p::CaCertsStore::kSystemBundle);
  ASSERT_GT(systemCount, 0) << "ca-certificates is installed";
  p2p::CaCertsStore::setExtraCaFile(ca.caCert());
  p2p::CaCertsStore& store = p2p::CaCertsStore::instance();
  EXPECT_EQ(store.count(), systemCount + 1);
  EXPECT_EQ(&store, &p2p::CaCertsStore::instance()) << "loaded once";
}

// The extra CA comes from the settings only: a variable of the environment
// that once named it adds nothing.
TEST(TrustedRoots, TheEnvironmentAddsNoRoot) {
  lirra::testing::TestCa ca;
  ASSERT_EQ(setenv("LIRRA_EXTRA_CA_FILE", ca.caCert().c_str(), 1), 0);
  p2p::CaCertsStore::setExtraCaFile("");
  p2p::CaCertsStore system;
  const int systemCount = system.loadFile(p2p::CaCertsStore::kSystemBundle);
  ASSERT_GT(systemCount, 0) << "ca-certificates is installed";
  p2p::CaCertsStore store;
  store.loadSystem();
  EXPECT_EQ(store.count(), systemCount);
  p2p::CaCertsStore::setExtraCaFile(ca.caCert());
  p2p::CaCertsStore withSetting;
  withSetting.loadSystem();
  EXPECT_EQ(withSetting.count(), systemCount + 1) << "the setting still adds it";
  unsetenv("LIRRA_EXTRA_CA_FILE");
}

}  // namespace

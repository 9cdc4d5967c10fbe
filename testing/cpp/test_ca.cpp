#include "test_ca.h"

#include <stdexcept>

#include "run_command.h"
#include "testing_dirs.h"

namespace lirra::testing {

namespace {

void runScript(const std::string& dir, const std::string& prefix,
               const std::vector<std::string>& names, bool ipAsDns) {
  std::vector<std::string> argv = {"bash", testingDir() + "/make-test-ca.sh", "--prefix", prefix};
  if (ipAsDns) argv.push_back("--ip-as-dns");
  argv.push_back("--");
  argv.push_back(dir);
  argv.insert(argv.end(), names.begin(), names.end());
  int rc = runCommand(argv);
  if (rc != 0) throw std::runtime_error("make-test-ca.sh failed with " + std::to_string(rc));
}

}  // namespace

TestCa::TestCa(const std::vector<std::string>& names, bool ipAsDns) {
  runScript(dir_.path(), "server", names, ipAsDns);
}

TlsFiles TestCa::issue(const std::string& prefix, const std::vector<std::string>& names,
                       bool ipAsDns) const {
  runScript(dir_.path(), prefix, names, ipAsDns);
  return {dir_.file(prefix + ".pem"), dir_.file(prefix + ".key")};
}

}  // namespace lirra::testing

/*
 * Holds the process-wide set of trusted CA certificates as one mbedtls chain. instance() builds it
 * lazily: first the system bundle, then an extra CA file whose path setExtraCaFile recorded
 * earlier. kExtraMutex guards that path and the loaded flag, so a different path given after
 * loading is kept but only warned about.
 */
#include "http/tcp/ca_certs.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "http/http_log.h"

namespace p2p {

namespace {
std::mutex kExtraMutex;
std::string kExtraCaFile;
bool kLoaded = false;  // the process store was loaded; under kExtraMutex
}  // namespace

CaCertsStore::CaCertsStore() {
  mbedtls_x509_crt_init(&chain_);
}
CaCertsStore::~CaCertsStore() {
  mbedtls_x509_crt_free(&chain_);
}

void CaCertsStore::setExtraCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(kExtraMutex);
  if (kLoaded && path != kExtraCaFile) {
    HTTP_WARN("[HTTP]extra CA file %s comes after the trusted roots were loaded: not used",
              path.c_str());
  }
  kExtraCaFile = path;
}

CaCertsStore& CaCertsStore::instance() {
  // Lives until the process ends; created and loaded once.
  static CaCertsStore* store = [] {
    // The store is allocated and never freed, so connections that end during static destruction
    // can still use its chain.
    auto* s = new CaCertsStore();
    s->loadSystem();
    std::lock_guard<std::mutex> lock(kExtraMutex);
    kLoaded = true;
    return s;
  }();
  return *store;
}

int CaCertsStore::count() const {
  int n = 0;
  // The first certificate lives inline in chain_; an initialised but empty chain has raw.len 0, so
  // an empty store counts 0 rather than 1.
  for (const mbedtls_x509_crt* c = &chain_; c && c->raw.len > 0; c = c->next) ++n;
  return n;
}

int CaCertsStore::loadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    HTTP_WARN("[HTTP]cannot read CA file %s", path.c_str());
    return -1;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The count before and after gives what this file added, since a PEM parse can add some
  // certificates and still return a nonzero count of failed ones.
  const int before = count();
  // PEM input is passed with its terminating NUL byte in the length.
  int r = mbedtls_x509_crt_parse(&chain_, reinterpret_cast<const unsigned char*>(text.c_str()),
                                 text.size() + 1);
  if (r != 0) HTTP_WARN("mbedtls_x509_crt_parse root failed:%d", r);
  const int added = count() - before;
  // Example: a file of 3 certificates with one corrupt makes parse return 1 with a warning, and
  // loadFile returns 2.
  return added > 0 ? added : -1;
}

void CaCertsStore::loadSystem() {
  // The bundle's result is not checked here; loadFile already warns when it cannot be read.
  loadFile(kSystemBundle);
  std::string extra;
  {
    std::lock_guard<std::mutex> lock(kExtraMutex);
    extra = kExtraCaFile;
  }
  if (!extra.empty() && loadFile(extra) < 0)
    HTTP_WARN("[HTTP]extra CA file %s gave no certificate", extra.c_str());
}

}  // namespace p2p

// The certificate authorities that every TLS client connection trusts:
// the system CA bundle plus, optionally, one extra CA file named by a
// setting (how tests trust their own test CA). The extra file comes from
// the settings only: nothing in the environment adds a trusted root. Loaded once per process, on
// first use; read-only afterwards, shared by every engine thread.
#pragma once

#include <mbedtls/x509_crt.h>

#include <string>

namespace p2p {

class CaCertsStore {
 public:
  // The system bundle read by loadSystem.
  static constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

  // The process-wide store; the first call loads it (once, even when
  // threads race).
  static CaCertsStore& instance();

  // The extra CA file to read on load. Only effective before the first
  // `instance()` call of the process; a different file named later is
  // logged as not used.
  static void setExtraCaFile(const std::string& path);

  // Adds the certificates of one PEM file; how many parsed, or -1 when the
  // file cannot be read or none parsed. Certificates that fail to parse are
  // left out without costing the others (warning with the count).
  int loadFile(const std::string& path);
  // Fills the store from the system bundle and the extra CA file.
  void loadSystem();

  mbedtls_x509_crt* chain() { return &chain_; }
  // Number of certificates held.
  int count() const;

  CaCertsStore();
  ~CaCertsStore();
  CaCertsStore(const CaCertsStore&) = delete;
  CaCertsStore& operator=(const CaCertsStore&) = delete;

 private:
  mbedtls_x509_crt chain_;
};

}  // namespace p2p

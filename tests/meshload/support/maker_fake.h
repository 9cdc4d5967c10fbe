#pragma once

// The maker's services fake (testing/fakes/maker_fake.py) over HTTPS, one
// per test program, its test CA trusted by the engine's TLS. Tests reset it
// between cases through its control port.

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_process.h"
#include "fixtures.h"
#include "http/tcp/ca_certs.h"
#include "rado/params.h"
#include "test_ca.h"

namespace meshloadtest {

inline lirra::testing::FakeProcess& maker() {
  static lirra::testing::TestCa ca({"localhost", "127.0.0.1", "::1"}, true);
  static bool trusted = (p2p::CaCertsStore::setExtraCaFile(ca.caCert()), true);
  (void)trusted;
  static lirra::testing::FakeProcess fake("maker_fake", {}, {.tls = ca.server()});
  return fake;
}

// The maker's metadata of a file the CDN fake generates at path: blocks of
// blockSize bytes (the last one shorter), each with the digest of its
// 131072-byte pieces' digests.
inline nlohmann::json generatedMetadata(const std::string& path, int64_t size, int64_t blockSize) {
  nlohmann::json blocks = nlohmann::json::array();
  for (int64_t s = 0; s < size; s += blockSize) {
    const int64_t end = std::min(s + blockSize, size);
    std::vector<std::string> pieces;
    for (int64_t at = s; at < end; at += 131072) {
      const int64_t len = std::min<int64_t>(131072, end - at);
      pieces.push_back(p2p::rado::digest({lirra::testing::generatedContent(
          path, static_cast<uint64_t>(at), static_cast<uint64_t>(len))}));
    }
    blocks.push_back({{"digest", p2p::rado::digest(pieces)}, {"range", {s, end - 1}}});
  }
  return {{"mime", "audio/mpeg"}, {"file_size", size}, {"blocks", blocks}};
}

// Makes the maker fake answer resid's metadata requests with answer; the
// control call's HTTP status.
inline int setMetadata(const std::string& resid, const nlohmann::json& answer) {
  return maker()
      .control("POST", "/__control/meta",
               nlohmann::json({{"resid", resid}, {"answer", answer}}).dump())
      .status;
}

}  // namespace meshloadtest

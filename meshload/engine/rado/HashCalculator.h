#pragma once

// Incremental digest calculators behind one interface, chosen at run time by
// a numeric type. MD5 and SHA-1 come from mbedtls; the CRCs are table-driven
// here (zlib has neither CRC-16/XMODEM nor CRC-64/XZ).
//
// MD5 and SHA-1 yield one digest: either finish call ends the computation.
// The CRCs keep a running value that the finish calls only read, so they may
// be read at any time and fed further afterwards.

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace p2p::rado {

extern const uint16_t crc16tab[256];
extern const uint64_t crc64_ecma_tab[256];

class HashCalculator {
 public:
  enum HashCalculatorType : int {
    kMd5 = 1,
    kSha1 = 2,
    kCrc16 = 3,
    kCrc16Sampling = 4,
    kCrc64Ecma = 5,
  };

  // A new calculator owned by the caller, or null for a type other than 1-5.
  static HashCalculator* Create(int type);

  virtual ~HashCalculator() = default;
  // Feeds data; a null pointer or a length of 0 does nothing.
  virtual void update(const void* data, size_t len) = 0;
  // The digest as raw bytes.
  virtual std::string finishWithBytes() = 0;
  // The digest as text: lowercase hex for MD5 and SHA-1, decimal for CRCs.
  virtual std::string finish() = 0;
};

class Md5Calculator : public HashCalculator {
 public:
  Md5Calculator();
  ~Md5Calculator() override;
  void update(const void* data, size_t len) override;
  std::string finishWithBytes() override;
  std::string finish() override;

 private:
  mbedtls_md5_context ctx_;
  bool finished_ = false;
  std::string result_;
};

class Sha1Calculator : public HashCalculator {
 public:
  Sha1Calculator();
  ~Sha1Calculator() override;
  void update(const void* data, size_t len) override;
  std::string finishWithBytes() override;
  std::string finish() override;

 private:
  mbedtls_sha1_context ctx_;
  bool finished_ = false;
  std::string result_;
};

// CRC-16/XMODEM; in sampling mode over the bytes at offsets 0, 128, 256, ...
// of the whole stream, however it is cut into updates.
class Crc16Calculator : public HashCalculator {
 public:
  explicit Crc16Calculator(bool sampling = false) : sampling_(sampling) {}
  void update(const void* data, size_t len) override;
  std::string finishWithBytes() override;
  std::string finish() override;
  uint16_t value() const { return crc_; }

 private:
  uint16_t crc_ = 0;
  bool sampling_;
  int32_t offset_ = 0;
};

// CRC-64/XZ (ECMA-182, reflected, all-ones start and final XOR).
class Crc64EcmaCalculator : public HashCalculator {
 public:
  void update(const void* data, size_t len) override;
  std::string finishWithBytes() override;
  std::string finish() override;
  uint64_t value() const { return crc_; }

 private:
  uint64_t crc_ = 0;
};

}  // namespace p2p::rado

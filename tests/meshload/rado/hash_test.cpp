// Digest calculators checked against independent tools (md5sum, sha1sum,
// b3sum) over generated files, and the CRCs against their published check
// values.

#include <blake3.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rado/HashCalculator.h"
#include "rado/params.h"
#include "run_command.h"
#include "temp_dir.h"

namespace {

using lirra::testing::TempDir;
using p2p::rado::HashCalculator;

// Every digest comparison in these tests goes through this one conversion, so raw bytes from
// finishWithBytes and from the BLAKE3 library are compared in the same text form as finish() and
// the tools' output.
std::string hex(const std::string& bytes) {
  return p2p::rado::toHex(bytes);
}

// The first word a tool prints for a file.
std::string toolDigest(const std::string& tool, const std::string& path) {
  // The path is wrapped in single quotes so the shell takes it as one word even with spaces.
  std::string cmd = tool + " '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[512] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  // The tools print the digest, a space, then the file name, so only the text before the first
  // space is kept; empty output or "popen failed" can never equal a digest, so either fails the
  // comparison.
  return out.substr(0, out.find(' '));
}

std::string blake3Of(const std::string& data) {
  // A reference BLAKE3 digest made straight from the library in one update, 32 bytes long, then
  // hexed like the others.
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  uint8_t out[32];
  blake3_hasher_finalize(&h, out, sizeof out);
  return hex(std::string(reinterpret_cast<char*>(out), sizeof out));
}

// Feeds data in pieces of the given size (the last one shorter).
std::string feed(HashCalculator* c, const std::string& data, size_t piece, bool bytes) {
  // With 10 bytes and a piece of 4 the calls get 4, 4 and 2 bytes; a piece larger than the data
  // gives one call, and empty data gives none, so finish runs on a fresh calculator.
  for (size_t at = 0; at < data.size(); at += piece)
    c->update(data.data() + at, std::min(piece, data.size() - at));
  return bytes ? hex(c->finishWithBytes()) : c->finish();
}

TEST(Digests, GeneratedFilesMatchIndependentTools) {
  ASSERT_FALSE(lirra::testing::findProgram("md5sum").empty());
  ASSERT_FALSE(lirra::testing::findProgram("sha1sum").empty());
  const bool haveB3sum = !lirra::testing::findProgram("b3sum").empty();

  TempDir tmp;
  // A fixed seed makes the generated files the same on every run, so a failure reproduces.
  std::mt19937 rng(16);
  // Sizes around the BLAKE3 chunk (1024) and the MD5/SHA-1 block (64) edges.
  const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 1023, 1024, 1025, 4096, 100000, 1 << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = tmp.file("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << data;

    const std::string md5sum = toolDigest("md5sum", path);
    const std::string sha1sum = toolDigest("sha1sum", path);
    for (size_t piece : {size_t(1000), size_t(7), size + 1}) {
      // The 1 MiB file, the only size above 100000, is not fed 7 bytes at a time, which would take
      // about 150,000 calls.
      if (size > 100000 && piece == 7) continue;
      std::unique_ptr<HashCalculator> md5(HashCalculator::Create(1));
      std::unique_ptr<HashCalculator> sha1(HashCalculator::Create(2));
      EXPECT_EQ(feed(md5.get(), data, piece, false), md5sum);
      EXPECT_EQ(feed(sha1.get(), data, piece, false), sha1sum);
    }
    if (haveB3sum) {
      EXPECT_EQ(blake3Of(data), toolDigest("b3sum", path));
    }
  }
  // The skip comes after the loop, so the MD5 and SHA-1 checks still ran.
  if (!haveB3sum) GTEST_SKIP() << "b3sum not installed (tools/install-deps.sh installs it)";
}

TEST(Digests, Blake3MatchesPublishedVectors) {
  // Inputs of the official test vectors: byte i is i % 251.
  auto input = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
  };
  EXPECT_EQ(blake3Of(input(0)), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(blake3Of(input(1)), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
}

TEST(Digests, Md5AndSha1GiveOneDigestInTwoForms) {
  std::unique_ptr<HashCalculator> md5(HashCalculator::Create(HashCalculator::kMd5));
  EXPECT_EQ(md5->finish(), "d41d8cd98f00b204e9800998ecf8427e");
  std::unique_ptr<HashCalculator> abc(HashCalculator::Create(HashCalculator::kMd5));
  abc->update("abc", 3);
  // A null pointer with length 5 and a zero length must add nothing: the digest expected is that
  // of "abc" alone.
  abc->update(nullptr, 5);
  abc->update("x", 0);
  const std::string raw = abc->finishWithBytes();
  EXPECT_EQ(raw.size(), 16u);
  EXPECT_EQ(hex(raw), "900150983cd24fb0d6963f7d28e17f72");
  // Calling finish after finishWithBytes still gives the same digest, in text form.
  EXPECT_EQ(abc->finish(), "900150983cd24fb0d6963f7d28e17f72");

  std::unique_ptr<HashCalculator> sha1(HashCalculator::Create(HashCalculator::kSha1));
  sha1->update("abc", 3);
  EXPECT_EQ(sha1->finish(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1->finishWithBytes().size(), 20u);
}

TEST(Digests, CrcCheckValues) {
  const std::string check = "123456789";
  struct Case {
    int type;
    const char* text;
    const char* bytes;
  };
  const Case cases[] = {
      {3, "12739", "c331"},
      {5, "11051210869376104954", "fa3919dfbbc95d99"},
      // Sampling takes only the first byte of nine: CRC-16/XMODEM of "1".
      {4, "9842", "7226"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Pieces 1, 4 and 9 split "123456789" as nine single bytes, as 4+4+1, and as one call. The
    // text form is decimal and the byte form low byte first: 12739 is 0x31c3, which hex prints as
    // c331.
    for (size_t piece : {size_t(1), size_t(4), size_t(9)}) {
      std::unique_ptr<HashCalculator> calc(HashCalculator::Create(c.type));
      ASSERT_NE(calc, nullptr);
      EXPECT_EQ(feed(calc.get(), check, piece, false), c.text);
      EXPECT_EQ(hex(calc->finishWithBytes()), c.bytes);
      // CRCs may be read repeatedly and fed further.
      EXPECT_EQ(calc->finish(), c.text);
    }
    std::unique_ptr<HashCalculator> empty(HashCalculator::Create(c.type));
    empty->update(nullptr, 9);
    empty->update(check.data(), 0);
    EXPECT_EQ(empty->finish(), "0");
    // The byte form is 8 bytes long for type 5 and 2 bytes for the others.
    EXPECT_EQ(hex(empty->finishWithBytes()), c.type == 5 ? "0000000000000000" : "0000");
  }

  p2p::rado::Crc64EcmaCalculator crc;
  crc.update("12345", 5);
  // finish in the middle does not end the stream: after "6789" the value is that of all nine
  // bytes.
  EXPECT_NE(crc.finish(), "11051210869376104954");
  crc.update("6789", 4);
  EXPECT_EQ(crc.value(), 0x995DC9BBDF1939FAULL);
}

TEST(Digests, SamplingCrcTakesEvery128thByteOfTheStream) {
  std::string data(300, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  // Of 300 bytes only offsets 0, 128 and 256 are sampled.
  const std::string sampled = {data[0], data[128], data[256]};
  p2p::rado::Crc16Calculator reference;
  reference.update(sampled.data(), sampled.size());

  // Pieces of 127 and 129 straddle the 128-byte step, so the sampling must count offsets across
  // update calls.
  for (size_t piece :
       {size_t(300), size_t(100), size_t(1), size_t(127), size_t(129), size_t(128)}) {
    p2p::rado::Crc16Calculator calc(true);
    feed(&calc, data, piece, false);
    EXPECT_EQ(calc.value(), reference.value()) << piece;
  }
  p2p::rado::Crc16Calculator whole;
  whole.update(data.data(), data.size());
  // The CRC of the whole stream differs, showing that the sampled one really skipped bytes.
  EXPECT_NE(whole.value(), reference.value());
}

TEST(Digests, UnknownTypesGiveNoCalculator) {
  // Types outside 1 to 5, the ones used above, give null.
  for (int type : {0, 6, -1, 100}) EXPECT_EQ(HashCalculator::Create(type), nullptr) << type;
}

}  // namespace

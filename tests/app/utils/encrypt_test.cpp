/*
 * Checks Encrypt's raw AES-128-CTR against a known test vector, and its hex record helpers, which
 * use the key and counter from the test settings. It also checks that malformed hex records are
 * rejected, and that RSA encryption of long text is cut into chunks. For RSA, a fresh 1024-bit key
 * pair is made with OpenSSL. The public PEM goes to encryptLongWithKey, and each 128-byte output
 * block is decrypted with the private key to rebuild the text.
 */
#include <gtest/gtest.h>

#include <memory>
#include "test_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "utils/encrypt.h"
#include "utils/format_error.h"

namespace {

using testsupport::syncAwait;

// NIST SP 800-38A, F.5.1 CTR-AES128.Encrypt.
TEST(Encrypt, Aes128CtrMatchesNistVector) {
  const QByteArray key = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
  const QByteArray counter = QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const QByteArray plain = QByteArray::fromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const QByteArray cipher = QByteArray::fromHex(
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
      "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
  EXPECT_EQ(Encrypt::aes128Ctr(key, counter, plain).toHex(), cipher.toHex());
  // CTR only XORs a key stream onto the data, so the same key and counter applied to the
  // ciphertext give back the plaintext.
  EXPECT_EQ(Encrypt::aes128Ctr(key, counter, cipher).toHex(), plain.toHex());
}

// The test settings hold the NIST key and counter, so the record helpers
// can be checked against the same vector.
TEST(Encrypt, RecordHelpersPadAndHexEncode) {
  // Output is hex with padding to whole 16-byte blocks: empty text gives one block (32 hex
  // digits). Exactly 16 bytes gives a second, full padding block (64 digits).
  EXPECT_EQ(syncAwait(Encrypt::aesEncrypt("")).size(), 32);
  EXPECT_EQ(syncAwait(Encrypt::aesEncrypt("0123456789abcdef")).size(), 64);
  // The key stream of the vector's first counter block, applied to ASCII.
  const QByteArray p1 = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172a");
  const QByteArray c1 = QByteArray::fromHex("874d6191b620e3261bef6864990db6ce");
  const QByteArray text = "0123456789abcdef";
  QByteArray expected(16, 0);
  // p1 ^ c1 is the key stream of the first counter block. XOR-ing it with the text gives the
  // ciphertext of the text's first block.
  for (int i = 0; i < 16; ++i) expected[i] = char(p1[i] ^ c1[i] ^ text[i]);
  const QString hex = syncAwait(Encrypt::aesEncrypt(QString::fromLatin1(text)));
  // Only a prefix is compared because a padding block follows the 16 text bytes.
  EXPECT_TRUE(hex.startsWith(QString::fromLatin1(expected.toHex()))) << hex.toStdString();
  const QString record = R"({"id":42,"token":"t-秘密"})";
  EXPECT_EQ(syncAwait(Encrypt::aesDecrypt(syncAwait(Encrypt::aesEncrypt(record)))), record);
}

TEST(Encrypt, DecryptRejectsMalformedInput) {
  // In turn: not hex, an odd number of digits, 4 bytes that fill no block, and nothing at all.
  EXPECT_THROW(syncAwait(Encrypt::aesDecrypt("zz")), FormatError);
  EXPECT_THROW(syncAwait(Encrypt::aesDecrypt("abc")), FormatError);
  EXPECT_THROW(syncAwait(Encrypt::aesDecrypt("00112233")), FormatError);
  EXPECT_THROW(syncAwait(Encrypt::aesDecrypt("")), FormatError);
  // A whole block whose padding byte is wrong.
  const QString hex = syncAwait(Encrypt::aesEncrypt("x"));
  QString broken = hex;
  // Digit 31 is the low half of the block's last byte, which carries the padding. Swapping it
  // between '0' and '1' always changes that byte.
  broken[31] = broken[31] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
  EXPECT_THROW(syncAwait(Encrypt::aesDecrypt(broken)), FormatError);
}

// The key is owned by the unique_ptr and freed with EVP_PKEY_free when the pair is destroyed.
struct KeyPair {
  QByteArray publicPem;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

KeyPair makeRsa1024() {
  KeyPair kp;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024);
  EVP_PKEY_keygen(ctx.get(), &raw);
  kp.key.reset(raw);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, raw);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The BIO's memory is copied out here because data points into it and BIO_free releases it on
  // the next line.
  kp.publicPem = QByteArray(data, n);
  BIO_free(bio);
  return kp;
}

QByteArray rsaDecrypt(EVP_PKEY* key, const QByteArray& block) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY_decrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  // len goes in as the buffer size and comes back as the decrypted length, which the resize then
  // applies.
  size_t len = 256;
  QByteArray out(256, 0);
  EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                   reinterpret_cast<const unsigned char*>(block.constData()), block.size());
  out.resize(static_cast<qsizetype>(len));
  return out;
}

// A 1024-bit key makes 128-byte blocks. PKCS#1 v1.5 padding takes 11 of them, leaving 117 input
// bytes per block, so 203 bytes need two blocks, or 256 bytes once decoded from base64.
TEST(Encrypt, EncryptLongCutsIntoBlocksOf117Bytes) {
  KeyPair kp = makeRsa1024();
  const QString text = QString(200, QLatin1Char('a')) + "中";  // 203 bytes: blocks of 117 and 86
  const QByteArray all =
      QByteArray::fromBase64(Encrypt::encryptLongWithKey(text, kp.publicPem).toLatin1());
  // ASSERT rather than EXPECT: the split into left(128) and mid(128) below only makes sense for
  // exactly two blocks.
  ASSERT_EQ(all.size(), 256);
  EXPECT_EQ(rsaDecrypt(kp.key.get(), all.left(128)) + rsaDecrypt(kp.key.get(), all.mid(128)),
            text.toUtf8());
  EXPECT_THROW(Encrypt::encryptLongWithKey("x", "not a key"), std::runtime_error);
  // The asset named in the test settings does not exist: empty text, no throw.
  EXPECT_EQ(syncAwait(Encrypt::encryptLong("x")), "");
}

}  // namespace

/*
 * Wraps OpenSSL EVP calls for AES-128 in counter mode and for RSA public-key encryption, and
 * builds the App's text-level operations on them. aesEncrypt and aesDecrypt read the key and IV
 * from the build settings on every call, apply PKCS #7 padding around the counter-mode pass, and
 * carry the cipher text as hexadecimal. encryptLong loads a PEM key from the assets through
 * FileUtil and turns any failure into an empty string, while encryptLongWithKey throws instead.
 */
#include "utils/encrypt.h"

#include <QStringDecoder>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "utils/build_settings.h"
#include "utils/debug_print.h"
#include "utils/file_util.h"
#include "utils/format_error.h"

namespace {

// Every character is checked before decoding, because QByteArray::fromHex skips characters that
// are not hex digits instead of failing. "what" only names the input in the message.
QByteArray fromHexStrict(const QString& hex, const char* what) {
  if (hex.size() % 2 != 0)
    throw FormatError(QStringLiteral("Invalid %1: odd number of hexadecimal digits").arg(what));
  for (QChar c : hex) {
    if (!c.isDigit() && !(c >= QLatin1Char('a') && c <= QLatin1Char('f')) &&
        !(c >= QLatin1Char('A') && c <= QLatin1Char('F')))
      throw FormatError(QStringLiteral("Invalid %1: not hexadecimal").arg(what));
  }
  return QByteArray::fromHex(hex.toLatin1());
}

// Only a value of exactly 32 characters passes, and fromHexStrict turns it into the 16 bytes that
// aes128Ctr requires. A value of any other length, including an empty one, throws.
QByteArray settingBytes(const char* key) {
  const QString value = BuildSettings::value(QString::fromLatin1(key));
  if (value.size() != 32)
    throw FormatError(QStringLiteral("AES setting %1 missing or not 32 hex digits").arg(key));
  return fromHexStrict(value, key);
}

}  // namespace

QByteArray Encrypt::aes128Ctr(const QByteArray& key, const QByteArray& iv, const QByteArray& data) {
  if (key.size() != 16 || iv.size() != 16) throw FormatError("AES-128 needs a 16-byte key and IV");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // The buffer has 16 spare bytes beyond the input. The resize below keeps only the len1 + len2
  // bytes that OpenSSL reports as written.
  QByteArray out(data.size() + 16, Qt::Uninitialized);
  int len1 = 0;
  int len2 = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.constData());
  // A null context from EVP_CIPHER_CTX_new stops the chain before any call uses it. Any step that
  // returns something other than 1 throws, and the unique_ptr frees the context on both paths.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, k, v) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len1,
                        reinterpret_cast<const unsigned char*>(data.constData()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len1, &len2) !=
          1)
    throw std::runtime_error("AES-128-CTR failed");
  out.resize(len1 + len2);
  return out;
}

QByteArray Encrypt::pkcs7Pad(const QByteArray& data) {
  // Padding always adds 1 to 16 bytes. For example, 5 bytes get 11 bytes of value 11, and 16 bytes
  // get a whole extra block of value 16, so the last byte always tells how much to remove.
  const int pad = 16 - static_cast<int>(data.size() % 16);
  return data + QByteArray(pad, static_cast<char>(pad));
}

QByteArray Encrypt::pkcs7Unpad(const QByteArray& data) {
  if (data.isEmpty() || data.size() % 16 != 0)
    throw FormatError("Invalid cipher text: not a whole number of blocks");
  // The last byte gives the pad length. For example, data ending in 03 03 03 must have its last
  // three bytes equal to 3, and then those three bytes are cut off.
  const int pad = static_cast<unsigned char>(data.back());
  if (pad < 1 || pad > 16) throw FormatError("Invalid padding");
  for (int i = 1; i <= pad; ++i) {
    if (static_cast<unsigned char>(data.at(data.size() - i)) != pad)
      throw FormatError("Invalid padding");
  }
  return data.left(data.size() - pad);
}

// A FormatError from settingBytes surfaces to whoever awaits the task. The key and IV are read
// again on each call, not kept.
QCoro::Task<QString> Encrypt::aesEncrypt(const QString& text) {
  const QByteArray key = settingBytes("crypto/aesKey");
  const QByteArray iv = settingBytes("crypto/aesIv");
  // The text becomes UTF-8, is padded to whole 16-byte blocks, goes through CTR and becomes
  // lower-case hex. For example, 5 ASCII characters give 16 bytes and 32 hex digits.
  co_return QString::fromLatin1(aes128Ctr(key, iv, pkcs7Pad(text.toUtf8())).toHex());
}

QCoro::Task<QString> Encrypt::aesDecrypt(const QString& hex) {
  const QByteArray key = settingBytes("crypto/aesKey");
  const QByteArray iv = settingBytes("crypto/aesIv");
  const QByteArray cipher = fromHexStrict(hex, "cipher text");
  // This is checked before the cipher runs, because counter mode accepts any length. pkcs7Unpad
  // then checks the decrypted bytes again.
  if (cipher.isEmpty() || cipher.size() % 16 != 0)
    throw FormatError("Invalid cipher text: not a whole number of blocks");
  const QByteArray plain = pkcs7Unpad(aes128Ctr(key, iv, cipher));
  // fromUtf8 replaces malformed sequences with U+FFFD instead of throwing, unlike base64Decode.
  co_return QString::fromUtf8(plain);
}

// The PEM is read from memory and only a key of RSA type is accepted. One context, set up for PKCS
// #1 v1.5 padding, encrypts every block.
QString Encrypt::encryptLongWithKey(const QString& text, const QByteArray& publicKeyPem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(publicKeyPem.constData(), static_cast<int>(publicKeyPem.size())), BIO_free);
  if (!bio) throw std::runtime_error("cannot read key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
    throw std::runtime_error("not an RSA public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    throw std::runtime_error("cannot set up RSA");
  const QByteArray bytes = text.toUtf8();
  QByteArray out;
  // Each slice of at most 117 bytes is encrypted on its own and the results are concatenated. For
  // example, 250 bytes give slices of 117, 117 and 16. Empty text gives no block and an empty
  // Base64 string.
  for (qsizetype off = 0; off < bytes.size(); off += 117) {
    const QByteArray block = bytes.mid(off, 117);
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(block.constData());
    // The first call, with a null output, only asks for the needed size. The second call writes,
    // and len then holds the real length used to trim enc.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, block.size()) != 1)
      throw std::runtime_error("RSA encryption failed");
    QByteArray enc(static_cast<qsizetype>(len), Qt::Uninitialized);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(enc.data()), &len, in,
                         block.size()) != 1)
      throw std::runtime_error("RSA encryption failed");
    enc.resize(static_cast<qsizetype>(len));
    out += enc;
  }
  return QString::fromLatin1(out.toBase64());
}

QCoro::Task<QString> Encrypt::encryptLong(const QString& text) {
  try {
    const QByteArray pem = FileUtil::getInstance().readDataFromAssets();
    // Any std::exception from the asset read or the encryption ends in the catch below. There it
    // is logged through debugPrint, and the caller gets an empty string rather than an exception.
    co_return encryptLongWithKey(text, pem);
  } catch (const std::exception& e) {
    debugPrint(QStringLiteral("encryptLong==encryption.catch(e): ") + QString::fromUtf8(e.what()));
    co_return QString("");
  }
}

#pragma once

// Encryption helpers: AES for the stored user record, RSA for the feedback
// link.
//
// AES: AES-128 in counter mode (NIST SP 800-38A; the IV is the first counter
// block, incremented as one 128-bit big-endian number), the plain text padded
// by PKCS #7, the result as lower-case hexadecimal. Key and IV are the build
// settings crypto/aesKey and crypto/aesIv (32 hex digits each); the same pair
// encrypts and decrypts, so records stored by an earlier run stay readable.
// Neither value is ever logged.

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

class Encrypt {
 public:
  // Throws FormatError when the key or IV setting is missing or malformed.
  static QCoro::Task<QString> aesEncrypt(const QString& text);
  // Throws FormatError for text that is not hexadecimal, not whole blocks,
  // or has wrong padding; malformed UTF-8 becomes U+FFFD.
  static QCoro::Task<QString> aesDecrypt(const QString& hex);
  // Base64 of the RSA (PKCS #1 v1.5) encryption of the UTF-8 bytes in blocks
  // of 117 bytes, with the feedback service's public key from the assets.
  // The empty text on any failure (logged).
  static QCoro::Task<QString> encryptLong(const QString& text);

  // The primitives, for explicit keys.
  // AES-128-CTR over raw bytes, no padding (encryption and decryption are
  // the same operation). key and iv are 16 bytes each.
  static QByteArray aes128Ctr(const QByteArray& key, const QByteArray& iv, const QByteArray& data);
  static QByteArray pkcs7Pad(const QByteArray& data);
  // Throws FormatError on wrong padding.
  static QByteArray pkcs7Unpad(const QByteArray& data);
  // Throws std::runtime_error on any failure.
  static QString encryptLongWithKey(const QString& text, const QByteArray& publicKeyPem);
};

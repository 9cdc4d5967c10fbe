/*
 * Encodes the UTF-8 bytes of a QString as an MD5 hex digest or as Base64, and decodes Base64 back
 * with strict checks that report bad input as FormatError.
 */
#include "utils/generate_utils.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QStringDecoder>

#include "utils/format_error.h"

QString generateMd5(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString base64Encode(const QString& text) {
  return QString::fromLatin1(text.toUtf8().toBase64());
}

QString base64Decode(const QString& text) {
  const QByteArray in = text.toLatin1();
  // toLatin1 loses characters outside Latin-1, so a round trip that differs means the text had
  // such characters. A length that is not a multiple of 4 refuses unpadded Base64.
  if (text.size() % 4 != 0 || QString::fromLatin1(in) != text)
    throw FormatError("Invalid Base64 text");
  auto decoded = QByteArray::fromBase64Encoding(in, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw FormatError("Invalid Base64 text");
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString out = utf8.decode(*decoded);
  // The stateless decoder flags invalid or truncated UTF-8 instead of hiding it.
  if (utf8.hasError()) throw FormatError("Invalid UTF-8 in Base64 text");
  return out;
}

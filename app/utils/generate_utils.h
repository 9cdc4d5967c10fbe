#pragma once

#include <QString>

// MD5 of the UTF-8 bytes, 32 lower-case hexadecimal digits.
QString generateMd5(const QString& text);
// Standard Base64 with padding of the UTF-8 bytes.
QString base64Encode(const QString& text);
// The text whose UTF-8 bytes the standard Base64 text encodes. Throws
// FormatError for a text that is not Base64 or bytes that are not UTF-8.
QString base64Decode(const QString& text);

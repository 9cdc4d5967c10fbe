/*
 * Forwards the catalogue warnings and errors to the local log with the call-site location that the
 * header's default arguments capture.
 */
#include "data/catalogue_log.h"

#include "utils/debug_print.h"

namespace CatalogueLog {

void error(const QString& tag, const QString& subTag, const QString& message,
           std::source_location where) {
  lrLogError(tag, subTag, message, where);
}

void warn(const QString& tag, const QString& subTag, const QString& message,
          std::source_location where) {
  lrLogWarn(tag, subTag, message, where);
}

}  // namespace CatalogueLog

namespace CatalogueLog {

void skipped(const QString& tag, const JsonReader::Error& fault, std::source_location where) {
  // The fault text, which includes its path, becomes the message and is read as UTF-8.
  lrLogWarn(tag, QStringLiteral("record skipped"), QString::fromUtf8(fault.what()), where);
}

}  // namespace CatalogueLog

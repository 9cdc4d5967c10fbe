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

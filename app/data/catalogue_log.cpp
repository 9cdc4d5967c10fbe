#include "data/catalogue_log.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCatalogue, "lirra.catalogue")

namespace CatalogueLog {

void error(const QString& tag, const QString& subTag, const QString& message) {
  qCCritical(lcCatalogue).noquote() << tag + QLatin1Char('/') + subTag + QLatin1Char(' ') + message;
}

void warn(const QString& tag, const QString& subTag, const QString& message) {
  qCWarning(lcCatalogue).noquote() << tag + QLatin1Char('/') + subTag + QLatin1Char(' ') + message;
}

}  // namespace CatalogueLog

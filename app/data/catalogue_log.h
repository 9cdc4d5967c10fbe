#pragma once

// Error and warning lines of the catalogue readers, with the tag and sub-tag
// that the local log groups them by ("search" / "album id err").

#include <QString>

namespace CatalogueLog {
void error(const QString& tag, const QString& subTag, const QString& message);
void warn(const QString& tag, const QString& subTag, const QString& message);
}  // namespace CatalogueLog

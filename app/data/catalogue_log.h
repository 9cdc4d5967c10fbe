#pragma once

// Error and warning lines of the catalogue readers, with the tag and sub-tag
// that the local log groups them by ("search" / "album id err"), written to
// the local log (LRLog's error and warning lines) with the caller's position.

#include <QString>
#include <source_location>

namespace CatalogueLog {
void error(const QString& tag, const QString& subTag, const QString& message,
           std::source_location where = std::source_location::current());
void warn(const QString& tag, const QString& subTag, const QString& message,
          std::source_location where = std::source_location::current());
}  // namespace CatalogueLog

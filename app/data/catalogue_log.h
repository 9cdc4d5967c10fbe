#pragma once

// Error and warning lines of the catalogue readers, with the tag and sub-tag
// that the local log groups them by ("search" / "album id err"), written to
// the local log (LRLog's error and warning lines) with the caller's position.
//
// forEachRecord reads the records of a list answer one by one: a record that
// does not read is left out and logged, so that one bad song or list from
// the music service does not empty the page (the page shows its error view
// only when nothing usable came).

#include <QString>
#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/json_reader.h"

namespace CatalogueLog {
void error(const QString& tag, const QString& subTag, const QString& message,
           std::source_location where = std::source_location::current());
void warn(const QString& tag, const QString& subTag, const QString& message,
          std::source_location where = std::source_location::current());

// The warning for a record left out: sub-tag "record skipped", the fault
// with its place ("musicList[3].id: expected int, got string").
void skipped(const QString& tag, const JsonReader::Error& fault,
             std::source_location where = std::source_location::current());

// Calls read(element) for every element of the array arr (key names it in
// the paths); an element whose reading throws JsonReader::Error is skipped
// and logged under tag. read must add its record only once it is whole.
// Throws JsonReader::Error when arr is not an array, and when it has
// elements of which none reads (nothing usable: the caller's error).
// Answers the number of records skipped.
template <typename Read>
int forEachRecord(const JsonReader::Json& arr, std::string_view key, const QString& tag,
                  Read&& read, std::source_location where = std::source_location::current()) {
  JsonReader::requireArray(arr, key);
  int skippedCount = 0;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    try {
      JsonReader::withContext(std::string(key) + "[" + std::to_string(i) + "]", [&] {
        read(arr[i]);
        return 0;
      });
    } catch (const JsonReader::Error& fault) {
      skipped(tag, fault, where);
      ++skippedCount;
    }
  }
  if (skippedCount > 0 && std::size_t(skippedCount) == arr.size())
    throw JsonReader::Error(std::string(key), "no record could be read");
  return skippedCount;
}
}  // namespace CatalogueLog

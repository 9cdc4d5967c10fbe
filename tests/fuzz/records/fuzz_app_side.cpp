// What the record readers reach outside the records, for the fuzzer: the
// App's clock (fixed, so that a run repeats) and the catalogue's log lines
// (counted, not written). The App's own versions need the event loop and
// the local log, and clang 14 cannot build the clock's coroutines.
// The server clock that the service's envelope resets is kept here too.

#include "data/catalogue_log.h"
#include "http/http_utils.h"
#include "utils/app_clock.h"

namespace fuzz_records {
int logLines = 0;
qint64 serverTime = 0;
}  // namespace fuzz_records

qint64 AppClock::nowMs() {
  return 1767225600000;  // 2026-01-01 00:00 UTC
}

namespace CatalogueLog {
void error(const QString&, const QString&, const QString&, std::source_location) {
  ++fuzz_records::logLines;
}
void warn(const QString&, const QString&, const QString&, std::source_location) {
  ++fuzz_records::logLines;
}
void skipped(const QString&, const JsonReader::Error&, std::source_location) {
  ++fuzz_records::logLines;
}
}  // namespace CatalogueLog

// The server clock of the envelope's "435" answer, kept here: the App's own
// lives with the HTTP client, which the fuzzer does not build.
void HttpUtils::resetSvrNow(qint64 t) {
  if (t > 0) fuzz_records::serverTime = t;
}

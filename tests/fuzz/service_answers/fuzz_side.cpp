// What the answer readers reach outside themselves, for the fuzzers: the
// App's clock (set by the harness, so that a run repeats), the local log and
// the catalogue's log lines (counted, not written), toasts (counted) and the
// preference writes of the server clock (dropped). The App's own versions
// need the event loop, the local log file and the settings store.

#include "fuzz_side.h"

#include "data/catalogue_log.h"
#include "log/lr_log.h"
#include "utils/app_clock.h"
#include "utils/sp_util.h"
#include "utils/utils.h"

namespace fuzz_side {
qint64 nowMs = kStartMs;
int logLines = 0;
int toasts = 0;
}  // namespace fuzz_side

qint64 AppClock::nowMs() {
  return fuzz_side::nowMs;
}

void LRLog::logInfo(const QString&, const QString&, const QString&, std::source_location) {
  ++fuzz_side::logLines;
}
void LRLog::logError(const QString&, const QString&, const QString&, std::source_location) {
  ++fuzz_side::logLines;
}

namespace CatalogueLog {
void error(const QString&, const QString&, const QString&, std::source_location) {
  ++fuzz_side::logLines;
}
void warn(const QString&, const QString&, const QString&, std::source_location) {
  ++fuzz_side::logLines;
}
void skipped(const QString&, const JsonReader::Error&, std::source_location) {
  ++fuzz_side::logLines;
}
}  // namespace CatalogueLog

void Utils::showToast(const QString&) {
  ++fuzz_side::toasts;
}

QCoro::Task<std::optional<bool>> SpUtil::setInt(const QString&, qint64) {
  co_return true;
}

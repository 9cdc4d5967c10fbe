#include "main/startup_trace.h"

namespace {
QStringList& trace() {
  static QStringList t;
  return t;
}
}  // namespace

void StartupTrace::record(const QString& step) {
  trace() << step;
}

QStringList StartupTrace::steps() {
  return trace();
}

void StartupTrace::clear() {
  trace().clear();
}

#pragma once

// The start-up trace: the steps of an engine instance's start, in the order
// they ran ("role:main", "preferences", "parseArgs", ...). Tests and the
// debug page read it; it holds no values that could be secrets (identity
// steps record key names, not values).

#include <QString>
#include <QStringList>

class StartupTrace {
 public:
  static void record(const QString& step);
  static QStringList steps();
  static bool contains(const QString& step) { return steps().contains(step); }
  static void clear();
};

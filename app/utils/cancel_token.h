#pragma once

#include <QObject>

// Cancels a running piece of work (a transfer, a time-limited call, the
// installer download). cancel() is idempotent.
class CancelToken : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  void cancel() {
    if (m_cancelled) return;
    m_cancelled = true;
    Q_EMIT cancelled();
  }
  bool isCancelled() const { return m_cancelled; }

 Q_SIGNALS:
  void cancelled();

 private:
  bool m_cancelled = false;
};

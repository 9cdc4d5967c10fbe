/*
 * Opening happens only once and queues the opened signal, so waiters resume from the event loop;
 * wait() returns at once on an open gate.
 */
#include "utils/call_gate.h"

#include <QCoroSignal>

void CallGate::open() {
  if (m_open) return;
  m_open = true;
  QMetaObject::invokeMethod(this, &CallGate::opened, Qt::QueuedConnection);
}

QCoro::Task<> CallGate::wait() {
  if (m_open) co_return;
  co_await qCoro(this, &CallGate::opened);
}

namespace call_gate_detail {

void openOnTimeout(AppTimer& timer, CallGate* gate) {
  QObject::connect(&timer, &AppTimer::timeout, gate, [gate] { gate->open(); });
}

}  // namespace call_gate_detail

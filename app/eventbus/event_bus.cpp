/*
 * Delivers typed events through a queued call, with each subscription's state shared between its
 * Subscription handle and the bus's per-type list. Cancelling only marks the state dead; the bus
 * skips dead entries and prunes them on the next subscribe to that type.
 */
#include "eventbus/event_bus.h"

#include "extensions/guarded_zone.h"

struct Subscription::State {
  std::function<void(const BusEvent&)> fn;
  QPointer<QObject> context;
  bool hasContext = false;
  bool active = true;
  quint64 createdAt = 0;

  bool alive() const { return active && (!hasContext || context); }
};

Subscription::Subscription(Subscription&& other) noexcept : m_state(std::move(other.m_state)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The handle's previous subscription ends before it takes the other's.
    cancel();
    m_state = std::move(other.m_state);
  }
  return *this;
}

Subscription::~Subscription() {
  cancel();
}

void Subscription::cancel() {
  if (m_state) {
    m_state->active = false;
    m_state->fn = nullptr;
    m_state.reset();
  }
}

bool Subscription::isActive() const {
  return m_state && m_state->alive();
}

void EventBus::post(std::type_index type, std::shared_ptr<const BusEvent> event) {
  const quint64 seq = ++m_seq;
  QMetaObject::invokeMethod(
      this, [this, type, event = std::move(event), seq]() { deliver(type, event, seq); },
      Qt::QueuedConnection);
}

Subscription EventBus::subscribe(std::type_index type, QObject* context,
                                 std::function<void(const BusEvent&)> fn) {
  auto state = std::make_shared<Subscription::State>();
  state->fn = std::move(fn);
  state->context = context;
  state->hasContext = context != nullptr;
  // Stamped with the last posted number, so events already queued carry numbers no higher and are
  // skipped. For example, with m_seq at 5 the subscription gets events numbered 6 onward.
  state->createdAt = m_seq;
  auto& list = m_subs[type];
  std::erase_if(list, [](const auto& s) { return !s->alive(); });
  list.push_back(state);
  return Subscription(std::move(state));
}

void EventBus::deliver(std::type_index type, const std::shared_ptr<const BusEvent>& event,
                       quint64 seq) {
  auto it = m_subs.find(type);
  if (it == m_subs.end()) return;
  // A snapshot: handlers may subscribe or cancel while we deliver.
  const auto snapshot = it->second;
  for (const auto& sub : snapshot) {
    if (!sub->alive() || sub->createdAt >= seq) continue;
    // The copy keeps the function alive if the handler cancels its own subscription, which clears
    // fn.
    auto fn = sub->fn;
    GuardedZone::run([&] { fn(*event); });
  }
}

std::size_t EventBus::countActive(std::type_index type) const {
  auto it = m_subs.find(type);
  if (it == m_subs.end()) return 0;
  std::size_t n = 0;
  for (const auto& s : it->second) n += s->alive() ? 1 : 0;
  return n;
}

EventBus& eventBus() {
  // Never deleted, so the bus stays usable during static destruction.
  static EventBus* bus = new EventBus();
  return *bus;
}

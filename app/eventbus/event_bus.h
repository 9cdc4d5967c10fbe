#pragma once

// eventBus(): the App's one bus of typed events between models and screens
// that do not hold each other.
//
//   eventBus().fire(LoginChangeEvent{true});
//   Subscription s = eventBus().on<LoginChangeEvent>(this, [this](const LoginChangeEvent &e)
//   {...});
//
// Contract:
//   1. An event reaches every subscription made for its exact type.
//   2. Delivery is asynchronous: handlers run on the bus's thread (the App
//      loop) after fire() returned, one after another, in firing order across
//      all types; handlers of one event run in subscription order.
//   3. A subscription gets only events fired after it was made; nothing is
//      replayed. A subscription cancelled before delivery gets nothing.
//   4. A handler's exception never reaches the sender or the other handlers:
//      it goes to GuardedZone::handleUncaught() (the crash-report filter).
// Subscriptions end when cancelled, when the Subscription is destroyed, or
// when the context object given to on() is destroyed. Long-lived models keep
// theirs as members. Events are immutable values owned by the bus once fired.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "eventbus/bus_event.h"

class EventBus;

class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&& other) noexcept;
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  void cancel();
  bool isActive() const;

 private:
  friend class EventBus;
  struct State;
  explicit Subscription(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

class EventBus : public QObject {
  Q_OBJECT
 public:
  template <class E>
  void fire(E event) {
    static_assert(std::is_base_of_v<BusEvent, E>, "events derive from BusEvent");
    post(std::type_index(typeid(E)), std::make_shared<const E>(std::move(event)));
  }

  template <class E>
  Subscription on(std::function<void(const E&)> handler) {
    return on<E>(nullptr, std::move(handler));
  }

  // The subscription also ends when context is destroyed.
  template <class E>
  Subscription on(QObject* context, std::function<void(const E&)> handler) {
    static_assert(std::is_base_of_v<BusEvent, E>, "events derive from BusEvent");
    return subscribe(std::type_index(typeid(E)), context,
                     [h = std::move(handler)](const BusEvent& e) { h(static_cast<const E&>(e)); });
  }

  // Active subscriptions of type E (tests, diagnostics).
  template <class E>
  std::size_t subscriberCount() const {
    return countActive(std::type_index(typeid(E)));
  }

 private:
  friend EventBus& eventBus();
  EventBus() = default;
  void post(std::type_index type, std::shared_ptr<const BusEvent> event);
  Subscription subscribe(std::type_index type, QObject* context,
                         std::function<void(const BusEvent&)> fn);
  void deliver(std::type_index type, const std::shared_ptr<const BusEvent>& event, quint64 seq);
  std::size_t countActive(std::type_index type) const;

  quint64 m_seq = 0;
  std::unordered_map<std::type_index, std::vector<std::shared_ptr<Subscription::State>>> m_subs;
};

// The bus, created at first use on the calling thread (the App thread).
EventBus& eventBus();

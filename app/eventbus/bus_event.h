#pragma once

// The empty base of every event on the App's bus.
struct BusEvent {
  virtual ~BusEvent() = default;
};

#include "framework/Observable.h"

#include "framework/logger.h"

namespace p2p {

Observable::~Observable() {
  clearAll();
}

int Observable::init() {
  return 0;
}

int Observable::destroy() {
  clearAll();
  return Object::destroy();
}

void Observable::clearAll() {
  events_.clear();
  errorCode_ = 0;
  errorMessage_.clear();
}

void Observable::setCallback(const char* name, Callback cb) {
  auto it = events_.find(name);
  if (it != events_.end()) {
    it->second = std::move(cb);
  } else {
    events_.emplace(name, std::move(cb));
  }
}

Observable* Observable::off(const char* name) {
  events_.erase(name);
  return this;
}

Observable* Observable::offAll() {
  events_.clear();
  return this;
}

bool Observable::isCallable(const char* name) const {
  return events_.count(name) != 0;
}

void Observable::trigger(const char* name) {
  auto it = events_.find(name);
  if (it == events_.end() || !it->second) return;
  Callback copy = it->second;
  copy(this);
}

void Observable::warn(int code, const std::string& message) {
  logger::debug("%s %u %p %d %s", className(), serialNo(), static_cast<void*>(this), code,
                message.c_str());
  warnCode_ = code;
  warnMessage_ = message;
  trigger("warn");
}

void Observable::error(int code, const std::string& message) {
  logger::debug("%s %u %p %d %s", className(), serialNo(), static_cast<void*>(this), code,
                message.c_str());
  errorCode_ = code;
  errorMessage_ = message;
  trigger("error");
}

}  // namespace p2p

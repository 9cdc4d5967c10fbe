// Shared equipment of the HTTP tests: an engine on the test's thread whose
// loop the test turns pass by pass, a stream that records what is written
// to it, and a byte feeder for the readers.
#pragma once

#include <event2/event.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Application.h"
#include "framework/Buffer.h"
#include "http/buffer_ops.h"
#include "http/entity.h"
#include "http/stream.h"

namespace p2p::http::test {

// A synchronous engine on the calling thread; its loop runs only when the
// test turns it, so nothing happens behind the test's back.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.reset(p2p::Application::with("sync")); }
  void TearDown() override { app_.reset(); }

  // Runs loop passes until `done` holds or nothing is left to do.
  template <class F>
  bool runUntil(F done, int maxPasses = 100000) {
    for (int i = 0; i < maxPasses; ++i) {
      if (done()) return true;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    return done();
  }
  void runIdle(int passes = 200) {
    for (int i = 0; i < passes; ++i) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
  }

  std::unique_ptr<p2p::Application> app_;
};

// A stream whose transport is a string: what the sending entity writes.
class CaptureStream : public IStream {
 public:
  CaptureStream() { kind = "memory"; }
  int getNetFamily() override { return -1; }
  int _write(const p2p::Buffer& b) override {
    out += buf::toString(b);
    return 0;
  }
  int _shut() override {
    ++shuts;
    return 0;
  }
  int _cancel() override {
    ++cancels;
    return 0;
  }
  std::string out;
  int shuts = 0;
  int cancels = 0;
};

// Feeds `bytes` to the entity's reader chain in pieces of `step` bytes (0:
// all at once), as a stream would: stops once the reader answers 0 or -1.
// Answers the last result; `rest` receives what the readers left unread.
inline long feed(IEntity* e, const std::string& bytes, size_t step, std::string* rest = nullptr) {
  p2p::Buffer in;
  long r = 1;
  if (step == 0) step = bytes.size() ? bytes.size() : 1;
  size_t i = 0;
  while (i < bytes.size() && r == 1 && e->currentReader()) {
    buf::append(in, bytes.substr(i, step));
    i += step;
    r = e->currentReader()->parse(in);
  }
  if (rest) *rest = buf::toString(in) + (i < bytes.size() ? bytes.substr(i) : std::string());
  return r;
}

}  // namespace p2p::http::test

#pragma once

// Texts that a crash record carries from the moment of the crash: the
// kit's log trail, the page trail and the run's facts (what the crash log
// names: the program, its version, the system). Their owners publish a
// copy here whenever the text changes; the crash handler copies the newest
// one into the record with nothing but reads and writes of memory that
// stays allocated, so a crash while the owner holds its own lock (or the
// allocator's) still gets the text.
//
// Each text has two fixed buffers: a publish writes the one not shown and
// then shows it. A crash during a publish may get a text cut short or
// mixed with the previous one, never a fault. A text longer than its
// buffer keeps its end (the newest lines).

#include <cstddef>
#include <string>

namespace crashkit {

class NMBCrashTexts {
 public:
  enum Slot { kFacts = 0, kNimbraLog, kStriderLog, kSlotCount };
  static constexpr size_t capacity(Slot slot) {
    return slot == kFacts ? 4096 : slot == kNimbraLog ? 128 * 1024 : 16 * 1024;
  }
  static void publish(Slot slot, const std::string& text);
  // Signal-safe: the shown text of the slot (none: nullptr, 0).
  static const char* shown(Slot slot, size_t* length);
  static const char* slotName(Slot slot);
};

}  // namespace crashkit

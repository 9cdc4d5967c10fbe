/*
 * A process-wide switch, made once and never deleted, that emits changed only on its first
 * turnOn().
 */
#include "config/test_entry_switch.h"

TestEntrySwitch* TestEntrySwitch::instance() {
  static auto* s = new TestEntrySwitch;
  return s;
}

void TestEntrySwitch::turnOn() {
  if (m_on) return;
  m_on = true;
  emit changed();
}

void TestEntrySwitch::resetForTesting() {
  // No changed is emitted here, so bound views keep the old value.
  m_on = false;
}

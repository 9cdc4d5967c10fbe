/*
 * Each slot keeps two lazily allocated buffers and an active index. publish, serialized per slot
 * by a mutex, fills the buffer not shown and then switches active to it. shown reads active and
 * that buffer's length without locking, returning nullptr until the first publish.
 */
#include "crash/nmb_crash_texts.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace crashkit {

namespace {

struct SafeText {
  char* buf[2] = {nullptr, nullptr};
  std::atomic<size_t> length[2] = {0, 0};
  std::atomic<int> active{-1};
  std::mutex publishing;
};

SafeText gTexts[NMBCrashTexts::kSlotCount];

}  // namespace

void NMBCrashTexts::publish(Slot slot, const std::string& text) {
  if (slot < 0 || slot >= kSlotCount) return;
  SafeText& t = gTexts[slot];
  const size_t cap = capacity(slot);
  std::lock_guard lock(t.publishing);
  if (!t.buf[0]) {
    // Allocated once, never freed: the crash handler may read them at
    // any time until the process ends.
    t.buf[0] = new char[cap];
    t.buf[1] = new char[cap];
  }
  // The first publish sees active -1 and writes buffer 0; after that the two buffers alternate.
  const int next = t.active.load() == 0 ? 1 : 0;
  const size_t n = text.size() < cap ? text.size() : cap;
  // Only the last cap bytes are kept: a 5000-byte facts text in the 4096-byte slot copies bytes
  // 904 to 4999.
  std::memcpy(t.buf[next], text.data() + (text.size() - n), n);
  t.length[next].store(n);
  // The length is stored before the index flips, so a reader that sees the new index also finds
  // that buffer's length.
  t.active.store(next);
}

const char* NMBCrashTexts::shown(Slot slot, size_t* length) {
  *length = 0;
  if (slot < 0 || slot >= kSlotCount) return nullptr;
  SafeText& t = gTexts[slot];
  const int i = t.active.load();
  if (i < 0) return nullptr;
  *length = t.length[i].load();
  return t.buf[i];
}

const char* NMBCrashTexts::slotName(Slot slot) {
  switch (slot) {
    case kFacts:
      return "facts";
    case kNimbraLog:
      return "nimbralog";
    case kStriderLog:
      return "striderlog";
    default:
      return "";
  }
}

}  // namespace crashkit

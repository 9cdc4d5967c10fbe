/*
 * Keeps a per-thread queue of objects to delete and empties it from a persistent libevent timer on
 * kEngine, or on demand. The queue and the timer are thread_local, so each engine thread deletes
 * only what it queued itself.
 */
#include "defer.h"

#include <event2/event.h>

#include <algorithm>
#include <deque>

#include "Application.h"
#include "framework/logger.h"

namespace p2p::defer {

thread_local std::deque<Object*>* dieobjs = nullptr;
thread_local event* timer = nullptr;

namespace {
void onTick(evutil_socket_t, short, void*) {
  process();
}
}  // namespace

void init(const timeval& period) {
  // A second init without destroy: the old queue is emptied and freed, and its timer released,
  // first.
  if (dieobjs) {
    logger::warn("defer has been inited or forget to destroy last defer");
    // The new queue replaces the old one; its objects are deleted now rather
    // than lost.
    process();
    delete dieobjs;
    if (timer) {
      event_free(timer);
      timer = nullptr;
    }
  }
  dieobjs = new std::deque<Object*>;
  // Without an event base no timer is made, so queued objects wait for process or destroy.
  if (!kEngine) {
    logger::warn("kEngine nullptr");
    return;
  }
  timer = event_new(kEngine, -1, EV_PERSIST, &onTick, nullptr);
  if (timer) event_add(timer, &period);
}

void del(Object* obj) {
  // Before init or after destroy, the object is neither queued nor deleted.
  if (!obj || !dieobjs) return;
  // A serial number with its top bit set is only logged, and the object is still queued.
  if (obj->serialNo() & 0x80000000u) logger::warn("access invalid object");
  if (std::find(dieobjs->begin(), dieobjs->end(), obj) != dieobjs->end()) {
    logger::warn("Object %s: %d has been defer deleted", obj->className(),
                 static_cast<int>(obj->serialNo()));
    return;
  }
  dieobjs->push_back(obj);
}

void process() {
  if (!dieobjs) return;
  while (!dieobjs->empty()) {
    Object* obj = dieobjs->front();
    // Popped before deleting, so a destructor that queues more objects adds them at the back and
    // this same loop deletes them.
    dieobjs->pop_front();
    logger::debug("defer do delete (%d, %s)", static_cast<int>(obj->serialNo()), obj->className());
    delete obj;
  }
}

void destroy() {
  process();
  if (timer) {
    event_free(timer);
    timer = nullptr;
  }
  delete dieobjs;
  dieobjs = nullptr;
}

size_t pending() {
  return dieobjs ? dieobjs->size() : 0;
}

}  // namespace p2p::defer

#pragma once

// Deferred deletion: an engine object that learns inside one of its own
// callbacks that it is finished hands itself to del(); the engine deletes it
// later on the same thread, from the loop, when none of its code runs.
//
// Per engine thread: a queue (in hand-in order) and a persistent timer on
// the engine's base that runs process() every period (500 ms by default).
// The queue holds the only claim on its objects: the owner forgets an object
// once handed in. All calls belong to the engine thread.

#include <sys/time.h>

#include <cstddef>

#include "framework/Object.h"

namespace p2p::defer {

inline constexpr timeval kDefaultPeriod{0, 500000};

// Makes this thread's queue, and the timer when the thread has an event
// base (p2p::kEngine). Called by the application's init.
void init(const timeval& period = kDefaultPeriod);
// Queues obj for deletion; an object already queued stays queued once.
void del(Object* obj);
// Deletes every queued object now, also those queued by their destructors.
void process();
// process(), then frees the timer and the queue.
void destroy();

// Objects waiting on this thread (tests and diagnostics).
size_t pending();

}  // namespace p2p::defer

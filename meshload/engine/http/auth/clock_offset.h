#pragma once

// The engine's offset to the service clock, in seconds: added to the local
// time wherever a request must carry the service's time (the signer's time
// stamp). 0 until set; the media proxy and the cache store set it from the
// "Date" header of the service's answers. Local to each engine thread.

#include <cstdint>

namespace p2p::time {

extern thread_local int32_t delta;

}  // namespace p2p::time

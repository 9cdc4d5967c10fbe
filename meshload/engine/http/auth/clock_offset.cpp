#include "http/auth/clock_offset.h"

namespace p2p::time {

thread_local int32_t delta = 0;

}  // namespace p2p::time

#include "rado/Server.h"

namespace p2p::rado {

thread_local Server* kServer = nullptr;

}  // namespace p2p::rado

// Network detection at the engine start: the engine's name service
// resolves "fs/stun_server", the fallback "fs/default_stun_ip" joins when
// the answer has no IPv4 address (or there is no answer), and the list goes
// to the peer network's detection. With "fs/reboot_detect_outside" 1 every
// rebuild of the peer network repeats this step (its reboot handler).
#pragma once

#include <string>
#include <vector>

#include "net/Address.h"

namespace p2p::zo2d {

// Runs on the engine thread; `refresh` also refreshes the name service's
// cache first (the rebuilds do).
void detect_impl(bool refresh);
// Cancels a lookup still pending (engine stop).
void cancelDetect();
// The address list of one lookup answer ("a;b;"): its addresses in order
// (IPv6 ones only when `useIPv6`, never "::", not with port 0), then the
// fallback IPv4 address when none of them was IPv4.
// A port outside 0-65535 is logged and 3478 is taken.
std::vector<net::Address> stunAddresses(const std::string& text, const std::string& fallback,
                                        int port, bool useIPv6);
// The name service's lookup of the NAT-detection server: the name is one
// query value, encoded ("&" or "=" in it add no field).
std::string stunLookupQuery(const std::string& server);

}  // namespace p2p::zo2d

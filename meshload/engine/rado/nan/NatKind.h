// The NAT kinds that node records carry (the tracker's answers, the sync
// partners' records): the numbers are the wire's.
#pragma once

#include <cstdint>

namespace p2p::rado::nan {

inline constexpr uint8_t kNatBlocked = 1;
inline constexpr uint8_t kNatFullCone = 2;
inline constexpr uint8_t kNatDynamic = 5;
inline constexpr uint8_t kNatSymmetric = 6;

}  // namespace p2p::rado::nan

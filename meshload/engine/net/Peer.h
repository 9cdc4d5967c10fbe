// p2p::net::Peer: the identity of one node of the peer network.
//
// A peer has an agent (the server that detected it and relays for it,
// character level 63), an outer address (what its NAT maps it to, level
// 62), an inner address (level 0), a NAT type byte and its characters: the
// addresses at which it may be reached, at most one per (level, IPv6).
//
// Peer name, binary form (big-endian; 13 bytes for IPv4, 37 for IPv6):
//
//   offset v4  offset v6  size     field
//   0          0          2        agent port
//   2          2          4 / 16   agent IP
//   6          18         2        outer port
//   8          20         4 / 16   outer IP
//   12         36         1        NAT type byte
//
// The text form is the base 62 text of those bytes (no leading zero
// digits); a name of 31 or more characters is an IPv6 one.
//
// NAT type byte bits (set by the detector): 0x01 mapping differed on the
// alternate address, 0x02 port-filtered (or regular symmetric port step),
// 0x04 address-filtered, 0x08 the mapped IP changed with the destination,
// 0x10 symmetric, 0x20 behind a NAT, 0x40 blocked, 0x80 not detected.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "framework/MultiObservable.h"
#include "net/Address.h"

namespace p2p::net {

class Peer;

struct Character {
  Peer* peer = nullptr;
  Address address;
  uint8_t netType = 0;
  int32_t predictStep = 0;
  uint8_t isV6 = 0;
  int8_t level = 0;
  uint8_t gatewayHops = 0;
};

// Higher level first; at equal level IPv6 first.
struct CharacterComp {
  bool operator()(const Character* a, const Character* b) const {
    if (a->level != b->level) return a->level > b->level;
    return a->isV6 > b->isV6;
  }
};

// Names of the NAT type numbers 0..6.
extern const char* const NatTypeMap[7];
// The NAT type number of a NAT type byte: 0x80 Unknown, 0x40 Blocked, 0x10
// Symmetric, 0x04 clear FullCone, 0x01 Dynamic, 0x02 PortRestrictedCone,
// otherwise RestrictedCone.
uint8_t natTypeOf(uint8_t netType);
inline const char* natTypeName(uint8_t netType) {
  return NatTypeMap[natTypeOf(netType)];
}

// A character with every field zero.
Character* nullCharacter();

constexpr uint8_t kNetTypeUnknown = 0x80;

class Peer : public p2p::MultiObservable<Peer> {
 public:
  struct Information {
    Information() = default;
    // Shares the characters (never deletes them).
    Information(const Information& other);
    Information& operator=(const Information&) = delete;
    // Deletes the characters, empties the name, zeroes the three addresses
    // and sets the NAT byte to "not detected"; `family` stays.
    void clear();

    uint8_t family = 0;  // 0 IPv4 peer, 1 IPv6 peer
    Address agent;
    Address outer;
    Address inner;
    uint8_t netType = kNetTypeUnknown;
    std::string name;
    std::set<Character*, CharacterComp> characters;
  };

  Peer() = default;
  // Family of an own identity (AF_INET / AF_INET6): sets `info.family`.
  explicit Peer(int platformFamily) { info.family = platformFamily == AF_INET6 ? 1 : 0; }
  ~Peer() override;

  int init() override;
  int destroy() override;

  // A new peer owned by the caller from a canonical name of two usable
  // addresses and a detected NAT byte; null otherwise.
  static Peer* of(const std::string& name);
  // From the 13- or 37-byte binary form.
  static Peer* of(const unsigned char* bytes, bool isV6);
  // Whether a name decodes to two usable addresses (NAT byte and
  // canonical form not checked).
  static bool isValid(const std::string& name);
  // The agent and outer address a name carries (NAT byte and canonical
  // form not checked); false for a name that does not decode.
  static bool addressesOf(const std::string& name, Address& agent, Address& outer);
  // Usable: a family, a port and a non-zero IP.
  static bool valid(const Address& a) { return a.valid(); }

  // The peer name, cached once computed; empty while `outer` is unusable.
  std::string name();
  // Adds a character, or updates the address of the one of that (level,
  // IPv6) pair. "new_character" after an addition only.
  Peer* addCharacter(const Address& address, int8_t level, uint8_t nat);
  Character* characterOf(const Address& address) const;

  // Outer and agent addresses usable: the identity is ready.
  bool addressesValid() const { return info.outer.valid() && info.agent.valid(); }
  // The NAT type number of `info.netType` (0 Unknown .. 6 Symmetric).
  uint8_t natType() const { return natTypeOf(info.netType); }

  Information info;
  Character* lastCharacter = nullCharacter();
  std::vector<Address> gateways;
  uint8_t gatewayHops = 255;
};

// The node's own identity records were named Myself before the peer
// network existed; they are peers.
using Myself = Peer;

}  // namespace p2p::net

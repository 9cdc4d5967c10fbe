/*
 * Builds and parses peer identities: a Peer owns a set of Character records, at most one per
 * (level, IPv6) pair, beside its agent, outer and inner addresses and NAT byte. The static of,
 * addressesOf and isValid decode a base 62 name into the binary layout through readNameAddress,
 * and of rebuilds a Peer by calling addCharacter at levels 63 and 62. name encodes the same layout
 * back and caches the text. Information::clear deletes the characters, so init and the destructor
 * release them, and lastCharacter falls back to the thread's null character.
 */
#include "net/Peer.h"

#include <arpa/inet.h>

#include <cstring>

#include "framework/logger.h"
#include "net/base62.h"

namespace p2p::net {

const char* const NatTypeMap[7] = {
    "Unknown", "Blocked",  "FullCone", "RestrictedCone", "PortRestrictedCone",
    "Dynamic", "Symmetric"};

// Checks run in priority order, so a higher bit wins: 0x06 has none of 0x80, 0x40 or 0x10, has
// 0x04, lacks 0x01 and has 0x02, giving 4 (PortRestrictedCone); 0x20 alone lacks 0x04 and gives 2.
uint8_t natTypeOf(uint8_t t) {
  if (t & 0x80) return 0;
  if (t & 0x40) return 1;
  if (t & 0x10) return 6;
  if (!(t & 0x04)) return 2;
  if (t & 0x01) return 5;
  if (t & 0x02) return 4;
  return 3;
}

Character* nullCharacter() {
  // One zeroed Character per thread, living as long as the thread, so lastCharacter can point at
  // it instead of null; it must never be deleted.
  static thread_local Character kNullCharacter;
  return &kNullCharacter;
}

// Copies the Character pointers, not the records, so the copy and the source hold the same objects
// and clear on either deletes them for both.
Peer::Information::Information(const Information& other)
    : family(other.family),
      agent(other.agent),
      outer(other.outer),
      inner(other.inner),
      netType(other.netType),
      name(other.name),
      characters(other.characters) {}

void Peer::Information::clear() {
  for (Character* c : characters) {
    if (logger::canLog("net", 0))
      logger::debug("peer %p delete character:%p %s", static_cast<void*>(this),
                    static_cast<void*>(c), c->address.toString().c_str());
    delete c;
  }
  characters.clear();
  name.clear();
  agent = outer = inner = Address();
  netType = kNetTypeUnknown;
}

Peer::~Peer() {
  info.clear();
}

int Peer::init() {
  info.clear();
  // Must follow clear: lastCharacter may point at one of the characters just deleted, so it goes
  // back to the thread's null character.
  lastCharacter = nullCharacter();
  gateways.clear();
  return 0;
}

int Peer::destroy() {
  init();
  return MultiObservable<Peer>::destroy();
}

namespace {

constexpr size_t kNameBytes4 = 13;
constexpr size_t kNameBytes6 = 37;

Address readNameAddress(const unsigned char* p, bool v6) {
  Address a;
  uint16_t port = 0;
  std::memcpy(&port, p, 2);
  if (v6) {
    a.in6.sin6_family = AF_INET6;
    a.in6.sin6_port = port;
    std::memcpy(&a.in6.sin6_addr, p + 2, 16);
  } else {
    a.in.sin_family = AF_INET;
    a.in.sin_port = port;
    std::memcpy(&a.in.sin_addr, p + 2, 4);
  }
  return a;
}

bool decodePeerName(const std::string& name, unsigned char* out, bool& v6) {
  // The text length picks the layout: 31 or more characters decode to the 37-byte IPv6 form,
  // shorter ones to the 13-byte IPv4 form, so the output buffer must hold 37 bytes.
  v6 = name.size() >= 31;
  return base62::decode(name, out, v6 ? kNameBytes6 : kNameBytes4);
}

}  // namespace

Peer* Peer::of(const unsigned char* bytes, bool isV6) {
  // Each address takes 6 bytes for IPv4 (port then IP) or 18 for IPv6, so the NAT byte sits at
  // offset 12 or 36.
  const size_t step = isV6 ? 18 : 6;
  const Address agent = readNameAddress(bytes, isV6);
  const Address outer = readNameAddress(bytes + step, isV6);
  const uint8_t nat = bytes[2 * step];
  if (logger::canLog("net", 0))
    logger::debug("[NET]peer name set agent %s, outer %s netType %d family %d",
                  agent.toString().c_str(), outer.toString().c_str(), nat, isV6 ? 1 : 0);
  // A NAT byte with 0x80 set (not detected) rejects the name, as does either address failing
  // valid.
  if (!agent.valid() || !outer.valid() || (nat & 0x80)) return nullptr;
  Peer* p = new Peer();
  p->stamp("Peer");
  p->info.family = isV6 ? 1 : 0;
  p->addCharacter(agent, 63, 0x80);
  p->addCharacter(outer, 62, nat);
  return p;
}

Peer* Peer::of(const std::string& name) {
  unsigned char bytes[kNameBytes6];
  bool v6 = false;
  if (!decodePeerName(name, bytes, v6)) return nullptr;
  Peer* p = of(bytes, v6);
  if (!p) return nullptr;
  // Re-encoding and comparing rejects names that decode but are not the canonical text of their
  // bytes, such as ones with leading zero digits.
  const std::string real = p->name();
  if (real != name) {
    logger::warn("invalid peer name, want:%s, real:%s", name.c_str(), real.c_str());
    delete p;
    return nullptr;
  }
  return p;
}

bool Peer::addressesOf(const std::string& name, Address& agent, Address& outer) {
  unsigned char bytes[kNameBytes6];
  bool v6 = false;
  if (!decodePeerName(name, bytes, v6)) return false;
  agent = readNameAddress(bytes, v6);
  outer = readNameAddress(bytes + (v6 ? 18 : 6), v6);
  return true;
}

bool Peer::isValid(const std::string& name) {
  unsigned char bytes[kNameBytes6];
  bool v6 = false;
  if (!decodePeerName(name, bytes, v6)) {
    logger::debug("invalid peer name:%s", name.c_str());
    return false;
  }
  const Address agent = readNameAddress(bytes, v6);
  const Address outer = readNameAddress(bytes + (v6 ? 18 : 6), v6);
  if (!agent.valid() || !outer.valid()) {
    logger::debug("invalid peer name:%s, outer:%s, agent:%s", name.c_str(),
                  outer.toString().c_str(), agent.toString().c_str());
    return false;
  }
  return true;
}

std::string Peer::name() {
  if (!info.name.empty()) return info.name;
  // An unusable outer returns empty without caching, so a later call retries once outer is set; a
  // computed name stays cached until clear empties it.
  if (!info.outer.valid()) return std::string();
  std::string bytes;
  for (const Address* a : {&info.agent, &info.outer}) {
    // An address of another family is skipped with a warning, leaving its bytes out of the encoded
    // name.
    if (a->family() != AF_INET && a->family() != AF_INET6) {
      logger::warn("address error");
      continue;
    }
    a->appendWire(bytes);
  }
  bytes.push_back(static_cast<char>(info.netType));
  info.name = base62::encode(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  if (logger::canLog("net", 0))
    logger::debug("peer name:%s, netType:%d, family:%d, agent:%s, outer:%s", info.name.c_str(),
                  info.netType, info.family, info.agent.toString().c_str(),
                  info.outer.toString().c_str());
  return info.name;
}

Peer* Peer::addCharacter(const Address& address, int8_t level, uint8_t nat) {
  if (!address.valid()) {
    logger::warn("peer %p add character address invalid ", static_cast<void*>(this));
    return this;
  }
  auto* c = new Character();
  c->address = address;
  c->level = level;
  c->isV6 = address.family() == AF_INET ? 0 : 1;
  if (logger::canLog("net", 0))
    logger::debug("peer %p new character:%p", static_cast<void*>(this), static_cast<void*>(c));
  // The new record is allocated before the search; when a character of the same pair exists it
  // only takes the new address, the new record is deleted and new_character is not fired.
  for (Character* old : info.characters) {
    if (old->level == level && old->isV6 == c->isV6) {
      old->address = address;
      lastCharacter = old;
      if (logger::canLog("net", 0))
        logger::debug("peer %p delete character:%p aim addr %s", static_cast<void*>(this),
                      static_cast<void*>(c), address.toString().c_str());
      delete c;
      return this;
    }
  }
  if (level == 0) info.inner = address;
  if (level == 63) info.agent = address;
  if (level == 62) info.outer = address;
  if (c->isV6 != info.family) {
    logger::warn("unmatch family %d, %d", info.family, c->isV6);
    info.family = c->isV6;
  }
  c->peer = this;
  c->gatewayHops = gatewayHops;
  // The NAT byte is adopted only while the peer's is still undetected and the given one is
  // detected; agent (63) and inner (0) characters get 6 instead.
  if (!(nat & 0x80) && (info.netType & 0x80)) info.netType = nat;
  c->netType = info.netType;
  if (level == 63 || level == 0) {
    c->netType = 6;
    c->predictStep = 0;
  }
  info.characters.insert(c);
  if (logger::canLog("net", 0))
    logger::debug("[NET]peer %p insert character %p level %d address %s nettype %d, %d",
                  static_cast<void*>(this), static_cast<void*>(c), level,
                  address.toString().c_str(), nat, c->netType);
  lastCharacter = c;
  trigger("new_character");
  return this;
}

Character* Peer::characterOf(const Address& address) const {
  for (Character* c : info.characters) {
    if (c->address == address) return c;
  }
  return nullptr;
}

}  // namespace p2p::net

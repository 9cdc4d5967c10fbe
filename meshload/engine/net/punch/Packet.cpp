/*
 * Encodes and decodes hole-punching packets: a 4-byte header holding the big-endian message type
 * and the attribute byte count, followed by type-length-value attributes. buildForward, buildSend
 * and buildBare collect attributes into a string and wrap them with withHeader. parse walks the
 * attributes back into a Parsed record and checks the token against the per-remote table in
 * TokenCheck. apply then copies an accepted Parsed record onto a local Character and the remote
 * Peer. Built packets put the token attribute first because parse refuses any valued attribute
 * that comes ahead of it.
 */
#include "net/punch/Packet.h"

#include <arpa/inet.h>

#include <cstring>

#include "Config.h"
#include "framework/logger.h"
#include "net/Peer.h"
#include "net/net_log.h"

namespace p2p::net::punch {

namespace {

// Writes big-endian, so 0x1234 appends byte 0x12 and then 0x34.
void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
}

// Reads big-endian; the caller must make sure two bytes are available at p.
uint16_t get16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t get32(const unsigned char* p) {
  return (static_cast<uint32_t>(get16(p)) << 16) | get16(p + 2);
}

// Port and IP of an address as wide as `v6` says; zeros when the address
// is of the other family.
void putWire(std::string& out, const Address& a, bool v6) {
  // Widths are 2 port bytes plus 16 or 4 address bytes. Zero-filling keeps each character
  // attribute at its fixed size even when an address is missing.
  const int want = v6 ? AF_INET6 : AF_INET;
  if (a.family() == want) {
    a.appendWire(out);
  } else {
    out.append(v6 ? 18 : 6, '\0');
  }
}

// The length field counts only attribute bytes, not the 4 header bytes, and the cast keeps just
// the low 16 bits.
std::string withHeader(uint16_t type, const std::string& attributes) {
  std::string packet;
  packet.reserve(4 + attributes.size());
  put16(packet, type);
  put16(packet, static_cast<uint16_t>(attributes.size()));
  packet += attributes;
  return packet;
}

void warnToken(const TokenCheck& c, uint32_t token) {
  logger::warn("worker token:%u, nettype:%d, nettype:%d, remote:%d, mode:%d", token, c.myNetType,
               c.myNetType6, c.remoteNetType, c.mode);
}

}  // namespace

// The two forward flags turn on only for the value 1, while appendInner turns on for any nonzero
// value.
void Handshake::readSettings() {
  forwardAddress = configOr<int>("net/punch_forward_address", 0) == 1;
  forwardPrediction = configOr<int>("net/punch_forward_prediction", 0) == 1;
  appendInner = configOr<int>("net/append_inner_character", 0) != 0;
}

// Always appends 8 bytes: the type, a length of 4, and the token.
void appendToken(std::string& out, uint32_t token) {
  put16(out, kAttrToken);
  put16(out, 4);
  put32(out, token);
}

// An invalid address appends nothing and returns false, so the packet just goes without that
// attribute; buildForward ignores the result.
bool appendAddr(const Address& address, uint16_t type, std::string& out) {
  if (!address.valid()) {
    logger::warn("invalid addr:%s, type:%u", address.toString().c_str(), type);
    return false;
  }
  put16(out, type);
  put16(out, static_cast<uint16_t>(address.family() == AF_INET6 ? 18 : 6));
  address.appendWire(out);
  return true;
}

// The length of 7 is one flag byte plus three 16-bit fields.
void appendPrediction(std::string& out, const Prediction& p) {
  put16(out, kAttrPrediction);
  put16(out, 7);
  out.push_back(p.flag ? 1 : 0);
  put16(out, p.step);
  put16(out, p.start);
  put16(out, p.number);
}

// Without full or full->source, the packet carries only the token. The local peer is preferred as
// the owner of the addresses and characters, with the source's peer as the fallback.
std::string buildForward(uint16_t type, uint32_t token, const Handshake* full) {
  std::string a;
  appendToken(a, token);
  if (full && full->source) {
    put16(a, kAttrNetTypes);
    put16(a, 2);
    // The value has two bytes: the source net type, then the target net type (0 when there is no
    // target). parse keeps only the first.
    a.push_back(static_cast<char>(full->source->netType));
    a.push_back(static_cast<char>(full->target ? full->target->netType : 0));
    appendAddr(full->source->address, kAttrAddress, a);
    put16(a, kAttrLevel);
    put16(a, 1);
    a.push_back(static_cast<char>(full->source->level));
    const Peer* own = full->local ? full->local : full->source->peer;
    if (full->forwardAddress && own) {
      appendAddr(own->info.agent, kAttrAgent, a);
      appendAddr(own->info.outer, kAttrOuter, a);
      appendAddr(own->info.inner, kAttrInner, a);
    }
    if (full->forwardPrediction) appendPrediction(a, full->prediction);
    if (own) {
      for (const Character* c : own->info.characters) {
        // Levels 63 are never sent, and level 0 is sent only when appendInner is set.
        if (c->level == 63) continue;
        if (c->level == 0 && !full->appendInner) continue;
        const int family = c->address.family();
        if (family != AF_INET && family != AF_INET6) {
          logger::warn("address family invalid");
          continue;
        }
        const bool v6 = family == AF_INET6;
        if (netDebug())
          logger::debug("[NET]append my character %s %d %d", c->address.toString().c_str(),
                        c->level, c->netType);
        put16(a, kAttrCharacter);
        // 39 = 3 + 2×18 and 15 = 3 + 2×6: a family flag, the net type and the level, then the
        // address and the agent, each at that width.
        put16(a, static_cast<uint16_t>(v6 ? 39 : 15));
        a.push_back(v6 ? 1 : 0);
        a.push_back(static_cast<char>(c->netType));
        a.push_back(static_cast<char>(c->level));
        putWire(a, c->address, v6);
        // Uses the agent of the character's own peer, or else the owner's agent; putWire
        // zero-fills it when it is of the other family.
        putWire(a, c->peer ? c->peer->info.agent : own->info.agent, v6);
      }
    }
  }
  return withHeader(type, a);
}

std::string buildSend(uint16_t type, uint32_t token) {
  std::string a;
  appendToken(a, token);
  return withHeader(type, a);
}

std::string buildBare(uint16_t type) {
  return withHeader(type, std::string());
}

// out is reset before the size check, so a false return leaves an empty address. Bytes are copied
// as they are, so the port keeps its wire byte order.
bool readAddr(Address& out, const unsigned char* data, size_t size, bool ipv4) {
  const size_t width = ipv4 ? 6 : 18;
  out = Address();
  if (size < width) return false;
  if (ipv4) {
    out.in.sin_family = AF_INET;
    std::memcpy(&out.in.sin_port, data, 2);
    std::memcpy(&out.in.sin_addr, data + 2, 4);
  } else {
    out.in6.sin6_family = AF_INET6;
    std::memcpy(&out.in6.sin6_port, data, 2);
    std::memcpy(&out.in6.sin6_addr, data + 2, 16);
  }
  return true;
}

// Returns 0, and warns, when there is no table or the remote has no entry.
uint32_t tokenOf(const TokenCheck& check) {
  uint32_t token = 0;
  if (check.tokens) token = (*check.tokens)[check.remoteName];  // enters 0 when missing
  if (token == 0) warnToken(check, token);
  return token;
}

// Returns a Parsed record whose type is the header type on success and 0 on refusal. Fields filled
// before a refusal remain set.
Parsed parse(const unsigned char* data, size_t size, bool sourceIPv4, const TokenCheck& check) {
  Parsed r;
  if (size < 4) {
    logger::warn("short punch packet, %zu bytes", size);
    return r;
  }
  r.headerType = get16(data);
  const unsigned char* p = data + 4;
  const unsigned char* end = data + size;
  // The width follows the source family and applies to all four address attributes, whatever their
  // length field says.
  const size_t addrWidth = sourceIPv4 ? 6 : 18;
  bool valued = false;  // an attribute with a value was read
  auto refuse = [&r]() {
    r.type = 0;
    return r;
  };
  auto shortAttribute = [&](uint16_t type) {
    logger::warn("short punch attribute type:%x, data:%s", type, hexOf(data, size).c_str());
  };
  // Each step reads a 4-byte head and then advances by the fixed width of its type. The declared
  // length is used only to skip empty attributes.
  while (p < end) {
    if (end - p < 4) {
      shortAttribute(0);
      return refuse();
    }
    const uint16_t type = get16(p);
    const uint16_t length = get16(p + 2);
    p += 4;
    // Empty attributes are skipped even before the token, so they never trip the token-first rule.
    if (length == 0) continue;
    const size_t left = static_cast<size_t>(end - p);
    // The first attribute that has a value must be the token.
    if (!valued && type != kAttrToken) {
      logger::warn("must has token, data:%s", hexOf(p - 4, left + 4).c_str());
      return refuse();
    }
    valued = true;
    switch (type) {
      case kAttrToken: {
        if (left < 4) {
          shortAttribute(type);
          return refuse();
        }
        const uint32_t token = get32(p);
        p += 4;
        r.hasToken = true;
        r.token = token;
        uint32_t entry = token;
        // The first token seen from a remote is stored; later tokens are compared with the stored
        // one and never replace it.
        if (check.tokens) {
          auto it = check.tokens->find(check.remoteName);
          if (it == check.tokens->end()) {
            (*check.tokens)[check.remoteName] = token;
          } else {
            entry = it->second;
          }
        }
        if (entry == 0) warnToken(check, token);
        const bool opening = r.headerType == kMsgOpen || r.headerType == kMsgAgentOpen;
        // A mismatch passes only on the active side for an open or agent-open message. For
        // example, with 5 stored, token 7 on kMsgOpen is accepted, but the table still holds 5.
        if (entry != token && !(check.active && opening)) {
          logger::warn("diff token, %u:%u", entry, token);
          return refuse();
        }
        break;
      }
      case kAttrNetTypes:
        if (left < 2) {
          shortAttribute(type);
          return refuse();
        }
        r.hasNetType = true;
        // Only the first of the two bytes is kept; the second is skipped.
        r.netType = p[0];
        p += 2;
        break;
      case kAttrAddress:
      case kAttrOuter:
      case kAttrAgent:
      case kAttrInner: {
        Address a;
        if (!readAddr(a, p, left, sourceIPv4)) {
          shortAttribute(type);
          return refuse();
        }
        p += addrWidth;
        if (type == kAttrAddress) {
          r.hasAddress = true;
          r.address = a;
        }
        break;
      }
      case kAttrLevel:
        if (left < 1) {
          shortAttribute(type);
          return refuse();
        }
        r.hasLevel = true;
        r.level = static_cast<int8_t>(p[0]);
        p += 1;
        break;
      case kAttrPrediction:
        if (left < 7) {
          shortAttribute(type);
          return refuse();
        }
        r.hasPrediction = true;
        r.prediction.flag = p[0] != 0;
        r.prediction.step = get16(p + 1);
        r.prediction.start = get16(p + 3);
        r.prediction.number = get16(p + 5);
        p += 7;
        break;
      case kAttrCharacter: {
        if (left < 1) {
          shortAttribute(type);
          return refuse();
        }
        const bool v6 = p[0] != 0;
        const size_t w = v6 ? 18 : 6;
        // A v6 flag of 1 needs 3 + 2×18 = 39 bytes; a flag of 0 needs 15.
        if (left < 3 + 2 * w) {
          shortAttribute(type);
          return refuse();
        }
        ReceivedCharacter c;
        c.isV6 = v6;
        c.netType = p[1];
        c.level = static_cast<int8_t>(p[2]);
        // readAddr takes an ipv4 flag, hence !v6. Its result can be ignored because the size was
        // checked above.
        readAddr(c.address, p + 3, w, !v6);
        readAddr(c.agent, p + 3 + w, w, !v6);
        p += 3 + 2 * w;
        if (netDebug())
          logger::debug("new character level %d, addr %s netType %d", c.level,
                        c.address.toString().c_str(), c.netType);
        r.characters.push_back(c);
        break;
      }
      default:
        logger::error("unknown attribute type:%x, str:%s", type, hexOf(p - 4, left + 4).c_str());
        return refuse();
    }
  }
  // Only the knock and the port probe go without a token: any other message
  // must prove that it belongs to the attempt.
  if (!r.hasToken && r.headerType != kMsgKnock && r.headerType != kMsgPortProbe) {
    logger::warn("must has token, data:%s", hexOf(data, size).c_str());
    return refuse();
  }
  // The type is set only here, so every refused path leaves it at 0 while headerType stays intact.
  r.type = r.headerType;
  return r;
}

bool isLoopback(const Address& a) {
  if (a.family() == AF_INET) return (ntohl(a.in.sin_addr.s_addr) >> 24) == 127;
  if (a.family() != AF_INET6) return false;
  const in6_addr& ip = a.in6.sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&ip)) return ip.s6_addr[12] == 127;
  return IN6_IS_ADDR_LOOPBACK(&ip);
}

bool announceable(const Address& a, bool allowLoopback) {
  return !peerAddressRefused(a, allowLoopback);
}

// Writes the parsed fields into target only where their has-flags are set. It then adds each
// announced character that passes the address filter and the per-peer cap to remote, and returns
// how many were added.
size_t apply(const Parsed& parsed, Character* target, Peer* remote, bool allowLoopback) {
  if (target) {
    if (parsed.hasNetType) target->netType = parsed.netType;
    if (parsed.hasAddress) {
      if (announceable(parsed.address, allowLoopback)) {
        target->address = parsed.address;
      } else {
        logger::warn("ignored announced address %s", parsed.address.toString().c_str());
      }
    }
    if (parsed.hasLevel) target->level = parsed.level;
    if (parsed.hasPrediction) target->predictStep = static_cast<int16_t>(parsed.prediction.step);
  }
  size_t taken = 0;
  if (!remote) return taken;
  for (const ReceivedCharacter& c : parsed.characters) {
    if (!announceable(c.address, allowLoopback)) {
      logger::warn("ignored announced character %s level %d", c.address.toString().c_str(),
                   c.level);
      continue;
    }
    // A character is known when the remote already has one with the same level and family. Known
    // characters pass even when the peer is at kMaxRemoteCharacters.
    bool known = false;
    for (const Character* k : remote->info.characters)
      if (k->level == c.level && (k->isV6 != 0) == c.isV6) known = true;
    if (!known && remote->info.characters.size() >= kMaxRemoteCharacters) {
      logger::warn("ignored announced character %s level %d: peer has %zu characters",
                   c.address.toString().c_str(), c.level, remote->info.characters.size());
      continue;
    }
    // Each accepted character whose agent passes the filter overwrites the peer's agent, so the
    // last one wins.
    if (announceable(c.agent, allowLoopback)) remote->info.agent = c.agent;
    remote->addCharacter(c.address, c.level, c.netType);
    ++taken;
  }
  return taken;
}

}  // namespace p2p::net::punch

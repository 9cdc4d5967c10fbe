// p2p::net::punch packets: the messages two peers exchange while they punch
// a hole through their NATs. They travel after the headers of the direct,
// forwarded or relayed paths. All numbers are big-endian.
//
//   packet:     type (2) | length of the attributes (2) | attributes
//   attribute:  type (2) | length of the value (2)      | value
//
// Receivers ignore the packet length and every attribute length except 0
// (no value): a known attribute has a fixed value layout and the parser
// reads exactly that. The address attributes 0x0442/0x0444/0x0445/0x0446 are
// as wide as the family of the receiving worker's own character (6 bytes
// for IPv4, 18 for IPv6); a character attribute (0x0450) says its own width
// with its IPv6 flag.
//
//   attribute  value
//   0x0451     token, u32 (first in every packet but the two bare ones)
//   0x0400     netType of the sender's character, netType of the receiver's
//   0x0442     address of the sender's character: port, IP
//   0x0443     level of the sender's character (signed)
//   0x0445     agent address of the sender (with "net/punch_forward_address")
//   0x0444     outer address of the sender (same)
//   0x0446     inner address of the sender (same)
//   0x0448     prediction: flag (1), step (2), start (2), number (2)
//              (with "net/punch_forward_prediction")
//   0x0450     one character of the sender: IPv6 flag (1), netType (1),
//              level (1, signed), port (2), IP (4/16), agent port (2),
//              agent IP (4/16)
//
// The knock (04 05 00 00) and the port probe (04 30 00 00) are a header
// alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "net/Address.h"

namespace p2p::net {

class Peer;
struct Character;

namespace punch {

// Message types.
constexpr uint16_t kMsgOpen = 0x04FF;          // opens a handshake on the outer level
constexpr uint16_t kMsgAgentOpen = 0x0431;     // opens a handshake on the agent level
constexpr uint16_t kMsgReflect = 0x0426;       // the passive side opened its NAT
constexpr uint16_t kMsgSyn = 0x0401;           // request over the direct path
constexpr uint16_t kMsgEcho = 0x0402;          // answer to a request
constexpr uint16_t kMsgConfirm = 0x0403;       // confirmation of an answer
constexpr uint16_t kMsgAgentEcho = 0x0433;     // relayed answer to an agent opening
constexpr uint16_t kMsgAgentConfirm = 0x0432;  // relayed confirmation
constexpr uint16_t kMsgWait = 0x0423;          // waits for its turn to guess ports
constexpr uint16_t kMsgProbe = 0x0424;         // asks a waiting peer for its turn
constexpr uint16_t kMsgNext = 0x0425;          // next in a queue to guess ports
constexpr uint16_t kMsgAttack = 0x0422;        // guesses ports now
constexpr uint16_t kMsgPortProbe = 0x0430;     // bare probe on a guessed path
constexpr uint16_t kMsgKnock = 0x0405;         // bare knock (small TTL)

// Attribute types.
constexpr uint16_t kAttrToken = 0x0451;
constexpr uint16_t kAttrNetTypes = 0x0400;
constexpr uint16_t kAttrAddress = 0x0442;
constexpr uint16_t kAttrLevel = 0x0443;
constexpr uint16_t kAttrOuter = 0x0444;
constexpr uint16_t kAttrAgent = 0x0445;
constexpr uint16_t kAttrInner = 0x0446;
constexpr uint16_t kAttrPrediction = 0x0448;
constexpr uint16_t kAttrCharacter = 0x0450;

// At most this many characters are kept of a remote peer: the rest of what
// its packets announce is ignored, so that no peer can make this node send
// punch datagrams to an unbounded list of addresses.
constexpr size_t kMaxRemoteCharacters = 8;

struct Prediction {
  bool flag = false;
  uint16_t step = 0;
  uint16_t start = 0;
  uint16_t number = 0;
};

// What the first state of an attempt announces besides the token.
struct Handshake {
  const Character* source = nullptr;  // the sender's character
  const Character* target = nullptr;  // the receiver's character as known here
  const Peer* local = nullptr;        // the sender's identity (agent, outer, inner, characters)
  Prediction prediction;
  bool forwardAddress = false;     // "net/punch_forward_address" == 1
  bool forwardPrediction = false;  // "net/punch_forward_prediction" == 1
  bool appendInner = false;        // "net/append_inner_character" != 0
  // The three settings above read from the thread's configuration.
  void readSettings();
};

// One attribute each, appended to out.
void appendToken(std::string& out, uint32_t token);
// Skipped (false, warning "invalid addr:%s, type:%u") unless the address is
// usable: IPv4 or IPv6, a port and a non-zero IP.
bool appendAddr(const Address& address, uint16_t type, std::string& out);
void appendPrediction(std::string& out, const Prediction& prediction);

// The packet of `forward`: the token, then the full set when `full` is given
// (the first state of an attempt).
std::string buildForward(uint16_t type, uint32_t token, const Handshake* full);
// The packet of `send`: the token alone (length field 8).
std::string buildSend(uint16_t type, uint32_t token);
// A header alone with length 0 (the knock and the port probe).
std::string buildBare(uint16_t type);

// Reads port and IP, both kept in network order, into an address of family
// IPv4 or IPv6; false when fewer bytes remain.
bool readAddr(Address& out, const unsigned char* data, size_t size, bool ipv4);

struct ReceivedCharacter {
  Address address;
  Address agent;
  int8_t level = 0;
  uint8_t netType = 0;
  bool isV6 = false;
};

// What a punch packet says. `type` is the message type to dispatch, 0 when
// the packet is refused; what was read before a refusal stays filled in.
struct Parsed {
  uint16_t type = 0;
  uint16_t headerType = 0;
  bool hasToken = false;
  uint32_t token = 0;
  bool hasNetType = false;
  uint8_t netType = 0;  // the sender's character's netType
  bool hasAddress = false;
  Address address;  // the sender's character's address
  bool hasLevel = false;
  int8_t level = 0;
  bool hasPrediction = false;
  Prediction prediction;
  std::vector<ReceivedCharacter> characters;
};

// The token rule of a receiving worker.
struct TokenCheck {
  std::map<std::string, uint32_t>* tokens = nullptr;  // the context's tokens by peer name
  std::string remoteName;                             // the worker's remote peer
  bool active = false;                                // the worker's mode is 0
  // For the "worker token" warning.
  uint8_t myNetType = 0, myNetType6 = 0, remoteNetType = 0;
  int mode = 0;
};

// The token a built packet carries: the one recorded for the remote peer,
// entering 0 when the name has none; 0 is logged ("worker token") and sent.
uint32_t tokenOf(const TokenCheck& check);

// The parse step of a receiving state. `sourceIPv4`: the family of the
// worker's own character, which sets the width of the address attributes.
// The two bare types with no attribute pass without a token; every other
// packet must carry the token first, and the token must match the one
// recorded for the remote peer (or open a handshake of the peer's own while
// the worker is active). A packet that ends inside an attribute, an unknown
// attribute or a wrong or missing token yields type 0.
Parsed parse(const unsigned char* data, size_t size, bool sourceIPv4, const TokenCheck& check);

// Whether an address a peer announces may become a target of this node:
// the rule of `peerAddressRefused` (IPv4, IPv6, and IPv4-mapped IPv6).
// `allowLoopback`: a node that itself lives on loopback takes loopback
// addresses.
bool announceable(const Address& address, bool allowLoopback = false);
// 127/8, ::1 and IPv4-mapped 127/8.
bool isLoopback(const Address& address);

// Applies what a packet says to the worker's target character and to the
// remote peer: netType, address (only an announceable one) and level of the
// target, the announced port step, and the characters (announceable ones
// only, at most kMaxRemoteCharacters per peer; an announceable agent of a
// character becomes the remote peer's agent). Returns the number of
// characters taken.
size_t apply(const Parsed& parsed, Character* target, Peer* remote, bool allowLoopback = false);

}  // namespace punch
}  // namespace p2p::net

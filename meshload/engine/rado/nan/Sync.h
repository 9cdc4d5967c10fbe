#pragma once

// The mesh's sync stream: one long-lived POST "/index/sync" per partnership,
// whose chunked request body carries the starting node's messages and whose
// chunked answer carries the other node's. Each side's first message is its
// state; later ones announce changes.
//
// One message on either body:
//
//   +----------+-----------------------+------+
//   | CRC-32   | text (ASCII, no CR/LF)| CRLF |
//   | 4 bytes, |                       |      |
//   | LSB first|                       |      |
//   +----------+-----------------------+------+
//
// the CRC being zlib's crc32 of exactly the text. Texts:
//   "I=R D;E 3;BA 0,1,7"  state (role D or V, partner count, a Depositor's
//                         block ids; "BA" alone when it holds none)
//   "M=R D", "M=R V"      role change
//   "M=E 3"               partner count (Depositors)
//   "M=BA 4,5"            blocks now held (Depositors)
//   "M=BD 4"              blocks dropped (Depositors)
// Numbers are unsigned decimal; block ids and counts are cut to 16 bits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace p2p::http {
class IEntity;
}

namespace p2p::rado::nan::sync {

// Bytes of one message line that a stream may buffer before its CRLF; a
// peer that sends more is dropped from the mesh.
inline constexpr int64_t kMaxPendingBytes = 1 << 20;

// The frame of a message text.
std::string frame(const std::string& text);
// Writes a frame as one chunk of the entity's body.
void write(http::IEntity* to, const std::string& frame);
// The text of one received line (CRLF removed), or false when it is
// shorter than 5 bytes or its checksum does not match.
bool unframe(const std::string& line, std::string* text);
// An unsigned decimal at the start of text, cut to 16 bits; 0 without
// digits.
uint16_t readU16(const std::string& text);
// The ids of a "BA"/"BD" value: split at every ","; an empty item reads 0.
std::vector<uint16_t> readIds(const std::string& value);
// At most 64 bytes of a peer's text for the log, other than printable
// ASCII shown as ".".
std::string printable(const std::string& text);
// The answering side's overload rule, with N the wanted Depositor count:
// refuse when it has at least 1.1 N Depositor partners and the asker at
// least overload * N partners, or when it has at least 1.5 N partners.
bool overloaded(size_t depositors, size_t partners, uint16_t theirs, unsigned quota,
                double overload);

}  // namespace p2p::rado::nan::sync

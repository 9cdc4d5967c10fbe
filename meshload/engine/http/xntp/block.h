// Block framing of HTTP over a peer connection.
//
// Every HTTP stream to a peer is a channel of one XNTP byte stream. Its
// bytes travel in blocks that name their channel:
//
//   offset  size     field
//   0       4        channel id, unsigned, big-endian
//   4       4        payload length in bytes, unsigned, big-endian
//   8       1        block type (BlockType)
//   9       length   payload
//
// Blocks follow each other directly, without alignment or padding. A sender
// keeps data and open blocks to kMaxBlockPayload bytes; end blocks may be
// longer; empty payloads are allowed.
//
// Channel ids never collide between the two ends: each end opens ids of one
// parity, decided by comparing the two peer names (channelBase).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace p2p::http::xntp {

enum BlockType : uint8_t {
  kDataBlock = 1,   // more bytes of the channel
  kOpenBlock = 2,   // the channel's first block, carrying its first bytes
  kEndBlock = 3,    // the sender's last block on the channel, with all it had left
  kResetBlock = 4,  // the sender abandons the channel
};

inline constexpr size_t kBlockHeaderSize = 9;
inline constexpr size_t kMaxBlockPayload = 16384;

struct BlockHeader {
  uint32_t channel = 0;
  uint32_t length = 0;
  uint8_t type = 0;
};

// The 9 header bytes of a block.
void encodeBlockHeader(const BlockHeader& h, unsigned char out[kBlockHeaderSize]);
BlockHeader decodeBlockHeader(const unsigned char in[kBlockHeaderSize]);

// The first "last channel id" of a connection: 1 when the peer's name is
// byte-wise greater than or equal to the own one (a proper prefix is
// smaller), so this end opens 3, 5, 7, ...; else 0 (2, 4, 6, ...). The
// peer compares the other way round and gets the other parity.
uint32_t channelBase(const std::string& peerName, const std::string& ownName);

}  // namespace p2p::http::xntp

/*
 * Packs a block header into its nine big-endian bytes and back, and gives each end of a peer
 * connection its channel-id parity.
 */
#include "http/xntp/block.h"

namespace p2p::http::xntp {

void encodeBlockHeader(const BlockHeader& h, unsigned char out[kBlockHeaderSize]) {
  for (int i = 0; i < 4; ++i) {
    // Byte i takes bits 31-8i down to 24-8i, so channel 0x01020304 gives bytes 01 02 03 04.
    out[i] = static_cast<unsigned char>(h.channel >> (24 - 8 * i));
    out[4 + i] = static_cast<unsigned char>(h.length >> (24 - 8 * i));
  }
  out[8] = h.type;
}

BlockHeader decodeBlockHeader(const unsigned char in[kBlockHeaderSize]) {
  BlockHeader h;
  for (int i = 0; i < 4; ++i) {
    h.channel = (h.channel << 8) | in[i];
    h.length = (h.length << 8) | in[4 + i];
  }
  h.type = in[8];
  return h;
}

uint32_t channelBase(const std::string& peerName, const std::string& ownName) {
  // std::string compares bytes as unsigned char, a proper prefix first.
  return peerName.compare(ownName) >= 0 ? 1u : 0u;
}

}  // namespace p2p::http::xntp

// XNTP wire formats (big-endian unless marked; all packets start with 05):
//
// Data 05 01, a 37-byte header and at most 1,381 payload bytes:
//   0 type (2)  2 length (2, 37 + payload)  4 packet index (4)
//   8 sequence number (4)  12 sender base (4)  16 tick (4)
//   20 previous-tick count (4)  24 send seconds (4)  28 send microseconds (4)
//   32 sender RTT in microseconds (4)  36 flags (1: bit 0 FIN, bit 1 probe)
//
// Feedback 05 02, a 58-byte head and a run-length list:
//   0 type  2 length (58 + list)  4 echo seconds  8 echo microseconds
//   12 echo delay (binary64, little-endian)  20 receive rate (binary64 LE)
//   28 loss event rate (binary64 LE)  36 last tick  40 sent in tick
//   44 received in tick  48 first index  52 end index  56 list length (2)
//   58 list: one byte per run, received / lost / received ..., a run above
//   254 as 255 and a 0 run of the other kind.
//
// Reset 05 04 00 04.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/Buffer.h"

namespace p2p::net::xntp {

constexpr size_t kHeaderSize = 37;
constexpr size_t kMaxPayload = 1381;
constexpr size_t kFeedbackHead = 58;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kProbe = 0x02;

struct Datagram {
  // An empty outgoing data datagram: 37 header bytes (type 05 01, length
  // 37, sequence 0, flags 0) with 64 bytes of room in front of them.
  static Datagram* write(double now);
  // The record of an incoming data packet; null when it is shorter than its
  // header or its length field differs from `size`.
  static Datagram* read(const unsigned char* bytes, size_t size);

  // Writes the host-order fields into the header bytes.
  void stamp();
  size_t payloadLength() const { return length - kHeaderSize; }

  p2p::Buffer buffer;  // header + payload (outgoing); payload only (incoming)
  uint32_t index = 0;
  uint32_t sequence = 0;
  uint32_t senderBase = 0;
  uint32_t tick = 0;
  uint32_t previousTick = 0;
  uint32_t sendSeconds = 0;
  uint32_t sendMicros = 0;
  uint32_t rttMicros = 0;
  uint8_t flags = 0;
  uint32_t length = kHeaderSize;  // total length (37 + payload)
};

struct Feedback {
  uint32_t echoSeconds = 0;
  uint32_t echoMicros = 0;
  double echoDelay = 0;
  double receiveRate = 0;
  double lossRate = 0;
  uint32_t lastTick = 0;
  uint32_t sentInTick = 0;
  uint32_t receivedInTick = 0;
  uint32_t firstIndex = 0;
  uint32_t endIndex = 0;
  std::string list;

  std::string encode() const;
  // False when shorter than the head or the length fields disagree.
  static bool decode(const unsigned char* bytes, size_t size, Feedback& out);
};

extern const unsigned char kResetPacket[4];

}  // namespace p2p::net::xntp

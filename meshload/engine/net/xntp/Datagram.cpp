/*
 * Converts transport datagrams and feedback messages to and from bytes. Header integers are
 * big-endian 32-bit values at fixed offsets, and the 16-bit total length must equal the datagram's
 * size. Feedback carries three doubles as little-endian IEEE bits, followed by a list preceded by
 * its 16-bit length. Readers reject any input whose stated lengths disagree with the bytes given.
 */
#include "net/xntp/Datagram.h"

#include <cmath>
#include <cstring>

namespace p2p::net::xntp {

const unsigned char kResetPacket[4] = {0x05, 0x04, 0x00, 0x04};

namespace {

void put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

uint32_t get32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint16_t get16(const unsigned char* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

void putDoubleLE(std::string& out, double v) {
  uint64_t bits = 0;
  // The double's bits are written lowest byte first, whatever the host's byte order; getDoubleLE
  // reverses this.
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

double getDoubleLE(const unsigned char* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | p[i];
  double v = 0;
  std::memcpy(&v, &bits, 8);
  return v;
}

void put32s(std::string& out, uint32_t v) {
  unsigned char b[4];
  put32(b, v);
  out.append(reinterpret_cast<char*>(b), 4);
}

}  // namespace

Datagram* Datagram::write(double now) {
  auto* d = new Datagram();
  // Room in front for the lower layers' headers, then the 37 header bytes.
  unsigned char room[64 + kHeaderSize] = {0};
  d->buffer.add(room, sizeof room);
  d->buffer.drain(64);
  d->sendSeconds = static_cast<uint32_t>(now);
  // Seconds and microseconds are split from one value; for example, 12.25 gives 12 and 250000.
  d->sendMicros = static_cast<uint32_t>((now - std::floor(now)) * 1000000);
  // The header is written at once with the fields' current values. stamp must be called again
  // after any of them change.
  d->stamp();
  return d;
}

void Datagram::stamp() {
  unsigned char h[kHeaderSize];
  h[0] = 0x05;
  h[1] = 0x01;
  // Only the low 16 bits of length are written, so read accepts a datagram only when these bits
  // equal its size.
  h[2] = static_cast<unsigned char>(length >> 8);
  h[3] = static_cast<unsigned char>(length);
  put32(h + 4, index);
  put32(h + 8, sequence);
  put32(h + 12, senderBase);
  put32(h + 16, tick);
  put32(h + 20, previousTick);
  put32(h + 24, sendSeconds);
  put32(h + 28, sendMicros);
  put32(h + 32, rttMicros);
  h[36] = flags;
  unsigned char* at = buffer.pullup(static_cast<ssize_t>(kHeaderSize));
  // If the buffer cannot provide the header bytes contiguously, nothing is written.
  if (at) std::memcpy(at, h, kHeaderSize);
}

Datagram* Datagram::read(const unsigned char* p, size_t size) {
  // A datagram shorter than the 37 header bytes, or one whose length field differs from its size,
  // gives nullptr. For example, 40 bytes with length 40 carry 3 payload bytes. The caller owns the
  // returned Datagram.
  if (size < kHeaderSize || get16(p + 2) != size) return nullptr;
  auto* d = new Datagram();
  d->length = static_cast<uint32_t>(size);
  d->index = get32(p + 4);
  d->sequence = get32(p + 8);
  d->senderBase = get32(p + 12);
  d->tick = get32(p + 16);
  d->previousTick = get32(p + 20);
  d->sendSeconds = get32(p + 24);
  d->sendMicros = get32(p + 28);
  d->rttMicros = get32(p + 32);
  d->flags = p[36];
  if (size > kHeaderSize) d->buffer.add(p + kHeaderSize, size - kHeaderSize);
  return d;
}

std::string Feedback::encode() const {
  std::string out;
  // The total counts the fixed part and the list; both lengths are 16-bit, so each is written
  // modulo 65536.
  const size_t total = kFeedbackHead + list.size();
  out.push_back(0x05);
  out.push_back(0x02);
  out.push_back(static_cast<char>((total >> 8) & 0xFF));
  out.push_back(static_cast<char>(total & 0xFF));
  put32s(out, echoSeconds);
  put32s(out, echoMicros);
  putDoubleLE(out, echoDelay);
  putDoubleLE(out, receiveRate);
  putDoubleLE(out, lossRate);
  put32s(out, lastTick);
  put32s(out, sentInTick);
  put32s(out, receivedInTick);
  put32s(out, firstIndex);
  put32s(out, endIndex);
  out.push_back(static_cast<char>((list.size() >> 8) & 0xFF));
  out.push_back(static_cast<char>(list.size() & 0xFF));
  out += list;
  return out;
}

bool Feedback::decode(const unsigned char* p, size_t size, Feedback& f) {
  if (size < kFeedbackHead) return false;
  if (get16(p + 2) != size) return false;
  const size_t listLength = get16(p + 56);
  // The total and the list length must both agree with size. On any mismatch, f is left unchanged
  // and false is returned.
  if (listLength != size - kFeedbackHead) return false;
  f.echoSeconds = get32(p + 4);
  f.echoMicros = get32(p + 8);
  f.echoDelay = getDoubleLE(p + 12);
  f.receiveRate = getDoubleLE(p + 20);
  f.lossRate = getDoubleLE(p + 28);
  f.lastTick = get32(p + 36);
  f.sentInTick = get32(p + 40);
  f.receivedInTick = get32(p + 44);
  f.firstIndex = get32(p + 48);
  f.endIndex = get32(p + 52);
  f.list.assign(reinterpret_cast<const char*>(p + kFeedbackHead), listLength);
  return true;
}

}  // namespace p2p::net::xntp

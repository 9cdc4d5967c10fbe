// p2p::net::Socket: the UDP socket through which a network context talks
// to binding servers, relay agents and peers. Many packet paths share it:
// each registers, for one source address, the leading bytes (feature) of
// the datagrams it wants, and every datagram goes to the path with the
// longest matching feature of its source's tree, else of the wildcard tree
// (the all-zero address).
//
// Obfuscation framing (a peer-protocol convention, not confidentiality: the
// key material is the same setting in every peer):
//
//   offset  size  content
//   0       1     b0, random
//   1       1     b1: low 4 bits = low 4 bits of b0 XOR 1, high 4 random
//   2       1     b0 again       (enciphered)
//   3       1     b1 again       (enciphered)
//   4       1     length code L  (enciphered)
//   5       F     filler bytes   (enciphered as far as the region reaches)
//   5+F     rest  payload
//
// Byte i of the region from offset 2 is XORed with k = b0^b1, with i & 0xFF
// and with key[i % 16], for 32*L bytes or to the end, whichever is shorter.
//
// k's bits 0-3 are the version (1), bits 4-6 F. A datagram is taken as
// framed only when the version is 1, bytes 2 and 3 decipher to bytes 0 and
// 1, L is 1..63 and the datagram is longer than 5 + F.
//
// Life cycle: counted references (one per path created on the socket, one
// per holder); the holder that releases the last one deletes it. A path's
// handler may delete the socket: the receive loop stops as soon as a path
// returns 0 or less and touches nothing of the socket afterwards.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "framework/Buffer.h"
#include "framework/Object.h"
#include "framework/function.h"
#include "net/Address.h"

struct event;

namespace p2p::net {

class Bus;
class Trie;

// The default key material of the obfuscation framing; the setting
// "net/socket_encrypt_key" replaces it (16 characters, the same in every
// peer of one network).
extern const char kDefaultObfuscationKey[17];

class Socket : public Object {
 public:
  class Watcher {
   public:
    virtual ~Watcher();
    event* timer = nullptr;
    timeval period{0, 0};
    p2p::function<void()> fn;
  };

  Socket();
  ~Socket() override;

  static Socket* create();

  // Opens (or re-opens: the old descriptor and its event go first) and
  // registers the read event. 0, or 1 when no socket could be made.
  int prepare();
  int destroy() override;

  int regist(Bus* bus);
  int unregist(Bus* bus);
  int match(const Address& source, const unsigned char* feature, size_t length, Bus* bus);
  // 1 when the source has no tree or the feature is not this path's.
  int unmatch(const Address& source, const unsigned char* feature, size_t length, Bus* bus);

  // Bytes sent, below 0 on a send error, 0 when the address is unusable.
  int sendmsg(Bus* bus, p2p::Buffer& buffer, const Address& to, unsigned ttl);
  int sendmmsg(Bus* bus, const std::vector<p2p::Buffer*>& buffers, const Address& to, unsigned ttl);
  void encryptPacket(unsigned short version, p2p::Buffer& buffer);
  // Removes the framing of a received datagram in place: the payload's
  // offset and length, or false when it is no framed datagram.
  static bool decryptPacket(unsigned char* data, size_t length, size_t& offset);
  // How often this thread has read the receive path's settings
  // ("net/socket_recv_log_length", "net/enable_socket_decrypt",
  // "net/socket_encrypt_key") from its configuration tree: once after each
  // change of the tree, not for every datagram.
  static uint64_t settingsReads();

  // 1 when the address already has a watcher.
  int keepalive(const Address& to, const timeval& period, p2p::function<void()> fn);
  // 1 when the address has no watcher.
  int disinterest(const Address& to);

  void retain() { ++refs; }
  // Deletes the socket when the last reference goes.
  void release();

  // The receive loop of one read event (public for the tests' direct
  // calls; the event calls it).
  void onReadable();
  // Hands one received datagram (deciphered in place when framed) to its
  // path; false when the path answered 0 or less: the socket may be gone.
  bool dispatch(unsigned char* data, size_t length, const Address& src, const Address& dst,
                int ttl);

  int fd = -1;
  Address local;
  event* readEvent = nullptr;
  std::map<Address, Trie*> tries;
  std::set<Bus*> buses;
  std::map<Address, Watcher*> watchers;
  uint32_t ttl4 = 64, ttl6 = 64;
  uint32_t refs = 0;

 private:
  void closeAfterError();
  int sendOne(p2p::Buffer& copy, const Address& to);
  bool setTtl(const Address& to, unsigned ttl);
  iovec sendTable_[400];
};

}  // namespace p2p::net

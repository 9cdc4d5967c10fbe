// p2p::net::Bus: a packet path, one conversation on a shared UDP socket:
// where its datagrams go (aim), what it puts in front of them (header),
// which leading bytes (feature) from which source identify the datagrams
// meant for it, and who receives them.
//
// Wire layouts (an address is its port, 2 bytes network order, then its 4
// or 16 IP bytes; sizes IPv4 / IPv6):
//
//   kind        header sent                                feature registered
//   STUNBus     20-byte binding header                     01            (under the server)
//   XNTPBus     none                                       05            (under the peer)
//   TURNBus     06 FB R.outer L.agent L.outer    20/56     06 FB R.agent R.outer  14/38 (under
//   L.agent) DirectBus   06 FC R.addr L.agent L.outer L.nat 21/57   06 FC L.addr R.agent R.outer
//   R.nat 21/57 (wildcard) ForwardBus  06 FC R.outer R.addr L.agent L.outer L.nat 27/75   as
//   DirectBus (under L.agent) ListenBus   none (never sends)                         06 FC A  8/20
//   (under G and the wildcard) WaitBus     T's header                                 T's feature
//   (under T's aim)
//
// A relay agent that gets 06 FB or 06 FC followed by an address takes the
// address out and sends the rest, marker first, to that address from its
// own. Binding header: type 00 01, payload length (big-endian), cookie
// 12 21 34 43, the path's 12-byte transaction id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/function.h"
#include "net/Address.h"
#include "net/Peer.h"

struct event;

namespace p2p::net {

class Socket;

extern const unsigned char kCookie[4];

class Bus {
 public:
  explicit Bus(Socket* socket);
  virtual ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  virtual Bus* aimAt(const Address& address);
  virtual int send(p2p::Buffer& buffer, unsigned ttl);
  virtual int send(const std::vector<p2p::Buffer*>& buffers, unsigned ttl);
  virtual int receive(p2p::Buffer& buffer);
  virtual int receive(const unsigned char* bytes, size_t length);

  const std::string& featureBytes() const { return feature; }
  const std::string& headerBytes() const { return header; }

  Socket* socket;
  Address aim;
  Address recvAddr;
  Address lastSrc, lastDst;
  uint32_t hops = 0xFFFFFFFFu;
  p2p::function<int(Bus*, p2p::Buffer&)> onBuffer;
  p2p::function<int(const unsigned char*, size_t)> onBytes;
  p2p::function<void(Bus*, int, const std::string&)> onError;
  std::string feature;
  std::string header;
  uint16_t encVer = 0;

 protected:
  void registerFeature() const;
  void unregisterFeature(const Address& source);
  // Calls a copy of onBuffer with `bytes` in a new buffer; 0 without one.
  int deliverCopy(const unsigned char* bytes, size_t length);
  int sendWithHeader(p2p::Buffer& buffer, unsigned ttl);
  int sendAllWithHeader(const std::vector<p2p::Buffer*>& buffers, unsigned ttl);
};

class STUNBus : public Bus {
 public:
  STUNBus(Socket* socket, const Address& server, const Address& receiveFrom);
  ~STUNBus() override;
  // Puts the binding header in front, sends, and empties the buffer.
  int send(p2p::Buffer& buffer, unsigned ttl) override;
  int receive(const unsigned char* bytes, size_t length) override;

  unsigned char transactionId[12];
};

class XNTPBus : public Bus {
 public:
  XNTPBus(Socket* socket, const Address& peer);
  ~XNTPBus() override;
  int receive(const unsigned char* bytes, size_t length) override;
  // Keep-alive 04 05 00 00 every 30 s without other traffic to the aim.
  void keepAlive();
};

class TURNBus : public Bus {
 public:
  TURNBus(Socket* socket, Character* local, Character* remote);
  ~TURNBus() override;
  int send(p2p::Buffer& buffer, unsigned ttl) override;
  int send(const std::vector<p2p::Buffer*>& buffers, unsigned ttl) override;
  int receive(const unsigned char* bytes, size_t length) override;
  Character* localCharacter;
  Character* remoteCharacter;
};

class DirectBus : public Bus {
 public:
  DirectBus(Socket* socket, Character* local, Character* remote);
  ~DirectBus() override;
  Bus* aimAt(const Address& address) override;
  int send(p2p::Buffer& buffer, unsigned ttl) override;
  int send(const std::vector<p2p::Buffer*>& buffers, unsigned ttl) override;
  int receive(const unsigned char* bytes, size_t length) override;
  Character* localCharacter;
  Character* remoteCharacter;
};

class ForwardBus : public Bus {
 public:
  ForwardBus(Socket* socket, Character* local, Character* remote);
  ~ForwardBus() override;
  int send(p2p::Buffer& buffer, unsigned ttl) override;
  int send(const std::vector<p2p::Buffer*>& buffers, unsigned ttl) override;
  int receive(const unsigned char* bytes, size_t length) override;
  Character* localCharacter;
  Character* remoteCharacter;
};

class ListenBus : public Bus {
 public:
  ListenBus(Socket* socket, const Address& own, const Address& agent);
  ~ListenBus() override;
  int receive(const unsigned char* bytes, size_t length) override;
  Address own;
  Address agent;
};

class WaitBus : public Bus {
 public:
  WaitBus(Socket* socket, Bus* templatePath, const std::string& peerName);
  ~WaitBus() override;
  int send(p2p::Buffer& buffer, unsigned ttl) override;
  int receive(const unsigned char* bytes, size_t length) override;

  std::string peerName;
  unsigned retries = 100;
  event* timer = nullptr;
  static const unsigned char kReset[4];
};

}  // namespace p2p::net

#pragma once

// p2p::rado::nan::Partner: a neighbour in the mesh of one resource: its
// node, the role and block ids it announced over the sync stream, the two
// ends of that stream, its speed meters and the block requests running to
// it. The Master (Master.h) is the node's own entry in its mesh and derives
// from Partner.
//
// The sync stream (Sync.cpp): the partner that started it holds the client
// request as its pusher and the response as its puller; the answering side
// holds the accepted request as its puller and the answer as its pusher.
// Both entities belong to the HTTP stack; a partner only holds them and lets
// go of them in `disconnect`.

#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "framework/Object.h"
#include "rado/kad/Node.h"

namespace p2p::http {
class IEntity;
class Request;
}  // namespace p2p::http

namespace p2p::rado::nan {

class Master;
class SpeedRecoder;

// A node's role in the mesh of a resource (one byte on the wire of the
// cache store): Depositor shares the resource (uploading on), Visitor only
// downloads, Idle is out of the mesh (before the first role, after exit).
enum Role : int { kDepositor = 0, kVisitor = 1, kIdle = 2 };

class Partner : public Object {
 public:
  Partner() = default;
  explicit Partner(kad::Node n) : node(std::move(n)) {}
  ~Partner() override;

  int init() override { return 0; }
  // Lets go of the stream (handlers off, pusher cancelled) and deletes the
  // speed meters. 0.
  int destroy() override;

  virtual bool has(uint16_t blkid) const;
  // 0 added (the Master's holder count of the id grows), 1 already held.
  virtual int add(uint16_t blkid);
  // 0 removed (the holder count shrinks), 1 not held.
  virtual int del(uint16_t blkid);
  // del of every id of the set (a copy: the set may be blkids itself).
  virtual void del(std::set<uint16_t> ids);
  size_t size() const { return blkids.size(); }

  // ---- the sync stream (Sync.cpp)
  // Sends the sync request, or writes the state message into the answer of
  // a stream that came in. 0.
  int outbound();
  // Attaches an incoming sync request: 0, or 1 when a stream with this
  // node is open already (the partner is then dropped from the mesh).
  int inbound(http::Request* req);
  // Closes both ends of the stream and forgets them.
  void disconnect();
  // Reads the complete messages that the puller received so far.
  void onPullerChunk();
  // Applies one message text ("R D", "E 3", "BA 1,2", ...).
  void dynamic(const std::string& text);

  Master* master = nullptr;
  // The Master's: the node's own NAT type, taken at boot.
  uint8_t natType = 0;
  kad::Node node;
  int role = kIdle;
  std::set<uint16_t> blkids;
  http::IEntity* pusher = nullptr;
  http::IEntity* puller = nullptr;
  SpeedRecoder* downSpeed = nullptr;
  SpeedRecoder* upSpeed = nullptr;
  // The block requests running to this partner (owned by their sources);
  // the length is the partner's load.
  std::list<const void*> requests;
  uint16_t neighborCount = 0;
  double joinTime = 0;
  // When a chunk picker last gave this partner a block (seconds).
  double pickTime = 0;
  bool useIPv6 = false;
  double avgSpeed = 0;
  uint16_t speedSamples = 0;

 protected:
  void releaseStream();

  // Received sync bytes not yet a whole line, and how many of them were
  // searched for its end already.
  std::string pending_;
  size_t scanned_ = 0;
};

}  // namespace p2p::rado::nan

#pragma once

// p2p::rado::cache::PeerResourceManager: tells the peers this node holds a
// connection to which resources it has, and keeps what they tell it, so
// that a delivery engine can see at once whether a connected peer holds a
// resource. One per engine, owned by the cache context.
//
// Ids are raw 16-byte MD5 digests of the resource id text; on the wire a
// short id is the first idLen ("fs/res_short_idlen", 4) bytes of one. The
// body of POST "/peerres?src=<own node name>" (Vek, every field written):
//
//   PeerResources  0 idLen (uint32; int64 when 2^31 or more)
//                  1 bytes: every local short id, concatenated (a full update)
//                  2 bytes: short ids added since the last run
//                  3 bytes: short ids removed since the last run
//
// A full update has an empty tag 2 and 3, an incremental one an empty tag 1.
// Sending runs only when "fs/res_sync" is not 0: local changes ask for a
// run after "fs/peerres_sync_delay" (20) s, a new connection after
// "fs/peerres_sync_quick" (5) s; a run gives every live connection whose
// mark is behind a full update (or the increment when it missed none), at
// most "fs/res_sync_max" (12) requests, each body in a 4096-byte buffer (a
// body that does not fit is not sent in that run). Receiving always works,
// over the connection of the named peer only.

#include <event2/event.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/Object.h"

namespace p2p::http {
class Request;
}

namespace p2p::rado::cache {

// What this exchange keeps of the peer connection to one peer: the peer's
// announced short ids and the mark of the last update it took. The
// manager keeps one per connection of the peer HTTP pool, made fresh
// (mark 0, no ids) for every new connection of a name, gone with it.
struct PeerConnection {
  std::string peerName;
  // The transport connection is up.
  bool connected = false;
  std::set<std::string> remoteResources;
  uint64_t syncMark = 0;
};

// The Vek record of the exchange.
struct PeerResources {
  int64_t idLen = 0;
  std::string full;
  std::string added;
  std::string removed;
};
// Encodes into a buffer of `capacity` bytes; false when it does not fit.
bool encodePeerResources(const PeerResources& r, size_t capacity, std::string& out);
// False (logged) for anything malformed.
bool decodePeerResources(const std::string& bytes, PeerResources& r);

class PeerResourceManager : public Object {
 public:
  // The longest short id a peer may announce: a whole MD5 digest.
  static constexpr int64_t kMaxIdLen = 16;
  static constexpr size_t kBodyCapacity = 4096;

  ~PeerResourceManager() override;
  using Object::init;
  // Takes the engine's loop and "fs/res_short_idlen"; a new peer
  // connection asks for a quick run. 0.
  int init(event_base* base);
  int destroy() override;

  // Adds the digests to the node's own set (and to the added ones).
  void fillRess(const std::set<std::string>& digests);
  // Records one digest as added to or removed from the set.
  void notifyResChanged(const std::string& digest, bool added);
  // The first idLen bytes of the MD5 of the resource id text.
  std::string convertShortResId(const std::string& resid) const;
  // The most short ids of idLen bytes a connection keeps: as many as the
  // largest full update carries.
  static size_t maxRemoteIds(int64_t idLen);
  // Applies a received body to the connection of that peer: removals
  // first, then additions up to maxRemoteIds (the rest dropped, logged).
  void updateRemotePeer(const std::string& peerName, const std::string& body);

  // Asks for a sync run (quick: "fs/peerres_sync_quick", else
  // "fs/peerres_sync_delay" seconds); an earlier pending run stays.
  void _tryUpdateConnectionsRess(bool quick);
  // Splits bytes into pieces of len bytes into target: false when len is
  // below 1 or the bytes do not split evenly (nothing added).
  static bool _parseRessData(const std::string& bytes, int64_t len, std::set<std::string>& target);
  // The sync run.
  void run();

  // The live pooled peer connections, in the pool's order, and the one of
  // a peer name (null when none).
  std::vector<PeerConnection*> connections();
  PeerConnection* connectionOf(const std::string& peerName);

  const std::set<std::string>& ownRess() const { return local; }
  event_base* base() const { return eventBase; }

  event_base* eventBase = nullptr;
  std::set<std::string> local;
  std::set<std::string> added;
  std::set<std::string> removed;
  uint64_t baseMark = 0;
  event* syncTimer = nullptr;
  uint64_t syncDue = 0;
  uint32_t idLen = 4;
  // Requests sent by the last run (diagnostics and tests).
  uint32_t lastRunRequests = 0;

 private:
  static void onTimer(evutil_socket_t, short, void* arg);
  std::string shortIds(const std::set<std::string>& ids, uint32_t len) const;
  // Follows the pool: a state per pooled connection (by name and object).
  void refresh();

  struct Remote {
    const void* connection = nullptr;
    PeerConnection state;
  };
  std::map<std::string, Remote> remote_;
  bool boundToPool_ = false;
  std::set<http::Request*> inFlight_;
};

}  // namespace p2p::rado::cache

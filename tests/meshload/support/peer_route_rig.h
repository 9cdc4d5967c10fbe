// Test equipment of the fuzzers of the file service's peer routes: a test
// engine whose file service (node A) answers the peer transport's requests
// over the in-memory transport (kind "xntp"), with one resource "R1" of 8
// blocks whose mesh is a Depositor holding blocks 0 and 1. A peer (node B)
// connects and sends raw bytes, cut into the segments the transport
// delivers; the connection names B as its sender, as a real peer
// connection names its peer, whatever the bytes say.
#pragma once

#include <event2/event.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/buffer_ops.h"
#include "http/hub.h"
#include "http/request.h"
#include "loopback_hosts.h"
#include "memory_stream.h"
#include "net/Peer.h"
#include "net/base62.h"
#include "rado/Server.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/nan/Partner.h"
#include "rado/nan/PeerLink.h"

namespace peerrig {

inline std::string peerName(const std::string& outer) {
  p2p::net::Peer p(AF_INET);
  p.info.agent = p2p::net::Address::fromText("192.0.2.1", 3478);
  p.info.outer = p2p::net::Address::fromText(outer, 40000);
  p.info.netType = 0x04;
  return p.name();
}

inline std::string nodeName(uint8_t tag, const std::string& outer) {
  p2p::rado::kad::Node::Id id{};
  id[0] = 0x80;
  id[19] = tag;
  return p2p::net::base62::encode(id.data(), id.size()) + "-" + peerName(outer);
}

// Node B's peer name: the sender of every request of the rig.
inline std::string& sender() {
  static std::string name = peerName("203.0.113.2");
  return name;
}

// The peer name that the connections name as their sender: node B's unless
// a fuzzer speaks for several peers (set it before the bytes go out).
inline std::string& activeSender() {
  static std::string name = sender();
  return name;
}

inline std::string senderOf(const p2p::http::Request*) {
  return activeSender();
}

class Rig {
 public:
  Rig() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "peer-rig-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    app_.reset(static_cast<p2p::SyncApplication*>(p2p::Application::with("sync")));
    // Every service host on loopback, where nothing listens: the maker's
    // services' requests fail at once, and no name is asked.
    meshloadtest::writeLoopbackHosts(dir_);
    app_->filesDir = dir_;
    app_->cacheDir = dir_;
    if (p2p::kConfig->produce("fs") != 0) std::abort();
    const nlohmann::json hosts = meshloadtest::loopbackServiceHosts();
    for (const auto& [key, value] : hosts.items()) (*p2p::kConfig->objectOf({"fs"}))[key] = value;
    (*p2p::kConfig->objectOf({"fs"}))["check_ipv6"] = 0;
    peers_ = new p2p::http::memory::Listener("xntp");
    port_ = peers_->listen(0, false);
    hub_.add(peers_);
    server_ = new p2p::rado::Server();
    if (server_->init() != 0) std::abort();
    server_->stamp("Server");
    if (hub_.add(server_) != 0) std::abort();
    link_.peerOf = &senderOf;
    p2p::rado::nan::kPeerLink = &link_;
    a_ = std::make_unique<p2p::rado::kad::Node>(
        p2p::rado::kad::Node::parse(nodeName(1, "203.0.113.1"), 3));
    b_ = std::make_unique<p2p::rado::kad::Node>(
        p2p::rado::kad::Node::parse(nodeName(2, "203.0.113.2"), 3));
    p2p::rado::kad::kMyself = a_.get();
    served = server_->context_->resourceWith("R1", "");
    if (!served) std::abort();
    for (uint16_t i = 0; i < 8; ++i) {
      auto* b = new p2p::rado::cache::Block;
      b->id = i;
      b->start = i * 16384;
      b->end = b->start + 16383;
      b->size = 16384;
      served->blocks[i] = b;
    }
    served->master->enterRole(p2p::rado::nan::kDepositor);
    served->master->add(0);
    served->master->add(1);
  }
  ~Rig() {
    p2p::rado::nan::kPeerLink = nullptr;
    p2p::rado::kad::kMyself = nullptr;
    hub_.destroy();
    p2p::defer::process();
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  p2p::rado::cache::Context* context() const { return server_->context_; }
  // Node A: this node.
  p2p::rado::kad::Node* self() const { return a_.get(); }
  // Node B's name as its requests give it in "src".
  const std::string& peerNode() const { return b_->name; }

  // One connection of node B: its bytes arrive in segments of `segment`
  // bytes (0: all at once); `during` runs once they are delivered, before
  // B's end closes. What the file service answered.
  template <class F>
  std::string exchange(const std::string& bytes, size_t segment, F during) {
    peers_->segment = segment;
    p2p::http::memory::Endpoint* end = peers_->connect(activeSender() + ":1");
    p2p::Buffer b;
    b.add(bytes);
    end->write(b);
    const size_t passes = (segment ? bytes.size() / segment : 1) + 16;
    for (size_t i = 0; i < passes; ++i) pass();
    during();
    const std::string answer = p2p::http::buf::toString(end->input);
    end->close();
    for (int i = 0; i < 16; ++i) pass();
    // The next connection starts afresh: no name is blocked for having
    // ended a stream.
    if (served->master->blocklist) served->master->blocklist->expire(INT64_MAX);
    return answer;
  }

  // A connection of the active sender left open: its bytes are on their
  // way (run pass() for them to arrive); the caller closes it.
  p2p::http::memory::Endpoint* open(const std::string& bytes, size_t segment) {
    peers_->segment = segment;
    p2p::http::memory::Endpoint* end = peers_->connect(activeSender() + ":1");
    p2p::Buffer b;
    b.add(bytes);
    end->write(b);
    return end;
  }

  // One pass of the engine's loop and of the deferred deletions.
  void pass() {
    event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    p2p::defer::process();
  }

  p2p::rado::cache::Resource* served = nullptr;

 private:
  std::string dir_;
  std::unique_ptr<p2p::SyncApplication> app_;
  p2p::http::Hub hub_;
  p2p::http::memory::Listener* peers_ = nullptr;
  uint16_t port_ = 0;
  p2p::rado::Server* server_ = nullptr;
  p2p::rado::nan::PeerLink link_;
  std::unique_ptr<p2p::rado::kad::Node> a_, b_;
};

// The transport's segment size that a selector byte picks.
inline size_t segmentOf(uint8_t selector) {
  static const size_t kSizes[8] = {0, 1, 2, 3, 7, 64, 512, 1400};
  return kSizes[selector & 7];
}

// The mesh's holder counts, after any bytes: each block's count is the
// number of members (this node and its partners) holding it, and no
// partner claims a block past R1's 8. Aborts otherwise.
inline void checkHolders(const p2p::rado::nan::Master* m) {
  for (const auto& [id, count] : m->holders) {
    // This node counts with the blocks it holds itself (its own has()
    // asks the whole mesh).
    int members = m->Partner::has(id) ? 1 : 0;
    for (const auto* p : m->partners) {
      for (uint16_t held : p->blkids)
        if (held >= 8) std::abort();
      if (p->has(id)) ++members;
    }
    if (count != members) std::abort();
  }
}

}  // namespace peerrig

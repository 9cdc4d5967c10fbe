/*
 * Carries many HTTP streams as numbered channels over one peer connection's XNTP transmission.
 * prepare wires the peer connection's hooks and events to this object and fixes the parity of the
 * ids this end opens. For output, open and attach enter a stream in the channel map and the
 * round-robin tank; onWritable lets one stream per call absorb, and transmit frames its outgoing
 * bytes as one block. For input, onReceive parses blocks, keeping a half-read block across calls
 * in inBody_, remaining_, blockType_ and receiving; endBlock then applies end and reset blocks.
 */
#include "http/xntp/connection.h"

#include <algorithm>

#include "framework/Buffer.h"
#include "http/http_log.h"
#include "http/response.h"
#include "http/xntp/block.h"
#include "http/xntp/listener.h"
#include "http/xntp/stream.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/net.h"
#include "net/xntp/Recver.h"
#include "net/xntp/Transmission.h"

namespace p2p::http::xntp {

Connection::Connection() = default;

Connection::~Connection() {
  Connection::destroy();
}

int Connection::init() {
  if (!listener) listener = new Listener(this);
  return 0;
}

void Connection::bind(const std::string& own, net::xntp::Transmission* t) {
  ownName = own;
  lastChannel = channelBase(peerName, ownName);
  transmission_ = t;
}

int Connection::prepare() {
  if (!peerConn) {
    HTTP_ERROR("[HTTP]%p xntp connection without a peer connection", static_cast<void*>(this));
    return 1;
  }
  // The own name comes from the node's peer of the same IP family, or is empty when there is none.
  net::Peer* own = peerConn->isV6() ? net::kMyself6 : net::kMyself;
  bind(own ? own->name() : std::string(), peerConn->transmission());
  // These replace any hooks the peer connection had. The events are registered with this as owner,
  // so one offAll(this) removes them.
  peerConn->readerHook = [this](net::Connection*) { onReceive(); };
  peerConn->writerHook = [this](net::Connection*) { onWritable(); };
  peerConn->on(
      "error", [this](net::Connection*) { onPeerError(); }, this);
  peerConn->on(
      "complete", [this](net::Connection*) { onPeerComplete(); }, this);
  peerConn->on(
      "disconnect", [this](net::Connection*) { onPeerDisconnect(); }, this);
  return 0;
}

bool Connection::connected() const {
  return peerConn && peerConn->state() == net::Connection::Connected;
}

bool Connection::hasStream(const Stream* s) const {
  auto it = streams.find(s->channel);
  return it != streams.end() && it->second == s;
}

void Connection::open(Stream* s) {
  do {
    // Steps by 2 to keep this end's parity, skipping ids in use and kNoChannel: base 1 with 3 in
    // use gives 5.
    lastChannel += 2;
  } while (streams.count(lastChannel) || lastChannel == Stream::kNoChannel);
  s->channel = lastChannel;
  attach(s);
}

void Connection::attach(Stream* s) {
  s->connection = this;
  streams[s->channel] = s;
  trigger("new_stream");
  tank.streams.push_back(s);
}

int64_t Connection::transmit(Stream* s, uint8_t type, bool limit) {
  if (s->direct && !connected()) return -1;
  if (!transmission_) return -1;
  HTTP_DEBUG("%p stream:%p channel:%d block type :%d", static_cast<void*>(this),
             static_cast<void*>(s), static_cast<int>(s->channel), type);
  // With limit the payload is capped at kMaxBlockPayload, so 40000 queued bytes send 16384 and
  // keep 23616. Without it the whole buffer goes, up to what the 32-bit length field holds.
  size_t n = s->outgoing.length();
  if (limit && n > kMaxBlockPayload) n = kMaxBlockPayload;
  if (n > UINT32_MAX) n = UINT32_MAX;
  p2p::Buffer block;
  if (n > 0 && s->outgoing.removeBuffer(block, n) != static_cast<int>(n)) {
    HTTP_ERROR("%p stream:%p could not take %zu bytes to send", static_cast<void*>(this),
               static_cast<void*>(s), n);
    // Bytes already moved go back in front, so the stream's order is kept.
    if (block.length() > 0) s->outgoing.prependBuffer(block);
    return -1;
  }
  unsigned char header[kBlockHeaderSize];
  encodeBlockHeader({s->channel, static_cast<uint32_t>(n), type}, header);
  block.prepend(header, sizeof header);
  HTTP_DEBUG("%p block size: %zu, sendbuf size: %zu", static_cast<void*>(this), block.length(),
             s->outgoing.length());
  if (transmission_->write(block) != 0) {
    // The transmission is closed: the peer will not read this channel any
    // more. The bytes are gone with it; the peer connection's end reaches
    // the stream through its events.
    HTTP_WARN("%p stream:%p block of channel %u not taken by the transmission",
              static_cast<void*>(this), static_cast<void*>(s), s->channel);
  }
  // Counts payload bytes only, 0 for an empty block; -1 comes only from the early returns.
  return static_cast<int64_t>(n);
}

void Connection::onWritable() {
  const size_t count = tank.streams.size();
  // Starts where the last round stopped: 3 streams with index 1 try 1, 2, 0. count is fixed at the
  // start, and the size check stops the loop if the tank shrinks.
  for (size_t i = 0; i < count && i < tank.streams.size(); ++i) {
    const size_t pos = (static_cast<size_t>(tank.index) + i) % tank.streams.size();
    Stream* s = tank.streams[pos];
    if (s->direct && !connected()) continue;
    if (s->absorb() > 0) {
      // absorb may not detach; the stream is still where it was.
      tank.index = static_cast<int32_t>(pos + 1);
      return;
    }
  }
  tank.index = 0;
}

void Connection::del(Stream* s) {
  HTTP_DEBUG("del stream:%p, id:%d, count:%zu, connection:%p", static_cast<void*>(s),
             static_cast<int>(s->channel), streams.size(), static_cast<void*>(this));
  // A removed stream must not get the rest of a block that onReceive is reading.
  if (receiving == s) receiving = nullptr;
  bool was = false;
  auto it = streams.find(s->channel);
  if (it != streams.end() && it->second == s) {
    streams.erase(it);
    was = true;
  }
  offAll(s);
  auto pos = std::find(tank.streams.begin(), tank.streams.end(), s);
  if (pos != tank.streams.end()) {
    const auto index = pos - tank.streams.begin();
    tank.streams.erase(pos);
    // Keeps the rotation on the same next stream: index 2 with position 0 removed becomes 1.
    if (index < tank.index) --tank.index;
  }
  // "idle" fires only when this call removed the last stream, and never during destroy.
  if (was && streams.empty() && !destroying_) trigger("idle");
}

size_t Connection::peerStreams() const {
  size_t n = 0;
  for (auto& [id, s] : streams)
    if ((id & 1u) != (lastChannel & 1u)) ++n;
  return n;
}

void Connection::onReceive() {
  if (!transmission_ || !transmission_->recver) return;
  p2p::Buffer& in = transmission_->recver->inOrder;
  while (true) {
    if (!inBody_) {
      if (in.length() < kBlockHeaderSize) return;
      unsigned char header[kBlockHeaderSize];
      in.remove(header, sizeof header);
      const BlockHeader h = decodeBlockHeader(header);
      // A block of unknown type is still consumed by its length, so the framing stays in step.
      if (h.type < kDataBlock || h.type > kResetBlock)
        HTTP_WARN("invalid block type, %u, length:%zu, chanid:%u, blklen:%u",
                  static_cast<unsigned>(h.type), in.length(), h.channel, h.length);
      receiving = nullptr;
      auto it = streams.find(h.channel);
      if (it != streams.end()) {
        receiving = it->second;
      } else if (h.type == kOpenBlock && (h.channel & 1u) != (lastChannel & 1u) &&
                 h.channel != Stream::kNoChannel) {
        // Over the limit, the channel is answered with an empty reset block and its payload is
        // skipped.
        if (peerStreams() >= kMaxPeerStreams) {
          HTTP_WARN("%p peer %s opens channel %u over %zu open streams: refused",
                    static_cast<void*>(this), peerName.c_str(), h.channel, kMaxPeerStreams);
          unsigned char reset[kBlockHeaderSize];
          encodeBlockHeader({h.channel, 0, kResetBlock}, reset);
          p2p::Buffer b;
          b.add(reset, sizeof reset);
          if (transmission_->write(b) != 0)
            HTTP_WARN("%p reset of channel %u not taken", static_cast<void*>(this), h.channel);
        } else {
          freshChannel = h.channel;
          trigger("fresh");
        }
      }
      inBody_ = true;
      remaining_ = h.length;
      blockType_ = h.type;
      blockChannel_ = h.channel;
    }
    if (remaining_ > 0) {
      const size_t have = in.length();
      if (have == 0) return;
      const size_t n = std::min<size_t>(have, remaining_);
      if (receiving && !receiving->readDone()) {
        // A live stream gets bytes only once the rest of the block or at least kMaxBlockPayload
        // bytes are buffered. 4000 of 10000 owed bytes wait, while 10000 are delivered at once.
        if (have < kMaxBlockPayload && have < remaining_) return;
        in.removeBuffer(receiving->incoming, n);
        remaining_ -= static_cast<uint32_t>(n);
        // The stream may end (and detach) while it reads.
        receiving->deliverIncoming();
      } else {
        in.drain(n);
        remaining_ -= static_cast<uint32_t>(n);
      }
      continue;
    }
    endBlock();
  }
}

void Connection::endBlock() {
  Stream* s = receiving;
  const uint8_t type = blockType_;
  receiving = nullptr;
  blockType_ = 0;
  inBody_ = false;
  if (!s) return;
  // A reset detaches the stream before it ends with an error. An end block marks input ended only
  // once, and data and open blocks need nothing here.
  if (type == kResetBlock) {
    del(s);
    s->dropConnection();
    s->eof(10, "reset by peer");
  } else if (type == kEndBlock && !s->readDone()) {
    s->inputEnded();
  }
}

void Connection::onPeerError() {
  const int code = peerConn ? peerConn->lastErrorCode() : 0;
  const std::string message = peerConn ? peerConn->lastErrorMessage() : std::string();
  HTTP_DEBUG("%p, xntp conn error %p", static_cast<void*>(this), static_cast<void*>(peerConn));
  // Even channel ids first, then odd ones; a stream an earlier call
  // detached is skipped.
  for (uint32_t parity = 0; parity < 2; ++parity) {
    // Each pass walks a copy, since eof may detach streams, and skips any id no longer mapped to
    // the same stream.
    auto copy = streams;
    int n = 0;
    for (auto& [id, s] : copy) {
      if ((id & 1u) != parity) continue;
      auto it = streams.find(id);
      if (it == streams.end() || it->second != s) continue;
      HTTP_DEBUG("%p, xntp conn error %p, n %d, sid %d, stream %p", static_cast<void*>(this),
                 static_cast<void*>(peerConn), n++, static_cast<int>(id), static_cast<void*>(s));
      s->eof(code, message);
    }
  }
}

void Connection::onPeerComplete() {
  HTTP_DEBUG("%p, xntp conn complete %p", static_cast<void*>(this), static_cast<void*>(peerConn));
  trigger("complete");
}

void Connection::onPeerDisconnect() {
  HTTP_DEBUG("net conn %p disconnect", static_cast<void*>(peerConn));
  if (peerConn) {
    // After this, no hook or event of the peer connection reaches this object.
    peerConn->offAll(this);
    peerConn->readerHook = nullptr;
    peerConn->writerHook = nullptr;
  }
  peerConn = nullptr;
  transmission_ = nullptr;
  disconnected_ = true;
  trigger("disconnect");
}

int Connection::destroy() {
  // Guards only against re-entry: the flag is cleared at the end, and a later call finds nothing
  // left to release.
  if (destroying_) return 0;
  destroying_ = true;
  HTTP_DEBUG("connect destroy %p ", static_cast<void*>(this));
  if (peerConn) {
    HTTP_DEBUG("%p, Connection reset", static_cast<void*>(this));
    net::Connection* pc = peerConn;
    pc->offAll(this);
    pc->readerHook = nullptr;
    pc->writerHook = nullptr;
    peerConn = nullptr;
    if (net::xntp::Transmission* t = pc->transmission()) t->reset(net::xntp::ResetBy::Local);
  }
  transmission_ = nullptr;
  // Whoever registered the listener (the hub) lets go of it now.
  if (!disconnected_) {
    disconnected_ = true;
    trigger("disconnect");
  }
  // The listener is freed only after "disconnect" has run, so its handlers can still let go of it.
  if (listener) {
    listener->destroy();
    delete listener;
    listener = nullptr;
  }
  // A stream still attached has an exchange waiting on it: it ends with an
  // error rather than silently.
  while (!streams.empty()) {
    Stream* s = streams.begin()->second;
    // del runs first so the stream leaves the map and the loop moves on; it fires no "idle" while
    // destroying.
    del(s);
    s->dropConnection();
    s->IStream::eof(kErrEof, "EOF reached!");
  }
  tank.streams.clear();
  tank.index = 0;
  receiving = nullptr;
  MultiObservable<Connection>::destroy();
  destroying_ = false;
  return 0;
}

}  // namespace p2p::http::xntp

/*
 * The xntp stream: prepare finds the peer's connection through the pool and takes a channel on it,
 * _write queues bytes in `outgoing` and sends the open block at once, and the connection's send
 * rotation pulls the rest through absorb as data and end blocks. writing_ and deferredWaterMark_
 * are shared by _write, absorb and the outgoing-buffer callback, so a watermark event fires after
 * a send and not in the middle of one. destroy, _cancel and eof leave the connection through
 * detachFromConnection.
 */
#include "http/xntp/stream.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "http/http_log.h"
#include "http/request.h"
#include "http/response.h"
#include "http/url.h"
#include "http/url_access.h"
#include "http/xntp/block.h"
#include "http/xntp/conn_pool.h"
#include "http/xntp/connection.h"
#include "net/Connection.h"
#include "net/Peer.h"
#include "net/net.h"

namespace p2p::http::xntp {

namespace {

bool endsWith(const std::string& s, const char* tail, size_t n) {
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

Stream::Stream() {
  kind = "xntp";
}

Stream::~Stream() {
  Stream::destroy();
}

int Stream::init() {
  kind = "xntp";
  return 0;
}

int Stream::destroy() {
  HTTP_DEBUG("[HTTP]%p destroy stream", static_cast<void*>(this));
  if (waterMarkCb_) {
    outgoing.removeCallback(waterMarkCb_);
    waterMarkCb_ = nullptr;
  }
  detachFromConnection();
  return IStream::destroy();
}

void Stream::detachFromConnection() {
  if (!connection) return;
  Connection* c = connection;
  // Cleared before del, so a call back into this stream during del finds no connection and does
  // not detach twice.
  connection = nullptr;
  c->del(this);
}

int Stream::prepare() {
  if (!serverSide && !connection) {
    std::string host = request && request->url ? urlpart::host(request->url) : std::string();
    const size_t suffix = std::strlen(kPeerHostSuffix);
    // Example: a host of name + kPeerDirectMarker + kPeerHostSuffix loses the suffix here and the
    // marker below, leaving the name with `direct` set.
    if (host.size() >= suffix) host.resize(host.size() - suffix);
    remote = host;
    const char* xenc = nullptr;
    if (request) {
      auto it = request->query.find("xenc");
      if (it != request->query.end()) xenc = it->second.c_str();
    }
    // A missing or non-numeric xenc gives version 0.
    const auto encryptionVersion = static_cast<uint16_t>(xenc ? std::atoi(xenc) : 0);
    const size_t marker = std::strlen(kPeerDirectMarker);
    if (endsWith(remote, kPeerDirectMarker, marker)) {
      direct = true;
      remote.resize(remote.size() - marker);
    }
    net::Peer* own = remote.size() < 31 ? net::kMyself : net::kMyself6;
    if (own) local = own->name();
    Connection* c = kConnPool ? kConnPool->get(remote, encryptionVersion) : nullptr;
    if (!c) {
      HTTP_WARN("[HTTP]%p no peer connection to %s", static_cast<void*>(this), remote.c_str());
      return 1;
    }
    net::Connection* pc = c->peerConn;
    HTTP_DEBUG(
        "[HTTP]%p stream prepare role:%d, direct:%d, remote:%s, conn:%p, net conn:%p, "
        "state:%d",
        static_cast<void*>(this), serverSide, direct, remote.c_str(), static_cast<void*>(c),
        static_cast<void*>(pc), pc ? static_cast<int>(pc->state()) : -1);
    // A direct stream is refused at once when its peer connection has already reached
    // DirectFailure, instead of letting its bytes wait in the buffer.
    if (direct && pc && pc->state() == net::Connection::DirectFailure) {
      HTTP_WARN("[HTTP]%p, connection direct unreachable", static_cast<void*>(this));
      return 1;
    }
    c->open(this);
  }
  // Any stream bound to a connection ends its read side when the peer finishes sending, unless it
  // has already ended.
  if (connection) {
    connection->on(
        "complete",
        [this](Connection*) {
          if (!readDone()) inputEnded();
        },
        this);
  }
  return IStream::prepare();
}

void Stream::inputEnded() {
  // Sets the read side finished ("complete" first) and ends the stream when
  // its writing side is finished too.
  readFinished();
}

void Stream::deliverIncoming() {
  deliver(incoming);
}

void Stream::sendOpen() {
  if (opened || !connection) return;
  if (connection->transmit(this, kOpenBlock, true) >= 0) opened = true;
}

int Stream::_write(const p2p::Buffer& buf) {
  const size_t n = buf.length();
  // While writing_ is set, the outgoing callback only marks deferredWaterMark_, so a single
  // watermark check runs after the send below.
  writing_ = true;
  p2p::Buffer copy;
  // The caller's bytes are added by reference, and the whole length counts as written even when
  // only the open block, or nothing, can go out now.
  evbuffer_add_buffer_reference(copy.raw(), buf.raw());
  outgoing.addBuffer(copy);
  sendOpen();
  writing_ = false;
  if (deferredWaterMark_) {
    deferredWaterMark_ = false;
    checkWaterMarks();
  }
  return static_cast<int>(n);
}

int64_t Stream::absorb() {
  // The end block is due once the writing side has closed, even with an empty buffer.
  const bool endDue = !writeOpen() && !endSent_;
  if (outgoing.length() == 0 && !endDue) return -1;
  if (!connection) return -1;
  writing_ = true;
  int64_t result = -1;
  // Example: 20000 bytes on an unopened stream; the open block takes 16384, the data block 3616,
  // and 3616 is returned.
  if (!opened) {
    result = connection->transmit(this, kOpenBlock, true);
    if (result >= 0) opened = true;
  }
  if (opened && connection && (outgoing.length() > 0 || endDue)) {
    if (!writeOpen()) {
      // The end block is unlimited, so it carries every byte still queued.
      result = connection->transmit(this, kEndBlock, false);
      if (result >= 0) endSent_ = true;
    } else {
      result = connection->transmit(this, kDataBlock, true);
    }
  }
  writing_ = false;
  if (deferredWaterMark_) {
    deferredWaterMark_ = false;
    checkWaterMarks();
  }
  return result;
}

int Stream::_shut() {
  if (isCallable("writable") || isCallable("unwritable"))
    HTTP_WARN("must off listen water event before shut");
  endWriting();
  return 0;
}

void Stream::endWriting() {
  if (!connection || endSent_) return;
  sendOpen();
  // When transmit returns -1, endSent_ stays false, and absorb sends the end block later once
  // writeOpen() is false.
  if (opened && connection->transmit(this, kEndBlock, false) >= 0) endSent_ = true;
}

int Stream::_cancel() {
  // Both buffers are drained first, so the reset block carries an empty payload.
  outgoing.drain(outgoing.length());
  incoming.drain(incoming.length());
  // Also after this side's end block: the peer stops sending its side.
  if (opened && connection) connection->transmit(this, kResetBlock, false);
  detachFromConnection();
  return 0;
}

int Stream::eof(int code, const std::string& message) {
  HTTP_DEBUG("[HTTP]%p, eof, code:%d, msg:%s", static_cast<void*>(this), code, message.c_str());
  // Only these codes end the stream, and code 12 only for a direct one; every other code returns 0
  // and leaves the stream attached.
  const bool acts = code == 6 || code == 7 || code == 10 || code == 13 || (code == 12 && direct);
  if (!acts) return 0;
  detachFromConnection();
  return IStream::eof(kErrEof, "EOF reached!");
}

int Stream::getNetFamily() {
  if (!connection) return -1;
  // Uses the same 31-character threshold as prepare's choice between kMyself and kMyself6.
  return connection->peerName.size() < 31 ? AF_INET : AF_INET6;
}

void Stream::setWaterMark(size_t low, size_t high) {
  lowWaterMark = low;
  highWaterMark = high;
  if (waterMarkCb_) outgoing.removeCallback(waterMarkCb_);
  // Any earlier callback is removed, so exactly one stays registered.
  waterMarkCb_ = outgoing.addCallback(&Stream::onOutgoingChanged, this);
}

void Stream::onOutgoingChanged(evbuffer*, const evbuffer_cb_info* info, void* arg) {
  if (info->n_added == 0 && info->n_deleted == 0) return;
  auto* s = static_cast<Stream*>(arg);
  if (s->writing_) {
    s->deferredWaterMark_ = true;
    return;
  }
  s->checkWaterMarks();
}

void Stream::checkWaterMarks() {
  const size_t n = outgoing.length();
  // Between the marks, inclusive, nothing fires; with the default low mark of 0, "writable" cannot
  // fire, because a length is never below 0.
  if (n > highWaterMark) {
    trigger("unwritable");
  } else if (n < lowWaterMark) {
    trigger("writable");
  }
}

}  // namespace p2p::http::xntp

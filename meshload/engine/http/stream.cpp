/*
 * Implements the base stream's lifetime and error reporting. `with` builds a transport of the
 * named kind, and `deliver` feeds received bytes to the receiver. `shutWrite` and `readFinished`
 * set the two done flags, and whichever of them finds both set ends the stream. `eof` and `cancel`
 * report the failure to the entity that was still expected to act, fire "complete" through
 * `readFinished`, then destroy and delete the stream. A deletion asked for while the receiver runs
 * (kDelivering) or while `eof`/`cancel` run (busy_ > 0) is deferred: `finish` only sets dying_,
 * and `deliver` carries it out once the receiver returns.
 */
#include "http/stream.h"

#include <cstring>

#include "http/http_log.h"
#include "http/plx/relay.h"
#include "http/plx/stream.h"
#include "http/request.h"
#include "http/response.h"
#include "http/tcp/stream.h"
#include "http/udp/stream.h"
#include "http/url_access.h"
#include "http/xntp/stream.h"

namespace p2p::http {

// Every kind but "xntp" gets init() here. A kind that matches none of the built-in branches falls
// through to the test hook, and only a non-null stream is stamped. Example: "plx" while no relay
// send function is registered is handled like an unknown kind, so it reaches testKinds_ or yields
// null.
IStream* IStream::with(const char* kind) {
  if (!kind) return nullptr;
  IStream* s = nullptr;
  if (std::strcmp(kind, "tcp") == 0) {
    s = new tcp::Stream();
    s->init();
  } else if (std::strcmp(kind, "udp") == 0) {
    s = new udp::Stream();
    s->init();
  } else if (std::strcmp(kind, "xntp") == 0) {
    s = new xntp::Stream();
  } else if (std::strcmp(kind, "plx") == 0 && hasPlxRequestMethod()) {
    // Only while the host has registered its relay send function.
    s = new plx::Stream();
    s->init();
  } else if (testKinds_) {
    s = testKinds_(kind);
    if (!s) return nullptr;
  } else {
    return nullptr;
  }
  s->stamp("Stream");
  return s;
}

// Private, so only the class and its test-access friend can set it; while it is null, an unknown
// kind yields null.
IStream* (*IStream::testKinds_)(const char*) = nullptr;

IStream::IStream() = default;
IStream::~IStream() = default;

IStream* IStream::on(const char* name, p2p::function<void(IStream*)> fn) {
  return onAs<IStream>(this, name, fn);
}

int IStream::init() {
  HTTP_DEBUG("[HTTP]%p IStream init.", static_cast<void*>(this));
  return 0;
}

const char* IStream::urlText() const {
  return request ? request->urlText() : "";
}

// On a server stream the response is what it writes and the request what it reads; a client stream
// is the mirror image.
IEntity* IStream::sender() const {
  return serverSide ? static_cast<IEntity*>(response) : static_cast<IEntity*>(request);
}

IEntity* IStream::receiverEntity() const {
  return serverSide ? static_cast<IEntity*>(request) : static_cast<IEntity*>(response);
}

void IStream::forget(IEntity* e) {
  // Records whether anything was bound, so a stream that already held no entities is not ended
  // again by a later call.
  const bool had = request || response;
  // Only pointer comparisons are made; `e` is never dereferenced, so an entity already partly torn
  // down may be passed.
  if (static_cast<IEntity*>(request) == e) request = nullptr;
  if (static_cast<IEntity*>(response) == e) response = nullptr;
  // A client exchange whose caller dropped both entities before the answer
  // was read has nobody left to read it: it ends, and its transport with it.
  if (!serverSide && had && !request && !response && !(state & kReadDone)) finish();
}

int IStream::destroy() {
  HTTP_DEBUG("[HTTP]%p IStream destroy, request : %p, response : %p", static_cast<void*>(this),
             static_cast<void*>(request), static_cast<void*>(response));
  // Both pointers are cleared before the entities are told, so streamGone callbacks that reach
  // back into the stream (forget, sender) find nothing bound.
  Request* req = request;
  Response* res = response;
  request = nullptr;
  response = nullptr;
  if (res) res->streamGone(this);
  if (req) req->streamGone(this);
  // A server request belongs to its stream; a client request to its caller,
  // and a request with a follow-up to its chain.
  if (req && !req->outlivesStream && !req->next) {
    HTTP_DEBUG("[HTTP]%p IStream destroy request:%p.", static_cast<void*>(this),
               static_cast<void*>(req));
    req->destroy();
    delete req;
    HTTP_DEBUG("[HTTP]%p IStream destroy delete request:%p.", static_cast<void*>(this),
               static_cast<void*>(req));
  }
  // Drops the receiver sink, which may hold a callable bound to the entity's parser.
  receiver = nullptr;
  p2p::Observable::destroy();
  return 0;
}

void IStream::finish() {
  // A deferred finish is completed by deliver (its dying_ check) once the receiver returns; during
  // eof or cancel (busy_) those methods delete the stream themselves afterwards.
  if ((state & kDelivering) || busy_ > 0) {
    dying_ = true;
    return;
  }
  destroy();
  delete this;
}

void IStream::release() {
  finish();
}

int IStream::prepare() {
  if (response && request) {
    response->listen();
    request->listen();
    return 0;
  }
  return 1;
}

int64_t IStream::deliver(p2p::Buffer& buf) {
  if (state & kReadDone) return -1;
  int64_t result = 1;
  if (receiver) {
    // While kDelivering is set, finish and cancel defer instead of deleting the stream under the
    // running receiver.
    state |= kDelivering;
    auto fn = receiver;  // the entity may drop its sink while it runs
    result = fn(buf);
    state &= static_cast<uint8_t>(~kDelivering);
    // A message that failed to parse is the last one read: a server stream
    // ends once its answer is written, a client stream at once (its
    // connection is not reused).
    if (result <= 0) state |= kReadDone;
  }
  // Checked in order: a finished exchange, then a cancel asked for during the receiver, then a
  // deferred finish. Example: on a client stream whose request is written (kWriteDone), the parser
  // returns 0, the step above sets kReadDone, and the stream is deleted here with 0 returned.
  if ((state & kWriteDone) && (state & kReadDone)) {
    HTTP_DEBUG("[HTTP]Stream %u(%p) finish.delete stream.", serialNo(), static_cast<void*>(this));
    destroy();
    delete this;
    return result;
  }
  if (state & kCancelRequested) {
    cancel();
    return -1;
  }
  if (dying_) {
    destroy();
    delete this;
    return -1;
  }
  return result;
}

void IStream::readFinished() {
  const bool ended = state & kEnded;
  const bool cancelled = state & kCancelRequested;
  // The flags are sampled before "complete" fires because its handlers may cancel or end the
  // stream; busy_ makes a cancel or finish from a handler defer instead of deleting the stream
  // under this call.
  if (!(state & kReadDone)) {
    ++busy_;
    trigger("complete");
    --busy_;
    state |= kReadDone;
  }
  // Only a normal completion deletes here; eof and cancel have set kEnded or kCancelRequested and
  // delete the stream themselves once this returns.
  if (!ended && !cancelled && (state & kWriteDone) && (state & kReadDone)) {
    HTTP_DEBUG("[HTTP]Stream %u(%p) complete finish", serialNo(), static_cast<void*>(this));
    finish();
  }
}

void IStream::shutWrite() {
  // A second call does nothing, so _shut runs once per stream.
  if (state & kWriteDone) return;
  state |= kWriteDone;
  _shut();
  // Cancelled or ended streams are left to cancel and eof, which delete them.
  if ((state & kReadDone) && !(state & (kCancelRequested | kEnded))) {
    HTTP_DEBUG("[HTTP]Stream %u(%p) close finish.", serialNo(), static_cast<void*>(this));
    finish();
  }
}

int IStream::cancel() {
  if ((state & kWriteDone) && (state & kReadDone))
    HTTP_WARN("Stream(%s) for %s was finished!", serverSide ? "server" : "client", urlText());
  // Set before any deferral, so deliver sees it and runs cancel again once the receiver returns.
  state |= kCancelRequested;
  if (state & kDelivering) {
    // Not a failure: the cancel completes once the receiver returns.
    HTTP_INFO("[HTTP]stream %u(%p) is reading, delay cancel", serialNo(), static_cast<void*>(this));
    return 1;
  }
  if (busy_ > 0) return 1;  // inside eof or cancel, which delete the stream
  ++busy_;
  _cancel();
  const bool readDone = state & kReadDone;
  const bool writeDone = state & kWriteDone;
  // The error goes to the entity still waiting. After the read side finished, that is the sender
  // (the client's request, the server's response). After only the write side finished, it is the
  // receiver. With neither finished, both get it.
  if (readDone) {
    if (!serverSide) {
      if (request)
        request->error(kErrCanceled, "client and read complete.Canceled!");
      else if (response)
        response->error(kErrCanceled, "not client and read complete.Canceled!");
    } else if (response) {
      response->error(kErrCanceled, "not client and read complete.Canceled!");
    }
  } else if (writeDone) {
    if (!serverSide) {
      if (response)
        response->error(kErrCanceled, "client and write complete.Canceled!");
      else if (request)
        request->error(kErrCanceled, "not client and write complete.Canceled!");
    } else if (request) {
      request->error(kErrCanceled, "not client and write complete.Canceled!");
    }
  } else {
    if (request) request->error(kErrCanceled, "not complete and not close.Canceled!");
    if (response) response->error(kErrCanceled, "not complete and not close.Canceled!");
  }
  // Fires "complete" with kCancelRequested already set, so readFinished does not delete; the
  // deletion happens below.
  readFinished();
  --busy_;
  HTTP_DEBUG("[HTTP]Stream %u(%p) cancel delete.", serialNo(), static_cast<void*>(this));
  destroy();
  delete this;
  return 0;
}

int IStream::eof(int code, const std::string& message) {
  HTTP_DEBUG("[HTTP]Stream %u(%p) error: %d, %s, %u, %d, %p, %p", serialNo(),
             static_cast<void*>(this), code, message.c_str(), state, serverSide,
             static_cast<void*>(request), static_cast<void*>(response));
  const bool readDone = state & kReadDone;
  const bool writeDone = state & kWriteDone;
  // kWriteDone stops further writes; the done flags were sampled first, so the error routing below
  // follows the state the transport ended in.
  state |= kEnded | kWriteDone;
  ++busy_;
  // An answer framed by the end of the connection (no length, no chunks)
  // is whole when the connection ends: its end is no error.
  const bool closeFramed = !serverSide && !readDone && code == kErrEof && response &&
                           response->transfer == kUntilClose && response->isParsed &&
                           !response->finished && response->errorCode() == 0;
  // Example: a client's answer with no length and no chunks, headers parsed and 300 body bytes
  // read, ends when the peer closes with kErrEof; the response completes instead of failing.
  if (closeFramed) {
    response->complete();
  } else if (readDone) {
    if (!serverSide) {
      if (request)
        request->error(code, message);
      else if (response)
        response->error(code, message);
    } else if (response) {
      response->error(code, message);
    }
  } else if (writeDone) {
    // Only the write side finished, so the entity still reading hears of the end.
    IEntity* r = receiverEntity();
    if (r) r->error(code, message);
  } else {
    if (request) request->error(code, message);
    if (response) response->error(code, message);
  }
  // kEnded is set, so readFinished only fires "complete" and sets kReadDone; this method deletes
  // the stream itself.
  readFinished();
  --busy_;
  HTTP_DEBUG("[HTTP]Stream %u(%p) eof delete.", serialNo(), static_cast<void*>(this));
  destroy();
  delete this;
  return 0;
}

// The base ignores every option, so a kind that does not override one of these setters drops that
// option.
void IStream::setWaterMark(size_t, size_t) {}
void IStream::setRcvBufSize(uint64_t) {}
void IStream::setHostNetFamily(int) {}
void IStream::setHttpProxy(const std::string&, int) {}
void IStream::setDelayACK(bool) {}
void IStream::copyOptionsTo(IStream*) const {}

}  // namespace p2p::http

/*
 * Wraps a Sender and a Recver into one endpoint that carries a byte stream each way. The user's
 * bytes collect in `outgoing`; when the sender runs dry it calls `topUp`, which asks
 * `writableHook` for more and cuts datagrams through `submit`. Both halves send through
 * `sendPackets` to `sendHook`, and `recv` routes incoming packets by their first two bytes. `init`
 * must run before `base`, `clock` and the hooks are set, and `prepare` after them. Close, reset
 * and the challenge of a peer's reset drive the "waiting" and "terminate" events.
 */
#include "net/xntp/Transmission.h"

#include <event2/event.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "framework/logger.h"
#include "framework/utilities.h"
#include "net/net_log.h"
#include "net/xntp/Datagram.h"
#include "net/xntp/Recver.h"
#include "net/xntp/Sender.h"

namespace p2p::net::xntp {

Transmission::Transmission() {
  // The default clock; `prepare` copies whatever `clock` holds then into the sender and the
  // receiver.
  clock = [] { return p2p::time::currentSecond(); };
}

Transmission::~Transmission() {
  // `destroy` nulls each pointer it frees, so running it again here after an explicit destroy
  // frees nothing twice.
  Transmission::destroy();
}

int Transmission::init() {
  sender = new Sender();
  sender->stamp("Sender");
  sender->init();
  recver = new Recver();
  recver->stamp("Recver");
  recver->init();
  return 0;
}

int Transmission::destroy() {
  // The challenge timer is freed first, so it cannot fire into a half-destroyed transmission.
  if (challengeTimer_) event_free(challengeTimer_);
  challengeTimer_ = nullptr;
  challenging = false;
  challengeEchoes_.clear();
  delete sender;
  sender = nullptr;
  delete recver;
  recver = nullptr;
  return 0;
}

int Transmission::sendPackets(const std::vector<p2p::Buffer*>& packets) {
  started = true;
  // During a challenge, each data datagram's send time is kept as seconds * 1,000,000 + micros (3
  // s and 250,000 µs give 3,250,000), at most 1,024 of them, for `answerToChallenge` to match.
  if (challenging) {
    for (const p2p::Buffer* b : packets) {
      if (!b || b->length() < kHeaderSize) continue;
      const std::string bytes = b->toString();
      const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
      if (head[0] != 0x05 || head[1] != 0x01) continue;
      const uint64_t seconds = (uint64_t{head[24]} << 24) | (uint64_t{head[25]} << 16) |
                               (uint64_t{head[26]} << 8) | head[27];
      const uint64_t micros = (uint64_t{head[28]} << 24) | (uint64_t{head[29]} << 16) |
                              (uint64_t{head[30]} << 8) | head[31];
      if (challengeEchoes_.size() < 1024) challengeEchoes_.insert(seconds * 1000000 + micros);
    }
  }
  // The hook is called through a copy, so it stays alive even if the call replaces `sendHook`; -1
  // when none is set.
  auto hook = sendHook;
  return hook ? hook(packets) : -1;
}

void Transmission::prepare() {
  if (sender) {
    sender->clock = clock;
    sender->base = base;
    sender->drainHook = [this](Sender*) { topUp(); };
    sender->send = [this](const std::vector<p2p::Buffer*>& p) { return sendPackets(p); };
    sender->onStarted = [this] { started = true; };
    // Error 7, then a local reset, which also sends the reset packet to the peer.
    sender->on("lost", [this](Sender*) {
      error(7, "connection lost!");
      reset(ResetBy::Local);
    });
    sender->on("closed", [this](Sender*) {
      sendDone = true;
      if (terminated) {
        trigger("terminate");
        return;
      }
      finishedBothWays();
    });
  }
  if (recver) {
    recver->clock = clock;
    recver->base = base;
    recver->send = [this](const std::vector<p2p::Buffer*>& p) { return sendPackets(p); };
    recver->dataHook = [this](Recver*) {
      if (terminated) logger::warn("must not complete reading data");
      auto hook = dataHook;
      if (hook) hook(this);
    };
    recver->on("error", [](Recver*) {});
    recver->on("complete", [this](Recver* r) {
      if (recvDone) return;
      recvDone = true;
      trigger("complete");
      // The end's feedback is taken before `reset` clears the receiver; `answerAfterTheEnd` needs
      // it later.
      const std::string fb = r->feedback();
      lastFeedback.drain(lastFeedback.length());
      lastFeedback.add(fb);
      r->reset();
      // The reset dropped the transmission's handlers on the receiver.
      r->on("error", [](Recver*) {});
      r->on("complete", [](Recver*) {});
      // The peer learns at once that its FIN arrived: its side can finish
      // while this one still has its path.
      if (!terminated && lastFeedback.length() > 0) {
        p2p::Buffer copy;
        copy.add(lastFeedback.toString());
        sendPackets({&copy});
      }
      finishedBothWays();
    });
  }
}

int Transmission::write(p2p::Buffer& buffer) {
  if (closing || sendDone) {
    logger::warn("connection has closed, write is not allowed!");
    return 1;
  }
  // `addBuffer` returning 0 means taken.
  return outgoing.addBuffer(buffer) == 0 ? 0 : -1;
}

void Transmission::submit(Mode mode) {
  if (!sender) return;
  while (true) {
    const size_t available = outgoing.length();
    // With 3,000 bytes and 1,381-byte payloads, Whole cuts two datagrams and leaves 238 bytes;
    // Flush also sends those 238 as a short third.
    if (available == 0 || (mode == Whole && available < kMaxPayload)) return;
    Datagram* d = Datagram::write(clock ? clock() : p2p::time::currentSecond());
    const size_t n = std::min(available, kMaxPayload);
    if (outgoing.removeBuffer(d->buffer, n) != static_cast<int>(n)) {
      logger::warn("[XNTP]fail to add the data");
    }
    // The length comes from what really moved into the buffer, which may be less than `n` when the
    // removal fell short.
    d->length = static_cast<uint32_t>(d->buffer.length());
    d->stamp();
    // Refused when the sender's queue is full or a FIN is queued; the header that `stamp` put in
    // front is drained, so only payload goes back, and cutting stops.
    if (sender->write(d) < 0) {
      // Refused: the payload goes back in front, in order; no byte is lost.
      d->buffer.drain(kHeaderSize);
      outgoing.prependBuffer(d->buffer);
      delete d;
      return;
    }
  }
}

void Transmission::topUp() {
  // Only a warning: the top-up still runs.
  if (closing || !sender) logger::warn("connection has closed!");
  size_t length = outgoing.length();
  // The writer is asked again while less than one full payload waits, stopping at a call that adds
  // nothing; a full payload then cuts Whole, otherwise the short tail goes out with Flush.
  while (length <= kMaxPayload - 1) {
    auto hook = writableHook;
    if (hook) hook(this);
    const size_t now = outgoing.length();
    if (now <= length) break;
    length = now;
  }
  submit(length >= kMaxPayload ? Whole : Flush);
}

int32_t Transmission::recv(const unsigned char* bytes, size_t size) {
  if (size < 2) {
    error(2, "invalid packet");
    return 0;
  }
  // The packet type is the first two bytes, big-endian.
  const unsigned type = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
  if (type == 0x0504) {
    // A reset counts only when it matches `kResetPacket` byte for byte; any other packet of that
    // type is dropped.
    if (size != sizeof kResetPacket || std::memcmp(bytes, kResetPacket, size) != 0) {
      logger::warn("[XNTP]malformed reset dropped, len:%zu", size);
      return 0;
    }
    return peerReset();
  }
  // After a reset or a lost path, each further packet repeats the local reset and returns -1.
  if (lastErrorCode() == 6 || lastErrorCode() == 7) {
    reset(ResetBy::Local);
    return -1;
  }
  if (type == 0x0502) {
    if (!sender) {
      if (!sendDone) logger::warn("must have write all data");
      return 0;
    }
    // The feedback is checked against the challenge first and still reaches the sender either way.
    if (challenging) answerToChallenge(bytes, size);
    return sender->onFBK(bytes, size);
  }
  if (type == 0x0501) {
    if (!recver || recvDone) {
      if (!terminated) logger::warn("must have read all data!");
      answerAfterTheEnd(bytes, size);
      return 0;
    }
    return recver->receive(bytes, size);
  }
  error(2, "invalid packet");
  return 0;
}

void Transmission::answerAfterTheEnd(const unsigned char* bytes, size_t size) {
  // Nothing is answered before the end's feedback is stored.
  if (lastFeedback.length() == 0) return;
  const std::string last = lastFeedback.toString();
  Feedback f;
  std::unique_ptr<Datagram> d(Datagram::read(bytes, size));
  if (recvDone && !terminated && d &&
      Feedback::decode(reinterpret_cast<const unsigned char*>(last.data()), last.size(), f)) {
    // The whole stream has arrived, so everything up to this datagram is
    // received: acknowledge it. The feedback of the end alone would not
    // cover a datagram the peer sent again after it (its FIN resent when
    // the first acknowledgement was late, a probe), and the peer's side
    // could never finish.
    f.echoSeconds = d->sendSeconds;
    f.echoMicros = d->sendMicros;
    f.echoDelay = 0;
    f.sentInTick = f.receivedInTick = 0;
    // The acknowledgement covers only this datagram's index: first index n, end index n + 1.
    f.firstIndex = d->index;
    f.endIndex = d->index + 1;
    f.list = std::string(1, '\x01');
    p2p::Buffer fresh;
    fresh.add(f.encode());
    sendPackets({&fresh});
    return;
  }
  // Without a decodable end feedback, or once terminated, the stored feedback goes out unchanged.
  p2p::Buffer copy;
  copy.add(last);
  sendPackets({&copy});
}

namespace {

void challengeTimerCallback(evutil_socket_t, short, void* arg) {
  static_cast<Transmission*>(arg)->challengeExpired();
}

}  // namespace

int32_t Transmission::peerReset() {
  if (challenging) return 0;  // the peer is being asked already
  const bool canAsk = base && sender && !terminated;
  if (!canAsk) {
    reset(ResetBy::Peer);
    return -1;
  }
  if (!challengeTimer_) challengeTimer_ = evtimer_new(base, &challengeTimerCallback, this);
  if (!challengeTimer_) {
    logger::error("[XNTP]%p no timer to challenge a reset: taken", static_cast<void*>(this));
    reset(ResetBy::Peer);
    return -1;
  }
  // `challenging` is set and the echoes cleared before the probe leaves, so `sendPackets` records
  // the probe's own send time.
  challenging = true;
  challengeEchoes_.clear();
  // Four round trips, held to 0.5-3 s: with the default rtt 0.3 the wait is 1.2 s, a timeval of 1
  // s and 200,000 µs.
  const double period = std::clamp(4 * sender->rtt, 0.5, 3.0);
  const timeval tv{static_cast<time_t>(period),
                   static_cast<suseconds_t>((period - std::floor(period)) * 1000000)};
  evtimer_add(challengeTimer_, &tv);
  logger::warn("[XNTP]%p reset from the peer's address: asking the peer for %.2f s",
               static_cast<void*>(this), period);
  // With no probe sent the timer still runs and its expiry takes the reset.
  if (!sender->challenge()) {
    logger::warn("[XNTP]%p no probe could be sent: the reset is taken at the challenge's end",
                 static_cast<void*>(this));
  }
  return 0;
}

void Transmission::answerToChallenge(const unsigned char* bytes, size_t size) {
  Feedback f;
  if (!Feedback::decode(bytes, size, f)) return;
  const uint64_t echo = uint64_t{f.echoSeconds} * 1000000 + f.echoMicros;
  if (challengeEchoes_.count(echo) == 0) return;
  challenging = false;
  challengeEchoes_.clear();
  // A matching echo stops the timer; any other feedback leaves the challenge running.
  if (challengeTimer_) evtimer_del(challengeTimer_);
  logger::warn("[XNTP]%p the peer answered the challenge: the reset was not its own",
               static_cast<void*>(this));
}

void Transmission::challengeExpired() {
  if (!challenging) return;
  challenging = false;
  challengeEchoes_.clear();
  logger::warn("[XNTP]%p no answer to the challenge: the peer's reset is taken",
               static_cast<void*>(this));
  // Taken as the peer's reset, so no reset packet is sent back.
  reset(ResetBy::Peer);
}

void Transmission::finishedBothWays() {
  // `waited` lets "waiting" rise only once.
  if (waited || terminated || !closing || !recvDone || !sendDone) return;
  waited = true;
  trigger("waiting");
}

int Transmission::close() {
  if (closing) return 1;
  if (netDebug()) logger::debug("close trans:%p", static_cast<void*>(this));
  // Every byte still in `outgoing` is cut first, so the FIN follows all data.
  submit(Flush);
  if (!finHeld && sender) {
    Datagram* fin = Datagram::write(clock ? clock() : p2p::time::currentSecond());
    fin->flags = kFin;
    fin->stamp();
    if (sender->write(fin) < 0) delete fin;
    finHeld = true;
    // Set after the FIN's write, since the sender refuses writes once a FIN is queued; `finHeld`
    // keeps a second close from making another FIN.
    sender->finQueued = true;
  }
  closing = true;
  finishedBothWays();
  return 0;
}

void Transmission::reset(ResetBy by) {
  logger::debug("%p, reset, isClosed:%d, isCompleted:%d, state:%d, isStarted:%d, base:%p",
                static_cast<void*>(this), sendDone, terminated, static_cast<int>(by), started,
                static_cast<void*>(base));
  // Decided before the sending half closes: incoming is open unless it ended or the transmission
  // terminated.
  bool incomingOpen = !(recvDone || terminated);
  if (!sendDone) {
    outgoing.drain(outgoing.length());
    closing = true;
    sendDone = true;
    if (lastErrorCode() == 0) error(6, "reset by local");
    if (sender) sender->reset();
  } else if (!incomingOpen) {
    return;
  }
  if (incomingOpen) {
    if (lastErrorCode() == 0) error(6, "reset by local");
    if (netDebug())
      logger::debug("%p reset state:%u", static_cast<void*>(this), static_cast<unsigned>(by));
    recvDone = true;
    trigger("complete");
    if (recver) recver->reset();
  }
  // Only a local reset tells the peer, and only with an event base.
  if (by == ResetBy::Local && base) {
    p2p::Buffer packet;
    packet.add(kResetPacket, sizeof kResetPacket);
    sendPackets({&packet});
  }
  if (netDebug()) logger::debug("%p, trigger waiting", static_cast<void*>(this));
  waited = true;
  trigger("waiting");
  if (netDebug()) logger::debug("%p, on reset, terminate", static_cast<void*>(this));
  terminated = true;
  trigger("terminate");
}

}  // namespace p2p::net::xntp

#include "net/xntp/Sender.h"

#include <event2/event.h>

#include <algorithm>
#include <cmath>

#include "Config.h"
#include "framework/logger.h"
#include "framework/utilities.h"
#include "net/net.h"

namespace p2p::net::xntp {

const double Sender::Scale[8] = {1, -1, 0, 0, 0, 0, 0, 0};

namespace {

void senderPacingCallback(evutil_socket_t, short, void* arg) {
  static_cast<Sender*>(arg)->tick();
}

void senderFbkCallback(evutil_socket_t, short, void* arg) {
  static_cast<Sender*>(arg)->feedbackTimeout();
}

int32_t senderDiff(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}

// Timer lengths come from the peer's figures (rates, delays): anything
// not a number, negative or beyond a day is held to that range, so that
// the conversion stays defined.
timeval toTimeval(double s) {
  if (!(s >= 0)) s = 0;
  if (s > 86400) s = 86400;
  return timeval{static_cast<time_t>(s), static_cast<suseconds_t>((s - std::floor(s)) * 1000000)};
}

}  // namespace

Sender::Sender() {
  clock = [] { return p2p::time::currentSecond(); };
}

Sender::~Sender() {
  reset();
  for (event* e : {fbkTimer, pacingTimer}) {
    if (e) event_free(e);
  }
  fbkTimer = pacingTimer = nullptr;
}

double Sender::now() const {
  return clock ? clock() : p2p::time::currentSecond();
}

int Sender::init() {
  if (!kStat) logger::warn("kstat must inited");
  reset();
  rateFreshInterval = configOr<double>("net/rate_fresh_interval", 0.5);
  return 0;
}

int Sender::destroy() {
  reset();
  // The timers belong to the loop being forgotten: they go with it.
  for (event* e : {fbkTimer, pacingTimer}) {
    if (e) event_free(e);
  }
  fbkTimer = pacingTimer = nullptr;
  base = nullptr;
  return 0;
}

void Sender::reset() {
  for (Datagram* d : queue) delete d;
  queue.clear();
  for (size_t k = 0; k < records.size(); ++k) delete records.at(k);
  records.reset();
  if (fbkTimer) event_del(fbkTimer);
  if (pacingTimer) event_del(pacingTimer);
  nextSequence = nextIndex = 0;
  inFlight = 0;
  baseIndex = 0;
  haveFeedback = false;
  lastFeedbackTime = now();
  firstSilence = 0;
  X = Xr = 0;
  rtt = 0.3;
  minRtt = 10.0;
  minRttTime = 0;
  fbkTimeout = 2.0;
  tickCount = sentLastTick = perTick = 0;
  carry = 0;
  scaleIndex = 0;
  lastTickTime = 0;
  firstSendTime = 0;
  started = false;
  lostReported = false;
  ackedPrefix = 0;
  ackedAbove.clear();
  takenBack.clear();
  lastMoveTime = 0;
  minGrantTime = 0;
  pacingInterval = 0.01;
  on("lost", [](Sender*) { logger::warn("[XNTP]5 consecutive FBK lost!"); });
}

void Sender::start() {
  if (started) return;
  X = 4380.0 / rtt;
  resetFBKTimeout();
  pacingInterval = 0.01;
  setPacingTimer(0.01);
  started = true;
}

void Sender::setPacingTimer(double period) {
  if (!base) return;
  if (!pacingTimer) pacingTimer = event_new(base, -1, EV_PERSIST, &senderPacingCallback, this);
  const timeval tv = toTimeval(period);
  event_add(pacingTimer, &tv);
}

void Sender::resetFBKTimeout() {
  fbkTimeout = std::max(X > 0 ? 7300.0 / X : 2.0, 4 * rtt);
  if (!base) return;
  if (!fbkTimer) fbkTimer = evtimer_new(base, &senderFbkCallback, this);
  const timeval tv = toTimeval(fbkTimeout);
  evtimer_add(fbkTimer, &tv);
}

void Sender::scalePacingInterval(double f) {
  const double fresh = pacingInterval * f;
  if (fresh < 0.005 - 1e-12 || fresh > 0.02 + 1e-12) return;
  pacingInterval = fresh;
  perTick = static_cast<uint32_t>(perTick * f);
  setPacingTimer(fresh);
}

int64_t Sender::write(Datagram* d) {
  if (!started) start();
  if (queue.size() > kMaxQueue) {
    logger::warn("[XNTP]datagrams size :%zu bigger than max size:%u", queue.size(),
                 static_cast<unsigned>(kMaxQueue));
    return -1;
  }
  if (finQueued) {
    logger::warn("[XNTP]sender closed");
    return -1;
  }
  d->sequence = nextSequence++;
  d->stamp();
  queue.push_back(d);
  return d->sequence;
}

bool Sender::finResolved() const {
  // Nothing is written after the FIN: its sequence number is the last.
  return finQueued && senderDiff(ackedPrefix, nextSequence) >= 0;
}

void Sender::acknowledged(const Datagram* d) {
  if (d->flags & kProbe) return;  // probes carry no sequence number of their own
  acknowledgedSequence(d->sequence);
}

void Sender::acknowledgedSequence(uint32_t sequence) {
  const int32_t ahead = senderDiff(sequence, ackedPrefix);
  if (ahead < 0) return;
  if (ahead > 0) {
    ackedAbove.insert(sequence);
    return;
  }
  ++ackedPrefix;
  for (auto it = ackedAbove.begin(); it != ackedAbove.end() && *it == ackedPrefix;
       it = ackedAbove.erase(it))
    ++ackedPrefix;
}

Datagram* Sender::probe(double t) {
  Datagram* d = Datagram::write(t);
  d->flags = kProbe;
  d->stamp();
  return d;
}

void Sender::tick() {
  const double t = now();
  const double elapsed = lastTickTime > 0 ? t - lastTickTime : 0.01;
  lastTickTime = t;
  double r = Xr;
  if (perTick > 0) r = std::min(perTick * 1460.0 / pacingInterval, Xr);
  const double excess =
      std::max(0.0, static_cast<double>(inFlight) - r * (minRtt + (t - lastFeedbackTime)) - 8760);
  double budget = std::min(2 * pacingInterval, elapsed) * X;
  if (perTick > 0) {
    budget = std::min(budget, (perTick + Scale[scaleIndex % 8]) * 1460.0);
    ++scaleIndex;
  }
  double packets = std::max(0.0, budget - excess) / 1460.0 + carry;
  if (packets >= 10000000) logger::warn("unbelieable send rate %f!", packets);
  carry = packets - std::floor(packets);
  if (Xr == 0) packets = std::max(packets, static_cast<double>(minPerTick));
  if (packets > 200) {
    scalePacingInterval(0.5);
    packets = 200;
  }
  if (packets < minPerTick && t - minGrantTime > rateFreshInterval) {
    minGrantTime = t;
    packets = minPerTick;
  }
  const uint32_t count = static_cast<uint32_t>(std::floor(packets));
  ++tickCount;
  std::vector<Datagram*> moved;
  for (uint32_t k = 0; k < count; ++k) {
    if (senderDiff(nextIndex + 1 + static_cast<uint32_t>(moved.size()), baseIndex + kMaxRecords) >=
        0) {
      logger::warn("[XNTP]records is full");
      break;
    }
    if (queue.empty()) {
      if (finQueued || !drainHook) break;
      auto hook = drainHook;
      hook(this);
      if (queue.empty()) break;
    }
    Datagram* d = queue.front();
    queue.pop_front();
    lastMoveTime = t;
    records.push_back(d);
    inFlight += d->length + 28;
    moved.push_back(d);
  }
  std::vector<p2p::Buffer*> out;
  uint64_t bytes = 0;
  for (Datagram* d : moved) {
    number(d, t);
    bytes += d->length;
    out.push_back(&d->buffer);
  }
  if (!moved.empty()) {
    if (kStat) kStat->xntpSentBytes += bytes;
    if (firstSendTime == 0) firstSendTime = t;
    if (onStarted) onStarted();
    auto hook = send;
    if (hook) hook(out);
  }
  sentLastTick = static_cast<uint32_t>(moved.size());
  if (!finResolved() && t - lastMoveTime > probeInterval && nextIndex > 0) {
    queue.push_back(probe(t));
    lastMoveTime = t;
  }
}

void Sender::number(Datagram* d, double t) {
  d->index = nextIndex++;
  d->senderBase = baseIndex;
  d->tick = tickCount;
  d->previousTick = sentLastTick;
  d->sendSeconds = static_cast<uint32_t>(t);
  d->sendMicros = static_cast<uint32_t>((t - std::floor(t)) * 1000000);
  d->rttMicros = static_cast<uint32_t>(rtt * 1000000);
  d->stamp();
}

bool Sender::challenge() {
  if (senderDiff(nextIndex + 1, baseIndex + kMaxRecords) >= 0) {
    logger::warn("[XNTP]records is full");
    return false;
  }
  const double t = now();
  Datagram* d = probe(t);
  records.push_back(d);
  inFlight += d->length + 28;
  number(d, t);
  lastMoveTime = t;
  // A side that has sent nothing yet asks with its first datagram: the
  // peer's feedback echoes it like any other.
  if (firstSendTime == 0) firstSendTime = t;
  if (kStat) kStat->xntpSentBytes += d->length;
  auto hook = send;
  if (hook) hook({&d->buffer});
  return true;
}

void Sender::takeBack(size_t position, std::vector<Datagram*>& lost) {
  Datagram* d = records.at(position);
  records.at(position) = nullptr;
  // A datagram taken back on a time-out may still have arrived: a later
  // feedback that reports its index received acknowledges its sequence.
  if (!(d->flags & kProbe)) {
    takenBack[baseIndex + static_cast<uint32_t>(position)] = d->sequence;
    if (takenBack.size() > kMaxRecords) takenBack.erase(takenBack.begin());
  }
  inFlight -= std::min<uint64_t>(inFlight, d->length + 28);
  lost.push_back(d);
}

void Sender::noteReceived(uint32_t first, uint32_t run) {
  // Copies taken back on a time-out leave the window at once; their first
  // indices stay known until a feedback reports them received.
  for (auto it = takenBack.lower_bound(first);
       it != takenBack.end() && senderDiff(it->first, first + run) < 0;) {
    acknowledgedSequence(it->second);
    it = takenBack.erase(it);
  }
  for (uint32_t m = 0; m < run; ++m) {
    const int32_t pos = senderDiff(first + m, baseIndex);
    if (pos < 0) continue;
    if (static_cast<size_t>(pos) >= records.size()) break;
    if (const Datagram* d = records.at(static_cast<size_t>(pos))) acknowledged(d);
  }
}

bool Sender::plausible(const Feedback& f, double t) const {
  // The peer's figures steer every timer and budget of this sender: one
  // infinite or negative value would stay in the smoothed round-trip time,
  // the carry and the rates for good. A feedback with one is dropped whole.
  const double figures[3] = {f.echoDelay, f.receiveRate, f.lossRate};
  for (double v : figures) {
    if (!std::isfinite(v) || v < 0) {
      logger::warn("[XNTP]feedback with a figure out of range dropped: delay %g, rate %g, p %g",
                   f.echoDelay, f.receiveRate, f.lossRate);
      return false;
    }
  }
  if (f.lossRate > 1) {
    logger::warn("[XNTP]feedback with a loss event rate above 1 dropped: %g", f.lossRate);
    return false;
  }
  const double echo = f.echoSeconds + f.echoMicros / 1000000.0;
  if (echo > 0) {
    // The echo names the send time of one of this sender's datagrams, and
    // the delay can be no longer than the time since that datagram left.
    if (firstSendTime == 0 || echo < firstSendTime - 1e-6 || echo > t + 1e-6 ||
        f.echoMicros >= 1000000 || f.echoDelay > t - echo + 1e-6) {
      logger::warn("[XNTP]feedback echoing no datagram sent dropped: echo %.6f, delay %g", echo,
                   f.echoDelay);
      return false;
    }
  }
  return true;
}

int Sender::onFBK(const unsigned char* p, size_t size) {
  if (!started) {
    logger::warn("[XNTP]sender no actived");
    return 0;
  }
  if (size <= 57) {
    logger::warn("[XNTP]fbk size %zu too small", size);
    return 0;
  }
  if (kStat) kStat->xntpFbkInBytes += size;
  const double t = now();
  if (static_cast<size_t>((p[2] << 8) | p[3]) != size) return 0;
  const size_t listLength = static_cast<size_t>((p[56] << 8) | p[57]);
  if (listLength != size - 58) {
    logger::warn("[XNTP]size not eq:%zu~%u", size - 58, static_cast<unsigned>(listLength));
    return 0;
  }
  Feedback f;
  if (!Feedback::decode(p, size, f)) return 0;
  if (!plausible(f, t)) return 0;
  lastFeedbackTime = t;
  if (senderDiff(f.endIndex, nextIndex) > 0) {
    logger::warn("[XNTP]onFeedback ackend:%d > packetindex:%d", static_cast<int>(f.endIndex),
                 static_cast<int>(nextIndex));
    return 0;
  }
  std::vector<Datagram*> lost;
  uint32_t i = f.firstIndex;
  for (size_t k = 0; k < f.list.size(); ++k) {
    const uint32_t run = static_cast<unsigned char>(f.list[k]);
    if (k % 2 == 0) {
      noteReceived(i, run);
      i += run;
      continue;
    }
    for (uint32_t m = 0; m < run; ++m) {
      const int32_t pos = senderDiff(i, baseIndex);
      if (pos < 0) {
        ++i;
        continue;
      }
      if (static_cast<size_t>(pos) >= records.size()) break;
      if (records.at(static_cast<size_t>(pos))) takeBack(static_cast<size_t>(pos), lost);
      ++i;
    }
  }
  // A first index far behind the base (the peer's word) would otherwise be
  // walked up to the base one index at a time: up to 2^31 steps.
  if (senderDiff(i, baseIndex) < 0) i = baseIndex;
  // Nor may the peer's first index and runs reach past the packets sent: a
  // base moved beyond the next index would no longer match the records'
  // positions, and the records' ring would overwrite (and leak) datagrams
  // it still holds.
  if (senderDiff(i, nextIndex) > 0) {
    logger::warn("[XNTP]onFeedback reaches index %u beyond packetindex:%u", i, nextIndex);
    i = nextIndex;
  }
  while (senderDiff(i, baseIndex + static_cast<uint32_t>(records.size())) < 0) {
    const int32_t pos = senderDiff(i, baseIndex);
    if (pos < 0 || !records.at(static_cast<size_t>(pos))) {
      ++i;
      continue;
    }
    Datagram* d = records.at(static_cast<size_t>(pos));
    const double sentAt = d->sendSeconds + d->sendMicros / 1000000.0;
    if (sentAt > t - fbkTimeout) break;
    takeBack(static_cast<size_t>(pos), lost);
    ++i;
  }
  for (auto it = lost.rbegin(); it != lost.rend(); ++it) {
    if (kStat) kStat->xntpLostBytes += (*it)->length;
    queue.push_front(*it);
  }
  while (senderDiff(i, baseIndex) > 0 && !records.empty()) {
    Datagram* d = records.front();
    records.pop_front();
    if (d) {
      acknowledged(d);
      inFlight -= std::min<uint64_t>(inFlight, d->length + 28);
      delete d;
    }
    ++baseIndex;
  }
  if (senderDiff(i, baseIndex) > 0) baseIndex = i;
  // Copies of datagrams acknowledged since need no index kept.
  while (!takenBack.empty() && senderDiff(takenBack.begin()->second, ackedPrefix) < 0)
    takenBack.erase(takenBack.begin());
  if (finResolved()) {
    // What is still out are copies of acknowledged datagrams and probes,
    // which a receiver whose stream has ended may never acknowledge (it
    // answers with the feedback of its end). They go, so that nothing stays
    // outstanding once the stream is closed, and no copy reaches a peer
    // that has handed its path over.
    for (Datagram* d : queue) delete d;
    queue.clear();
    for (size_t k = 0; k < records.size(); ++k) delete records.at(k);
    records.reset();
    takenBack.clear();
    inFlight = 0;
    baseIndex = nextIndex;
    trigger("closed");
  }
  Xr = std::min(f.receiveRate, kMaxRate);
  const double echo = f.echoSeconds + f.echoMicros / 1000000.0;
  // A feedback sent before its receiver saw any datagram echoes no time: it
  // measures nothing (the sample would be the whole clock).
  if (echo > 0) {
    const double sample = std::max(0.01, t - echo - f.echoDelay);
    rtt = haveFeedback ? 0.9 * rtt + 0.1 * sample : sample;
    if (t - minRttTime > 10.0 || sample < minRtt) {
      minRtt = sample;
      minRttTime = t;
    }
  } else {
    logger::debug("[XNTP]feedback without an echo time: no RTT sample");
  }
  X = std::max(1460.0, Xr);
  const uint32_t s = f.sentInTick, r = f.receivedInTick;
  if (s >= 5) {
    if (r < s) {
      perTick = perTick == 0 ? r : static_cast<uint32_t>(0.5 * r + 0.5 * perTick);
      if (perTick <= 1) {
        perTick = 1;
        scalePacingInterval(2.0);
      }
    } else if (r == s && perTick > 0) {
      perTick = std::max(perTick, s);
      if (perTick >= 11) scalePacingInterval(0.5);
    }
  }
  resetFBKTimeout();
  firstSilence = 0;
  haveFeedback = true;
  return static_cast<int>(size);
}

void Sender::feedbackTimeout() {
  const double t = now();
  resetFBKTimeout();
  const bool outstanding = senderDiff(baseIndex, nextIndex) < 0;
  if (queue.empty() && outstanding) queue.push_back(probe(t));
  if (!outstanding) return;
  if (firstSilence == 0) firstSilence = t;
  if (!lostReported && t - firstSilence > silenceLimit) {
    lostReported = true;
    if (kStat) ++kStat->xntpFbkTimeouts;
    trigger("lost");
  }
}

}  // namespace p2p::net::xntp

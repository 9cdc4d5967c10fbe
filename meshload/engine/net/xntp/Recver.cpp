/*
 * Receives XNTP data datagrams, puts their payloads back into sequence order in `inOrder`, and
 * answers with feedback packets. Each datagram goes from receive through Datagram::read and the
 * per-tick rate bookkeeping, then into the reassembly map, recordArrival and detectLoss. Any of
 * these steps may call reply. reply recomputes the loss event rate and builds a packet with
 * feedback(). It sends the packet only if the reply credit covers it, then re-arms the reply
 * timer. A thread-local total bounds what every receiver on the thread holds out of order, and the
 * timer runs only once `base` is set.
 */
#include "net/xntp/Recver.h"

#include <event2/event.h>

#include <algorithm>
#include <cmath>

#include "framework/logger.h"
#include "framework/utilities.h"
#include "net/net.h"
#include "net/net_log.h"

namespace p2p::net::xntp {

// TFRC interval weights for lossEventRate: the four newest intervals count fully and older ones
// less.
const double Recver::Weights[8] = {1, 1, 1, 1, 0.8, 0.6, 0.4, 0.2};

namespace {

// `arg` is the Recver that replyAfter registered with the timer.
void recverReplyCallback(evutil_socket_t, short, void* arg) {
  static_cast<Recver*>(arg)->reply();
}

// Wrap-safe order of 32-bit numbers: signedDiff(2, 0xFFFFFFFF) is 3, so 2 counts as later.
int32_t signedDiff(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a - b);
}

// Sum of heldBytes over every Recver on this thread, checked against kMaxHeldTotal before a
// datagram is held.
thread_local uint64_t tHeldTotal = 0;

}  // namespace

uint64_t Recver::heldTotal() {
  return tHeldTotal;
}

Recver::Recver() {
  clock = [] { return p2p::time::currentSecond(); };
}

Recver::~Recver() {
  reset();
}

double Recver::now() const {
  return clock ? clock() : p2p::time::currentSecond();
}

int Recver::init() {
  if (!kStat) logger::warn("kstat must inited");
  reset();
  return 0;
}

int Recver::destroy() {
  reset();
  base = nullptr;
  return 0;
}

// Frees every held datagram (counted as dropped). It must subtract this receiver's heldBytes from
// the thread total before heldBytes is zeroed below. After offAll only the default handlers
// remain, so owners register theirs after reset or init.
void Recver::reset() {
  inOrder.drain(inOrder.length());
  for (auto& [seq, d] : reassembly) {
    if (kStat) kStat->xntpDroppedBytes += d->buffer.length();
    delete d;
  }
  reassembly.clear();
  tHeldTotal -= std::min<uint64_t>(tHeldTotal, heldBytes);
  arrivals.reset();
  if (replyTimer) {
    event_free(replyTimer);
    replyTimer = nullptr;
  }
  lossCount = 0;
  std::fill(std::begin(lossIntervals), std::end(lossIntervals), 0u);
  nextSequence = 0;
  heldBytes = 0;
  replyCredit = kReplyCredit;
  creditTime = 0;
  firstIndex = baseIndex = 0;
  lossStartIndex = 0;
  lossStartTime = 0;
  p = 0;
  feedbackPending = false;
  lastFeedbackTime = 0;
  lossCheckMark = 1;
  tickBytes = 0;
  tickFirst = tickLast = 0;
  currentTick = 0;
  previousTickPackets = senderPreviousTick = tickPackets = 0;
  lastEndIndex = 0;
  receiveRate = 0;
  feedbackInterval = 0.1;
  echoSeconds = echoMicros = 0;
  echoArrival = 0;
  started = false;
  finSequence = 0;
  finSeen = false;
  completeReported = false;
  offAll();
  on("complete", [](Recver*) {});
  on("error", [](Recver* r) {
    logger::warn("[XNTP]recver onError:code:%d, msg:%s", r->lastErrorCode(),
                 r->lastErrorMessage().c_str());
  });
}

// Runs once per reset: the first reply fires 0.1 s later.
void Recver::start() {
  if (started) return;
  feedbackInterval = 0.1;
  replyAfter(0.1);
  started = true;
}

// Without an event base no timer exists and nothing is sent on a schedule. The persistent timer is
// created once, and event_add re-arms it with the new period: 0.25 gives {0, 250000}.
void Recver::replyAfter(double seconds) {
  if (!base) return;
  if (!replyTimer) replyTimer = event_new(base, -1, EV_PERSIST, &recverReplyCallback, this);
  const timeval tv{static_cast<time_t>(seconds),
                   static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1000000)};
  event_add(replyTimer, &tv);
}

// itot0 counts the open interval as the newest one and shifts each closed interval one weight
// down; itot1 uses only closed intervals. Example: one interval of 100 and open 50 give itot0 50,
// itot1 100, wtot 1, so the rate is 0.01.
double Recver::lossEventRate(uint32_t open) const {
  const uint32_t n = lossCount;
  if (n == 0) return 0;
  double itot0 = open * Weights[0];
  for (uint32_t i = 1; i < n; ++i) itot0 += lossIntervals[i - 1] * Weights[i];
  double itot1 = 0;
  for (uint32_t i = 1; i <= n; ++i) itot1 += lossIntervals[i - 1] * Weights[i - 1];
  double wtot = 0;
  for (uint32_t i = 0; i < n; ++i) wtot += Weights[i];
  const double mean = std::max(itot0, itot1) / wtot;
  return mean > 0 ? 1.0 / mean : 0;
}

int Recver::receive(const unsigned char* bytes, size_t size) {
  // Shorter inputs are ignored without being counted in the statistics.
  if (size < 4) return 0;
  if (kStat) kStat->xntpInBytes += size;
  Datagram* d = Datagram::read(bytes, size);
  if (!d) {
    logger::warn("data length error");
    return 0;
  }
  const double t = now();
  refillCredit(t);
  // Time's credit is added first, then this datagram's size, capped at kReplyCredit.
  replyCredit = std::min(kReplyCredit, replyCredit + static_cast<double>(size));
  if (echoArrival == 0) echoArrival = t;
  if (!started) start();
  senderPreviousTick = d->previousTick;
  // The sender no longer tracks indices before its base. With baseIndex 10 and senderBase 15, four
  // entries go and baseIndex becomes 14.
  if (signedDiff(d->senderBase, baseIndex) > 0) {
    const uint32_t drop = d->senderBase - baseIndex - 1;
    arrivals.removeFront(std::min<size_t>(drop, arrivals.size()));
    baseIndex = d->senderBase - 1;
  }
  if (d->flags & kFin) {
    finSeen = true;
    finSequence = d->sequence;
  }
  // On a new sender tick the finished tick's rate is taken and reply runs before currentTick moves
  // on. Its packet count is reported only if the new tick follows directly.
  if (signedDiff(d->tick, currentTick) > 0) {
    if (tickFirst > 0 && tickLast > tickFirst) receiveRate = tickBytes / (tickLast - tickFirst);
    previousTickPackets = d->tick == currentTick + 1 ? tickPackets : 0;
    reply();
    currentTick = d->tick;
    tickPackets = 0;
    tickBytes = 0;
    tickFirst = tickLast = 0;
  }
  feedbackInterval = std::max(0.01, d->rttMicros / 1000000.0);
  // Each datagram counts its size plus 28 bytes.
  tickBytes += size + 28;
  tickPackets += 1;
  // The first packet of a tick only marks the start, so the rate spans the bytes that arrive after
  // it.
  if (tickFirst == 0) {
    tickFirst = t;
    tickBytes = 0;
  }
  tickLast = t;
  // Only a packet at or past the end of the records refreshes the echo, so reordered older packets
  // never do.
  if (signedDiff(d->index, baseIndex + static_cast<uint32_t>(arrivals.size())) >= 0) {
    echoSeconds = d->sendSeconds;
    echoMicros = d->sendMicros;
    echoArrival = t;
  }
  const uint32_t index = d->index;
  bool refused = false;
  // FIN and probe datagrams carry nothing to deliver but are still recorded as arrivals.
  if (d->flags & (kFin | kProbe)) {
    delete d;
  } else {
    const size_t payload = d->buffer.length();
    // Behind nextSequence means already delivered.
    if (signedDiff(d->sequence, nextSequence) < 0) {
      if (kStat) kStat->xntpDupBytes += payload;
      delete d;
    } else if (static_cast<uint32_t>(d->sequence - nextSequence) >= kMaxArrivals) {
      // Further ahead than any sender may be: not held, so that no peer can
      // pin memory with far-ahead sequence numbers.
      logger::warn("[XNTP]%p data %u too far ahead of %u, dropped", static_cast<void*>(this),
                   d->sequence, nextSequence);
      delete d;
    } else if (d->sequence != nextSequence && reassembly.count(d->sequence) == 0 &&
               (heldBytes + payload > kMaxHeldBytes || reassembly.size() >= kMaxHeldDatagrams ||
                tHeldTotal + payload > kMaxHeldTotal)) {
      if (netDebug())
        logger::debug("[XNTP]%p data %u not held: %u bytes in %zu held here, %llu in all",
                      static_cast<void*>(this), d->sequence, heldBytes, reassembly.size(),
                      static_cast<unsigned long long>(tHeldTotal));
      if (kStat) kStat->xntpDroppedBytes += payload;
      // A refused datagram is not marked as arrived, so feedback reports its index lost.
      refused = true;
      delete d;
    } else {
      if (d->sequence != nextSequence && kStat) kStat->xntpAheadBytes += payload;
      // Emplace fails when the same sequence is already held.
      if (!reassembly.emplace(d->sequence, d).second) {
        if (kStat) kStat->xntpDupBytes += payload;
        delete d;
      } else {
        heldBytes += static_cast<uint32_t>(payload);
        tHeldTotal += payload;
      }
      // Delivers the run that starts at nextSequence and discards stale entries. With 5, 6 and 8
      // held and next 5, it appends 5 and 6 and stops at 8 with next 7.
      while (!reassembly.empty() && signedDiff(reassembly.begin()->first, nextSequence) <= 0) {
        Datagram* first = reassembly.begin()->second;
        const uint32_t length = static_cast<uint32_t>(first->buffer.length());
        heldBytes -= length;
        tHeldTotal -= std::min<uint64_t>(tHeldTotal, length);
        if (reassembly.begin()->first == nextSequence) {
          inOrder.addBuffer(first->buffer);
          ++nextSequence;
        }
        reassembly.erase(reassembly.begin());
        delete first;
      }
      // The hook is copied so it may reassign dataHook while it runs.
      auto hook = dataHook;
      if (hook) hook(this);
    }
  }
  if (!refused) recordArrival(index, t);
  detectLoss();
  // Forces feedback once more than feedbackInterval has passed since the last one.
  if (lastFeedbackTime > 0 && t - lastFeedbackTime > feedbackInterval) reply();
  return static_cast<int>(size);
}

void Recver::recordArrival(uint32_t index, double t) {
  // The first arrival sets both firstIndex and the records' base.
  if (arrivals.empty()) {
    firstIndex = baseIndex = index;
    arrivals.pushBack(t);
    return;
  }
  const int32_t offset = signedDiff(index, baseIndex);
  if (offset < 0) return;
  const size_t size = arrivals.size();
  if (static_cast<size_t>(offset) < size) {
    arrivals.mark(static_cast<size_t>(offset), t);
  } else if (static_cast<size_t>(offset) < size + kMaxArrivals) {
    const size_t gap = static_cast<size_t>(offset) - size;
    // The records drop their oldest entries at their maximum: the base
    // moves on by exactly as many, so positions keep matching packet
    // indices.
    const size_t after = size + gap + 1;
    // The window holds 81,919 indices. With size 81910 and offset 81930, 12 entries go, the base
    // moves by 12 and a gap of 20 is appended.
    if (after > kMaxArrivals - 1) {
      const size_t dropped = after - (kMaxArrivals - 1);
      arrivals.removeFront(std::min(dropped, arrivals.size()));
      baseIndex += static_cast<uint32_t>(dropped);
      const size_t stillGap = static_cast<size_t>(signedDiff(index, baseIndex)) - arrivals.size();
      arrivals.appendGap(stillGap);
    } else {
      arrivals.appendGap(gap);
    }
    arrivals.pushBack(t);
  } else {
    // An index beyond the window restarts the records at it, leaving firstIndex unchanged.
    logger::warn("[XNTP]invalid packet");
    error(2, "invalid recver packet");
    arrivals.reset();
    baseIndex = index;
    arrivals.pushBack(t);
  }
  // At most so many runs (one is left for the loss detection to split off):
  // the oldest go, and the base moves on by their entries.
  if (const size_t dropped = arrivals.trim(Arrivals::kMaxRuns - 1)) {
    if (netDebug())
      logger::debug("[XNTP]%p arrival runs at their maximum: %zu oldest entries dropped",
                    static_cast<void*>(this), dropped);
    baseIndex += static_cast<uint32_t>(dropped);
  }
}

void Recver::detectLoss() {
  const size_t size = arrivals.size();
  // The newest two entries are never judged, so slight reordering is not counted as loss;
  // lossCheckMark keeps positions from being checked twice.
  if (size < 3) return;
  const size_t top = size - 2;
  const int32_t fromSigned = signedDiff(lossCheckMark, baseIndex);
  const size_t from = fromSigned > 0 ? static_cast<size_t>(fromSigned) : 0;
  if (from >= top) return;
  lossCheckMark = baseIndex + static_cast<uint32_t>(top);
  const size_t loss = arrivals.newestUntimed(from, top);
  // A loss at position 0 has no earlier entry and is skipped.
  if (loss == Arrivals::npos || loss == 0) return;
  const size_t j = arrivals.timedBefore(loss);
  const bool earlier = j != Arrivals::npos;
  const size_t later = arrivals.timedAfter(loss, size - 1);
  const double t2 = arrivals.at(later).time;
  // Without an earlier arrival inside the records, the later one anchors.
  const double t1 = earlier ? arrivals.at(j).time : t2;
  const size_t d1 = earlier ? loss - j : 0;
  const size_t d = d1 + (later - loss);
  // The loss time is interpolated. With an earlier arrival at 2 (1.0 s), the loss at 5 and a later
  // arrival at 7 (1.4 s), d1 is 3, d is 5 and lossTime is 1.24.
  const double lossTime = d > 0 ? t1 + (t2 - t1) * static_cast<double>(d1) / d : t2;
  // Losses within one feedbackInterval of the last loss event join that event.
  if (lossTime <= lossStartTime + feedbackInterval) return;
  for (int i = 7; i > 0; --i) lossIntervals[i] = lossIntervals[i - 1];
  const uint32_t lossIndex = baseIndex + static_cast<uint32_t>(loss);
  // The newest closed interval is the number of indices between the two loss starts.
  lossIntervals[0] = lossIndex - lossStartIndex;
  lossCount = std::min<uint32_t>(8, lossCount + 1);
  lossStartIndex = lossIndex;
  lossStartTime = lossTime;
  // The lost entries from the earlier arrival on take times spread between
  // the two arrivals (the records keep the first and the last).
  const size_t start = earlier ? j + 1 : loss;
  const size_t anchor = earlier ? j : loss;
  auto spread = [&](size_t k) {
    return t1 + (t2 - t1) * static_cast<double>(k - anchor) / static_cast<double>(d);
  };
  arrivals.account(start, loss, spread(start), spread(loss));
  const double rate = lossEventRate(static_cast<uint32_t>(size - loss));
  // Feedback goes out at once if the rate rose or none is pending.
  if (rate > p) {
    p = rate;
    reply();
  } else if (!feedbackPending) {
    reply();
  }
}

std::string Recver::feedback() {
  const double t = now();
  Feedback f;
  f.echoSeconds = echoSeconds;
  f.echoMicros = echoMicros;
  f.echoDelay = t - echoArrival;
  f.receiveRate = receiveRate;
  f.lossRate = p;
  f.lastTick = currentTick;
  f.sentInTick = senderPreviousTick;
  f.receivedInTick = previousTickPackets;
  const size_t size = arrivals.size();
  // The list then opens with a received run of 0 and a lost run of firstIndex's low byte, counted
  // from index 0.
  if (firstIndex != 0 && firstIndex == baseIndex) {
    f.firstIndex = 0;
    f.list.push_back(0);
    f.list.push_back(static_cast<char>(firstIndex & 0xFF));
  } else {
    f.firstIndex = baseIndex;
  }
  // The newest three entries are held back for late reordering, unless the newest arrival is older
  // than feedbackInterval or the FIN was seen.
  long count = static_cast<long>(size) - 3;
  if (size > 0 && (arrivals.at(size - 1).time < t - feedbackInterval || finSeen))
    count = static_cast<long>(size);
  if (finSeen) count = static_cast<long>(size);
  f.endIndex = baseIndex + static_cast<uint32_t>(std::max(0L, count));
  lastEndIndex = f.endIndex;
  uint8_t kind = 1;  // received runs first
  unsigned run = 0;
  // Entry by entry: a change of kind writes the run so far; a run reaching
  // 255 writes 255 and a 0 run of the other kind; no entry is examined once
  // the list holds more than 511 bytes. Taken a stretch at a time: within
  // one, the list grows only where the run reaches 255.
  arrivals.forRuns(static_cast<size_t>(std::max(0L, count)), [&](bool received, size_t n) {
    const uint8_t r = received ? 1 : 0;
    while (n > 0) {
      if (f.list.size() > 511) return false;
      if (r != kind) {
        f.list.push_back(static_cast<char>(run));
        kind = r;
        run = 0;
      }
      // Example: 300 received then 2 lost writes 255, 0, 45 here and 2 after the walk.
      const size_t take = std::min<size_t>(n, 255 - run);
      run += static_cast<unsigned>(take);
      n -= take;
      if (run == 255) {
        f.list.push_back(static_cast<char>(255));
        f.list.push_back(0);
        run = 0;
      }
    }
    return true;
  });
  f.list.push_back(static_cast<char>(run));
  lastFeedbackTime = t;
  return f.encode();
}

void Recver::refillCredit(double t) {
  // The first call only records the time. Credit 1000 half a second later becomes 2024.
  if (creditTime > 0 && t > creditTime)
    replyCredit = std::min(kReplyCredit, replyCredit + (t - creditTime) * kReplyCreditRate);
  creditTime = t;
}

void Recver::reply() {
  // The open interval runs from the last loss start to the end of the records.
  p = lossCount == 0
          ? 0
          : lossEventRate(baseIndex + static_cast<uint32_t>(arrivals.size()) - lossStartIndex);
  // Nothing past the last reported end index means nothing new to send.
  if (signedDiff(baseIndex + static_cast<uint32_t>(arrivals.size()), lastEndIndex) <= 0) {
    feedbackPending = false;
  } else {
    const uint32_t endBefore = lastEndIndex;
    const double timeBefore = lastFeedbackTime;
    const std::string fb = feedback();
    refillCredit(now());
    if (static_cast<double>(fb.size()) > replyCredit) {
      // Not sent: the next reply describes the same arrivals.
      lastEndIndex = endBefore;
      lastFeedbackTime = timeBefore;
      if (netDebug())
        logger::debug("[XNTP]%p feedback of %zu bytes waits for credit %.0f",
                      static_cast<void*>(this), fb.size(), replyCredit);
    } else {
      replyCredit -= static_cast<double>(fb.size());
      if (kStat) kStat->xntpFbkOutBytes += fb.size();
      p2p::Buffer b;
      b.add(fb);
      auto out = send;
      if (out) out({&b});
      feedbackPending = true;
    }
  }
  // FIN datagrams are never delivered, so equality means every sequence before the FIN has been
  // delivered. The timer stops and "complete" fires once.
  if (finSeen && signedDiff(nextSequence, finSequence) >= 0) {
    if (netDebug()) logger::debug("%p got fin", static_cast<void*>(this));
    if (replyTimer) event_del(replyTimer);
    if (!completeReported) {
      completeReported = true;
      trigger("complete");
    }
    return;
  }
  replyAfter(feedbackInterval);
}

}  // namespace p2p::net::xntp

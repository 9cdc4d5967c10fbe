// p2p::net::xntp::Sender: the sending half of an XNTP transmission. It
// numbers the outgoing datagrams, paces them onto the path in bursts on a
// 5-20 ms tick, keeps every sent datagram until feedback resolves it,
// resends what feedback reports lost or what stays unanswered longer than
// the feedback timeout (at the front, with new packet indices), follows the
// receive rate the peer measures, probes to keep feedback coming, and
// reports "lost" when feedback stays away over 5 s while data is
// outstanding and "closed" when everything up to the FIN is resolved
// (one copy of each datagram acknowledged is enough: copies sent again and
// probes that follow the FIN do not count, nothing acknowledges them once
// the peer's stream has ended).
//
// Rates in bytes per second, 1,460 bytes the unit of one packet.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "framework/Buffer.h"
#include "framework/Observable.h"
#include "framework/function.h"
#include "net/xntp/CycleQueue.h"
#include "net/xntp/Datagram.h"

struct event_base;
struct event;

namespace p2p::net::xntp {

class Sender : public p2p::Observable {
 public:
  static const double Scale[8];
  static constexpr uint32_t kMaxRecords = 40960;
  static constexpr size_t kMaxQueue = 10485760;
  // The highest receive rate taken from a feedback (bytes per second): far
  // beyond any path, low enough to keep every budget finite.
  static constexpr double kMaxRate = 1e10;

  Sender();
  ~Sender() override;

  Sender* on(const char* name, p2p::function<void(Sender*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;
  void reset();
  void start();
  // The datagram's sequence number, or -1 when refused (queue over its
  // limit or a FIN queued); a refused datagram stays the caller's.
  int64_t write(Datagram* d);
  // The size when processed, 0 when dropped.
  int onFBK(const unsigned char* bytes, size_t size);
  // Sends one probe at once, with the next packet index, so that a live
  // peer answers with a feedback that echoes its send time. False when
  // nothing has been sent yet or the records are full.
  bool challenge();
  void scalePacingInterval(double factor);
  void setPacingTimer(double period);
  void resetFBKTimeout();
  // One pacing tick and one feedback timeout (their timers call them).
  void tick();
  void feedbackTimeout();

  event_base* base = nullptr;
  // Every stamped datagram of a tick leaves in one call.
  p2p::function<int(const std::vector<p2p::Buffer*>&)> send;
  // Called when the queue runs dry (the transmission's top-up).
  p2p::function<void(Sender*)> drainHook;
  // Marks the owning transmission started (the first packet left).
  p2p::function<void()> onStarted;
  p2p::function<double()> clock;

  uint32_t nextSequence = 0;
  uint32_t nextIndex = 0;
  std::deque<Datagram*> queue;
  CycleQueue<Datagram*, 1024, kMaxRecords> records;
  uint64_t inFlight = 0;
  uint32_t baseIndex = 0;
  bool haveFeedback = false;
  double lastFeedbackTime = 0;
  double firstSilence = 0;
  double X = 0, Xr = 0;
  double rtt = 0.3, minRtt = 10.0, minRttTime = 0;
  double fbkTimeout = 2.0;
  uint32_t tickCount = 0;
  uint32_t sentLastTick = 0;
  uint32_t perTick = 0;
  double carry = 0;
  uint32_t scaleIndex = 0;
  event* fbkTimer = nullptr;
  event* pacingTimer = nullptr;
  double lastTickTime = 0;
  // Clock time of the first datagram sent since the last reset; 0 before.
  double firstSendTime = 0;
  bool started = false;
  bool finQueued = false;
  bool lostReported = false;
  // Sequence numbers acknowledged in some copy: all below ackedPrefix, and
  // those in ackedAbove beyond it.
  uint32_t ackedPrefix = 0;
  std::set<uint32_t> ackedAbove;
  // Packet index -> sequence number of datagrams taken back to be sent
  // again, until a feedback reports that index received (the newest
  // kMaxRecords).
  std::map<uint32_t, uint32_t> takenBack;
  double lastMoveTime = 0;
  double probeInterval = 2.0;
  double silenceLimit = 5.0;
  uint32_t minPerTick = 5;
  double minGrantTime = 0;
  double rateFreshInterval = 0.5;
  double pacingInterval = 0.01;

 private:
  double now() const;
  // Every figure of the feedback is in range for what this sender sent.
  bool plausible(const Feedback& f, double t) const;
  Datagram* probe(double t);
  // Gives a datagram leaving now its index and its send-time fields.
  void number(Datagram* d, double t);
  // A FIN is queued and every sequence number up to it is acknowledged, in
  // one copy or another.
  bool finResolved() const;
  void acknowledged(const Datagram* d);
  void acknowledgedSequence(uint32_t sequence);
  // A received run of the peer's feedback: the datagrams it covers.
  void noteReceived(uint32_t first, uint32_t run);
  void takeBack(size_t position, std::vector<Datagram*>& lost);
};

}  // namespace p2p::net::xntp

// p2p::net::xntp::Recver: the receiving half of an XNTP transmission. It
// puts the peer's data payloads back into stream order (an in-order buffer
// the stream layer reads), keeps an arrival record per packet index (in runs),
// measures each sender burst's arrival rate, computes the TFRC loss event
// rate (RFC 5348 section 5.4, eight weighted intervals) and answers with
// feedback packets at every new sender tick, on a new loss event and on its
// reply timer. "complete" once the FIN and every byte before it arrived.
//
// Bounded memory and work: data more than 81,920 datagrams ahead of the
// next expected sequence number is dropped (a sender never has more than
// 40,960 outstanding); the arrival records never describe more than 81,919
// indices, kept as at most Arrivals::kMaxRuns runs, so that an index
// claimed far ahead costs a few runs, not an entry per index of the gap.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/Buffer.h"
#include "framework/Observable.h"
#include "framework/function.h"
#include "net/xntp/Arrivals.h"
#include "net/xntp/Datagram.h"

struct event_base;
struct event;

namespace p2p::net::xntp {

class Recver : public p2p::Observable {
 public:
  using Arrive_ = Arrivals::Entry;
  // Sequence order by signed 32-bit difference (numbers may wrap).
  struct Compare_ {
    bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) < 0; }
  };
  static const double Weights[8];
  static constexpr uint32_t kMaxArrivals = 81920;
  // What one receiver holds out of order, in payload bytes and in
  // datagrams (each in a buffer of up to 1,500 bytes), and what all the
  // receivers of the thread hold together. A datagram beyond a bound is
  // not held and not marked arrived: the feedback reports it lost, and the
  // sender sends it again once the gap before it has been filled.
  static constexpr uint32_t kMaxHeldBytes = 4u << 20;
  static constexpr size_t kMaxHeldDatagrams = 4096;
  static constexpr uint64_t kMaxHeldTotal = 64u << 20;
  // Payload bytes held out of order by every receiver of this thread.
  static uint64_t heldTotal();
  // Feedback is paid for by what arrives: every datagram adds its size to
  // a credit, time adds kReplyCreditRate bytes a second, the credit starts
  // at and is held to kReplyCredit; a feedback larger than the credit
  // waits. A stranger who sends small datagrams under the peer's address
  // draws no more feedback bytes towards the peer than it sent.
  static constexpr double kReplyCredit = 4096;
  static constexpr double kReplyCreditRate = 2048;

  Recver();
  ~Recver() override;

  Recver* on(const char* name, p2p::function<void(Recver*)> fn) {
    return onAs(this, name, std::move(fn));
  }

  int init() override;
  int destroy() override;
  void reset();
  void start();
  void replyAfter(double seconds);
  // The size for any well-formed data packet (duplicates included), 0 when
  // malformed.
  int receive(const unsigned char* bytes, size_t size);
  void reply();
  std::string feedback();
  // The loss event rate for an open interval of `open` packet indices.
  double lossEventRate(uint32_t open) const;

  event_base* base = nullptr;
  // Every feedback leaves through it (the transmission's send hook).
  p2p::function<int(const std::vector<p2p::Buffer*>&)> send;
  // The stream layer may read more from `inOrder`.
  p2p::function<void(Recver*)> dataHook;
  // The wall clock in seconds (tests move it).
  p2p::function<double()> clock;

  uint32_t lossCount = 0;
  uint32_t lossIntervals[8] = {0};
  std::map<uint32_t, Datagram*, Compare_> reassembly;
  uint32_t nextSequence = 0;
  p2p::Buffer inOrder;
  uint32_t heldBytes = 0;
  double replyCredit = kReplyCredit;
  double creditTime = 0;
  Arrivals arrivals;
  uint32_t firstIndex = 0;
  uint32_t baseIndex = 0;
  uint32_t lossStartIndex = 0;
  double lossStartTime = 0;
  double p = 0;
  bool feedbackPending = false;
  double lastFeedbackTime = 0;
  uint32_t lossCheckMark = 1;
  uint64_t tickBytes = 0;
  double tickFirst = 0, tickLast = 0;
  uint32_t currentTick = 0;
  uint32_t previousTickPackets = 0;
  uint32_t senderPreviousTick = 0;
  uint32_t tickPackets = 0;
  uint32_t lastEndIndex = 0;
  double receiveRate = 0;
  double feedbackInterval = 0.1;
  uint32_t echoSeconds = 0, echoMicros = 0;
  double echoArrival = 0;
  event* replyTimer = nullptr;
  bool started = false;
  uint32_t finSequence = 0;
  bool finSeen = false;
  bool completeReported = false;

 private:
  double now() const;
  void recordArrival(uint32_t index, double t);
  void detectLoss();
  // Adds the credit that time has earned since the last call.
  void refillCredit(double t);
};

}  // namespace p2p::net::xntp

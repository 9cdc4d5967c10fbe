#pragma once

// p2p::rado::Stat: the engine thread's statistics of its cached resources,
// one record per resource id, read by the host's resource queries, the
// media proxy's statistics route and the reporter.
//
// A record is opened by every resource of its id and stays while any of them
// lives: two resources of one id (one replacing the other while the cache
// loads) share the record and its counters, and the record goes only when
// the last of them closes it.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace p2p::rado {

class Stat {
 public:
  struct Resource {
    // Plain counters, copied as a whole.
    struct Counters {
      uint64_t cdnBytes = 0;
      uint64_t pcdnBytes = 0;
      uint64_t sourceBytes1 = 0;
      uint64_t sourceBytes2 = 0;
      uint64_t p2pDownBytes1 = 0;
      uint64_t p2pUpBytes1 = 0;
      uint64_t p2pDownBytes2 = 0;
      uint64_t p2pUpBytes2 = 0;
      uint64_t fromCacheBytes = 0;
      uint64_t duplicateBytes = 0;
      uint64_t sourceBytes3 = 0;
      uint64_t p2pRelayBytes = 0;
      uint32_t cdnTimes = 0;
      uint32_t p2pTimes = 0;
      uint32_t p2pSuccess = 0;
      uint32_t p2pError = 0;
      uint32_t p2pTimeout = 0;
      uint32_t p2pOriginNoPeer = 0;
      uint32_t p2pRelayNoPeer = 0;
      // Peer block requests refused for a bad block id or block range, and
      // those sent elsewhere (no upload slot).
      uint32_t peerInvalidRequests = 0;
      uint32_t peerRefusedRequests = 0;
      // Block uploads to peers started (ever).
      uint32_t uploadsStarted = 0;
    };
    struct Durations {
      struct Concurrent {
        std::vector<double> first;
        std::vector<double> second;
      };
      Concurrent concurrent;
      std::vector<uint32_t> samples1;
      std::vector<uint32_t> samples2;
      std::vector<double> samples3;
      // Measurements in progress: start time by measuring object.
      std::map<const void*, int64_t> starts;
    };
    struct Info {
      bool flag = false;
      uint64_t blockCount = 0;
      uint32_t neighbors = 0;
      uint32_t blkids = 0;
    };

    // Reported as "p2pDownBytes" / "p2pDownloadBytes" and "p2pUpBytes".
    uint64_t p2pDownloadBytes() const { return counters.p2pDownBytes1 + counters.p2pDownBytes2; }
    uint64_t p2pUploadBytes() const { return counters.p2pUpBytes1 + counters.p2pUpBytes2; }

    Counters counters;
    Durations durations;
    std::string text;
    bool upload = false;
    // State flags: kUploadingFlag while a block upload to a peer runs.
    static constexpr uint8_t kUploadingFlag = 4;
    uint8_t stateFlags = 0;
    std::string resid;
    std::string mime;
    Info info;
    bool flag = false;
    std::vector<int32_t> values;
    bool stored = false;
    // Blocks that the mesh named its worst on announcing a new one.
    uint32_t worstBlocks = 0;
    // Metadata requests sent, those that ended without metadata, and the
    // duration of each, in seconds.
    uint32_t metaRequests = 0;
    uint32_t metaFailures = 0;
    // Local fetches that went on with metadata.
    uint32_t metaSuccesses = 0;
    std::vector<double> metaDurations;
    // The origin URL of the first metadata call, without its query.
    std::string sourceUrl;

    // What the mesh counts: partners removed by the mesh and trimmed by the
    // selection, changes of the own block set, sync streams ended without
    // and with a transport error, sync bytes read; the sync requests
    // that found no such resource or were refused (overload), and those
    // refused for a node whose peer names carry addresses nothing is sent
    // to; the nodes that the tracker's answers put into the routing table.
    struct Mesh {
      uint32_t partnersRemoved = 0;
      uint32_t blockEvents = 0;
      uint32_t partnersTrimmed = 0;
      uint32_t syncEnded = 0;
      uint32_t syncFailed = 0;
      uint64_t syncBytes = 0;
      uint32_t tryPeers = 0;
      uint32_t succPeers = 0;
      uint32_t noResPeers = 0;
      uint32_t conRefusePeers = 0;
      uint32_t addressRefusals = 0;
      uint32_t trackerNodes = 0;
    };
    Mesh mesh;

    // What the delivery engines count.
    struct Delivery {
      uint32_t digestPasses = 0;
      uint32_t digestFailures = 0;
      // Blocks for local requests by how they were checked.
      uint32_t directBlocks = 0;
      uint32_t piecewiseCheckedBlocks = 0;
      uint32_t wholeCheckedBlocks = 0;
      // Bytes written to players by data type 0..6, and in total.
      uint64_t servedBytes[7] = {};
      uint64_t servedTotal = 0;
      uint32_t writableEvents = 0;
      // CDN blocks: requests, successes, errors, time-outs, enhancements;
      // error codes (transport codes or HTTP statuses) and request costs.
      uint32_t cdnRequests = 0;
      uint32_t cdnSuccesses = 0;
      uint32_t cdnErrors = 0;
      uint32_t cdnTimeouts = 0;
      uint32_t enhancements = 0;
      std::vector<int32_t> cdnErrorCodes;
      std::vector<uint32_t> cdnCosts;
      // By traffic kind: 0 play, 1 pre-download or pre-play, 2 multipart.
      uint64_t cdnBytesByKind[3] = {};
      uint64_t fromCacheBytesByKind[3] = {};
      // Fetched but never taken by a traffic.
      uint64_t notTakenBytes = 0;
      // Sources running now: CDN 1, peer 2, peer CDN 8.
      uint32_t runningFlags = 0;
      // No peer for the peer window while the resource had no mesh to ask.
      uint32_t meshlessNoPeer = 0;

      // Peer-CDN blocks: fetches started, bytes asked and received by
      // traffic kind (0 play, 1 pre-download, 2 multipart; the totals are
      // flow.pcdnRequestedBytes and counters.pcdnBytes), the kind of the
      // last piece (4 xcdn, else 0), successes with their costs (ms),
      // answers refused (not the block's range, or longer than it), and the
      // SDK errors with their numbers.
      struct Pcdn {
        uint32_t requests = 0;
        uint64_t requestedBytesByKind[3] = {};
        uint64_t bytesByKind[3] = {};
        uint32_t kindMark = 0;
        uint32_t successes = 0;
        std::vector<uint32_t> costs;
        uint32_t refusedAnswers = 0;
        uint32_t errors = 0;
        std::vector<int32_t> nxErrors;
      };
      Pcdn pcdn;

      // The multipart engine: traffics prepared, destroyed before their
      // end, completed, interrupted by a CDN failure, and whose path or
      // data file failed; rounds that ended with no peer block running
      // while chunks were left, and of those the rounds without a mesh;
      // bytes taken from blocks, and of them by data type (peer, peer over
      // IPv6, local, relay).
      struct Multipart {
        uint32_t prepared = 0;
        uint32_t unfinished = 0;
        uint32_t completed = 0;
        uint32_t interrupted = 0;
        uint32_t setupFailed = 0;
        uint32_t roundsWithoutPeer = 0;
        uint32_t roundsWithoutMesh = 0;
        uint64_t deliveredBytes = 0;
        uint64_t p2pBytes = 0;
        uint64_t p2pV6Bytes = 0;
        uint64_t localBytes = 0;
        uint64_t relayBytes = 0;
        // Its CDN-only path: requests started, answered whole, failed,
        // timed out; the transport error or HTTP status of each failure;
        // the cost (ms) of each success; body bytes of 2xx answers (two
        // counters, as the reports keep them); bytes served from the cache
        // (three counters); the Content-Type of the last 2xx answer.
        uint32_t cdnRequests = 0;
        uint32_t cdnSuccesses = 0;
        uint32_t cdnFailures = 0;
        uint32_t cdnTimeouts = 0;
        std::vector<int32_t> cdnErrors;
        std::vector<uint32_t> cdnDurations;
        uint64_t cdnBytes1 = 0;
        uint64_t cdnBytes2 = 0;
        uint64_t cacheReadBytes1 = 0;
        uint64_t cacheReadBytes2 = 0;
        uint64_t cacheReadBytes3 = 0;
        std::string contentType;
      };
      Multipart multipart;

      // Peer blocks: requests (and of them to nodes of source types 2 and
      // 3), relayed requests refused for a path too long or a node already
      // on it, blocks dropped for a slow peer, first-byte and read
      // time-outs, transport errors and HTTP failures, blocks that failed
      // their digest or sent more bytes than the block (each drops the
      // partner), partners dropped so, answers naming an upload limit, and
      // the cost (ms) of each success.
      struct Peer {
        uint32_t requests = 0;
        uint32_t requestsType2 = 0;
        uint32_t requestsType3 = 0;
        uint32_t relayTooFar = 0;
        uint32_t relayLoop = 0;
        uint32_t lowSpeedBlocks = 0;
        uint32_t ttfbTimeouts = 0;
        uint32_t readTimeouts = 0;
        uint32_t transportErrors = 0;
        uint32_t httpFailures = 0;
        uint32_t badBlocks = 0;
        uint32_t partnersDropped = 0;
        uint32_t maxUploadRefusals = 0;
        uint32_t noDigest = 0;
        std::vector<uint32_t> costs;
        // Bytes by traffic kind (0 play, 1 pre-download, 2 multipart).
        uint64_t bytesByKind[3] = {};
        uint64_t v6BytesByKind[3] = {};
      };
      Peer peer;
    };
    Delivery delivery;

    // What the flow report reads beyond the counters above. The peer
    // network, the DHT lookups and the peer CDN have no writers in this
    // build, so their members stay 0.
    struct Flow {
      uint64_t pcdnRequestedBytes = 0;
      // Scene blocks 1..3, six counters each: CDN, peer-CDN received,
      // peer-CDN requested, peer over IPv4, peer over IPv6, from the cache.
      uint64_t scenes[3][6] = {};
      uint64_t newP2PBytesV4 = 0;
      uint64_t newP2PBytesV6 = 0;
      uint64_t newCacheBytes = 0;
      uint32_t seedSuccesses = 0;
      uint32_t seedFailures = 0;
      uint32_t sdhtGetPeers = 0;
      uint32_t cdhtGetPeers = 0;
      uint32_t sdhtUsePeers = 0;
      uint32_t cdhtUsePeers = 0;
      uint32_t errorRanges = 0;
      int32_t pcdnType = 0;
      // Uploads running now, and the value the last flow report noted.
      uint32_t uploadConcurrency = 0;
      uint32_t previousUploadConcurrency = 0;
    };
    Flow flow;
  };

  // One entry of the small-file index's statistics, since the flow report
  // last emptied them: the small-file engine's counters, the bytes the
  // peer block route sent, and the size a peer's find last disagreed with.
  struct HaystackResource {
    std::string url;
    std::string mime;
    int64_t fileSize = 0;
    uint32_t headAccepted = 0;
    uint32_t headUnsupported = 0;
    uint32_t noLocalNode = 0;
    uint32_t serviceAnswered = 0;
    uint32_t serviceFailed = 0;
    uint32_t noPeerToFind = 0;
    uint32_t findHolder = 0;
    uint32_t findNamed = 0;
    uint32_t findFailed = 0;
    uint32_t noBlockSource = 0;
    uint32_t blockOk = 0;
    uint32_t blockFailed = 0;
    uint32_t sizeMismatch = 0;
    uint32_t hashMismatch = 0;
    uint32_t timeouts = 0;
    uint64_t p2pUpBytesV4 = 0;
    uint64_t originBytes = 0;
    uint64_t peerBytes = 0;
    uint32_t storeHits = 0;
    uint64_t storeBytes = 0;
    std::string sizeError;
  };
  // Hole-punch outcomes by the peer's (operator code, location hash).
  struct PunchTally {
    uint32_t successes = 0;
    uint32_t attempts = 0;
  };
  using PunchTable = std::map<std::pair<int32_t, int64_t>, PunchTally>;

  // The record of resid, inserted zeroed when absent; every open needs a
  // close. The pointer stays valid until the last close.
  Resource* open(const std::string& resid);
  void close(const std::string& resid);
  // The record of resid, or null.
  Resource* find(const std::string& resid);

  const std::map<std::string, Resource>& resources() const { return resources_; }

  // Set when the node id arrives.
  std::string nodeName;

  // Emptied by every flow report that reads them.
  std::map<std::string, HaystackResource> haystack;
  PunchTable punchV4;
  PunchTable punchV6;

 private:
  std::map<std::string, Resource> resources_;
  std::map<std::string, int> users_;
};

extern thread_local Stat kStat;

}  // namespace p2p::rado

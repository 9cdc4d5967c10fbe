// The sync stream of a partnership: framing, the request of the starting
// node, attaching an incoming stream, reading and applying messages, the
// end of a stream and closing it. The answering route is
// rado::Server::handleSync (ServerSync.cpp).

#include "rado/nan/Sync.h"

#include <zlib.h>

#include <memory>

#include "Config.h"
#include "defer.h"
#include "framework/utilities.h"
#include "http/request.h"
#include "http/response.h"
#include "rado/Server.h"
#include "rado/TaskStatModule.h"
#include "rado/cache/Resource.h"
#include "rado/kad/Blocklist.h"
#include "rado/kad/Table.h"
#include "rado/nan/Master.h"
#include "rado/nan/PeerLink.h"
#include "rado/nan/SpeedRecoder.h"
#include "rado/rado_log.h"

namespace p2p::rado::nan {

namespace sync {

std::string frame(const std::string& text) {
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  std::string out;
  out.reserve(text.size() + 6);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  out += text;
  out += "\r\n";
  return out;
}

void write(http::IEntity* to, const std::string& frame) {
  if (to) to->write(frame.data(), frame.size());
}

bool unframe(const std::string& line, std::string* text) {
  if (line.size() < 5) return false;
  uint32_t want = 0;
  for (int i = 0; i < 4; ++i)
    want |= static_cast<uint32_t>(static_cast<uint8_t>(line[i])) << (8 * i);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(line.data() + 4),
                          static_cast<uInt>(line.size() - 4));
  if (static_cast<uint32_t>(crc) != want) return false;
  if (text) *text = line.substr(4);
  return true;
}

uint16_t readU16(const std::string& text) {
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Modulo 2^16 at every step: the same as cutting the whole number.
    v = (v * 10 + static_cast<uint32_t>(c - '0')) & 0xffffu;
  }
  return static_cast<uint16_t>(v);
}

std::vector<uint16_t> readIds(const std::string& value) {
  std::vector<uint16_t> ids;
  size_t at = 0;
  while (true) {
    const size_t comma = value.find(',', at);
    ids.push_back(
        readU16(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return ids;
}

std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    const auto u = static_cast<unsigned char>(c);
    out += u >= 0x20 && u < 0x7f ? c : '.';
  }
  if (text.size() > 64) out += "...";
  return out;
}

bool overloaded(size_t depositors, size_t partners, uint16_t theirs, unsigned quota,
                double overload) {
  const double n = static_cast<double>(quota);
  return (static_cast<double>(depositors) >= 1.1 * n &&
          static_cast<double>(theirs) >= overload * n) ||
         static_cast<double>(partners) >= 1.5 * n;
}

}  // namespace sync

namespace {

cache::Resource* resourceOfPartner(const Partner* p) {
  return p->master ? p->master->resource : nullptr;
}

Stat::Resource* statOf(const Partner* p) {
  cache::Resource* r = resourceOfPartner(p);
  return r ? r->stat : nullptr;
}

// The resource's block size when uniform (every block but the last has
// the size of block 0), else 0.
int64_t uniformBlockSize(const cache::Resource* r) {
  if (!r || r->blocks.empty()) return 0;
  auto first = r->blocks.find(0);
  if (first == r->blocks.end() || !first->second) return 0;
  const int64_t size = first->second->end - first->second->start + 1;
  size_t seen = 0;
  for (const auto& [id, b] : r->blocks) {
    if (++seen == r->blocks.size()) break;
    if (!b || b->end - b->start + 1 != size) return 0;
  }
  return size;
}

// The task statistics of a partnership's start (when the resource's task
// record is open; "fs/enable_task_stat").
void countTry(const std::string& resid, bool v6) {
  TaskStatModule::GetInstance()->AddTaskStatInfo(resid, v6 ? "tryPeersV6" : "tryPeers", 1, true);
}

void countConnected(const std::string& resid, bool v6, int64_t costMs, const std::string& peer) {
  TaskStatModule* ts = TaskStatModule::GetInstance();
  if (ts->AddTaskStatInfo(resid, "firstPeerTimeOffset") == 0)
    ts->AddTaskStatInfo(resid, "firstPeerName", peer);
  ts->AddTaskStatInfo(resid, v6 ? "succPeersV6" : "succPeers", 1, true);
  ts->AddTaskStatInfo(resid, v6 ? "succPeersCostV6" : "succPeersCost", costMs, true);
  int64_t most = 0;
  ts->GetTaskStatInfo(resid, "maxPunchCost", most);
  if (costMs > most) {
    ts->AddTaskStatInfo(resid, "maxPunchCost", costMs, false);
    ts->AddTaskStatInfo(resid, "maxPunchCostPeer", peer);
  }
  int64_t least = 100000000;
  ts->GetTaskStatInfo(resid, "minPunchCost", least);
  if (costMs < least) {
    ts->AddTaskStatInfo(resid, "minPunchCost", costMs, false);
    ts->AddTaskStatInfo(resid, "minPunchCostPeer", peer);
  }
}

bool isMemberOf(const Partner* p) {
  if (!p->master) return false;
  const auto& list = p->master->partners;
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

void Partner::releaseStream() {
  if (puller) {
    puller->offAll();
    puller = nullptr;
  }
  if (pusher) {
    http::IEntity* out = pusher;
    pusher = nullptr;
    out->offAll();
    if (out->type == 0) {
      // Our own sync request: its answer goes too, and the request once
      // the stack has let go of it.
      auto* req = static_cast<http::Request*>(out);
      if (req->response) req->response->offAll();
      req->cancel();
      defer::del(req);
    } else {
      out->close();
    }
  }
}

int Partner::outbound() {
  Master* m = master;
  if (!m) return 0;
  if (!isMemberOf(this)) RADO_WARN("Only master's neighbor can outbound!");
  const std::string first = sync::frame(m->hologram());
  if (pusher) {
    sync::write(pusher, first);
    return 0;
  }
  cache::Resource* res = m->resource;
  const std::string& peerName = useIPv6 ? node.ipv6PeerName : node.ipv4PeerName;
  const std::string self = kad::kMyself ? kad::kMyself->name : std::string();
  if (self.empty()) RADO_WARN("nodename is empty");
  const std::string url =
      peerUrl(peerName, "/index/sync?xresid=" + m->resid + "&src=" + self +
                            "&neighbors=" + std::to_string(m->partners.size()) +
                            "&role=" + (m->role == kDepositor ? "Depositor" : "Visitor") +
                            "&ipv=" + (useIPv6 ? "6" : "4") +
                            "&blksize=" + std::to_string(uniformBlockSize(res)) +
                            "&xenc=" + std::to_string(node.id[node.id.size() - 1] & 0x0f));
  const double start = m->nowSeconds();
  uint32_t isp = 0;
  uint64_t geo = 0;
  for (int i = 0; i < 4; ++i) isp = (isp << 8) | node.id[i];
  for (int i = 4; i < 12; ++i) geo = (geo << 8) | node.id[i];
  RADO_DEBUG("[RADO]%p outbound resid:%s, peer:%s, natType:%d, ispCode:%u, geoHash:%llu",
             static_cast<void*>(m), m->resid.c_str(), peerName.c_str(),
             static_cast<int>(natTypeOfNode(node)), isp, static_cast<unsigned long long>(geo));
  if (Stat::Resource* st = statOf(this)) ++st->mesh.tryPeers;
  countTry(m->resid, useIPv6);
  // The punch table by the partner's (ISP code, geo hash): attempts now,
  // successes once the answer's headers arrive.
  const bool punchDetail = configOr<unsigned>("fs/report_punch_detail", 0) == 1;
  const std::pair<int32_t, int64_t> loc{static_cast<int32_t>(isp), static_cast<int64_t>(geo)};
  if (punchDetail) ++(useIPv6 ? kStat.punchV6 : kStat.punchV4)[loc].attempts;

  http::Request* req = peerRequest(url);
  if (!req) {
    m->del(this);
    return 0;
  }
  req->options = 0;
  req->method = http::kPost;
  req->setHeader("Version", kVersion);
  req->setHeader("FileMD5", res ? res->fileMD5 : std::string());
  req->setHeader("FileSize", std::to_string(res ? res->fileSize : 0));
  req->serveContent(http::kChunked);
  req->setBody(first);
  http::Response* answer = req->response;
  answer->maxBufferedBody = sync::kMaxPendingBytes;
  const std::string name = node.name;
  answer->on("parsed", [this, start, name, punchDetail, loc](http::Response* r) {
    if (punchDetail) ++(useIPv6 ? kStat.punchV6 : kStat.punchV4)[loc].successes;
    cache::Resource* rs = resourceOfPartner(this);
    if (rs && configOr<unsigned>("fs/use_upload_md5", 0) == 1 && rs->fileMD5.empty()) {
      const std::string* md5 = r->header("FileMD5");
      const std::string* size = r->header("FileSize");
      if (md5 && !md5->empty() && (size ? std::atoll(size->c_str()) : 0) == rs->fileSize)
        rs->setFileMD5(*md5);
    }
    RADO_DEBUG("[RADO]%p, resid:%s, neighbor:%s sync parsed, %d, %s, cost:%.3f, fileMD5:%s",
               static_cast<void*>(master), master->resid.c_str(), name.c_str(), useIPv6 ? 1 : 0,
               (useIPv6 ? node.ipv6PeerName : node.ipv4PeerName).c_str(),
               master->nowSeconds() - start, rs ? rs->fileMD5.c_str() : "");
    // The peer was reached, whatever it answers.
    if (Stat::Resource* st = statOf(this)) ++st->mesh.succPeers;
    const double cost = master->nowSeconds() - start;
    countConnected(master->resid, useIPv6, static_cast<int64_t>(cost * 1000.0),
                   useIPv6 ? node.ipv6PeerName : node.ipv4PeerName);
  });
  answer->on("chunk", [this](http::Response*) { onPullerChunk(); });
  answer->on("success", [this, name](http::Response*) {
    RADO_DEBUG("[RADO]%p, neighbor:%s sync success, %d, %s", static_cast<void*>(master),
               name.c_str(), useIPv6 ? 1 : 0,
               (useIPv6 ? node.ipv6PeerName : node.ipv4PeerName).c_str());
  });
  answer->on("complete", [this, name](http::Response* r) {
    Master* mesh = master;
    const int status = r->status;
    const int err = r->errorCode();
    RADO_DEBUG("[RADO]%p, neighbor:%s sync complete, status:%d, err:%d, %s",
               static_cast<void*>(mesh), name.c_str(), status, err,
               (useIPv6 ? node.ipv6PeerName : node.ipv4PeerName).c_str());
    Stat::Resource* st = statOf(this);
    if (status == 404) {
      if (st) ++st->mesh.noResPeers;
      TaskStatModule::GetInstance()->AddTaskStatInfo(mesh->resid, "noResPeers", 1, true);
    } else {
      if (err != 0) {
        RADO_DEBUG("[RADO]%p remove node:%s", static_cast<void*>(mesh), name.c_str());
        if (mesh->table)
          mesh->table->remove(node, configOr<unsigned>("fs/outbound_fail_block_time", 60));
        if (st) ++st->mesh.syncFailed;
      } else {
        if (mesh->blocklist) mesh->blocklist->add(name, 60 * 1000);
        if (st) ++st->mesh.syncEnded;
      }
      if (status == 500) {
        if (st) ++st->mesh.conRefusePeers;
        TaskStatModule::GetInstance()->AddTaskStatInfo(mesh->resid, "conRefusePeers", 1, true);
      }
    }
    mesh->del(this);
  });
  pusher = req;
  puller = answer;
  if (req->execute() != 0) {
    // A request that cannot start has completed already (and the partner
    // left the mesh through its "complete").
    RADO_WARN("[RADO]sync to %s could not start", name.c_str());
  }
  return 0;
}

int Partner::inbound(http::Request* req) {
  if (puller) {
    RADO_WARN("[RADO]%p, neighbor:%s status error, delete it", static_cast<void*>(master),
              node.name.c_str());
    if (master) master->del(this);
    return 1;
  }
  req->maxBufferedBody = sync::kMaxPendingBytes;
  req->on("chunk", [this](http::Request*) { onPullerChunk(); });
  req->on("complete", [this](http::Request* q) {
    Master* mesh = master;
    const int err = q->errorCode();
    RADO_DEBUG("[RADO]%p, neighbor:%s sync complete, err:%d", static_cast<void*>(mesh),
               node.name.c_str(), err);
    Stat::Resource* st = statOf(this);
    if (err != 0) {
      if (mesh->table)
        mesh->table->remove(node, configOr<unsigned>("fs/inbound_fail_block_time", 600));
      if (st) ++st->mesh.syncFailed;
    } else {
      if (mesh->blocklist) mesh->blocklist->add(node.name, 5 * 1000);
      if (st) ++st->mesh.syncEnded;
    }
    // The stack ends the answer with the request; forget both first.
    puller = nullptr;
    if (pusher) {
      pusher->offAll();
      pusher->close();
      pusher = nullptr;
    }
    mesh->del(this);
  });
  puller = req;
  pusher = req->response;
  return 0;
}

void Partner::disconnect() {
  RADO_DEBUG("[RADO]%p, disconnect %s", static_cast<void*>(master), node.name.c_str());
  releaseStream();
  delete downSpeed;
  downSpeed = nullptr;
  delete upSpeed;
  upSpeed = nullptr;
  if (master) master->countNeighbors();
}

void Partner::onPullerChunk() {
  if (!puller) return;
  const int before = role;
  Master* mesh = master;
  http::IEntity* from = puller;
  // The received bytes move to the partner's own line buffer; only the
  // part not searched before is searched for the next CRLF, so a peer that
  // sends a line byte by byte costs no more than one that sends it whole.
  const size_t n = from->body.length();
  pending_.append(from->body.toString());
  from->body.drain(n);
  size_t at = 0;
  size_t scan = scanned_ > 0 ? scanned_ - 1 : 0;
  while (puller == from) {
    const size_t end = pending_.find("\r\n", scan);
    if (end == std::string::npos) break;
    const std::string line = pending_.substr(at, end - at);
    at = scan = end + 2;
    if (!isMemberOf(this)) RADO_WARN("neighbor must exist");
    if (Stat::Resource* st = statOf(this)) st->mesh.syncBytes += line.size();
    std::string text;
    if (!sync::unframe(line, &text)) {
      // What a peer sent goes to the log cut short.
      RADO_WARN("[RADO]error sync msg:%s, len:%zu", sync::printable(line).c_str(), line.size());
      continue;
    }
    const size_t eq = text.find('=');
    const std::string key = text.substr(0, eq);
    const std::string rest = eq == std::string::npos ? std::string() : text.substr(eq + 1);
    if (!key.empty() && key[0] == 'M') {
      dynamic(rest);
    } else if (!key.empty() && key[0] == 'I') {
      const size_t a = rest.find(';');
      const size_t b = a == std::string::npos ? std::string::npos : rest.find(';', a + 1);
      dynamic(rest.substr(0, a));
      if (a != std::string::npos)
        dynamic(rest.substr(a + 1, b == std::string::npos ? b : b - a - 1));
      if (b != std::string::npos) dynamic(rest.substr(b + 1));
      if (mesh) mesh->countNeighbors();
    } else {
      RADO_WARN("error sync msg:%s", sync::printable(text).c_str());
    }
  }
  if (puller != from) return;
  pending_.erase(0, at);
  scanned_ = pending_.size();
  if (pending_.size() > static_cast<size_t>(sync::kMaxPendingBytes)) {
    RADO_WARN("[RADO]%p, neighbor:%s sent %zu bytes without a line end, delete it",
              static_cast<void*>(mesh), node.name.c_str(), pending_.size());
    if (mesh) mesh->del(this);
    return;
  }
  cache::Resource* res = mesh ? mesh->resource : nullptr;
  if (before != kDepositor && role == kDepositor && res && !res->runningTraffics.empty() &&
      configOr<int>("fs/forward_retrieve", 0) == 1)
    res->trigger("nodevalid");
}

void Partner::dynamic(const std::string& text) {
  if (text.empty()) return;
  const size_t blank = text.find(' ');
  const std::string code = text.substr(0, blank);
  const std::string value = blank == std::string::npos ? std::string() : text.substr(blank + 1);
  Master* mesh = master;
  if (code[0] == 'R') {
    if (value.size() != 1) {
      RADO_WARN("no such role, msg:%s", text.c_str());
      return;
    }
    if (value == "D") {
      role = kDepositor;
      RADO_DEBUG("[RADO]insert node:%s", node.name.c_str());
      if (mesh && mesh->table) mesh->table->insert(node, true, std::string());
    } else if (value == "V") {
      role = kVisitor;
      Partner::del(std::set<uint16_t>(blkids));
      if (mesh && mesh->table)
        mesh->table->remove(node, configOr<unsigned>("fs/role_block_time", 600));
    } else {
      RADO_WARN("no such role, msg:%s", text.c_str());
    }
  } else if (code[0] == 'E') {
    neighborCount = sync::readU16(value);
  } else if (code[0] == 'B' && code.size() >= 2 && (code[1] == 'A' || code[1] == 'D')) {
    if (value.empty() && blank == std::string::npos) return;
    const std::vector<uint16_t> ids = sync::readIds(value);
    cache::Resource* res = mesh ? mesh->resource : nullptr;
    const size_t count = res ? res->blocks.size() : 0;
    for (uint16_t id : ids) {
      if (code[1] == 'A') {
        if (count == 0 || id < count) Partner::add(id);
      } else {
        Partner::del(id);
      }
    }
  }
}

}  // namespace p2p::rado::nan

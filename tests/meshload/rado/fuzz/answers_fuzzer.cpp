// The answers of the maker's services and the other outside texts the
// engine takes in, each through the code that takes it, on a test engine
// (peerrig::Rig): the node id answer, the judge's answer (which may let
// resources go and grades them), the cache space list, a resource's
// metadata and XCDN address answers, the haystack service's peers answer,
// the flow report's answer and the pre-push task detail answer (the
// maker's commands), the
// "xbackupurl" list and the relay's arguments. Nothing may crash or leak;
// what each applies stays within what it was given.
//
// Input: byte 0 picks the answer, the rest is its body. In the relay's
// arguments "{id}" stands for the id of the request that waits (the engine
// numbers them; no input could know it).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/VekDisplayer.h"
#include "http/plx/relay.h"
#include "http/response.h"
#include "meshload_test_access.h"
#include "peer_route_rig.h"
#include "rado/delivery/Haystack.h"
#include "rado/params.h"
#include "vod/PrePush.h"
#include "vod/Reporter.h"
#include "vod/proto_pcdn.h"

namespace {

using p2p::test::Access;
namespace cache = p2p::rado::cache;

// A resource of the test, kept from one input to the next (one made and
// deleted every time would leave the sanitizer a leak check per input).
// One that an answer let go is made again.
cache::Resource* scratch(cache::Context* ctx, const std::string& id) {
  cache::Resource* r = ctx->resourceOf(id, false, false);
  if (r && r->exited) {
    ctx->registry.erase(id);
    r->destroy();
    p2p::defer::del(r);
    r = nullptr;
  }
  if (!r) r = ctx->resourceWith(id, "");
  if (!r) std::abort();
  return r;
}

p2p::http::Request* answered(const std::string& body, int status = 200) {
  auto* req = new p2p::http::Request();
  req->response->status = status;
  req->response->body.add(body);
  return req;
}

void nodeId(peerrig::Rig& rig, const std::string& body) {
  cache::Context* ctx = rig.context();
  p2p::http::Request* req = answered(body);
  ctx->idRequest = req;
  p2p::rado::kad::kMyself = nullptr;
  ctx->ready = false;
  Access::nodeIdAnswer(*ctx, req);
  p2p::rado::kad::Node* made = p2p::rado::kad::kMyself;
  if (made) {
    // A node is made only from an id of 20 bytes.
    if (made->nodeId.size() != 20) std::abort();
    delete made;
  }
  p2p::rado::kad::kMyself = rig.self();
  ctx->idRequest = nullptr;
  delete req;
}

void judge(peerrig::Rig& rig, const std::string& body) {
  cache::Context* ctx = rig.context();
  scratch(ctx, "J1");
  scratch(ctx, "J2")->grade = 5;
  p2p::http::Request* req = answered(body);
  ctx->judgeRequest = req;
  Access::judgeAnswer(*ctx, req);
  ctx->judgeRequest = nullptr;
  delete req;
}

void cacheSpaces(peerrig::Rig& rig, const std::string& body) {
  cache::Context* ctx = rig.context();
  const auto before = ctx->cacheSpaces;
  ctx->parseCacheSpaces(body);
  for (const auto& s : ctx->cacheSpaces)
    if (s.lessDisk == 0 && s.highCache == 0 && s.lowCache == 0) std::abort();
  ctx->cacheSpaces = before;
}

void metadata(peerrig::Rig& rig, const std::string& body) {
  cache::Context* ctx = rig.context();
  cache::Resource* r = scratch(ctx, "M1");
  p2p::http::Request* req = answered(body);
  r->metaRequest = req;
  Access::metadataAnswer(*r, req);
  r->metaRequest = nullptr;
  delete req;
  if (r->fileSize < 0) std::abort();
  for (const auto& [id, b] : r->blocks)
    if (!b || b->start > b->end + 1) std::abort();
}

void address(peerrig::Rig& rig, const std::string& body) {
  cache::Context* ctx = rig.context();
  cache::Resource* r = scratch(ctx, "X1");
  p2p::http::Request* req = answered(body);
  r->xcdnRequest = req;
  Access::addressAnswer(*r, req);
  if (r->xcdnRequest) std::abort();
}

void haystackPeers(const std::string& body) {
  std::vector<std::string> names;
  if (!p2p::rado::delivery::Haystack::DecodePeersAnswer(body, names) && !names.empty())
    std::abort();
  for (const std::string& n : names)
    if (n.empty()) std::abort();
}

// The flow report's answer with pre-pushing on: its tasks go to the
// pre-push manager, which is shut (no engine of its own starts, nothing is
// fetched) and refuses them.
void flowReport(const std::string& body) {
  static p2p::vod::Reporter* reporter = [] {
    p2p::PrePushManager::GetInstance()->Shutdown();
    if (p2p::kConfig->set("fs/enable_pre_push", 1u) != 0) std::abort();
    return p2p::Object::create<p2p::vod::Reporter>("Reporter");
  }();
  Access::flowAnswer(*reporter, 200, body);
}

void taskDetail(const std::string& body) {
  proto_pcdn::TaskDetailRsp rsp;
  std::string why;
  if (!proto_pcdn::decode(body, rsp, &why)) {
    if (why.empty()) std::abort();
    return;
  }
  std::ostringstream os;
  kor::VekDisplayer d(os);
  rsp.display(d);
}

void backupUrls(const std::string& body) {
  const std::string origin = "http://cdn.example/a.mp3";
  const std::vector<std::string> list = p2p::rado::backupUrlList(origin, body);
  if (list.empty()) return;
  if (list[0] != origin) std::abort();
  if (std::set<std::string>(list.begin(), list.end()).size() != list.size()) std::abort();
}

int gCalls = 0;
uint32_t gCalledId = 0;

void relayArgs(const uint8_t* data, size_t size) {
  static const bool installed = [] {
    p2p::http::setPlxRequestMethod([](const char*, int, const char*) { return 0; });
    return true;
  }();
  (void)installed;
  gCalls = 0;
  const uint32_t id = p2p::http::sendPLXRequest("q", 1, {{"url", "http://cdn.example/"}}, nullptr,
                                                [](uint32_t got, void*, const char*, int) {
                                                  ++gCalls;
                                                  gCalledId = got;
                                                });
  std::string args(reinterpret_cast<const char*>(data), size);
  for (size_t at = args.find("{id}"); at != std::string::npos; at = args.find("{id}", at))
    args.replace(at, 4, std::to_string(id));
  p2p::http::onPLXRequestCallback(reinterpret_cast<const char*>(data), static_cast<int>(size),
                                  args.c_str());
  if (gCalls > 1 || (gCalls == 1 && gCalledId != id)) std::abort();
  // A request answered is forgotten; one not answered is forgotten here.
  p2p::http::removePLXRequest(id);
  if (p2p::http::pendingPLXRequests() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static peerrig::Rig* rig = new peerrig::Rig();
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 10) {
    case 0:
      nodeId(*rig, body);
      break;
    case 1:
      judge(*rig, body);
      break;
    case 2:
      cacheSpaces(*rig, body);
      break;
    case 3:
      metadata(*rig, body);
      break;
    case 4:
      address(*rig, body);
      break;
    case 5:
      haystackPeers(body);
      break;
    case 6:
      flowReport(body);
      break;
    case 7:
      taskDetail(body);
      break;
    case 8:
      backupUrls(body);
      break;
    default:
      relayArgs(data + 1, size - 1);
      break;
  }
  p2p::defer::process();
  return 0;
}

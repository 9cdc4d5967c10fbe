// The node's identity in the DHT and its public IPv6 address.
//
// Once the node's IPv4 peer identity has valid outer and agent addresses,
// the cache context asks the maker's node-id service for a 160-bit id
// (retried every fs/check_ready_time seconds until one arrives), builds the
// node's own DHT node from it and becomes ready: every resource then gets
// its mesh role. An IPv6 echo service tells the node its public IPv6
// address. When the outer address changes the node is no longer ready: the
// resources get new meshes and a new id is asked for.
//
// Node-id exchange (POST https://<p2p host>/dht/api/v3/gen_id, signed,
// body as it is):
//   request  Vek {0 public IPv4 text, 2 uin, 3 platform (int32), 4 1}
//   answer   Vek {0 ret (int32), 1 msg, 2 Base64 of the 20-byte id}
// An id text that does not decode to exactly 20 bytes creates no node.
//
// IPv6 echo (GET https://<echo host>/address/api/v1/ip over IPv6 only):
//   {"code": 0, "data": {"ip": "2001:db8::5"}}

#include <mbedtls/base64.h>
#include <sys/socket.h>
#include <cstring>

#include <nlohmann/json.hpp>
#include <string_view>

#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "framework/VekInputStream.h"
#include "framework/VekOutputStream.h"
#include "http/auth/oauth_mac_token.h"
#include "http/request.h"
#include "http/response.h"
#include "http/stream.h"
#include "net/base62.h"
#include "net/net.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/Resource.h"
#include "rado/cache/proto_grade.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/rado_log.h"

namespace p2p::rado::cache {

namespace {

// Used when the config has no fs/ipv6_server value, or when there is no config at all.
constexpr const char* kDefaultEchoServer = "ipv6.lirramusic.com";

// Only fields other than zero or empty are written. A request with an empty uin carries no tag 2,
// and tag 1 is never written.
struct NodeIdReq {
  std::string ip;
  std::string uin;
  int32_t platform = 0;
  int64_t version = 1;

  template <class S>
  void writeTo(kor::VekOutputStream<S>& os) const {
    if (!ip.empty()) os.write(ip, 0);
    if (!uin.empty()) os.write(uin, 2);
    if (platform != 0) os.write(platform, 3);
    if (version != 0) os.write(version, 4);
  }
};

struct NodeIdRsp {
  int32_t ret = 0;
  std::string msg;
  std::string id;

  template <class S>
  void readFrom(kor::VekInputStream<S>& is) {
    is.read(ret, 0, false);
    is.read(msg, 1, false);
    is.read(id, 2, false);
  }
};

// Follows the chain through next and returns the response of the last request in it. For a single
// request that is req->response.
http::Response* identityLastResponse(http::Request* req) {
  http::Response* resp = req->response;
  for (http::Request* r = req; r; r = r->next) resp = r->response;
  return resp;
}

// The 20 id bytes of a Base64 text; false for anything else.
bool decodeNodeId(const std::string& text, std::string& out) {
  unsigned char bytes[64];
  size_t len = 0;
  // The 80-character cap keeps the decoded size inside the 64-byte buffer, since 80 Base64
  // characters decode to at most 60 bytes. A 20-byte id is 28 characters with one '=' of padding.
  if (text.empty() || text.size() > 80 ||
      mbedtls_base64_decode(bytes, sizeof bytes, &len,
                            reinterpret_cast<const unsigned char*>(text.data()),
                            text.size()) != 0 ||
      len != 20) {
    return false;
  }
  out.assign(reinterpret_cast<const char*>(bytes), len);
  return true;
}

// The slot is emptied before cancel runs. A success or complete handler reached during cancel then
// finds that its request is no longer current, and it returns without freeing the request again.
void cancelInto(http::Request*& slot) {
  if (http::Request* req = std::exchange(slot, nullptr)) {
    req->cancel();
    p2p::defer::del(req);
  }
}

}  // namespace

// With no IPv4 self this does nothing, not even the IPv6 work. If the IPv4 addresses are already
// valid, the id is asked for at once. Otherwise a one-shot ready listener, tagged with this, waits
// for them. Any non-zero fs/check_ipv6 (default 2) asks for the IPv6 address here, but
// onAddrChanged asks again only for 2 or more, so 1 checks once per start.
void Context::subscribeIdentity() {
  net::Myself* me = net::kMyself;
  if (!me) return;
  if (me->addressesValid()) {
    requestID();
  } else {
    me->on(
        "ready", [this](net::Myself*) { onIPv4Ready(); }, this);
  }
  checkIPv6Ready();
  me->on(
      "changed", [this](net::Myself*) { onAddrChanged(); }, this);
  if (configOr<unsigned int>("fs/check_ipv6", 2) != 0) requestIPv6Addr();
}

// The listener is removed before requestID so it fires once; onAddrChanged registers it again.
void Context::onIPv4Ready() {
  net::Myself* me = net::kMyself;
  if (!me) return;
  me->off("ready", this);
  if (me->addressesValid()) requestID();
}

// libevent timer callback; arg is the Context given to event_new in requestID.
void Context::onIdRetry(evutil_socket_t, short, void* arg) {
  static_cast<Context*>(arg)->requestID();
}

// Called from the ready path, the retry timer and address changes. The first call with an event
// base creates the persistent retry timer (fs/check_ready_time, default 5 s), and only idSuccess
// frees it once the context is ready. Each tick returns early while a request is pending or the
// outer IPv4 text is empty.
void Context::requestID() {
  if (kad::kMyself) RADO_WARN("kad::kmyself must be null");
  if (!idRetryTimer_ && base_) {
    const uint32_t period = configOr<unsigned int>("fs/check_ready_time", 5);
    idRetryTimer_ = event_new(base_, -1, EV_PERSIST, &Context::onIdRetry, this);
    timeval tv{static_cast<time_t>(period), 0};
    event_add(idRetryTimer_, &tv);
  }
  if (idRequest) {
    RADO_INFO("%p, gen my nodeid requesting.", static_cast<void*>(this));
    return;
  }
  const std::string ip = net::kMyself ? net::kMyself->info.outer.ipText() : std::string();
  if (ip.empty()) {
    RADO_DEBUG("%p, gen my nodeid ip empty.", static_cast<void*>(this));
    return;
  }
  NodeIdReq req;
  req.ip = ip;
  if (kApp) req.uin = kApp->hostUid;
  req.platform = Application::platform_.load();
  std::string body;
  // An encoding failure starts no request; the retry timer asks again.
  if (!proto_grade::encodeBounded(req, body)) {
    RADO_WARN("%p, gen my nodeid request could not be encoded.", static_cast<void*>(this));
    return;
  }
  doRequestID(body, false);
}

// viaTcp is true only for the fallback that idComplete starts after a failed relayed attempt, so
// that fallback is never relayed again.
void Context::doRequestID(const std::string& body, bool viaTcp) {
  if (idRequest) {
    RADO_INFO("%p, gen my nodeid requesting.", static_cast<void*>(this));
    return;
  }
  http::Request* req = nullptr;
  bool relayed = false;
  // With fs/enable_plx_request equal to 1, the first attempt goes through "plx". relayed records
  // whether that request could be made; a missing "plx" request falls through to a direct "tcp"
  // one.
  if (!viaTcp && configOr<unsigned int>("fs/enable_plx_request", 0) == 1) {
    req = http::Request::with("plx");
    relayed = req != nullptr;
  }
  if (!req) {
    req = http::Request::with("tcp");
    if (!req) {
      RADO_ERROR("%p, gen my nodeid request could not be made.", static_cast<void*>(this));
      return;
    }
    req->maxResumeTime = 5;
  }
  // idRequest is set before execute because every handler compares its request with idRequest and
  // ignores any other. The response is given 4 s.
  idRequest = req;
  req->method = http::kPost;
  req->setUrl("https://" + p2pServiceHost() + "/dht/api/v3/gen_id");
  if (kApp) req->signer = http::auth::OAuthMacToken::forApplication(*kApp);
  req->setHeader("Accept-Encoding", "gzip");
  req->response->timeout = timeval{4, 0};
  req->setBody(body);
  req->response->on("success", [this, req](http::Response*) { idSuccess(req); });
  // body is captured by value: the fallback needs it after this call has returned.
  req->response->on(
      "complete", [this, req, body, relayed](http::Response*) { idComplete(req, body, relayed); });
  if (req->execute() != 0)
    RADO_WARN("%p, gen my nodeid request did not start.", static_cast<void*>(this));
}

// Builds this node's DHT identity from the answer and, the first time, makes the context ready.
// Answers for a request that is no longer current, such as one cancelled by an address change, are
// ignored.
void Context::idSuccess(http::Request* req) {
  if (req != idRequest) return;
  http::Response* resp = identityLastResponse(req);
  RADO_INFO("%p, gen my nodeid complete, status:%d", static_cast<void*>(this), resp->status);
  NodeIdRsp rsp;
  const std::string bytes = resp->body.toString();
  try {
    kor::VekInputStream<kor::MapBufferReader> is(bytes.data(), bytes.size());
    rsp.readFrom(is);
  } catch (const kor::VekException& e) {
    RADO_WARN("%p, gen my nodeid answer not understood: %s", static_cast<void*>(this), e.what());
    return;
  }
  if (rsp.ret != 0) {
    RADO_ERROR("error nodeid response, msg:%s", rsp.msg.c_str());
    return;
  }
  // A node that already exists keeps its id; a later answer does not replace it.
  if (kad::kMyself) return;
  std::string id;
  if (!decodeNodeId(rsp.id, id)) {
    // No node from undefined bytes; the retry timer asks again.
    RADO_ERROR("error nodeid response, id:%s is not 20 bytes of Base64", rsp.id.c_str());
    return;
  }
  auto* node = new kad::Node;
  // A peer name is empty when its self is absent. With no IPv4 self the name ends in a bare "-";
  // the IPv6 part is appended only when known.
  node->ipv4PeerName = net::kMyself ? net::kMyself->name() : std::string();
  node->ipv6PeerName = net::kMyself6 ? net::kMyself6->name() : std::string();
  node->nodeId = id;
  // The routing table compares ids as 160-bit big-endian numbers.
  size_t take = std::min(id.size(), node->id.size());
  std::memcpy(node->id.data() + node->id.size() - take, id.data() + id.size() - take, take);
  node->sourceType = 1;
  std::string digits = id;
  // The name is the base62 digits of the id, "-", the IPv4 peer name, then "-" and the IPv6 peer
  // name when there is one.
  node->name = net::base62::encode(reinterpret_cast<unsigned char*>(digits.data()), digits.size()) +
               "-" + node->ipv4PeerName;
  if (!node->ipv6PeerName.empty()) node->name += "-" + node->ipv6PeerName;
  kad::kMyself = node;
  if (logger::canLog("rado", 2)) {
    if (node->name.empty()) RADO_WARN("nodename is empty");
    RADO_INFO("[RADO]context ready, name:%s", node->name.c_str());
  }
  // kad::kMyself is set even when the context is already ready. Only the first transition frees
  // the retry timer, records the node name and boots each registered resource.
  if (ready) return;
  ready = true;
  freeTimer(idRetryTimer_);
  if (node->name.empty()) RADO_WARN("nodename is empty");
  kStat.nodeName = node->name;
  for (auto& entry : registry) _boot(entry.second, false);
  newEvolve();
}

// Ends the exchange whatever the outcome. idRequest is cleared before the fallback, because
// doRequestID refuses to start while one is pending. A relayed attempt that did not end with
// status 200 is retried once directly; a failed direct attempt waits for the retry timer.
void Context::idComplete(http::Request* req, const std::string& body, bool relayed) {
  if (req != idRequest) return;
  http::Response* resp = identityLastResponse(req);
  const int status = resp->status;
  if (logger::canLog("rado", 2)) {
    RADO_INFO("[RADO]request nodeid complete, status:%d, err:%d", status, resp->errorCode());
  }
  idRequest = nullptr;
  p2p::defer::del(req);
  if (relayed && status != 200) doRequestID(body, true);
}

// Only one echo request exists at a time, since a pending one is cancelled first. The stream is
// limited to AF_INET6, so the echo service sees the IPv6 address and returns it.
void Context::requestIPv6Addr() {
  cancelInto(ipv6Request);
  http::Request* req = http::Request::with("tcp");
  if (!req) {
    RADO_ERROR("check ipv6 error:%d", 0);
    return;
  }
  const std::string host = kConfig ? kConfig->asString("fs/ipv6_server", kDefaultEchoServer)
                                   : std::string(kDefaultEchoServer);
  req->setUrl("https://" + host + "/address/api/v1/ip");
  req->maxResumeTime = 10;
  req->response->timeout = timeval{4, 0};
  if (req->stream) req->stream->setHostNetFamily(AF_INET6);
  ipv6Request = req;
  req->method = http::kGet;
  req->response->on("success", [this, req](http::Response*) { ipv6Success(req); });
  req->response->on("complete", [this, req](http::Response*) { ipv6Complete(req); });
  if (req->execute() != 0) RADO_WARN("%p, ipv6 request did not start.", static_cast<void*>(this));
}

void Context::ipv6Success(http::Request* req) {
  if (req != ipv6Request) return;
  const std::string text = identityLastResponse(req)->body.toString();
  std::string_view view(text);
  // A UTF-8 byte order mark before the JSON is dropped so the text still parses.
  if (view.size() >= 3 && view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  // Parsing without exceptions turns bad JSON into a discarded value. That value fails is_object
  // and is logged as body 1.
  const nlohmann::json root = nlohmann::json::parse(view, nullptr, false);
  // code must be a number equal to 0; a missing code or "0" as text is rejected.
  if (!root.is_object() || !root.contains("code") || !root["code"].is_number() ||
      root["code"].get<double>() != 0) {
    RADO_ERROR("error ipv6 response, body 1:%s", text.c_str());
    return;
  }
  auto data = root.find("data");
  if (data == root.end() || !data->is_object() || !data->contains("ip") ||
      !(*data)["ip"].is_string()) {
    RADO_ERROR("error ipv6 response, body 2:%s", text.c_str());
    return;
  }
  const std::string ip = (*data)["ip"].get<std::string>();
  if (ip.find(':') != std::string::npos) {
    ipv6Address = ip;
    RADO_INFO("ipv6 addr:%s", ip.c_str());
  }
}

// Any final status other than 200 clears ipv6Address, so a failed check keeps no address from an
// earlier one.
void Context::ipv6Complete(http::Request* req) {
  if (req != ipv6Request) return;
  const int status = identityLastResponse(req)->status;
  ipv6Request = nullptr;
  p2p::defer::del(req);
  if (status != 200) {
    RADO_ERROR("check ipv6 error:%d", status);
    ipv6Address.clear();
  }
}

// Puts the IPv6 peer name into an existing DHT node whose IPv6 name is still empty. With no node
// yet, idSuccess reads kMyself6 itself. If the IPv6 addresses are not valid yet, a one-shot ready
// listener does this later.
void Context::checkIPv6Ready() {
  net::Myself* me6 = net::kMyself6;
  if (!me6) return;
  auto copyName = [me6] {
    if (kad::kMyself && kad::kMyself->ipv6PeerName.empty()) {
      kad::kMyself->ipv6PeerName = me6->name();
    }
  };
  if (me6->addressesValid()) {
    copyName();
    return;
  }
  me6->on(
      "ready",
      [this, copyName](net::Myself* m) {
        m->off("ready", this);
        RADO_DEBUG("[RADO]Context checkIPv6Ready on ready. kad::kMyself:%p, name:%s",
                   static_cast<void*>(kad::kMyself), m->name().c_str());
        if (m->addressesValid()) copyName();
      },
      this);
}

// Both pending requests are cancelled, and a ready listener is registered so the id is asked for
// once the new IPv4 addresses are valid. A ready context drops back: each registered resource gets
// a fresh nan::Master, and the DHT node is deleted so that idSuccess builds a new one.
void Context::onAddrChanged() {
  if (logger::canLog("rado", 2)) {
    RADO_INFO("[RADO]outer addr change, isReady:%d", ready ? 1 : 0);
  }
  cancelInto(idRequest);
  cancelInto(ipv6Request);
  if (net::kMyself) {
    net::kMyself->on(
        "ready", [this](net::Myself*) { onIPv4Ready(); }, this);
  }
  if (ready) {
    ready = false;
    for (auto& entry : registry) {
      auto* mesh = new nan::Master(entry.second);
      mesh->stamp("Master");
      entry.second->newMaster(mesh);
    }
    delete kad::kMyself;
    kad::kMyself = nullptr;
  }
  if (configOr<unsigned int>("fs/check_ipv6", 2) >= 2) requestIPv6Addr();
  // The IPv6 name is cleared so checkIPv6Ready, which fills only an empty name, can set the
  // current one.
  if (kad::kMyself) kad::kMyself->ipv6PeerName.clear();
  checkIPv6Ready();
}

}  // namespace p2p::rado::cache

// The media file service on a test engine: its route table, who may reach
// which route (loopback and peer requests over the in-memory transport),
// the local fetch's checks and what it copies into the resource, the
// built-in "fs" defaults, the host's state routes and updates, and its
// life cycle.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../engine/engine_test_util.h"
#include "Application.h"
#include "Config.h"
#include "defer.h"
#include "http/buffer_ops.h"
#include "http/hub.h"
#include "http/request.h"
#include "http/response.h"
#include "memory_stream.h"
#include "net/Context.h"
#include "net/Peer.h"
#include "net/net.h"
#include "rado/Server.h"
#include "rado/Stat.h"
#include "rado/cache/Context.h"
#include "rado/cache/HaystackCache.h"
#include "rado/cache/Resource.h"
#include "rado/default_config.h"
#include "rado/delivery/Haystack.h"
#include "rado/delivery/Traffic.h"
#include "rado/heavy/Thread.h"
#include "rado/kad/Node.h"
#include "rado/nan/Master.h"
#include "rado/nan/PeerLink.h"
#include "rado/params.h"
#include "rado/pcdn/PcdnModule.h"
#include "vod/zo2d_token.h"

namespace {

using json = nlohmann::ordered_json;
using p2p::http::Request;
using p2p::http::Response;
using p2p::rado::Server;
using p2p::rado::cache::Resource;
namespace memory = p2p::http::memory;

const std::string kId = "0123456789abcdef0123456789abcdef";

struct Answer {
  int status = 0;
  std::string body;
};

class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.reset(enginetest::makeSync());
    app_->filesDir = tmp_.path();
    app_->cacheDir = tmp_.path();
    app_->appId = "app1";
    ASSERT_EQ(p2p::kConfig->produce("fs"), 0);
    // Metadata requests fail at once (nothing listens there).
    setText("fs/hp_server", "127.0.0.1:1");
    local_ = new memory::Listener("tcp");
    localPort_ = local_->listen(0, false);
    hub_.add(local_);
    peers_ = new memory::Listener("xntp");
    peerPort_ = peers_->listen(0, false);
    hub_.add(peers_);
    server_ = new Server();
    ASSERT_EQ(server_->init(), 0);
    server_->stamp("Server");
    ASSERT_EQ(hub_.add(server_), 0);
  }
  void TearDown() override {
    hub_.destroy();
    p2p::defer::process();
    app_.reset();
  }
  void setText(const std::string& path, const std::string& value) {
    (*p2p::kConfig->objectOf({"fs"}))[path.substr(3)] = value;
  }
  template <class F>
  bool runUntil(F done) {
    for (int i = 0; i < 200000; ++i) {
      if (done()) return true;
      event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    return done();
  }
  // One request to the file service, over the loopback or the peer side.
  Answer call(const std::string& target, int32_t method = p2p::http::kGet,
              const std::vector<std::pair<std::string, std::string>>& headers = {},
              bool peer = false) {
    Answer a;
    bool done = false;
    Request* r = Request::with("memory");
    r->method = method;
    r->setUrl("http://127.0.0.1:" + std::to_string(peer ? peerPort_ : localPort_) + "/rado.vhost" +
              target);
    // The host's token, which the control routes need (a test may
    // replace it).
    if (!peer) r->setHeader("xzotoken", p2p::zo2d::ownTaskToken());
    for (const auto& [k, v] : headers) r->setHeader(k, v);
    r->response->on("complete", [&](Response* x) {
      a.status = x->status;
      a.body = p2p::http::buf::toString(x->body);
      done = true;
    });
    EXPECT_EQ(r->execute(), 0);
    EXPECT_TRUE(runUntil([&] { return done; })) << target;
    for (int i = 0; i < 50; ++i) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    delete r;
    return a;
  }
  Answer peerCall(const std::string& target, int32_t method = p2p::http::kGet) {
    return call(target, method, {{"Version", "1.3.7"}}, true);
  }
  Resource* resource(const std::string& id = kId) {
    return server_->context_->resourceWith(id, "");
  }

  enginetest::TempDir tmp_;
  std::unique_ptr<p2p::SyncApplication> app_;
  p2p::http::Hub hub_;
  memory::Listener* local_ = nullptr;
  memory::Listener* peers_ = nullptr;
  uint16_t localPort_ = 0;
  uint16_t peerPort_ = 0;
  Server* server_ = nullptr;
};

TEST_F(FileServer, ExactRoutesOutrankTheFetchAndUnknownMethodsAre404) {
  struct Case {
    const char* target;
    int32_t method;
    int status;
  };
  const Case cases[] = {
      {"/stat", p2p::http::kGet, 400},  // the stat route: no xresid
      {"/stat?xresid=nothere", p2p::http::kGet, 404},
      {"/statx?xresid=nothere", p2p::http::kGet, 400},  // the fetch: no xmode
      {"/stat", p2p::http::kPost, 404},                 // no POST route
      {"/getinfo", p2p::http::kGet, 404},               // no xresid
      {"/update_play", p2p::http::kGet, 404},
      {"/update_download?xresid=nothere", p2p::http::kGet, 404},
      {"/res/block", p2p::http::kGet, 400},  // the block route: no xresid
      {"/res/digest?xresid=nothere&blkid=0&DIGEST=1", p2p::http::kGet, 404},
      {"/index/sync", p2p::http::kPost, 400},           // the mesh's sync: no query keys
      {"/haystack/add", p2p::http::kPost, 400},         // no parameters
      {"/a.mp3?xmode=haystack", p2p::http::kGet, 400},  // the small-file fetch: no xresid
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(call(c.target, c.method).status, c.status);
  }
  EXPECT_EQ(call("/feature").body, R"({"ret":0,"msg":"ok"})");
}

TEST_F(FileServer, PeersReachOnlyThePeerRoutes) {
  const char* refused[] = {"/feature?upload=0",
                           "/getinfo?xresid=x",
                           "/stat?xresid=x",
                           "/update_play?xresid=x",
                           "/a.mp3?xmode=ordered&xresid=abc",
                           "/a.mp3?xmode=autosave&xfilepath=/tmp/x"};
  for (const char* t : refused) {
    SCOPED_TRACE(t);
    EXPECT_EQ(peerCall(t).status, 403);
  }
  EXPECT_EQ(p2p::kConfig->as<int>("fs/upload", -1), 1) << "nothing changed";
  EXPECT_TRUE(server_->context_->registry.empty());
  EXPECT_EQ(peerCall("/ping").status, 400) << "reached: no xresid, no src";
  EXPECT_EQ(peerCall("/peerres", p2p::http::kPost).status, 400) << "reached: no src";
  // The protocol check of peer requests still holds on the peer routes.
  EXPECT_EQ(call("/ping", p2p::http::kGet, {}, true).status, 400);
}

// A peer route is open to peers with its own method only: the same path
// with another method is the local fetch's ("/" prefix), which no peer may
// start (it makes a resource and fetches from the origin).
TEST_F(FileServer, PeerRoutesAreOpenToPeersOnlyWithTheirOwnMethod) {
  struct Case {
    const char* target;
    int32_t method;
  };
  const std::string fetch = std::string("?xmode=ordered&xresid=") + kId;
  const Case refused[] = {
      {"/index/sync", p2p::http::kGet},    {"/peerres", p2p::http::kGet},
      {"/res/block", p2p::http::kPost},    {"/ping", p2p::http::kPost},
      {"/res/digest", p2p::http::kPost},   {"/res/pieceblock", p2p::http::kPost},
      {"/haystack/find", p2p::http::kPost}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(peerCall(c.target + fetch, c.method).status, 403);
  }
  EXPECT_TRUE(server_->context_->registry.empty()) << "no resource made for a peer";
  // The same calls from the loopback are the fetch's, as before.
  EXPECT_EQ(call("/index/sync?xmode=nosuchmode").status, 400);
}

// A request of a kind that is not the loopback listener's is a peer's,
// whatever the kind: it never reaches the local routes.
TEST_F(FileServer, RequestsOfOtherKindsAreNoLocalCallers) {
  for (const char* kind : {"xntp", "udp", "plx", "future"}) {
    SCOPED_TRACE(kind);
    Request req;
    req.kind = kind;
    req.address = "127.0.0.1";
    EXPECT_TRUE(Server::fromPeer(&req));
  }
  Request local;
  local.kind = "tcp";
  local.address = "127.0.0.1";
  EXPECT_FALSE(Server::fromPeer(&local));
  local.address = "10.0.0.2";
  EXPECT_TRUE(Server::fromPeer(&local));
}

TEST_F(FileServer, LoopbackCallsNeedALoopbackHostAndNoOrigin) {
  EXPECT_EQ(call("/feature", p2p::http::kGet, {{"Origin", "http://page.example"}}).status, 403);
  EXPECT_EQ(Server::localCallerStatus(nullptr), 403);
  struct Case {
    const char* host;
    int status;
  };
  for (const Case& c : {Case{"127.0.0.1:80", 0}, Case{"localhost", 0}, Case{"LOCALHOST:1", 0},
                        Case{"[::1]:8080", 0}, Case{"rado.vhost", 403}, Case{"127.0.0.2", 403},
                        Case{"127.0.0.1.evil.example", 403}, Case{"[::2]", 403}}) {
    SCOPED_TRACE(c.host);
    Request req;
    req.setHeader("Host", c.host);
    EXPECT_EQ(Server::localCallerStatus(&req), c.status);
  }
}

// The routes that change the engine's state answer only requests with this
// process's token: a player or a page led to a loopback URL has none.
TEST_F(FileServer, ControlRoutesNeedTheProcessToken) {
  const int upload = p2p::kConfig->as<int>("fs/upload", -1);
  for (const char* target : {"/feature?upload=0", "/update_play?xresid=x&playstate=8",
                             "/update_download?xresid=x&xreadpos=9"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(call(target, p2p::http::kGet, {{"xzotoken", ""}}).status, 403);
    EXPECT_EQ(call(target, p2p::http::kGet, {{"xzotoken", std::string(32, 'a')}}).status, 403);
  }
  EXPECT_EQ(p2p::kConfig->as<int>("fs/upload", -1), upload) << "nothing changed";
  EXPECT_EQ(call("/feature?upload=0").status, 200) << "the host's own call";
  EXPECT_EQ(p2p::kConfig->as<int>("fs/upload", -1), 0);
  EXPECT_EQ(call("/stat", p2p::http::kGet, {{"xzotoken", ""}}).status, 400)
      << "a route that only reports needs no token";
}

TEST_F(FileServer, DataPathsMustLieUnderTheCacheFolderOrADownloadRoot) {
  namespace fs = std::filesystem;
  enginetest::TempDir downloads;
  const std::string root = fs::weakly_canonical(downloads.path()).string();
  EXPECT_EQ(Server::checkDataPath(tmp_ / "songs/a.mp3"), 0);
  EXPECT_EQ(Server::checkDataPath(root + "/a.mp3"), 403);
  setText("fs/download_roots", "/nonexistent-root;" + root);
  EXPECT_EQ(Server::checkDataPath(root + "/a.mp3"), 0);
  EXPECT_EQ(Server::checkDataPath(root), 403) << "the root itself is no file";
  EXPECT_EQ(Server::checkDataPath(root + "/../x.mp3"), 403);
  EXPECT_EQ(Server::checkDataPath("songs/a.mp3"), 403);
  // A link inside a root that leads out of it is followed, and refused.
  fs::create_symlink("/etc", root + "/etc");
  EXPECT_EQ(Server::checkDataPath(root + "/etc/lirra.conf"), 403);
}

// The folders each start sets: ZO2D_init (one engine folder for files and
// cache), ZO2D_init2 (a files folder of its own) and the download-task
// interface (the engine in "<cache>/zo2d", the host's cache folder above).
TEST_F(FileServer, DataPathsFollowTheFoldersOfEachStartAndNeverNameTheEnginesFiles) {
  namespace fs = std::filesystem;
  const fs::path base = fs::weakly_canonical(tmp_.path());
  struct Start {
    const char* name;
    fs::path files, cache, host;
    std::vector<std::string> allowed, refused;
  };
  const fs::path e = base / "engine", f = base / "files", c = base / "cache", h = base / "host";
  const std::vector<Start> starts = {
      {"ZO2D_init",
       e,
       e,
       {},
       {"saved/a.mp3", "a.mp3", "songs/hp.conf", "sub/uuid1"},
       {"hp.conf", "hp.conf.tmp", "uuid1", ".localpro", ".haystack", ".hpfs/duty/x/x", ".hpfs/x",
        "songs/.property", "songs/.property.tmp"}},
      {"ZO2D_init2",
       f,
       c,
       {},
       {"cache:saved/a.mp3"},
       {"files:saved/a.mp3", "files:hp.conf", "cache:.hpfs/duty/x/x", "cache:.localpro"}},
      {"download-task interface",
       h / "zo2d",
       h / "zo2d",
       h,
       {"host:downloads/a.mp3", "host:zo2d/saved/a.mp3"},
       {"host:zo2d/hp.conf", "host:zo2d/.hpfs/duty/x/x", "host:zo2d/uuid1", "/etc/passwd"}},
  };
  auto full = [&](const Start& s, const std::string& p) -> std::string {
    if (p[0] == '/') return p;
    for (const auto& [prefix, dir] : {std::pair<std::string, fs::path>{"files:", s.files},
                                      {"cache:", s.cache},
                                      {"host:", s.host}}) {
      if (p.rfind(prefix, 0) == 0) return (dir / p.substr(prefix.size())).string();
    }
    return (s.files / p).string();
  };
  for (const Start& s : starts) {
    SCOPED_TRACE(s.name);
    app_->filesDir = s.files.string();
    app_->cacheDir = s.cache.string();
    p2p::GlobalInfo::GetInstance()->setCacheDir(s.host.string());
    for (const std::string& p : s.allowed) EXPECT_EQ(Server::checkDataPath(full(s, p)), 0) << p;
    for (const std::string& p : s.refused) EXPECT_EQ(Server::checkDataPath(full(s, p)), 403) << p;
  }
  p2p::GlobalInfo::GetInstance()->setCacheDir("");
  // The side files pass the same rule: a link at <path>.hpt to hp.conf.
  app_->filesDir = app_->cacheDir = e.string();
  fs::create_directories(e / "saved");
  std::ofstream(e / "hp.conf") << "{}";
  fs::create_symlink(e / "hp.conf", e / "saved/b.mp3.hpt");
  EXPECT_EQ(Server::checkDataPath((e / "saved/b.mp3").string()), 403);
}

TEST_F(FileServer, FetchRefusalsTouchNoResource) {
  struct Case {
    const char* target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"/127.0.0.1:1/a.mp3?xresid="
       "0123456789abcdef0123456789abcdef",
       {}},
      {"/127.0.0.1:1/a.mp3?xmode=turbo&xresid=0123456789abcdef0123456789abcdef", {}},
      {"/127.0.0.1:1/a.mp3?xmode=autosave&xresid=0123456789abcdef0123456789abcdef", {}},
      {"/127.0.0.1:1/a.mp3?xmode=ordered&xresid=0123456789abcdef0123456789abcdef",
       {{"Range", "bytes=500-100"}}},
      {"/127.0.0.1:1/a.mp3?xmode=ordered&xresid=..%2Fetc", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(call(c.target, p2p::http::kGet, c.headers).status, 400);
  }
  EXPECT_TRUE(server_->context_->registry.empty());
}

TEST_F(FileServer, TheFetchCopiesItsParametersIntoTheResource) {
  const json backup = {"http://b.example/x", 5, "http://b.example/x", "http://c.example/x"};
  // Nothing listens where the metadata is asked for: the delivery is CDN
  // only, which an only-peer resource may not use; it gives up at once,
  // answered 502 (nothing went out before).
  EXPECT_EQ(call("/127.0.0.1:1/a.mp3?xmode=ordered&xresid=" + kId +
                     "&xcustag=mine&xtaskpri=2&xonlyp2pdown=1&xfdpt=7&xfedt=9",
                 p2p::http::kGet, {{"xbackupurl", backup.dump()}})
                .status,
            502);
  Resource* r = server_->context_->resourceOf(kId, false, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->downloadErrorCode, 209238);
  const std::vector<std::string> list = {"http://127.0.0.1:1/a.mp3", "http://b.example/x",
                                         "http://c.example/x"};
  EXPECT_EQ(r->backupUrls, list);
  EXPECT_EQ(r->reportTag, "mine");
  EXPECT_EQ(r->priority, 2);
  EXPECT_TRUE(r->onlyP2PDownload);
  EXPECT_EQ(r->fileDownloadP2PTimeout, 7u);
  EXPECT_EQ(r->fileExpectDownloadedTime, 9u);
  EXPECT_TRUE(r->ordered);

  // No xcustag: the default report tag's key; a backup value that is no
  // array leaves the list alone.
  const std::string other = "1123456789abcdef0123456789abcdef";
  call("/127.0.0.1:1/a.mp3?xmode=ordered&xresid=" + other + "&fromtag=radio&xonlyp2pdown=1",
       p2p::http::kGet, {{"xbackupurl", R"({"a":1})"}});
  Resource* o = server_->context_->resourceOf(other, false, false);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->reportTag, "fromtag=radio");
  EXPECT_TRUE(o->backupUrls.empty());
  EXPECT_TRUE(server_->traffics_.empty()) << "every attempt ended";
}

TEST_F(FileServer, DefaultsApplyOnlyWhileTheConfigurationServiceHasNotAnswered) {
  const json fresh = json::parse(p2p::rado::kDefaultFsConfig);
  EXPECT_EQ(fresh.size(), 33u);
  // After the server's prepare every key reads its default.
  for (const auto& [k, v] : fresh.items()) {
    SCOPED_TRACE(k);
    if (v.is_string()) {
      EXPECT_EQ(p2p::kConfig->asString("fs/" + k, ""), v.get<std::string>());
    } else {
      EXPECT_DOUBLE_EQ(p2p::kConfig->as<double>("fs/" + k, -1), v.get<double>());
    }
  }
  struct Case {
    double updateTime;
    unsigned window;
  };
  for (const Case& c : {Case{0, 2}, Case{1700000000, 5}, Case{-1, 5}}) {
    SCOPED_TRACE(c.updateTime);
    (*p2p::kConfig->objectOf({"fs"}))["update_time"] = c.updateTime;
    p2p::kConfig->set<unsigned int>("fs/p2p_window", 5);
    p2p::kConfig->set<unsigned int>("fs/error_retry_times", 3);
    p2p::rado::applyDefaultConfig();
    EXPECT_EQ(p2p::kConfig->as<unsigned int>("fs/p2p_window", 0), c.window);
    EXPECT_EQ(p2p::kConfig->as<unsigned int>("fs/error_retry_times", 0), 3u) << "not in the set";
  }
}

TEST_F(FileServer, FeatureAnswersWhatItWasGiven) {
  struct Case {
    const char* query;
    const char* answer;
  };
  const Case cases[] = {
      {"", R"({"ret":0,"msg":"ok"})"},
      {"?upload=5", R"({"ret":0,"msg":"ok","upload":5})"},
      {"?max_upload=3&download=0", R"({"ret":0,"msg":"ok","download":0,"max_upload":3})"},
      {"?runmode=4&nettype=6", R"({"ret":0,"msg":"ok","nettype":0,"runmode":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(call(std::string("/feature") + c.query).body, c.answer);
  }
  EXPECT_EQ(app_->runMode, 4u);
  EXPECT_EQ(Server::maxUploadNum(), 2u) << "min(global 2, local 3)";
  p2p::kConfig->set<int>("fs/local_max_upload", 0);
  EXPECT_EQ(Server::maxUploadNum(), 0u);

  // An unchanged network type sends no name-service refresh; a new one does.
  app_->netType = 3;
  {
    enginetest::LogCapture log;
    call("/feature?nettype=3");
    EXPECT_FALSE(log.saw("[RADO]no local name service to refresh"));
    call("/feature?nettype=1");
    EXPECT_TRUE(log.saw("[RADO]no local name service to refresh"));
  }
  EXPECT_EQ(app_->netType, 1u);
}

// Uploading without a classified identity restarts the peer network: a new
// context (with none running, the restart is logged as skipped).
TEST_F(FileServer, UploadWithoutAClassifiedIdentityRestartsThePeerNetwork) {
  {
    enginetest::LogCapture log;
    call("/feature?upload=1");
    EXPECT_TRUE(log.saw(
        "[RADO]peer network restart skipped (no classified identity): no peer network runs"));
  }
  ASSERT_EQ(p2p::net::init(), 0);  // boots a context too
  ASSERT_NE(p2p::net::kContext, nullptr);
  const uint32_t first = p2p::net::kContext->serialNo();
  call("/feature?upload=1");
  ASSERT_NE(p2p::net::kContext, nullptr);
  EXPECT_NE(p2p::net::kContext->serialNo(), first) << "the peer network was rebuilt";
  p2p::net::destroy();
}

TEST_F(FileServer, UpdateFeatureKeepsUploadingOnWifiWhenAsked) {
  p2p::kConfig->set<int>("fs/wifi_upload", 1);
  app_->netType = 6;
  server_->updateFeature(false, 2, 1);
  EXPECT_EQ(p2p::kConfig->as<int>("fs/upload", -1), 1);
  EXPECT_EQ(app_->netType, 1u);
  server_->updateFeature(false, 2, 1);
  EXPECT_EQ(p2p::kConfig->as<int>("fs/upload", -1), 0) << "the held type decides, now 1";
}

TEST_F(FileServer, GetInfoReportsBytesSinceTheLastReport) {
  Resource* r = resource();
  ASSERT_NE(r->stat, nullptr);
  r->stat->counters.cdnBytes = 1000;
  r->stat->counters.fromCacheBytes = 20;
  r->stat->counters.p2pUpBytes1 = 7;
  r->stat->counters.pcdnBytes = 3;
  const json first = json::parse(call("/getinfo?xresid=" + kId).body);
  EXPECT_EQ(first["cdnBytes"], 1000);
  EXPECT_EQ(first["cacheBytes"], 20);
  EXPECT_EQ(first["p2pUploadBytes"], 7);
  EXPECT_EQ(first["p2pBytes"], 7);
  EXPECT_EQ(first["hasPcdn"], true);
  EXPECT_EQ(first["enableUpload"], true);
  const json second = json::parse(call("/getinfo?xresid=" + kId).body);
  for (const char* k : {"cdnBytes", "cacheBytes", "p2pDownloadBytes", "p2pUploadBytes", "pcdnBytes",
                        "punchTotal", "punchSucc"})
    EXPECT_EQ(second[k], 0) << k;
  EXPECT_EQ(second["p2pBytes"], 7) << "a sum, not a difference";
  const json none = json::parse(call("/getinfo?xresid=nothere").body);
  EXPECT_EQ(none["cdnBytes"], 0);
  EXPECT_EQ(none["hasPcdn"], false);
  EXPECT_EQ(none["p2pBytes"], 7);
  std::vector<std::string> keys;
  for (const auto& [k, v] : second.items()) keys.push_back(k);
  const std::vector<std::string> order = {
      "ret",       "msg",        "xresid",   "enableUpload",     "natTypeNum",     "natTypeStr",
      "cdnBytes",  "cacheBytes", "p2pBytes", "p2pDownloadBytes", "p2pUploadBytes", "punchTotal",
      "punchSucc", "pcdnBytes",  "hasPcdn"};
  EXPECT_EQ(keys, order);

  const json stat = json::parse(call("/stat?xresid=" + kId).body);
  EXPECT_EQ(stat["flow"]["cdn_bytes"], 1000);
  EXPECT_EQ(stat["flow"]["p2p_up"], 7);
}

// "uploaded to peers" (4) only once bytes went to peers: the upload switch
// alone shares nothing.
TEST_F(FileServer, StatSaysUploadedOnlyAfterBytesWentToPeers) {
  Resource* r = resource();
  ASSERT_NE(r->stat, nullptr);
  r->stat->upload = true;  // as the boot with the upload switch on leaves it
  EXPECT_EQ(json::parse(call("/stat?xresid=" + kId).body)["flow"]["res_state"], 0);
  r->stat->counters.p2pUpBytes1 = 7;
  EXPECT_EQ(json::parse(call("/stat?xresid=" + kId).body)["flow"]["res_state"], 4);
}

TEST_F(FileServer, PlayUpdatesAreThrottledForSmallSteps) {
  Resource* r = resource();
  int64_t now = 100000;
  r->now = [&now] { return now; };
  server_->updatePlay(kId, 8, 1000, 2000, 1, 2, 3);
  EXPECT_EQ(r->playPos, 1000u);
  struct Step {
    int64_t later;
    uint32_t pos;
    uint32_t expected;
  };
  // 10 ms after each accepted update: +600 kept, +100 dropped, +0 kept.
  for (const Step& s : {Step{10, 1600, 1600}, Step{10, 1700, 1600}, Step{10, 1600, 1600}}) {
    now += s.later;
    server_->updatePlay(kId, 8, s.pos, 0, 1, 2, 3);
    EXPECT_EQ(r->playPos, s.expected) << s.pos;
  }
  now += 250;
  server_->updatePlay(kId, 8, 1700, 0, 1, 2, 3);
  EXPECT_EQ(r->playPos, 1700u) << "after fs/update_freq";
  EXPECT_EQ(p2p::GlobalInfo::GetInstance()->playingResid(), kId);

  server_->updatePlayControl(kId, true, false);
  EXPECT_TRUE(r->enableBufferSizeLimit);
  EXPECT_EQ(r->sendDataLimitState, 2u);
  server_->updatePlay("nothere", 1, 1, 1, 1, 1, 1);  // nothing to do

  // The route takes every update.
  EXPECT_EQ(call("/update_play?xresid=" + kId + "&playpos=1701&playstate=1").status, 200);
  EXPECT_EQ(r->playPos, 1701u);
  EXPECT_EQ(r->playState, 1u);
}

TEST_F(FileServer, UpdateDownloadTakesOnlyALargerReadPosition) {
  Resource* r = resource();
  EXPECT_EQ(call("/update_download?xresid=" + kId + "&xreadpos=5").status, 404)
      << "not an ordered VOD file";
  r->ordered = true;
  r->vodFile = true;
  EXPECT_EQ(call("/update_download?xresid=" + kId).status, 400);
  EXPECT_EQ(call("/update_download?xresid=" + kId + "&xreadpos=500&xvodrate=9").body,
            R"({"ret":0,"msg":"ok"})");
  EXPECT_EQ(r->readPos, 500);
  EXPECT_EQ(r->vodRate, 9);
  EXPECT_EQ(call("/update_download?xresid=" + kId + "&xreadpos=100&xvodrate=1").status, 200);
  EXPECT_EQ(r->readPos, 500);
  EXPECT_EQ(r->vodRate, 9);
}

// A traffic that counts its events and its end.
class Counted : public p2p::rado::delivery::Traffic {
 public:
  explicit Counted(int* gone) : gone_(gone) {}
  ~Counted() override { ++*gone_; }
  int retrieve() override { return 0; }
  int onChunk(p2p::rado::delivery::Block*) override { return 0; }
  int onDone(p2p::rado::delivery::Block*) override { return 0; }
  int onError(p2p::rado::delivery::Block*) override { return 0; }
  int* gone_;
};

TEST_F(FileServer, DestroyDeletesTrafficsWithoutEventsAndLeavesNoPointer) {
  int gone = 0, events = 0;
  for (int i = 0; i < 2; ++i) {
    auto* t = new Counted(&gone);
    t->on("end", [&events](p2p::rado::delivery::Traffic*) { ++events; });
    t->on("error", [&events](p2p::rado::delivery::Traffic*) { ++events; });
    server_->traffics_.insert(t);
  }
  p2p::rado::pcdn::PcdnModule* module = p2p::rado::pcdn::kPcdn;
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(p2p::rado::pcdn::PcdnModule::sApp, app_.get());
  EXPECT_EQ(p2p::rado::kServer, server_);
  server_->destroy();
  EXPECT_EQ(gone, 2);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(p2p::rado::kServer, nullptr);
  EXPECT_EQ(server_->context_, nullptr);
  EXPECT_EQ(p2p::rado::heavy::kHeavy, nullptr);
  EXPECT_EQ(p2p::rado::pcdn::PcdnModule::sApp, nullptr);

  // A new service reuses the module and gives it the engine again.
  Server again;
  ASSERT_EQ(again.init(), 0);
  EXPECT_EQ(p2p::rado::pcdn::kPcdn, module);
  EXPECT_EQ(p2p::rado::pcdn::PcdnModule::sApp, app_.get());
  again.destroy();
}

TEST_F(FileServer, TheMd5ThreadRunsOnlyWhenSwitchedOn) {
  EXPECT_NE(p2p::rado::heavy::kMD5Thread, nullptr);
  server_->destroy();
  for (int value : {0, 2}) {
    SCOPED_TRACE(value);
    p2p::kConfig->set<int>("fs/enable_md5_thread", value);
    Server s;
    ASSERT_EQ(s.init(), 0);
    EXPECT_NE(p2p::rado::heavy::kHeavy, nullptr);
    EXPECT_EQ(p2p::rado::heavy::kMD5Thread, nullptr);
    s.destroy();
  }
}

// A resource whose block reads wait until the test lets them go, so that
// digest work that runs stays running.
class HeldReads : public Resource {
 public:
  int load(uint16_t blkid, ReadCallback callback, void* user, uint64_t* opid) override {
    held.push_back({blkid, std::move(callback), user});
    if (opid) *opid = held.size();
    return 0;
  }
  // The oldest held read ends with these bytes.
  void release(const std::string& bytes) {
    Held h = std::move(held.front());
    held.pop_front();
    p2p::Buffer b;
    b.add(bytes);
    h.callback(0, b, h.user);
  }
  struct Held {
    uint16_t blkid;
    ReadCallback callback;
    void* user;
  };
  std::deque<Held> held;
};

std::string senderHeader(const Request* req) {
  const std::string* v = req->header("X-Test-Peer");
  return v ? *v : std::string();
}
p2p::rado::nan::PeerLink gSenderLink{nullptr, &senderHeader};

// A peer's digest of another type than the service's is made from the
// cached block, and only for a block that has the service's digest: work
// that all peers share. It is bounded as uploads are
// ("fs/global_max_upload" at once, here 2): past it a peer is answered 404
// at once without a read; one that holds a read leaves the last one to a
// peer that waits. A read that ends gives its place back.
TEST_F(FileServer, DigestWorkIsBoundedAndSharedByThePeers) {
  ASSERT_EQ(p2p::kConfig->set("fs/global_max_upload", 2u), 0);
  ASSERT_EQ(p2p::kConfig->set("fs/local_max_upload", 2u), 0);
  p2p::rado::nan::kPeerLink = &gSenderLink;
  const std::string bytes(32768, 'd');
  const std::string digest = p2p::rado::digest({p2p::rado::digest({bytes})});
  auto* r = p2p::Object::create<HeldReads>("Resource");
  r->resid = kId;
  r->owner = server_->context_;
  r->prepare();
  server_->context_->registry.emplace(kId, r);
  // Block 1 has no digest of the service.
  ASSERT_TRUE(r->handleMetaResp(R"({"mime":"audio/mpeg","file_size":65536,"blocks":[{"digest":")" +
                                digest +
                                R"(","range":[0,32767]},{"digest":"","range":[32768,65535]}]})"));
  for (int64_t at : {0, 32768}) {
    p2p::Buffer data;
    data.add(bytes);
    uint64_t op = 0;
    ASSERT_EQ(r->reqWrite(data, at, &op, false), 0);
  }
  ASSERT_TRUE(r->hasCachedBlock(0));
  ASSERT_TRUE(r->hasCachedBlock(1));
  r->master->enterRole(p2p::rado::nan::kDepositor);

  struct Ask {
    bool done = false;
    int status = 0;
    std::string digest;
  };
  std::vector<std::unique_ptr<Ask>> asks;
  std::vector<Request*> requests;
  // A peer asks for the block's MD5 (type 1; the service's is type 0).
  auto ask = [&](const std::string& peer, int blkid = 0, int type = 1) {
    asks.push_back(std::make_unique<Ask>());
    Ask* a = asks.back().get();
    Request* q = Request::with("memory");
    q->setUrl("http://127.0.0.1:" + std::to_string(peerPort_) + "/rado.vhost/res/digest?xresid=" +
              kId + "&blkid=" + std::to_string(blkid) + "&DIGEST=1");
    q->setHeader("Version", "1.3.7");
    q->setHeader("DIGEST-TYPE", std::to_string(type));
    q->setHeader("X-Test-Peer", peer);
    q->response->on("complete", [a](Response* x) {
      a->status = x->status;
      if (const std::string* d = x->header("DIGEST")) a->digest = *d;
      a->done = true;
    });
    EXPECT_EQ(q->execute(), 0);
    requests.push_back(q);
    return a;
  };
  // Answered at once, or its read held (and counted) while it runs.
  auto refused = [&](Ask* a) { return runUntil([&] { return a->done; }) && a->status == 404; };
  auto held = [&](size_t reads) {
    return runUntil([&] { return r->held.size() == reads; }) && server_->digests_->running == reads;
  };

  // Nothing vouches for the bytes of a block without the service's digest:
  // no digest of it is made or read for a peer, and it stays cached.
  for (int type : {0, 1}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(refused(ask("peerA", 1, type)));
    EXPECT_TRUE(r->held.empty());
    EXPECT_TRUE(r->hasCachedBlock(1));
  }

  Ask* first = ask("peerA");
  ASSERT_TRUE(held(1));
  Ask* second = ask("peerA");
  ASSERT_TRUE(held(2)) << "no other peer waits: peerA takes the second";
  EXPECT_TRUE(refused(ask("peerA"))) << "past the bound";
  EXPECT_TRUE(refused(ask("peerB"))) << "past the bound; peerB waits now";
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);
  EXPECT_EQ(r->held.size(), 2u) << "no read for a refused peer";

  // One read ends: its peer gets the digest, and the place it leaves is
  // not peerA's while peerB waits.
  r->release(bytes);
  ASSERT_TRUE(runUntil([&] { return first->done; }));
  EXPECT_EQ(first->status, 200);
  EXPECT_FALSE(first->digest.empty());
  EXPECT_EQ(server_->digests_->running, 1u);
  EXPECT_TRUE(refused(ask("peerA"))) << "peerB waits";
  Ask* third = ask("peerB");
  ASSERT_TRUE(held(2));

  // Every read that ends answers its peer and gives its place back.
  r->release(bytes);
  r->release(bytes);
  ASSERT_TRUE(runUntil([&] { return second->done && third->done; }));
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(third->status, 200);
  EXPECT_EQ(third->digest, first->digest);
  EXPECT_EQ(server_->digests_->running, 0u);
  EXPECT_TRUE(server_->digests_->bySharer.empty());
  for (Request* q : requests) delete q;
  p2p::rado::nan::kPeerLink = nullptr;
}

// The small-file store's routes: the host adds a file, peers download it
// whole.
class HaystackRoutes : public FileServer {
 protected:
  void SetUp() override {
    FileServer::SetUp();
    file_ = tmp_ / "small.bin";
    std::ofstream(file_, std::ios::binary) << std::string(5000, 'h');
    me_.name = "me-PeerA";
    p2p::rado::kad::kMyself = &me_;
  }
  void TearDown() override {
    p2p::rado::kad::kMyself = nullptr;
    FileServer::TearDown();
  }
  struct Reply {
    int status = 0;
    std::string body;
    std::string xhash;
  };
  Reply send(const std::string& target, int32_t method, const std::string& body, bool peer,
             bool token = true,
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Reply a;
    bool done = false;
    Request* r = Request::with("memory");
    r->options = 0;  // a redirect is an answer here
    r->method = method;
    for (const auto& [k, v] : headers) r->setHeader(k, v);
    r->setUrl("http://127.0.0.1:" + std::to_string(peer ? peerPort_ : localPort_) + "/rado.vhost" +
              target);
    if (peer) r->setHeader("Version", "1.3.7");
    if (!peer && token) r->setHeader("xzotoken", p2p::zo2d::ownTaskToken());
    if (!body.empty()) r->setBody(body);
    r->response->on("complete", [&](Response* x) {
      a.status = x->status;
      a.body = p2p::http::buf::toString(x->body);
      if (const std::string* h = x->header("xhash")) a.xhash = *h;
      done = true;
    });
    EXPECT_EQ(r->execute(), 0);
    EXPECT_TRUE(runUntil([&] { return done; })) << target;
    for (int i = 0; i < 50; ++i) event_base_loop(p2p::kEngine, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    delete r;
    return a;
  }
  int add(const std::string& query, const std::string& path, bool peer = false, bool token = true) {
    return send("/haystack/add?" + query, p2p::http::kPost, path, peer, token).status;
  }
  std::string indexed(const std::string& resid) {
    int type = 0;
    std::string hash;
    return server_->context_->haystack->get(resid, type, hash);
  }

  std::string file_;
  p2p::rado::kad::Node me_;
};

TEST_F(HaystackRoutes, AnAddTakesOnlyAnExistingSmallFileFromTheHost) {
  const std::string q = "xresid=h1&xhash=abc&xhashtype=1&xbackup=0";
  struct Row {
    const char* name;
    std::string query, path;
    bool peer, token;
    int status;
  } rows[] = {
      {"a peer", q, file_, true, true, 403},
      {"without the process's token", q, file_, false, false, 403},
      {"no xbackup", "xresid=h1&xhash=abc&xhashtype=1", file_, false, true, 400},
      {"hash type 0", "xresid=h1&xhash=abc&xhashtype=0&xbackup=0", file_, false, true, 400},
      {"no path", q, "", false, true, 400},
      {"a path that does not exist", q, tmp_ / "none.bin", false, true, 400},
      {"a folder", q, tmp_.path(), false, true, 400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(add(r.query, r.path, r.peer, r.token), r.status);
    EXPECT_EQ(indexed("h1"), "") << "the index is unchanged";
  }
  (*p2p::kConfig->objectOf({"fs"}))["haystack_max_size"] = 4999;
  EXPECT_EQ(add(q, file_), 400) << "too big";
  (*p2p::kConfig->objectOf({"fs"}))["haystack_max_size"] = 5000;
  EXPECT_EQ(add(q, file_), 200);
  EXPECT_EQ(indexed("h1"), file_);
  // A hash the small-file engine learnt for the resource must agree.
  server_->knownHaystackHashes["h2"] = {1, "right"};
  EXPECT_EQ(add("xresid=h2&xhash=wrong&xhashtype=1&xbackup=0", file_), 400);
  EXPECT_EQ(add("xresid=h2&xhash=right&xhashtype=2&xbackup=0", file_), 400);
  EXPECT_EQ(add("xresid=h2&xhash=right&xhashtype=1&xbackup=0", file_), 200);
}

TEST_F(HaystackRoutes, APeerGetsTheWholeFileOnlyForItsExactSize) {
  ASSERT_EQ(add("xresid=h1&xhash=abc&xhashtype=1&xbackup=0", file_), 200);
  const Reply whole = send("/haystack/block?xresid=h1&size=5000", p2p::http::kGet, "", true);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, std::string(5000, 'h'));
  EXPECT_EQ(whole.xhash, "abc");
  EXPECT_EQ(send("/haystack/block?xresid=h1&quick=1", p2p::http::kGet, "", true).body.size(),
            5000u);
  EXPECT_GE(p2p::rado::kStat.haystack["h1"].p2pUpBytesV4, 10000u);
  struct Row {
    const char* name;
    const char* target;
    int status;
  } rows[] = {
      {"one byte off", "/haystack/block?xresid=h1&size=4999", 412},
      {"a size beyond 32 bits", "/haystack/block?xresid=h1&size=4294972296", 412},
      {"neither size nor quick", "/haystack/block?xresid=h1", 406},
      {"no resource id", "/haystack/block?size=5000", 406},
      {"not indexed", "/haystack/block?xresid=h9&size=5000", 404},
  };
  for (const Row& r : rows)
    EXPECT_EQ(send(r.target, p2p::http::kGet, "", true).status, r.status) << r.name;
  // A file that grew past the limit is dropped with its entry.
  std::ofstream(file_, std::ios::binary | std::ios::app) << std::string(3000000, 'g');
  EXPECT_EQ(send("/haystack/block?xresid=h1&quick=1", p2p::http::kGet, "", true).status, 409);
  EXPECT_EQ(indexed("h1"), "");
  // A file deleted behind the index's back: 410 and the entry goes.
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << std::string(5000, 'h');
  ASSERT_EQ(add("xresid=h1&xhash=abc&xhashtype=1&xbackup=0", file_), 200);
  std::filesystem::remove(file_);
  EXPECT_EQ(send("/haystack/block?xresid=h1&size=5000", p2p::http::kGet, "", true).status, 410);
  EXPECT_EQ(indexed("h1"), "");
  // No upload without the node's identity or with the upload switch off.
  p2p::kConfig->set<unsigned int>("fs/upload", 0);
  EXPECT_EQ(send("/haystack/block", p2p::http::kGet, "", true).status, 503);
  p2p::kConfig->set<unsigned int>("fs/upload", 1);
  p2p::rado::kad::kMyself = nullptr;
  EXPECT_EQ(send("/haystack/block?xresid=h1&size=5000", p2p::http::kGet, "", true).status, 503);
}

TEST_F(HaystackRoutes, AFindIsAnsweredFromTheIndexAtTheLastLevel) {
  ASSERT_EQ(add("xresid=h1&xhash=abc&xhashtype=1&xbackup=0", file_), 200);
  const std::string who = "&peer=id-PeerB";
  struct Row {
    const char* name;
    std::string target;
    int status;
    const char* body;
  } rows[] = {
      {"held, any size", "/haystack/find?deep=1&xresid=h1&hash=abc" + who, 200, "{}"},
      {"held, the size asked", "/haystack/find?deep=1&xresid=h1&hash=abc&size=5000" + who, 200,
       "{}"},
      {"another hash", "/haystack/find?deep=1&xresid=h1&hash=abd" + who, 404, ""},
      {"not indexed", "/haystack/find?deep=1&xresid=h9&hash=abc" + who, 404, ""},
      {"one byte off", "/haystack/find?deep=1&xresid=h1&hash=abc&size=4999" + who, 412, ""},
      {"too deep", "/haystack/find?deep=2&xresid=h1&hash=abc" + who, 412, ""},
      {"no asker", "/haystack/find?deep=1&xresid=h1&hash=abc", 406, ""},
      {"no depth", "/haystack/find?xresid=h1&hash=abc" + who, 406, ""},
      // The first level passes the question on to connected peers: with
      // none, the local answer stands.
      {"first level, no peer connected", "/haystack/find?deep=0&xresid=h9&hash=abc" + who, 404, ""},
      {"first level, held", "/haystack/find?deep=0&xresid=h1&hash=abc" + who, 200, "{}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const Reply a = send(r.target, p2p::http::kGet, "", true);
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.body, r.body);
  }
  EXPECT_EQ(indexed("h1"), file_) << "a size mismatch keeps the file by default";
  (*p2p::kConfig->objectOf({"fs"}))["haystack_delete_sizeerror"] = 1;
  EXPECT_EQ(send("/haystack/find?deep=1&xresid=h1&hash=abc&size=1" + who, p2p::http::kGet, "", true)
                .status,
            412);
  EXPECT_EQ(indexed("h1"), "") << "and drops it when told";
  p2p::kConfig->set<unsigned int>("fs/upload", 0);
  EXPECT_EQ(
      send("/haystack/find?deep=1&xresid=h1&hash=abc" + who, p2p::http::kGet, "", true).status,
      503);
  p2p::kConfig->set<unsigned int>("fs/upload", 1);
  p2p::rado::kad::kMyself = nullptr;
  EXPECT_EQ(
      send("/haystack/find?deep=1&xresid=h1&hash=abc" + who, p2p::http::kGet, "", true).status,
      406);
}

TEST_F(HaystackRoutes, ASmallFileFetchGoesToTheOriginWhenPeersCannotServeIt) {
  const std::string target = "/127.0.0.1:1/small/a.jpg?xmode=haystack&xresid=h1";
  struct Row {
    const char* name;
    std::function<void()> arm;
    std::vector<std::pair<std::string, std::string>> headers;
  } rows[] = {
      {"a range", [] {}, {{"Range", "bytes=0-9"}}},
      {"no identity yet", [] { p2p::rado::kad::kMyself = nullptr; }, {}},
      {"peer downloads switched off",
       [] { (*p2p::kConfig->objectOf({"fs"}))["disable_p2p_download"] = 1; },
       {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.arm();
    const Reply a = send(target, p2p::http::kGet, "", false, true, r.headers);
    EXPECT_EQ(a.status, 302);
  }
  EXPECT_TRUE(server_->traffics_.empty()) << "no small-file engine was started";
}

// A peer's identity from its binary name: agent, outer address, NAT byte.
std::unique_ptr<p2p::net::Peer> namedPeer(const unsigned char agentIp[4], uint8_t nat) {
  unsigned char b[13] = {0x1f, 0x90, agentIp[0], agentIp[1], agentIp[2], agentIp[3], 0x30,
                         0x39, 10,   0,          0,          7,          nat};
  return std::unique_ptr<p2p::net::Peer>(p2p::net::Peer::of(b, false));
}

TEST(HaystackPeers, ANamedPeerMustBeReachable) {
  const unsigned char here[4] = {203, 0, 113, 5}, there[4] = {198, 51, 100, 9};
  const auto selfSym = namedPeer(here, 0x10 | 0x20 | 0x04);
  const auto selfCone = namedPeer(here, 0x20 | 0x04);
  ASSERT_TRUE(selfSym && selfCone);
  ASSERT_EQ(selfSym->natType(), 6);
  struct Row {
    const char* name;
    const unsigned char* agent;
    uint8_t nat;
    const p2p::net::Peer* self;
    bool reachable;
  } rows[] = {
      {"open, seen from a symmetric NAT", there, 0x04, selfSym.get(), true},
      {"blocked", there, 0x40, selfCone.get(), false},
      {"symmetric to symmetric elsewhere", there, 0x10 | 0x20 | 0x04, selfSym.get(), false},
      {"symmetric to symmetric behind the same address", here, 0x10 | 0x20 | 0x04, selfSym.get(),
       true},
      {"symmetric seen from a cone", there, 0x10 | 0x20 | 0x04, selfCone.get(), true},
      {"symmetric without an own identity", there, 0x10 | 0x20 | 0x04, nullptr, true},
  };
  for (const Row& r : rows) {
    const auto p = namedPeer(r.agent, r.nat);
    ASSERT_TRUE(p) << r.name;
    EXPECT_EQ(p2p::rado::delivery::Haystack::reachable(*p, r.self), r.reachable) << r.name;
  }
}

}  // namespace

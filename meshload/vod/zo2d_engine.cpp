#include "vod/zo2d_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <type_traits>

#include "Application.h"
#include "Command.h"
#include "Config.h"
#include "framework/logger.h"
#include "http/http.h"
#include "http/hub.h"
#include "http/server.h"
#include "rado/Server.h"
#include "vod/HlsServer.h"
#include "vod/PrePush.h"
#include "vod/Reporter.h"
#include "vod/Server.h"
#include "vod/zo2d_detect.h"

namespace p2p::zo2d {

std::recursive_mutex& kMutex() {
  // Made on first use and never destroyed: exports may run while the
  // process's static objects go away.
  static auto* m = new std::recursive_mutex;
  return *m;
}

std::atomic<AsyncApplication*> kClient{nullptr};
std::atomic<uint16_t> kRealPort{0};
std::atomic<uint16_t> kLongPort{0};
std::atomic<ZO2DInitCallback> kInitCB{nullptr};
std::atomic<int32_t> kUpload{1};
std::atomic<int32_t> kRunMode{1};
std::atomic<int32_t> kNetType{6};
std::atomic<ZO2DNetStateCallback> kNetStateCallback{nullptr};

namespace {

// Set at the end of engineStart, cleared by engineStop: tells a starting
// engine (port still 0) from one whose bind failed.
std::atomic<bool> kStarted{false};

thread_local bool tEngineThread = false;

void makeDirectory(const std::string& dir, const char* what) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    logger::warn("create %s dir failed:%s, ec value:%d, ec message:%s, ec category:%s", what,
                 dir.c_str(), ec.value(), ec.message().c_str(), ec.category().name());
  }
}

bool listenAnyAllowed() {
  const char* v = std::getenv(kListenAnyEnv);
  return v && std::strcmp(v, "1") == 0;
}

// Creates one service of the engine: init (a failure is logged and the
// service is kept), serial number and class name, its GlobalInfo slot, and
// its place in the hub when it is a virtual host.
template <class S>
S* startService(const char* className, std::atomic<S*>& slot) {
  auto* s = new S();
  if (s->init() != 0) logger::error("Failed to create object %s!", className);
  s->stamp(className);
  slot = s;
  return s;
}

template <class S>
void registerService(S* s, const char* className) {
  if (!s) return;
  if constexpr (std::is_base_of_v<http::Server, S>) {
    if (!http::kHub) {
      logger::warn("http module hasn\u2018t been inited!");
      return;
    }
    http::kHub->add(s);
  } else {
    logger::error("%s is no virtual host yet; its requests are not served", className);
  }
}

}  // namespace

bool onEngineThread() {
  return tEngineThread;
}

ExportLock::ExportLock() : refused_(tEngineThread) {
  if (refused_) {
    logger::error("C API call on the engine thread refused: it would wait for itself");
  } else {
    kMutex().lock();
  }
}

ExportLock::~ExportLock() {
  if (!refused_) kMutex().unlock();
}

AsyncApplication* ExportLock::client() const {
  return refused_ ? nullptr : kClient.load();
}

int32_t boundedCopy(const std::string& text, char* buf, int64_t len) {
  if (!buf || len < 1) return 0;
  const size_t n = std::min<size_t>(static_cast<size_t>(len - 1), text.size());
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  return static_cast<int32_t>(n);
}

std::string hostText() {
  const uint16_t port = kRealPort.load();
  if (port == 0) return std::string();
  return "http://127.0.0.1:" + std::to_string(port);
}

void engineStart() {
  setThreadName("VU2Z_EZAV");
  tEngineThread = true;
  SyncApplication* app = kApp;
  const std::string filesDir = app ? app->filesDir : std::string();
  const std::string cacheDir = app ? app->cacheDir : std::string();
  logger::debug("root path:%s", (std::filesystem::path(cacheDir) / ".cache").string().c_str());
  if (!filesDir.empty() && kConfig) {
    kConfig->setFile(filesDir + "/hp.conf");
    kConfig->load();
  }
  http::init();

  const int anyAddr = kConfig ? kConfig->as<int>("fs/listen_any_addr", 0) : 0;
  bool any = false;
  if (anyAddr == 1) {
    if (listenAnyAllowed()) {
      any = true;
    } else {
      logger::warn("fs/listen_any_addr ignored: the listener binds 127.0.0.1 unless %s=1",
                   kListenAnyEnv);
    }
  }
  const int bound = http::tcp::listen(kLongPort.load(), any);
  if (bound <= 1) {
    // Nothing listens: the port stays 0 so that no URL points at a port
    // that is not ours; ZO2D_resume restarts the engine.
    logger::error("loopback listener could not bind (port %u asked)", kLongPort.load());
    kRealPort = 0;
  } else {
    kLongPort = static_cast<uint16_t>(bound);
    kRealPort = static_cast<uint16_t>(bound);
  }
  logger::debug("local host:%s", hostText().c_str());

  GlobalInfo* info = GlobalInfo::GetInstance();
  rado::Server* fileServer = startService<rado::Server>("Server", info->fileServer);
  registerService(fileServer, "Server");
  vod::Server* vodServer = startService<vod::Server>("Server", info->vodServer);
  vod::HlsServer* hlsServer = startService<vod::HlsServer>("HlsServer", info->hlsServer);
  registerService(vodServer, "Server");
  registerService(hlsServer, "HlsServer");

  if (kConfig && kConfig->produce("fs") == 0) kConfig->set<int>("fs/upload", kUpload.load());
  detect_impl(false);
  if (ZO2DInitCallback cb = kInitCB.load()) cb(1);
  kStarted = true;
  logger::info("ZO2D init running");
}

void engineStop() {
  logger::info("ZO2D init terminate");
  kStarted = false;
  GlobalInfo* info = GlobalInfo::GetInstance();
  // The hub owns and frees the media proxy and the HLS server. Their
  // sessions and temporary resources hold resources of the cache store:
  // they end first, before the file service frees the store (the
  // listener's close would otherwise end them on freed ones).
  if (vod::Server* v = info->vodServer.exchange(nullptr)) v->destroy();
  if (vod::HlsServer* h = info->hlsServer.exchange(nullptr)) h->destroy();
  if (rado::Server* s = info->fileServer.exchange(nullptr)) {
    // Its traffics and the cache store go while the connection pools that
    // their requests use still exist; the hub deletes the object itself.
    s->destroy();
    if constexpr (!std::is_base_of_v<http::Server, rado::Server>) delete s;
  }
  cancelDetect();
  http::destroy();
  kRealPort = 0;
  if (ZO2DInitCallback cb = kInitCB.load()) cb(0);
  tEngineThread = false;
}

namespace {

// The last command before the engine stops.
// Longest wait of the shutdown for the final flow report's exchange.
constexpr int kFinalReportWaitMs = 3000;

class FinalReportCommand : public Command {
 public:
  void Execute() override {
    logger::info("FinalReportCommand Execute.");
    if (vod::kVodServer && vod::kVodServer->reporter_) vod::kVodServer->reporter_->finalReport();
  }
};

}  // namespace

int init(const Identity& id) {
  if (kClient.load()) {
    logger::info("has inited already");
    return 0;
  }
  if (id.appId.empty() || id.appKey.empty()) {
    logger::error("appid or appkey empty.");
    return 1;
  }
  makeDirectory(id.filesDir, "files");
  makeDirectory(id.cacheDir, "cache");
  timeval now{};
  gettimeofday(&now, nullptr);
  std::srand(static_cast<unsigned>(now.tv_usec));
  // The JSON writer of the library never escapes "/", so nothing is needed
  // for unescaped forward slashes.

  auto* app = static_cast<AsyncApplication*>(Application::with("async"));
  app->appId = id.appId;
  app->appKey = id.appKey;
  app->appName = id.packageName;
  app->filesDir = id.filesDir;
  app->cacheDir = id.cacheDir;
  app->hostUid = id.hostUid;
  app->appVersion = id.appVersion;
  app->osVersion = id.osVersion;
  app->factory = id.factory;
  app->model = id.model;
  app->uniqueId = id.uniqueId;
  app->netType = static_cast<uint32_t>(kNetType.load());
  app->runMode = static_cast<uint32_t>(kRunMode.load());
  // Published only once its texts are in place: other threads read them
  // (under kMutex) as soon as they see the engine.
  kClient = app;
  GlobalInfo::GetInstance()->mainApp = app;

  const bool wait = kInitCB.load() == nullptr;
  const int ran = app->run(&engineStart, &engineStop, wait);
  if (ran != 0 || (wait && (!kClient.load() || !app->base()))) {
    logger::warn("create event_base fail");
    destroy_impl();
    return 1;
  }
  return 0;
}

void destroy_impl() {
  if (tEngineThread) {
    logger::error("ZO2D_destroy refused on the engine thread: it would wait for itself");
    return;
  }
  {
    std::lock_guard lock(kMutex());
    if (AsyncApplication* app = kClient.load()) {
      RCPtr<Command> cmd(new FinalReportCommand());
      if (!app->sendCommand(cmd)) logger::warn("FinalReportCommand not run: engine stopped");
      // The last report's exchange may end before the engine stops: waited
      // for while it runs, at most kFinalReportWaitMs (the engine's teardown
      // would cancel it).
      for (int waited = 0; vod::Reporter::finalPending.load() && waited < kFinalReportWaitMs;
           waited += 5)
        usleep(5 * 1000);
    }
  }
  // The pre-push engine goes before the main engine, without kMutex: its
  // tasks wait in the C API for the main engine while they end.
  PrePushManager::GetInstance()->Shutdown();
  std::lock_guard lock(kMutex());
  if (AsyncApplication* app = kClient.load()) {
    app->stop();
    app->join();
    delete app;
    kClient = nullptr;
    GlobalInfo::GetInstance()->reset();
  }
  kRealPort = 0;
  PrePushManager::GetInstance()->Reopen();
}

int resume_impl() {
  if (tEngineThread) {
    logger::error("ZO2D_resume refused on the engine thread: it would wait for itself");
    return -1;
  }
  const uint16_t port = kRealPort.load();
  logger::info("zo2d try resume, port:%d", port);
  AsyncApplication* old = kClient.load();
  if (!old) {
    logger::warn("resume fail, client is null");
    return -1;
  }
  int ret = -1;
  int err = 0;
  if (port != 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      logger::warn("resume fail, create socket fail");
      return -1;
    }
    timeval tv{0, 100};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ret = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    err = errno;
    ::close(fd);
    if (ret == 0) {
      logger::info("port:%d status ok", port);
      return 0;
    }
  } else if (!kStarted.load()) {
    // Still starting (the host's init-done callback has not come): nothing
    // to probe yet.
    logger::warn("resume fail, engine starting");
    return -1;
  }

  std::lock_guard lock(kMutex());
  if (kClient.load() != old) {
    logger::error("restarting. kClient:%p, old app:%p", static_cast<void*>(kClient.load()),
                  static_cast<void*>(old));
    return 1;
  }
  logger::error("ret:%d, errno:%d, restart, old app:%p, port:%d", ret, err, static_cast<void*>(old),
                port);
  old->stop();
  old->join();
  kClient = nullptr;
  Identity id{old->appId,    old->appKey,  old->appName,    old->filesDir,
              old->cacheDir, old->hostUid, old->appVersion, old->osVersion,
              old->factory,  old->model,   old->uniqueId};
  const int started = init(id);
  delete old;
  return started == 0 ? 1 : -1;
}

}  // namespace p2p::zo2d

using namespace p2p::zo2d;

namespace {

std::string engineTextOr(const char* s) {
  return s ? std::string(s) : std::string();
}

int32_t initExport(const char* appId, const char* appKey, const char* packageName,
                   const char* engineDir, const char* hostUid, const char* appVersion,
                   const char* osVersion, const char* factory, const char* model,
                   const char* uniqueId) {
  if (!appId || !appKey || !packageName) return 0;
  Identity id{appId,
              appKey,
              packageName,
              engineTextOr(engineDir),
              engineTextOr(engineDir),
              engineTextOr(hostUid),
              engineTextOr(appVersion),
              engineTextOr(osVersion),
              engineTextOr(factory),
              engineTextOr(model),
              engineTextOr(uniqueId)};
  return init(id) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

int32_t ZO2D_init(const char* appId, const char* appKey, const char* packageName,
                  const char* engineDir, const char* hostUid, const char* appVersion,
                  const char* osVersion, const char* factory, const char* model,
                  const char* uniqueId) {
  return initExport(appId, appKey, packageName, engineDir, hostUid, appVersion, osVersion, factory,
                    model, uniqueId);
}

int32_t ZO2D_init2(const char* appId, const char* appKey, const char* packageName,
                   const char* filesDir, const char* cacheDir, const char* hostUid,
                   const char* appVersion, const char* osVersion, const char* factory,
                   const char* model, const char* uniqueId) {
  if (!appId || !appKey || !packageName || !appVersion) return 0;
  Identity id{appId,
              appKey,
              packageName,
              engineTextOr(filesDir),
              engineTextOr(cacheDir),
              engineTextOr(hostUid),
              appVersion,
              engineTextOr(osVersion),
              engineTextOr(factory),
              engineTextOr(model),
              engineTextOr(uniqueId)};
  return init(id) == 0 ? 1 : 0;
}

int32_t ZO2D_init3(const char* appId, const char* appKey, const char* packageName,
                   const char* engineDir, const char* hostUid, const char* appVersion,
                   const char* osVersion, const char* factory, const char* model,
                   const char* uniqueId, int32_t upload, int32_t runMode, int32_t netType,
                   ZO2DInitCallback initCallback) {
  kUpload = upload;
  kRunMode = runMode;
  kNetType = netType;
  kInitCB = initCallback;
  return initExport(appId, appKey, packageName, engineDir, hostUid, appVersion, osVersion, factory,
                    model, uniqueId);
}

int32_t ZO2D_init4(const char* appId, const char* appKey, const char* packageName,
                   const char* engineDir, const char* hostUid, const char* appVersion,
                   const char* osVersion, const char* factory, const char* model,
                   const char* uniqueId, int32_t upload, int32_t runMode, int32_t netType,
                   ZO2DInitCallback initCallback, ZO2DNetStateCallback netStateCallback) {
  kNetStateCallback = netStateCallback;
  return ZO2D_init3(appId, appKey, packageName, engineDir, hostUid, appVersion, osVersion, factory,
                    model, uniqueId, upload, runMode, netType, initCallback);
}

void ZO2D_destroy(void) {
  destroy_impl();
}

int32_t ZO2D_resume(void) {
  return resume_impl();
}

void DI2V_araDidezi(ZO2DLogSink debugSink, ZO2DLogSink infoSink, ZO2DLogSink traceSink,
                    ZO2DLogSink warnSink, ZO2DLogSink errorSink) {
  for (const char* module : {"http", "xntp", "net", "rado", "hpfs"}) p2p::logger::enable(module, 0);
  auto wrap = [](ZO2DLogSink s) { return s ? p2p::logger::Sink(s) : p2p::logger::Sink(); };
  p2p::logger::set(wrap(debugSink), wrap(infoSink), wrap(traceSink), wrap(warnSink),
                   wrap(errorSink));
}

int32_t ZO2D_version(char* buf, int32_t len) {
  return boundedCopy(kVersion, buf, len);
}

int32_t ZO2D_host(char* buf, int32_t len) {
  return boundedCopy(hostText(), buf, len);
}

}  // extern "C"

#include "zorv_wrapper/DU2RUviraduda.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "Application.h"
#include "framework/logger.h"
#include "http/http.h"
#include "meshload/zo2d.h"
#include "vod/zo2d_engine.h"

namespace p2p {

std::atomic<AsyncApplication*> spZORVWrapper{nullptr};
std::atomic<AsyncApplication*> spZORVCallbackThread{nullptr};
std::atomic<bool> sZO2DAvailable{false};
std::atomic<zorv::IHPLogListener*> spLogListener{nullptr};

namespace {

using Json = nlohmann::json;

thread_local bool tInterfaceThread = false;

void commandThreadStart() {
  setThreadName("DI2Z_UZAD");
  tInterfaceThread = true;
  logger::info("DI2Z_UZAD thread runing.");
  http::init();
}

void commandThreadStop() {
  logger::info("DI2Z_UZAD thread terminate.");
  http::destroy();
}

void callbackThreadStart() {
  setThreadName("DI2D_ORAD_AZ");
  tInterfaceThread = true;
  logger::info("DI2Z_UZAD callback thread runing.");
  http::init();
}

void callbackThreadStop() {
  logger::info("DI2Z_UZAD callback thread terminate.");
  http::destroy();
}

AsyncApplication* startThread(const std::string& dir, void (*start)(), void (*stop)(),
                              const char* what) {
  auto* app = static_cast<AsyncApplication*>(Application::with("async"));
  logger::info("%s %p", what, static_cast<void*>(app));
  app->filesDir = dir;
  app->cacheDir = dir;
  if (app->run(start, stop, true) != 0) {
    logger::error("%s thread did not start", what);
    delete app;
    return nullptr;
  }
  return app;
}

void stopThread(std::atomic<AsyncApplication*>& slot) {
  if (AsyncApplication* app = slot.exchange(nullptr)) {
    app->stop();
    app->join();
    delete app;
  }
}

// A member of the start JSON, only with the expected JSON type.
const Json* member(const Json& root, const char* key, Json::value_t type) {
  auto it = root.find(key);
  if (it == root.end()) return nullptr;
  if (type == Json::value_t::number_float) return it->is_number() ? &*it : nullptr;
  return it->type() == type ? &*it : nullptr;
}

void setBool(const Json& root, const char* key, std::atomic<bool>& target) {
  if (const Json* v = member(root, key, Json::value_t::boolean)) target = v->get<bool>();
}

// Numbers cut toward zero to 32-bit signed integers; false for a value
// outside that range.
bool intOf(const Json& v, int32_t& out) {
  const double d = std::trunc(v.get<double>());
  if (!(d >= INT32_MIN && d <= INT32_MAX)) return false;
  out = static_cast<int32_t>(d);
  return true;
}

std::string textOf(const Json& root, const char* key) {
  const Json* v = member(root, key, Json::value_t::string);
  return v ? v->get<std::string>() : std::string();
}

}  // namespace

DU2RUviraduda* DU2RUviraduda::instance() {
  static DU2RUviraduda* one = new DU2RUviraduda();  // lives for the process
  return one;
}

bool DU2RUviraduda::onInterfaceThread() {
  return tInterfaceThread;
}

int DU2RUviraduda::Init(const char* param, const char* guid, const char* cacheDir,
                        const char* config) {
  if (inited_.load()) {
    logger::warn("DU2RUviraduda already inited.");
    return 0;
  }
  if (!param || !guid || !cacheDir || !config) {
    logger::error("DU2RUviraduda init param null.");
    return -1;
  }
  std::string text = config;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  Json root = Json::parse(text, nullptr, false);
  if (root.is_object()) {
    Json shown = root;
    shown.erase("appKey");
    logger::debug("init config:%s", shown.dump().c_str());
  } else {
    logger::debug("init config:(not a JSON object)");
    root = Json::object();
  }
  GlobalInfo* info = GlobalInfo::GetInstance();
  setBool(root, "EnableP2P", info->p2pEnabled);
  setBool(root, "VodUploadEnable", info->uploadEnabled);
  setBool(root, "UseHttpProxy", info->useHttpProxy);
  setBool(root, "EnableCheckClipMD5", info->checkClipMD5);
  setBool(root, "ForbidenFileP2POnNoMD5", info->forbidP2POnNoMD5);
  setBool(root, "ForbidenFileP2PUploadOnPartDownload", info->forbidUploadOnPartDownload);
  int32_t n = 0;
  if (const Json* v = member(root, "VFSDeleteFileInterval", Json::value_t::number_float)) {
    if (intOf(*v, n)) info->deleteFileInterval = n;
  }
  if (const Json* v = member(root, "Platform", Json::value_t::number_float)) {
    if (intOf(*v, n) && n >= 1 && n <= 11) info->platform = n;
  }
  const std::string uin = textOf(root, "uin"), appId = textOf(root, "appID"),
                    appKey = textOf(root, "appKey"), appName = textOf(root, "appName"),
                    osVersion = textOf(root, "osVersion"),
                    deviceProduct = textOf(root, "deviceProduct"),
                    deviceType = textOf(root, "deviceType");
  if (appId.empty() || appKey.empty() || appName.empty()) {
    logger::error("DU2RUviraduda init appID or appKey or appName empty.");
    return -1;
  }

  info->setCacheDir(cacheDir);
  info->setGuid(guid);
  const std::string engineDir = std::string(cacheDir) + "/zo2d";
  zo2d::kUpload = info->uploadEnabled.load() ? 1 : 0;
  zo2d::kRunMode = 1;
  zo2d::kNetType = 6;
  zo2d::kInitCB = nullptr;
  const bool started =
      ZO2D_init(appId.c_str(), appKey.c_str(), appName.c_str(), engineDir.c_str(), uin.c_str(),
                param, osVersion.c_str(), deviceProduct.c_str(), deviceType.c_str(), guid) == 1;
  inited_ = started;
  sZO2DAvailable = started;
  if (!started) {
    logger::error("init failed.");
    return -1;
  }
  spZORVWrapper = startThread(engineDir, &commandThreadStart, &commandThreadStop, "spZORVWrapper");
  spZORVCallbackThread =
      startThread(engineDir, &callbackThreadStart, &callbackThreadStop, "spZORVCallbackThread");
  return 0;
}

int DU2RUviraduda::UnInit() {
  if (!inited_.load() || !sZO2DAvailable.load()) {
    logger::warn("DU2RUviraduda UnInit not inited.");
    return -1;
  }
  if (onInterfaceThread() || zo2d::onEngineThread()) {
    // It would wait for the thread it runs on.
    logger::error("DU2RUviraduda UnInit refused on a library thread; call it from a host thread.");
    return -1;
  }
  auto record = std::make_shared<ZORVParam>(this, -1);
  issue(kCmdStopAll, record);
  zo2d::destroy_impl();
  spLogListener = nullptr;
  inited_ = false;
  sZO2DAvailable = false;
  stopThread(spZORVCallbackThread);
  stopThread(spZORVWrapper);
  return 0;
}

bool DU2RUviraduda::issue(int32_t id, const std::shared_ptr<ZORVParam>& record, int* result) {
  const bool sent = isSentCommand(id);
  if (sent && onInterfaceThread()) {
    logger::error("DU2RUviraduda command %d refused: sent from a library thread", id);
    return false;
  }
  AsyncApplication* thread = spZORVWrapper.load();
  if (!thread) return false;
  RCPtr<Command> cmd(new ZORVCommand(&DU2RUviraduda::commandCb, id, record));
  if (!sent) return thread->postCommand(cmd);
  if (!thread->sendCommand(cmd)) {
    logger::warn("DU2RUviraduda command %d not run: the interface is stopping", id);
    return false;
  }
  if (result) *result = cmd->GetErrnoCode();
  return true;
}

int DU2RUviraduda::commandCb(int32_t id, const std::shared_ptr<ZORVParam>& record) {
  if (!record || !record->owner) return 0;
  return record->owner->handle(id, *record);
}

int DU2RUviraduda::handle(int32_t id, ZORVParam&) {
  if (id < kCmdStart || id > kCmdGetResInfo) return 0;
  if (id == kCmdStopAll) {
    // No task table yet: nothing runs that could be stopped.
    return 0;
  }
  // TODO(issue 22): the task commands (start, stop, queries) come with the
  // download tasks.
  logger::error("DU2RUviraduda command %d: download tasks are not built yet", id);
  return -1;
}

}  // namespace p2p

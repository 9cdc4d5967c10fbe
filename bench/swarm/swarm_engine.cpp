// One listener's engine of the swarm rig (bench/swarm/swarm.py) and of the
// demo's neighbours: starts Meshload through its exported object interface
// as LirraMusic's download bridge does (initWithParam with the bridge's
// configuration, uploading on, the storage size, the peer-CDN load), on the
// cache folder argv[1] (the engine's own folder, with its hp.conf, is
// argv[1]/zo2d, as under LirraMusic), trusting the rig's test CA argv[2] (the
// maker and tracker fakes speak HTTPS with a certificate of that CA), prints
// "HOST <loopback origin>" and runs until stdin closes. Each line on stdin:
//
//   TASK <type> <br kbit/s> <duration ms> <resid> <url>
//       a song of the play queue, as the bridge's "dlTask": type 0 plays it,
//       type 1 pre-plays it (the next song); the bridge's replacement rules
//       apply (a play task stops the previous play task and the pre-play of
//       its resource, a pre-play stops the earlier pre-play of the same
//       resource), the task starts with the bridge's parameters and the URL
//       with its "rand" query; answers "TASK <id> <loopback url>", or
//       "TASK -1 -" when the library started no task
//   STOP      stops every task (the end of a run); answers "STOPPED"
//
// Every task's progress report goes to stderr as
// "swarm_engine: progress <unix ms> <task id> <downloaded bytes> <total>"
// (the rig reads from them which bytes the engine held when). The engine's
// log goes to stderr: info and above, debug too with a third argument
// "debug".
#include <meshload/DI2Z_UZAD_Interface.h>
#include <meshload/zo2d.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace {

std::mutex gErrLock;

void errLine(const std::string& text) {
  std::lock_guard<std::mutex> lock(gErrLock);
  std::fprintf(stderr, "%s\n", text.c_str());
}

class Log : public DI2Z_UZAD_LogDelegate {
 public:
  explicit Log(bool debug) : debug_(debug) {}
  void logDebug(const std::string& text) override {
    if (debug_) errLine(text);
  }
  void logInfo(const std::string& text) override { errLine(text); }
  void logWarn(const std::string& text) override { errLine(text); }
  void logError(const std::string& text) override { errLine(text); }

 private:
  bool debug_;
};

int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Progress : public DI2Z_UZAD_DownloadDelegate {
 public:
  void downloadProgressUpdate(int64_t, int64_t current, int64_t total) override {
    errLine("swarm_engine: progress " + std::to_string(unixMs()) + " " + std::to_string(id.load()) +
            " " + std::to_string(current) + " " + std::to_string(total));
  }
  void downloadFinish() override {
    errLine("swarm_engine: finished " + std::to_string(unixMs()) + " " + std::to_string(id.load()));
  }
  void downloadError(int64_t moduleId, int64_t code) override {
    errLine("swarm_engine: task " + std::to_string(id.load()) + " failed, module " +
            std::to_string(moduleId) + " code " + std::to_string(code));
  }
  int64_t getPlayerBufferLength() override { return 0; }
  int64_t getCurrentPosition() override { return 0; }
  // Set once start() answers: a report before that (start() holds the
  // delegate table's lock, so none should come) says task 0.
  std::atomic<int32_t> id{0};
};

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The bridge's task parameters for a song of `br` kbit/s lasting
// `durationMs`: a play keeps 20 s of audio (br x 2560 bytes) as its buffer
// size, a pre-play fetches that much from the CDN and the rest, until the
// song's length less 20 s has passed, from peers.
std::string taskParam(int type, int64_t br, int64_t durationMs, const std::string& resid) {
  std::string m = "{\"strFileID\":" + jsonText(resid);
  if (type == 0) {
    m += ",\"EnableSendDataLimit\":true,\"EnableBufferSizeLimit\":true";
    m += ",\"dl_param_buffer_size\":" + std::to_string(br * 2560 + 1);
  } else {
    m += ",\"PrepareHttpDownloadSize\":" + std::to_string(br * 2560);
    m += ",\"PrepareP2PDownloadSize\":104857600";
    m += ",\"PrepareP2PTimeout\":" + std::to_string(std::max<int64_t>(0, durationMs - 20000));
    m += ",\"EnableSendDataLimit\":false";
  }
  m += ",\"taskType\":" + std::to_string(type) + ",\"fileDuration\":" + std::to_string(durationMs);
  m += ",\"rangeBegin\":0,\"customReportTag\":\"audio\"}";
  return m;
}

// Seconds since 2001-01-01 00:00:00 UTC, the bridge's "rand".
int64_t referenceSeconds() {
  return static_cast<int64_t>(std::time(nullptr)) - 978307200;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: swarm_engine FOLDER CA_FILE [debug]\n");
    return 2;
  }
  const bool debug = argc > 3 && std::strcmp(argv[3], "debug") == 0;
  DI2Z_UZAD_Interface& lib = DI2Z_UZAD_Interface::sharedInstance();
  const auto log = std::make_shared<Log>(debug);
  lib.setLogListener(log);
  const std::string config =
      "{\"appID\":\"swarm-app\",\"appKey\":\"swarm-key\",\"appName\":"
      "\"swarm\",\"VodUploadEnable\":true,\"Platform\":3,\"uin\":\"\","
      "\"osVersion\":\"\",\"deviceProduct\":\"mac\",\"deviceType\":\"\","
      "\"extraCaFile\":" +
      jsonText(argv[2]) + "}";
  if (lib.initWithParam("1.0", "", argv[1], config.c_str()) != 0) {
    std::fprintf(stderr, "swarm_engine: the engine did not start\n");
    return 3;
  }
  lib.setMaxStorageSizeMB(3072);
  const std::string pcdn = std::string(
                               "{\"type\":0,\"appID\":\"\",\"appKey\":\"\",\"libPath\":"
                               "\"pcdn\",\"dataPath\":") +
                           jsonText(argv[1]) + "}";
  if (lib.loadPCDN(pcdn.c_str()) != 0)
    errLine("swarm_engine: no peer-CDN library (as in the App without one)");
  char host[256];
  if (ZO2D_host(host, sizeof host) <= 0) {
    std::fprintf(stderr, "swarm_engine: the engine has no loopback origin\n");
    lib.uninit();
    return 4;
  }
  std::printf("HOST %s\n", host);
  std::fflush(stdout);

  int32_t playTask = 0;
  std::map<std::string, int32_t> preplays;  // resid -> pre-play task
  const auto stopTask = [&lib](int32_t id) {
    if (id >= 1) lib.stop(id);
  };
  char line[8192];
  while (std::fgets(line, sizeof line, stdin)) {
    char url[4096], resid[256];
    int type = 0;
    long long br = 0, duration = 0;
    if (std::sscanf(line, "TASK %d %lld %lld %255s %4095s", &type, &br, &duration, resid, url) ==
            5 &&
        (type == 0 || type == 1)) {
      if (type == 0) {
        stopTask(playTask);
        playTask = 0;
      }
      if (auto it = preplays.find(resid); it != preplays.end()) {
        stopTask(it->second);
        preplays.erase(it);
      }
      std::string start = url;
      start += (start.find('?') == std::string::npos ? "?" : "&");
      start += "rand=" + std::to_string(referenceSeconds());
      auto progress = std::make_shared<Progress>();
      const std::string param = taskParam(type, br, duration, resid);
      const int32_t id = lib.start(start.c_str(), param.c_str(), progress);
      progress->id = id;
      std::string local = id >= 1 ? lib.getLocalServelUrl(id) : std::string();
      if (id < 1 || local.empty()) {
        errLine("swarm_engine: no task for " + std::string(resid) + " (" + std::to_string(id) +
                ")");
        stopTask(id);
        std::printf("TASK -1 -\n");
      } else {
        if (type == 0)
          playTask = id;
        else
          preplays[resid] = id;
        std::printf("TASK %d %s\n", id, local.c_str());
      }
      std::fflush(stdout);
    } else if (std::strncmp(line, "STOP", 4) == 0) {
      stopTask(playTask);
      playTask = 0;
      for (const auto& [r, id] : preplays) stopTask(id);
      preplays.clear();
      std::printf("STOPPED\n");
      std::fflush(stdout);
    } else {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      errLine("swarm_engine: not a command: " + text);
    }
  }
  stopTask(playTask);
  for (const auto& [r, id] : preplays) stopTask(id);
  lib.uninit();
  return 0;
}

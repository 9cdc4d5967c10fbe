#pragma once

// The main engine behind the C API: its start and stop, and the process
// globals that every C export consults.
//
// States: down (kClient null, port 0) -> starting (kClient set; the engine
// thread runs engineStart) -> running (port bound) -> down again through
// destroy_impl, or restarted by resume_impl when the port stops answering.
//
// Locking: kMutex (recursive) is taken by destroy_impl for its whole run, by
// resume_impl around a restart, by the URL builders while they read the
// engine's appId and by every command export for its whole run, including
// the wait of a sent command. Nothing that runs on the engine thread takes
// it, so the waits under it always end. init takes no lock: the host must not
// run the init family concurrently with itself, destroy or resume.
//
// A failed bind keeps the port at 0 (logged): the URL builders then answer
// empty and the host falls back to the origin URL; ZO2D_resume restarts
// such an engine.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "meshload/zo2d.h"

namespace p2p {
class AsyncApplication;
}

namespace p2p::zo2d {

// The library version text.
inline constexpr const char kVersion[] = "1.2.1659";

// The eleven identity texts of an engine.
struct Identity {
  std::string appId, appKey, packageName, filesDir, cacheDir, hostUid, appVersion, osVersion,
      factory, model, uniqueId;
};

std::recursive_mutex& kMutex();
// The running engine; written under kMutex (or by init, which the host
// serialises), read by anyone.
extern std::atomic<AsyncApplication*> kClient;
// The bound loopback port of the running engine; 0 when none.
extern std::atomic<uint16_t> kRealPort;
// The port asked for at the next bind; after each bind the port obtained.
extern std::atomic<uint16_t> kLongPort;
extern std::atomic<ZO2DInitCallback> kInitCB;
extern std::atomic<int32_t> kUpload;
extern std::atomic<int32_t> kRunMode;
extern std::atomic<int32_t> kNetType;
// The host's network-state callback; the media proxy calls it.
extern std::atomic<ZO2DNetStateCallback> kNetStateCallback;

// 0 when the engine runs, 1 when it did not start.
int init(const Identity& id);
void destroy_impl();
// 0 port answers, 1 restarted (or another restart under way), -1 failure.
int resume_impl();

// The engine thread's start and stop routines.
void engineStart();
void engineStop();

// Environment variable that allows the loopback listener to bind every
// interface when "fs/listen_any_addr" is 1 as well. hp.conf alone cannot:
// the configuration service writes that file.
inline constexpr const char kListenAnyEnv[] = "MESHLOAD_ALLOW_LISTEN_ANY_ADDR";

// True on the main engine thread (its start and stop routines, its loop and
// the host callbacks called there). Nothing there may take kMutex or wait
// for the engine: the exports refuse such calls.
bool onEngineThread();

// kMutex for one export. On the engine thread it takes no lock, logs the
// refusal and gives no engine, so the export answers its no-engine value
// instead of deadlocking.
class ExportLock {
 public:
  ExportLock();
  ~ExportLock();
  ExportLock(const ExportLock&) = delete;
  ExportLock& operator=(const ExportLock&) = delete;
  // The running engine, or null.
  AsyncApplication* client() const;

 private:
  bool refused_;
};

// The bounded copy of the C API: min(len - 1, size) characters and a zero;
// nothing for len < 1 or a null buffer. The characters written.
int32_t boundedCopy(const std::string& text, char* buf, int64_t len);

// "http://127.0.0.1:<port>", or empty while no port is bound.
std::string hostText();

}  // namespace p2p::zo2d

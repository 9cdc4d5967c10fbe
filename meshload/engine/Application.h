#pragma once

// Engines: one thread, one libevent event base, one loop each.
//
// p2p::SyncApplication builds the engine on the thread that makes it and
// runs the loop in the thread that calls run(). p2p::AsyncApplication starts
// a thread of its own, builds a SyncApplication there (its inner application)
// and forwards every operation to it; without an inner application (before
// its thread made it, after the thread ended) the operations fail: false for
// the command operations, no routine for the others.
//
// Per-thread state of an engine: p2p::kApp (the SyncApplication),
// p2p::kEngine (its event base), p2p::kConfig (its configuration tree), the
// Object serial counter and the deferred-deletion queue. Code on a thread
// that is no engine sees them empty.
//
// Owner's duty for an AsyncApplication: stop(), join(), delete; with the
// free-itself flag: stop() only, after which the owner must not touch it.
// run(wait = true) returns once the start routine has run on the engine
// thread and the loop has begun; stop() ends the loop after its current
// iteration and may be called from any thread (also from the start routine).
//
// SIGPIPE: Linux has no socket option against it, and a write to a
// connection that the other side closed raises it in the writing thread.
// Every socket write of an engine happens inside its loop, so run() blocks
// SIGPIPE in its thread while the loop runs (the write then fails with
// EPIPE), drops a SIGPIPE that the loop's writes left pending, and gives
// the thread its signal mask back. The process's disposition of SIGPIPE is
// never changed.

#include <event2/event.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "Command.h"
#include "Looper.h"
#include "framework/Object.h"
#include "framework/function.h"

namespace p2p {

namespace rado {
class Server;
}
namespace vod {
class Server;
class HlsServer;
}  // namespace vod

class Config;
class SyncApplication;

extern thread_local SyncApplication* kApp;
extern thread_local event_base* kEngine;

// Names the calling thread. Linux keeps at most 15 characters of a thread
// name; longer names are cut to their first 15.
void setThreadName(const char* name);

// A recursive mutex with a condition and a waiting flag: the start handshake
// of an AsyncApplication and its guard against a concurrent stop.
class Mutex : public Object {
 public:
  Mutex() = default;
  ~Mutex() override;
  int init() override;
  int destroy() override;

  static Mutex* create();

  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  // Waits on the condition; the mutex must be held exactly once.
  void wait() { pthread_cond_wait(&cond_, &mutex_); }
  void signal() { pthread_cond_broadcast(&cond_); }

  bool waiting = false;

 private:
  bool ready_ = false;
  pthread_mutex_t mutex_;
  pthread_cond_t cond_;
};

class Application : public Object {
 public:
  using Routine0 = function<void()>;

  Application() = default;
  ~Application() override = default;
  int init() override { return 0; }
  int destroy() override { return 0; }

  // "sync" or "async" (exact); null for any other kind. The caller owns it.
  static Application* with(const std::string& kind);

  // 0 when the engine runs (or ran, for a SyncApplication); -1 when it could
  // not start (no event base, no thread).
  virtual int run(Routine0 start, Routine0 stop, bool wait) = 0;
  virtual void stop() = 0;
  virtual void join() = 0;

  virtual bool sendCommand(RCPtr<Command>& cmd) = 0;
  virtual bool postCommand(RCPtr<Command>& cmd) = 0;
  virtual void exitCommand(RCPtr<Command>& cmd) = 0;

  virtual MessageExecutorPair_s* onMessage(uint32_t message, const Handler& h, Object* owner) = 0;
  virtual void offMessage(MessageExecutorPair_s* reg, Object* owner) = 0;
  virtual void emit(uint32_t message, Object* object) = 0;
  virtual void syncEmit(uint32_t message, Object* object) = 0;
  virtual Routine* immediate(const Handler& h, Object* owner) = 0;
  virtual Routine* onTimeout(const timeval& tv, const Handler& h, Object* owner) = 0;
  virtual Routine* onInterval(const timeval& tv, const Handler& h, Object* owner) = 0;
  virtual Routine* onSignal(int signum, const Handler& h, Object* owner) = 0;
  virtual Routine* onReadable(int fd, const Handler& h, Object* owner) = 0;
  virtual Routine* onWriteable(int fd, const Handler& h, Object* owner) = 0;

  // Fills uniqueId from "<filesDir>/uuid1", making the file (and the
  // directories) when needed. Does nothing without a cache directory.
  void loadUUID();

  event_base* base() const { return base_; }
  bool stopped() const { return stopped_.load(); }

  // The platform number the flow report sends; 3 until a run finds one
  // between 1 and 11 in GlobalInfo.
  static std::atomic<int> platform_;

  // Host and installation description; filled before run().
  std::string appId, appKey, appName;
  std::string filesDir, cacheDir;
  std::string uniqueId;
  bool freeItself = false;
  std::string hostUid;
  std::string appVersion, osVersion, factory, model;
  std::string guid;
  uint32_t netType = 0, runMode = 0;

 protected:
  void copyDescriptionTo(Application& other) const;

  event_base* base_ = nullptr;
  Routine0 startRoutine_, stopRoutine_;
  std::atomic<bool> stopped_{false};
};

class SyncApplication : public Application {
 public:
  SyncApplication() = default;
  ~SyncApplication() override;
  int init() override;
  // The teardown, on the engine thread: last commands, deferred deletions,
  // routines, event base, configuration, queue.
  int destroy() override;

  int run(Routine0 start, Routine0 stop, bool wait) override;
  void stop() override;
  void join() override {}

  bool sendCommand(RCPtr<Command>& cmd) override;
  bool postCommand(RCPtr<Command>& cmd) override;
  void exitCommand(RCPtr<Command>& cmd) override;
  // Runs every queued command (engine thread).
  void HandleCommand();
  // Closes the command queue and runs what was queued before (engine thread).
  void closeCommands();

  MessageExecutorPair_s* onMessage(uint32_t message, const Handler& h, Object* owner) override;
  void offMessage(MessageExecutorPair_s* reg, Object* owner) override;
  void emit(uint32_t message, Object* object) override;
  void syncEmit(uint32_t message, Object* object) override;
  Routine* immediate(const Handler& h, Object* owner) override;
  Routine* onTimeout(const timeval& tv, const Handler& h, Object* owner) override;
  Routine* onInterval(const timeval& tv, const Handler& h, Object* owner) override;
  Routine* onSignal(int signum, const Handler& h, Object* owner) override;
  Routine* onReadable(int fd, const Handler& h, Object* owner) override;
  Routine* onWriteable(int fd, const Handler& h, Object* owner) override;

  Config* config() const { return config_; }
  RoutineManager* routineManager() const { return manager_; }
  bool hasQueue() const { return queue_ != nullptr; }

 private:
  RoutineManager* managerFor(Object* owner) const;

  Looper* looper_ = nullptr;
  RoutineManager* manager_ = nullptr;
  Config* config_ = nullptr;
  CommandQueue* queue_ = nullptr;
  bool tornDown_ = false;
};

class AsyncApplication : public Application {
 public:
  AsyncApplication() = default;
  ~AsyncApplication() override;
  int init() override;
  int destroy() override;

  int run(Routine0 start, Routine0 stop, bool wait) override;
  void stop() override;
  void join() override;

  bool sendCommand(RCPtr<Command>& cmd) override;
  bool postCommand(RCPtr<Command>& cmd) override;
  void exitCommand(RCPtr<Command>& cmd) override;

  // The owner passed on is always the inner application.
  MessageExecutorPair_s* onMessage(uint32_t message, const Handler& h, Object* owner) override;
  void offMessage(MessageExecutorPair_s* reg, Object* owner) override;
  void emit(uint32_t message, Object* object) override;
  void syncEmit(uint32_t message, Object* object) override;
  Routine* immediate(const Handler& h, Object* owner) override;
  Routine* onTimeout(const timeval& tv, const Handler& h, Object* owner) override;
  Routine* onInterval(const timeval& tv, const Handler& h, Object* owner) override;
  Routine* onSignal(int signum, const Handler& h, Object* owner) override;
  Routine* onReadable(int fd, const Handler& h, Object* owner) override;
  Routine* onWriteable(int fd, const Handler& h, Object* owner) override;

  // The inner application while the engine thread holds one (diagnostics;
  // only the engine thread may use it).
  SyncApplication* inner() const;

 private:
  friend class Application;
  static void* threadMain(void* arg);
  static void onLoopBegun(evutil_socket_t, short, void* arg);
  void releaseCreator();
  void makeMutex();

  // Guards inner_ against its deletion while other threads forward to it:
  // forwarding holds it shared; the engine thread takes it exclusively to
  // detach the inner application at the end of its thread.
  mutable std::shared_mutex innerLock_;
  SyncApplication* inner_ = nullptr;
  pthread_t thread_{};
  bool threadStarted_ = false;
  bool joined_ = false;
  bool stopDone_ = false;
  // Set while the engine thread holds the mutex for the start handshake.
  bool holdsStartLock_ = false;
  Mutex* mutex_ = nullptr;
};

// The host settings record, one per process. Scalars are atomics and texts
// sit behind a mutex: the host's threads change them while engines read.
class GlobalInfo {
 public:
  static GlobalInfo* GetInstance();

  std::atomic<Application*> mainApp{nullptr};
  std::atomic<bool> p2pEnabled{true};
  std::atomic<bool> uploadEnabled{true};
  std::atomic<int> hostState{1};
  std::atomic<int> platform{0};
  std::atomic<bool> useHttpProxy{false};
  std::atomic<bool> checkClipMD5{false};
  std::atomic<bool> forbidP2POnNoMD5{false};
  std::atomic<bool> forbidUploadOnPartDownload{false};
  std::atomic<int> deleteFileInterval{-1};
  std::atomic<int64_t> furtherNumber{-1};
  std::atomic<uint16_t> proxyPort{0};
  // Pre-push tasks known to the pre-push manager, written on its thread at
  // every scheduling pass and read by the flow reporter.
  std::atomic<int32_t> prePushTaskCount{0};
  // The main engine's services, set by its start routine; null otherwise.
  std::atomic<rado::Server*> fileServer{nullptr};
  std::atomic<vod::Server*> vodServer{nullptr};
  std::atomic<vod::HlsServer*> hlsServer{nullptr};

  // Back to the first values: pointers null, switches and numbers as at
  // creation. The texts (proxy host, cache directory, guid) stay.
  void reset();

  std::string cacheDir() const;
  void setCacheDir(const std::string& dir);
  std::string guid() const;
  void setGuid(const std::string& guid);
  std::string proxyHost() const;
  void setProxyHost(const std::string& host);
  std::set<std::string> cacheTags() const;
  // Host-set storage limits in bytes: the default partition's (the empty
  // tag and "default"; -1 until the host sets it) and one per cache tag (0
  // for a tag without one). The host gives MiB; 0 MiB is kept as 1 MiB.
  // Setting a tag's limit also makes it one of cacheTags().
  void setStorageLimitMB(const std::string& tag, int64_t mb);
  // The limit of the cache tag itself, whatever its name ("default" and ""
  // too): the host's per-tag setting never replaces the default
  // partition's.
  void setTagStorageLimitMB(const std::string& tag, int64_t mb);
  int64_t defaultStorageLimit() const;
  int64_t storageLimit(const std::string& tag) const;
  // The limit of one tag in bytes as given (the pre-push cap); also makes
  // the tag one of cacheTags().
  void setStorageLimitBytes(const std::string& tag, int64_t bytes);
  void setCacheTags(std::set<std::string> tags);
  void addCacheTag(const std::string& tag);
  // The resource whose play position last moved in a host's play report.
  std::string playingResid() const;
  void setPlayingResid(const std::string& resid);
  // The resource that ran short of data and gets the priority, with the
  // time (ms) it was set; an empty id and 0 when none.
  std::string priorityResid(int64_t* timeMs = nullptr) const;
  void setPriorityResid(const std::string& resid, int64_t timeMs);

 private:
  GlobalInfo() = default;
  mutable std::mutex mutex_;
  std::string proxyHost_;
  std::string cacheDir_;
  std::string guid_;
  std::set<std::string> cacheTags_;
  std::string playingResid_;
  std::string priorityResid_;
  int64_t priorityTime_ = 0;
  int64_t defaultLimit_ = -1;
  std::map<std::string, int64_t> limits_;
};

// The one-time libevent set-up of the process: log bridge and pthread locking.
class GlobalLibevent {
 public:
  // Safe against engines initialising at the same moment.
  static void ensure();
  // libevent's log callback: "[libevent]%.*s" without the final newline.
  static void logBridge(int severity, const char* msg);
};

}  // namespace p2p

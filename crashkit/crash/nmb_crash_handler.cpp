#include "crash/nmb_crash_handler.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <libunwind.h>
#include <link.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "crash/nmb_capture_slot.h"
#include "crash/nmb_crash_texts.h"
#include "crash/nmb_frame_walker.h"
#include "crash/nmb_record_owner.h"
#include "crash/nmb_throw_hook.h"
#include "log/nmb_console_log.h"
#include "log/nmb_logger.h"
#include "log/nmb_platform_log.h"

extern char** environ;

namespace crashkit {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr size_t kAltStackSize = 128 * 1024;
constexpr int kMaxFrames = 128;
constexpr long kThreadWaitMs = 200;
// How long a thread that began writing its stack may take to end it.
constexpr long kThreadWriteMs = 2000;
constexpr int kMaxThreads = 256;

struct sigaction gPrevious[NSIG];
std::atomic<bool> gPrepared{false};
std::atomic<bool> gSignalsInstalled{false};
std::atomic<bool> gTerminateInstalled{false};
std::atomic<int> gHandling{0};  // 0 idle, else the crashing thread's id
std::atomic<bool> gCaptureDone{false};
std::atomic<int> gCrashSignal{0};
char gFolder[PATH_MAX];
char gPartialPath[PATH_MAX];
char gFinalPath[PATH_MAX];
char gMarkPath[PATH_MAX];  // left by a crash for the next run
RecordOwner gOwner;
unsigned gTimeout = 5;
sem_t gWatchdogWake;
int gCaptureSignal = 0;
std::terminate_handler gPreviousTerminate = nullptr;
std::string* gFolderText = new std::string;  // never destroyed
char gExecutable[PATH_MAX];                  // the main program's path (the loader names it "")
// The crash courier: a program started with the record's path once the
// record is complete (argv prepared beforehand; the path is gFinalPath).
char gCourierProgram[PATH_MAX];
char gCourierFlag[] = "--nimbra-crash-courier";
char* gCourierArgv[4] = {gCourierProgram, gCourierFlag, nullptr, nullptr};
std::atomic<bool> gCourierSet{false};

CaptureSlot gSlot;

pid_t nmbTid() {
  return pid_t(syscall(SYS_gettid));
}

int64_t nmbMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A fixed buffer over a file descriptor; signal-safe.
class SafeWriter {
 public:
  explicit SafeWriter(int fd) : fd_(fd) {}
  ~SafeWriter() { flush(); }
  void put(const char* s) {
    if (!s) return;
    while (*s) putChar(*s++);
  }
  void putN(const char* s, size_t n) {
    for (size_t i = 0; i < n && s[i]; ++i) putChar(s[i]);
  }
  void putChar(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }
  void putDec(int64_t v) {
    char tmp[24];
    int n = 0;
    uint64_t u = v < 0 ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
    do {
      tmp[n++] = char('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) putChar('-');
    while (n) putChar(tmp[--n]);
  }
  // "0x" and 16 hexadecimal digits.
  void putHex(uint64_t v) {
    put("0x");
    for (int i = 60; i >= 0; i -= 4) putChar("0123456789abcdef"[(v >> i) & 0xf]);
  }
  void putShortHex(uint64_t v) {
    put("0x");
    bool started = false;
    for (int i = 60; i >= 0; i -= 4) {
      const unsigned d = (v >> i) & 0xf;
      if (d || started || i == 0) {
        putChar("0123456789abcdef"[d]);
        started = true;
      }
    }
  }
  void flush() {
    size_t off = 0;
    while (off < len_) {
      const ssize_t n = ::write(fd_, buf_ + off, len_ - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += size_t(n);
    }
    len_ = 0;
  }

 private:
  int fd_;
  char buf_[1024];
  size_t len_ = 0;
};

void copyText(char* dst, size_t cap, const char* a, const char* b) {
  size_t n = 0;
  for (const char* p = a; p && *p && n + 1 < cap; ++p) dst[n++] = *p;
  for (const char* p = b; p && *p && n + 1 < cap; ++p) dst[n++] = *p;
  dst[n] = 0;
}

// The thread's name from /proc (kernel's comm), without the line feed.
void threadName(pid_t tid, char* out, size_t cap) {
  char path[64];
  char num[24];
  int n = 0;
  char tmp[24];
  uint64_t u = uint64_t(tid);
  do {
    tmp[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  int k = 0;
  while (n) num[k++] = tmp[--n];
  num[k] = 0;
  copyText(path, sizeof path, "/proc/self/task/", num);
  copyText(path, sizeof path, path, "/comm");
  out[0] = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t r = ::read(fd, out, cap - 1);
  ::close(fd);
  if (r < 0) r = 0;
  out[r] = 0;
  for (ssize_t i = 0; i < r; ++i)
    if (out[i] == '\n') out[i] = 0;
}

// Unwinds the calling thread. With skipToSignalFrame, frames up to and
// including the signal trampoline are left out (the handler's own).
// Answers the number of frames written.
int writeOwnStack(SafeWriter& w, bool skipToSignalFrame, bool quiet = false) {
  unw_context_t context;
  unw_cursor_t cursor;
  if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) {
    if (!quiet) w.put("  (no stack: unwinding failed)\n");
    return 0;
  }
  if (skipToSignalFrame) {
    bool found = false;
    for (int i = 0; i < 32; ++i) {
      if (unw_is_signal_frame(&cursor) > 0) {
        found = true;
        break;
      }
      if (unw_step(&cursor) <= 0) break;
    }
    // At the signal frame the cursor stands on the interrupted function.
    if (!found) unw_init_local(&cursor, &context);  // keep every frame
  }
  if (quiet) {
    // Counting only: how far libunwind gets from here.
    int n = 1;
    while (n < kMaxFrames && unw_step(&cursor) > 0) ++n;
    return n;
  }
  int n = 0;
  for (int i = 0; i < kMaxFrames; ++i) {
    unw_word_t pc = 0;
    unw_get_reg(&cursor, UNW_REG_IP, &pc);
    char name[256];
    unw_word_t off = 0;
    unw_proc_info_t proc{};
    w.put("  ");
    w.putHex(pc);
    // A name only when it is the function's own: the symbol starts where
    // the function's unwind entry does. In a stripped library the nearest
    // symbol is some exported function before it; such a frame keeps its
    // address alone (its module, build id and offset are known from the
    // images).
    if (unw_get_proc_name(&cursor, name, sizeof name, &off) == 0 &&
        unw_get_proc_info(&cursor, &proc) == 0 && proc.start_ip == pc - off) {
      w.putChar(' ');
      w.put(name);
      w.putChar('+');
      w.putShortHex(off);
    }
    w.putChar('\n');
    ++n;
    if (unw_step(&cursor) <= 0) break;
  }
  return n;
}

NMBFrameContext frameContextOf(const ucontext_t* uc) {
  NMBFrameContext c;
  if (!uc) return c;
#if defined(__x86_64__)
  c.pc = uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
  c.fp = uint64_t(uc->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
  c.pc = uc->uc_mcontext.pc;
  c.fp = uc->uc_mcontext.regs[29];
  c.lr = uc->uc_mcontext.regs[30];
  c.hasLinkRegister = true;
#endif
  return c;
}

// The crashed thread's stack: libunwind from the signal frame; when it
// finds less than the interrupted frame and its caller (a jump to a bad
// address, code without unwind tables), the frame-pointer walk of the
// signal's context.
void writeCrashedStack(SafeWriter& w, bool fromSignal, const ucontext_t* uc) {
  if (fromSignal && uc && writeOwnStack(w, true, true) < 2) {
    uint64_t pcs[kMaxFrames];
    const size_t n =
        nmbThreadBacktrace(frameContextOf(uc), pcs, kMaxFrames, nmbReadOwnMemory, nullptr);
    if (n >= 2) {
      for (size_t i = 0; i < n; ++i) {
        w.put("  ");
        w.putHex(pcs[i]);
        w.putChar('\n');
      }
      return;
    }
  }
  writeOwnStack(w, fromSignal);
}

// The registers of the crashed thread from the signal's context, in the
// order of the platform's thread state.
void writeRegisters(SafeWriter& w, const ucontext_t* uc) {
  if (!uc) return;
  auto reg = [&w](const char* name, uint64_t v) {
    w.put("register ");
    w.put(name);
    w.putChar(' ');
    w.putHex(v);
    w.putChar('\n');
  };
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  static const struct {
    const char* name;
    int index;
  } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX},   {"rcx", REG_RCX}, {"rdx", REG_RDX},
               {"rdi", REG_RDI}, {"rsi", REG_RSI},   {"rbp", REG_RBP}, {"rsp", REG_RSP},
               {"r8", REG_R8},   {"r9", REG_R9},     {"r10", REG_R10}, {"r11", REG_R11},
               {"r12", REG_R12}, {"r13", REG_R13},   {"r14", REG_R14}, {"r15", REG_R15},
               {"rip", REG_RIP}, {"rflags", REG_EFL}};
  for (const auto& r : kRegs) reg(r.name, uint64_t(g[r.index]));
  // cs, gs and fs share one word, 16 bits each from the low end.
  const uint64_t segs = uint64_t(g[REG_CSGSFS]);
  reg("cs", segs & 0xffff);
  reg("fs", (segs >> 32) & 0xffff);
  reg("gs", (segs >> 16) & 0xffff);
#elif defined(__aarch64__)
  const auto& m = uc->uc_mcontext;
  for (int i = 0; i <= 28; ++i) {
    char name[4] = {'x', char(i < 10 ? '0' + i : '0' + i / 10), char(i < 10 ? 0 : '0' + i % 10), 0};
    reg(name, m.regs[i]);
  }
  reg("fp", m.regs[29]);
  reg("lr", m.regs[30]);
  reg("sp", m.sp);
  reg("pc", m.pc);
  reg("cpsr", m.pstate & 0xffffffffu);
#endif
}

// A text as a counted block: "blob <name> <length>", the bytes, a line
// feed.
void writeBlob(SafeWriter& w, const char* name, const char* data, size_t n) {
  if (!data || n == 0) return;
  w.put("blob ");
  w.put(name);
  w.putChar(' ');
  w.putDec(int64_t(n));
  w.putChar('\n');
  for (size_t i = 0; i < n; ++i) w.putChar(data[i]);
  w.putChar('\n');
}

void writeThreadHeader(SafeWriter& w, pid_t tid) {
  char name[64];
  threadName(tid, name, sizeof name);
  w.put("thread ");
  w.putDec(tid);
  w.putChar(' ');
  w.put(name[0] ? name : "-");
  w.putChar('\n');
}

// Another thread, asked by the crash handler: writes its own stack.
void captureHandler(int, siginfo_t*, void*) {
  const int saved = errno;
  const pid_t self = nmbTid();
  if (gSlot.claim(self)) {
    const int fd = gOwner.fd();
    if (fd >= 0) {
      SafeWriter w(fd);
      writeThreadHeader(w, self);
      writeOwnStack(w, true);
    }
    gSlot.done(self);
  }
  errno = saved;
}

void sleepMs(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void writeOtherThreads(SafeWriter& w, pid_t self) {
  w.flush();
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  char buf[4096];
  int seen = 0;
  const pid_t pid = getpid();
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      pid_t tid = 0;
      for (const char* p = d->d_name; *p; ++p) tid = tid * 10 + (*p - '0');
      if (tid == self || ++seen > kMaxThreads) continue;
      gSlot.ask(tid);
      if (syscall(SYS_tgkill, pid, tid, gCaptureSignal) != 0) {
        gSlot.reset();
        continue;
      }
      const int64_t deadline = nmbMonotonicMs() + kThreadWaitMs;
      while (!gSlot.written(tid) && nmbMonotonicMs() < deadline) sleepMs(1);
      if (gSlot.takeBack(tid)) {
        writeThreadHeader(w, tid);
        w.put("  (no stack: the thread did not answer)\n");
        w.flush();
        continue;
      }
      // It began in time: its stack is on its way, and nothing else may be
      // written meanwhile.
      const int64_t end = nmbMonotonicMs() + kThreadWriteMs;
      while (!gSlot.written(tid) && nmbMonotonicMs() < end) sleepMs(1);
      if (!gSlot.written(tid)) {
        // Stuck inside its own stack: lines written now could mix with its
        // own, so the other threads are left out.
        ::close(dir);
        return;
      }
      gSlot.reset();
    }
  }
  ::close(dir);
}

int imageCallback(struct dl_phdr_info* info, size_t, void* data) {
  auto& w = *static_cast<SafeWriter*>(data);
  uint64_t lo = UINT64_MAX;
  uint64_t hi = 0;
  const unsigned char* buildId = nullptr;
  size_t buildIdLen = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      lo = std::min<uint64_t>(lo, info->dlpi_addr + ph.p_vaddr);
      hi = std::max<uint64_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_NOTE && !buildId) {
      const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
      const unsigned char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const unsigned char* name = p + sizeof(ElfW(Nhdr));
        const unsigned char* desc = name + ((nh->n_namesz + 3) & ~3u);
        if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
          buildId = desc;
          buildIdLen = nh->n_descsz;
          break;
        }
        p = desc + ((nh->n_descsz + 3) & ~3u);
      }
    }
  }
  if (lo == UINT64_MAX) return 0;
  w.putHex(lo);
  w.putChar(' ');
  w.putHex(hi);
  w.putChar(' ');
  if (buildId) {
    for (size_t i = 0; i < buildIdLen; ++i) {
      w.putChar("0123456789abcdef"[buildId[i] >> 4]);
      w.putChar("0123456789abcdef"[buildId[i] & 0xf]);
    }
  } else {
    w.putChar('-');
  }
  w.putChar(' ');
  const char* name = info->dlpi_name;
  w.put(name && *name ? name : gExecutable[0] ? gExecutable : "[executable]");
  w.putChar('\n');
  return 0;
}

// A small file into buf (at most cap - 1 bytes, terminated); its length.
size_t readSmallFile(const char* path, char* buf, size_t cap) {
  buf[0] = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t n = 0;
  while (n + 1 < cap) {
    const ssize_t r = ::read(fd, buf + n, cap - 1 - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += size_t(r);
  }
  ::close(fd);
  buf[n] = 0;
  return n;
}

// The facts of the moment that the crash log names: the parent process,
// the process's times and faults (the memory report), the run's published
// facts.
void writeMomentFacts(SafeWriter& w) {
  const pid_t ppid = getppid();
  w.put("\nppid: ");
  w.putDec(ppid);
  char path[64] = "/proc/";
  char digits[24];
  int n = 0;
  for (uint64_t u = uint64_t(ppid); n == 0 || u; u /= 10) digits[n++] = char('0' + u % 10);
  size_t k = 6;
  while (n) path[k++] = digits[--n];
  path[k] = 0;
  copyText(path, sizeof path, path, "/comm");
  char comm[64];
  readSmallFile(path, comm, sizeof comm);
  w.put("\nparent: ");
  for (size_t i = 0; comm[i] && comm[i] != '\n'; ++i) w.putChar(comm[i]);
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0) {
    w.put("\nminflt: ");
    w.putDec(ru.ru_minflt);
    w.put("\nmajflt: ");
    w.putDec(ru.ru_majflt);
    w.put("\nutime: ");
    w.putDec(ru.ru_utime.tv_sec);
    w.put("\nstime: ");
    w.putDec(ru.ru_stime.tv_sec);
  }
  size_t len = 0;
  const char* facts = NMBCrashTexts::shown(NMBCrashTexts::kFacts, &len);
  if (facts && len) {
    w.putChar('\n');
    // Only whole "key: value" lines; the last line feed is the header's.
    while (len && facts[len - 1] != '\n') --len;
    for (size_t i = 0; i + 1 < len; ++i) w.putChar(facts[i]);
  }
}

// The texts of the moment: the kit's log, the page trail, the process
// status (the memory report).
void writeMomentTexts(SafeWriter& w) {
  for (NMBCrashTexts::Slot slot : {NMBCrashTexts::kNimbraLog, NMBCrashTexts::kStriderLog}) {
    size_t len = 0;
    const char* text = NMBCrashTexts::shown(slot, &len);
    writeBlob(w, NMBCrashTexts::slotName(slot), text, len);
  }
  char status[4096];
  const size_t n = readSmallFile("/proc/self/status", status, sizeof status);
  writeBlob(w, "status", status, n);
}

// The record's own id, a random UUID text (upper-case, version 4): a
// record sent again after a lost answer keeps it.
void writeRecordId(SafeWriter& w) {
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, GRND_NONBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got < sizeof b) {
    // No entropy yet (early boot): the time, process and thread still
    // tell this record from any other.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t mix[2] = {uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec),
                       (uint64_t(getpid()) << 32) ^ uint64_t(nmbTid())};
    memcpy(b, mix, sizeof b);
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) w.putChar('-');
    w.putChar("0123456789ABCDEF"[b[i] >> 4]);
    w.putChar("0123456789ABCDEF"[b[i] & 0xf]);
  }
}

// The first crash of the process: the kit's log switches to urgent mode,
// and the mark that tells the next run its last session crashed is left
// (it stays when the courier has sent and removed the record).
void markCrash() {
  NMBLogger::setLogUrgentMode(true);
  const int fd = ::open(gMarkPath, O_WRONLY | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) ::close(fd);
}

// The whole record: header, registers, the texts of the moment, crashed
// thread, the others, the images. The caller holds gHandling. True when
// this capture finished the file (false: no file, or the watchdog cut it).
bool writeRecord(const char* kind, int sig, const siginfo_t* info, const char* exceptionType,
                 const char* reason, bool fromSignal, const ucontext_t* uc = nullptr,
                 const NMBThrowRecord* thrown = nullptr) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ms = int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  char num[48];
  {
    // "<ms>-<pid>"
    char tmp[48];
    int n = 0;
    int64_t parts[2] = {ms, getpid()};
    int k = 0;
    for (int p = 0; p < 2; ++p) {
      uint64_t u = uint64_t(parts[p]);
      n = 0;
      do {
        tmp[n++] = char('0' + u % 10);
        u /= 10;
      } while (u);
      while (n) num[k++] = tmp[--n];
      if (p == 0) num[k++] = '-';
    }
    num[k] = 0;
  }
  char base[PATH_MAX];
  copyText(base, sizeof base, gFolder, "/");
  copyText(base, sizeof base, base, num);
  copyText(gFinalPath, sizeof gFinalPath, base, ".crash");
  copyText(gPartialPath, sizeof gPartialPath, base, ".partial");
  const int fd =
      ::open(gPartialPath, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  if (!gOwner.open(fd)) {
    // The watchdog's time ran out before there was a file to cut.
    ::close(fd);
    ::unlink(gPartialPath);
    return false;
  }
  const pid_t self = nmbTid();
  {
    SafeWriter w(fd);
    w.put("kind: ");
    w.put(kind);
    w.put("\nid: ");
    writeRecordId(w);
    w.put("\ntime: ");
    w.putDec(ms);
    w.put("\npid: ");
    w.putDec(getpid());
    if (sig) {
      w.put("\nsignal: ");
      w.put(NMBCrashHandler::signalName(sig));
      w.put("\ncode: ");
      w.put(NMBCrashHandler::codeName(sig, info ? info->si_code : 0));
      w.put("\naddress: ");
      w.putHex(info ? uint64_t(reinterpret_cast<uintptr_t>(info->si_addr)) : 0);
    }
    if (exceptionType) {
      w.put("\nexception: ");
      w.putN(exceptionType, 256);
      w.put("\nreason: ");
      // One line: line feeds of the text become blanks.
      for (size_t i = 0; reason && reason[i] && i < 1024; ++i)
        w.putChar(reason[i] == '\n' || reason[i] == '\r' ? ' ' : reason[i]);
    }
    w.put("\nthread: ");
    w.putDec(self);
    writeMomentFacts(w);
    w.put("\n\n");
    writeRegisters(w, uc);
    writeMomentTexts(w);
    writeThreadHeader(w, self);
    // The stack walk may wait on a lock (the loader's, when another thread
    // is loading a library) until the watchdog cuts the record: what is
    // known so far goes to the file whole first.
    w.flush();
    writeCrashedStack(w, fromSignal, uc);
    if (thrown) {
      // The stack of the throw; its first entry is the throw hook.
      w.put("throw\n");
      for (int i = 1; i < thrown->count; ++i) {
        w.put("  ");
        w.putHex(thrown->frames[i]);
        w.putChar('\n');
      }
    }
    w.flush();
    writeOtherThreads(w, self);
    w.put("\nimages\n");
    dl_iterate_phdr(imageCallback, &w);
    w.put("end\n");
  }
  // Taken by the watchdog meanwhile: it ended the file and ends the
  // process; this descriptor now writes nowhere.
  if (!gOwner.finish(fd)) return false;
  ::fsync(fd);
  ::close(fd);
  ::rename(gPartialPath, gFinalPath);
  return true;
}

// Starts the courier on the finished record: vfork and execve only (the
// child runs nothing else before the new program replaces it).
void spawnCourier() {
  if (!gCourierSet.load()) return;
  gCourierArgv[2] = gFinalPath;
  // The courier's lines go where the program's standard error went before
  // the console capture took it: the capture's pipe dies with this process.
  const int err = NMBConsoleCapture::originalStderr();
  const pid_t pid = vfork();
  if (pid == 0) {
    if (err >= 0) ::dup2(err, 2);
    execve(gCourierProgram, gCourierArgv, environ);
    _exit(127);
  }
}

// After the record: the previous handler, then death by the signal.
void finishBySignal(int sig, siginfo_t* info, void* uc) {
  const struct sigaction& prev = gPrevious[sig];
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, uc);
  } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL &&
             prev.sa_handler != SIG_IGN && prev.sa_handler) {
    prev.sa_handler(sig);
  }
  for (int s : kSignals) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(s, &dfl, nullptr);
  }
  // Pending until the handler returns (the signal is blocked in it); a
  // fault returns to the faulting instruction and dies the same way.
  syscall(SYS_tgkill, getpid(), nmbTid(), sig);
}

void NMBCrashSignalHandler(int sig, siginfo_t* info, void* uc) {
  const int saved = errno;
  const pid_t self = nmbTid();
  for (;;) {
    int expected = 0;
    if (gHandling.compare_exchange_strong(expected, self)) {
      gCrashSignal.store(sig);
      sem_post(&gWatchdogWake);
      markCrash();
      const bool finished = writeRecord("signal", sig, info, nullptr, nullptr, true,
                                        static_cast<const ucontext_t*>(uc));
      gCaptureDone.store(true);
      if (finished) spawnCourier();  // else no file, or the watchdog has it
      break;
    }
    // A second fault inside our own capture.
    if (expected == self) break;
    // Another thread is capturing a crash (the watchdog bounds it) or a
    // stall (then the slot is free again soon).
    while (!gCaptureDone.load() && gHandling.load() != 0) sleepMs(5);
    if (gCaptureDone.load()) break;
  }
  finishBySignal(sig, info, uc);
  errno = saved;
}

// The kit's own crash action (installed by it, maybe put back after a
// library replaced it).
bool isOwnAction(const struct sigaction& sa) {
  return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == NMBCrashSignalHandler;
}

void watchdogMain() {
  while (sem_wait(&gWatchdogWake) != 0) {
  }
  const int64_t deadline = nmbMonotonicMs() + int64_t(gTimeout) * 1000;
  while (!gCaptureDone.load() && nmbMonotonicMs() < deadline) sleepMs(10);
  if (gCaptureDone.load()) return;
  // The capture hangs (a lock, a dead thread): keep what is written and
  // end the process with the crash's signal.
  const int fd = gOwner.cut();
  if (fd >= 0) {
    NMBCrashHandler::cutRecord(fd);
    ::rename(gPartialPath, gFinalPath);
    spawnCourier();
  } else if (fd == RecordOwner::kFinishing) {
    // The capture came back just now and is finishing the file (fsync,
    // rename, the courier): it ends the process itself; raised now, the
    // file could stay partial.
    const int64_t grace = nmbMonotonicMs() + int64_t(gTimeout) * 1000;
    while (!gCaptureDone.load() && nmbMonotonicMs() < grace) sleepMs(10);
    if (gCaptureDone.load()) return;
  }
  int sig = gCrashSignal.load();
  if (!sig) sig = SIGABRT;
  for (int s : kSignals) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(s, &dfl, nullptr);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

void NMBCrashHandler::cutRecord(int fd) {
  // The capture was slow, not stopped: it goes on writing while this
  // process ends. A line after the end line would make the whole record
  // unreadable, so its descriptor is pointed at /dev/null first and the
  // end goes through a descriptor of our own (the file is opened for
  // appending: it lands after whatever the capture wrote before).
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own >= 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup3(null, fd, O_CLOEXEC);
      ::close(null);
    }
  }
  const int out = own >= 0 ? own : fd;
  {
    SafeWriter w(out);
    w.put("\ncut: the capture did not finish in time\nend\n");
  }
  ::fsync(out);
  if (own >= 0) ::close(own);
}

namespace {

std::string nmbDemangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && out ? out : name;
  free(out);
  return text;
}

// The thrown object of the exception being handled (libstdc++'s
// exception_ptr holds it as its only member).
const void* currentExceptionObject() {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const std::exception_ptr current = std::current_exception();
  const void* object = nullptr;
  std::memcpy(&object, &current, sizeof object);
  return object;
}

void NMBCrashCXXHandler() {
  std::string type = "Unknown";
  std::string reason;
  const NMBThrowRecord* thrown = nullptr;
  if (std::type_info* t = abi::__cxa_current_exception_type()) {
    thrown = nmbThrowRecordFor(currentExceptionObject());
    type = nmbDemangle(t->name());
    try {
      throw;
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (int v) {
      reason = std::to_string(v);
    } catch (long v) {
      reason = std::to_string(v);
    } catch (unsigned v) {
      reason = std::to_string(v);
    } catch (const char* s) {
      reason = s ? s : "";
    } catch (const std::string& s) {
      reason = s;
    } catch (...) {
    }
  } else {
    type = "std::terminate";
    reason = "terminate called without an active exception";
  }
  int expected = 0;
  if (gHandling.compare_exchange_strong(expected, nmbTid())) {
    gCrashSignal.store(SIGABRT);
    sem_post(&gWatchdogWake);
    markCrash();
    const bool finished =
        writeRecord("exception", 0, nullptr, type.c_str(), reason.c_str(), false, nullptr, thrown);
    gCaptureDone.store(true);
    if (finished) spawnCourier();  // else no file, or the watchdog has it
  }
  // The abort that follows is already recorded: the signal path only
  // chains and dies.
  if (gPreviousTerminate) gPreviousTerminate();
  abort();
}

void installAltStack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= kAltStackSize)
    return;
  // Per thread, kept for its life; an inaccessible page below it, so that
  // a handler that overruns it faults instead of writing over whatever
  // lies below.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  void* area = mmap(nullptr, kAltStackSize + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (area == MAP_FAILED) {
    nmbLogWarning(std::string("crash handler: no alternate signal stack: ") + std::strerror(errno));
    return;
  }
  if (mprotect(area, page, PROT_NONE) != 0) {
    nmbLogWarning(std::string("crash handler: no guard page below the alternate signal stack: ") +
                  std::strerror(errno));
    munmap(area, kAltStackSize + page);
    return;
  }
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(area) + page;
  ss.ss_size = kAltStackSize;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    nmbLogWarning(std::string("crash handler: no alternate signal stack: ") + std::strerror(errno));
    munmap(area, kAltStackSize + page);
  }
}

}  // namespace

const char* NMBCrashHandler::signalName(int sig) {
  switch (sig) {
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGFPE:
      return "SIGFPE";
    case SIGBUS:
      return "SIGBUS";
    case SIGSEGV:
      return "SIGSEGV";
    default:
      return "Unknown";
  }
}

int NMBCrashHandler::signalNumber(const std::string& name) {
  for (int sig : kSignals)
    if (name == signalName(sig)) return sig;
  return 0;
}

const char* NMBCrashHandler::codeName(int sig, int code) {
  switch (code) {
    case SI_USER:
      return "SI_USER";
    case SI_KERNEL:
      return "SI_KERNEL";
    case SI_QUEUE:
      return "SI_QUEUE";
    case SI_TKILL:
      return "SI_TKILL";
    default:
      break;
  }
  switch (sig) {
    case SIGSEGV:
      if (code == SEGV_MAPERR) return "SEGV_MAPERR";
      if (code == SEGV_ACCERR) return "SEGV_ACCERR";
      break;
    case SIGBUS:
      if (code == BUS_ADRALN) return "BUS_ADRALN";
      if (code == BUS_ADRERR) return "BUS_ADRERR";
      if (code == BUS_OBJERR) return "BUS_OBJERR";
      break;
    case SIGFPE:
      if (code == FPE_INTDIV) return "FPE_INTDIV";
      if (code == FPE_INTOVF) return "FPE_INTOVF";
      if (code == FPE_FLTDIV) return "FPE_FLTDIV";
      if (code == FPE_FLTOVF) return "FPE_FLTOVF";
      if (code == FPE_FLTUND) return "FPE_FLTUND";
      if (code == FPE_FLTRES) return "FPE_FLTRES";
      if (code == FPE_FLTINV) return "FPE_FLTINV";
      if (code == FPE_FLTSUB) return "FPE_FLTSUB";
      break;
    case SIGILL:
      if (code == ILL_ILLOPC) return "ILL_ILLOPC";
      if (code == ILL_ILLOPN) return "ILL_ILLOPN";
      if (code == ILL_ILLADR) return "ILL_ILLADR";
      if (code == ILL_ILLTRP) return "ILL_ILLTRP";
      if (code == ILL_PRVOPC) return "ILL_PRVOPC";
      if (code == ILL_PRVREG) return "ILL_PRVREG";
      if (code == ILL_COPROC) return "ILL_COPROC";
      if (code == ILL_BADSTK) return "ILL_BADSTK";
      break;
    case SIGTRAP:
      if (code == TRAP_BRKPT) return "TRAP_BRKPT";
      if (code == TRAP_TRACE) return "TRAP_TRACE";
      break;
    default:
      break;
  }
  return "Unknown";
}

bool NMBCrashHandler::prepare(const std::string& folder, unsigned timeoutSeconds) {
  if (gPrepared.load()) return true;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec || ::chmod(folder.c_str(), 0700) != 0) {
    nmbLogError("crash handler: cannot prepare the crash folder " + folder);
    return false;
  }
  if (folder.size() + 64 >= sizeof gFolder) {
    nmbLogError("crash handler: crash folder path too long");
    return false;
  }
  copyText(gFolder, sizeof gFolder, folder.c_str(), nullptr);
  copyText(gMarkPath, sizeof gMarkPath, gFolder, "/");
  copyText(gMarkPath, sizeof gMarkPath, gMarkPath, kCrashMarkName);
  {
    const ssize_t n = ::readlink("/proc/self/exe", gExecutable, sizeof gExecutable - 1);
    gExecutable[n > 0 ? n : 0] = 0;
  }
  *gFolderText = folder;
  gTimeout = timeoutSeconds ? timeoutSeconds : 1;

  // Loaded now, not in a handler: libunwind's first use and the thread
  // names' file system paths.
  {
    unw_context_t c;
    unw_cursor_t cur;
    unw_getcontext(&c);
    unw_init_local(&cur, &c);
    char name[64];
    unw_word_t off;
    unw_get_proc_name(&cur, name, sizeof name, &off);
  }
  sem_init(&gWatchdogWake, 0, 0);
  gCaptureSignal = SIGRTMIN + 3;
  struct sigaction cap {};
  cap.sa_sigaction = captureHandler;
  cap.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&cap.sa_mask);
  sigaction(gCaptureSignal, &cap, nullptr);
  std::thread(watchdogMain).detach();
  gPrepared.store(true);
  return true;
}

bool NMBCrashHandler::installSignalHandlers() {
  if (gSignalsInstalled.load()) {
    nmbLogDebug("Signal handler already installed.");
    return true;
  }
  installAltStack();
  size_t done = 0;
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = NMBCrashSignalHandler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    struct sigaction replaced {};
    if (sigaction(sig, &sa, &replaced) != 0) {
      nmbLogError(std::string("sigaction (") + std::to_string(sig) + "): " + std::strerror(errno));
      // Back to what was there, from the last one installed down.
      while (done) {
        const int s = kSignals[--done];
        sigaction(s, &gPrevious[s], nullptr);
      }
      nmbLogDebug("Failed to install signal handlers.");
      return false;
    }
    // Put back over the kit's own action (a library replaced another
    // signal's), the kit's is no previous one: it would chain to itself.
    if (!isOwnAction(replaced)) gPrevious[sig] = replaced;
    ++done;
  }
  gSignalsInstalled.store(true);
  nmbLogDebug("Signal handlers installed.");
  return true;
}

unsigned NMBCrashHandler::installHandlerWithCrashType(unsigned mask) {
  char text[32];
  std::snprintf(text, sizeof text, "crashTypes = %x", mask);
  nmbLogDebug(text);
  unsigned installed = 0;
  if (!gPrepared.load()) {
    nmbLogError("crash handler: no crash folder prepared, nothing installed");
    return 0;
  }
  if (mask & kUncaughtException)
    nmbLogDebug("no uncaught object-exception handler on this platform (terminate covers C++)");
  if ((mask & kSignal) && installSignalHandlers()) installed |= kSignal;
  if (mask & kUserException) installed |= kUserException;
  if (mask & kCxxException) {
    if (!gTerminateInstalled.exchange(true)) {
      gPreviousTerminate = std::set_terminate(NMBCrashCXXHandler);
      nmbSetThrowRecording(true);
    }
    installed |= kCxxException;
  }
  if (installed & (kSignal | kCxxException))
    nmbLogInfo("crash handler installed, records in " + *gFolderText);
  return installed;
}

void NMBCrashHandler::uninstallHandlerByCrashType(unsigned mask) {
  if ((mask & kSignal) && gSignalsInstalled.exchange(false)) {
    nmbLogDebug("Uninstalling signal handlers.");
    // The previous actions (a sanitizer's, Qt's) come back, not the
    // defaults: uninstalling the kit's must not drop theirs.
    for (int sig : kSignals) sigaction(sig, &gPrevious[sig], nullptr);
  }
  if ((mask & kCxxException) && gTerminateInstalled.exchange(false)) {
    nmbSetThrowRecording(false);
    std::set_terminate(gPreviousTerminate);
  }
}

void NMBCrashHandler::detectiveHandlerRunning() {
  if (!gSignalsInstalled.load()) return;
  struct sigaction current {};
  if (sigaction(SIGABRT, nullptr, &current) != 0) return;
  if (isOwnAction(current)) return;
  // Something replaced the kit's action: the kit's goes back in, chaining
  // to what is there now.
  nmbLogInfo("crash handler: SIGABRT action replaced; the kit's handlers go back in");
  gSignalsInstalled.store(false);
  installSignalHandlers();
}

bool NMBCrashHandler::install(const std::string& folder, unsigned timeoutSeconds) {
  if (!prepare(folder, timeoutSeconds)) return false;
  return installHandlerWithCrashType(kAllHandlers) & kSignal;
}

bool NMBCrashHandler::isInstalled() {
  return gSignalsInstalled.load() || gTerminateInstalled.load();
}

bool NMBCrashHandler::isPrepared() {
  return gPrepared.load();
}

void NMBCrashHandler::uninstall() {
  uninstallHandlerByCrashType(kAllHandlers);
}

void NMBCrashHandler::setCourier(const std::string& program) {
  if (program.empty() || program.size() >= sizeof gCourierProgram) {
    gCourierSet.store(false);
    return;
  }
  gCourierSet.store(false);
  copyText(gCourierProgram, sizeof gCourierProgram, program.c_str(), nullptr);
  gCourierSet.store(true);
}

void NMBCrashHandler::prepareThread() {
  installAltStack();
}

const std::string& NMBCrashHandler::folder() {
  return *gFolderText;
}

bool NMBCrashHandler::writeStallRecord() {
  if (!gPrepared.load()) return false;
  int expected = 0;
  if (!gHandling.compare_exchange_strong(expected, nmbTid())) return false;
  writeRecord("stall", 0, nullptr, nullptr, nullptr, false);
  gOwner.reset();
  gHandling.store(0);
  return true;
}

}  // namespace crashkit
